// Shared by the chain and trust tests that run the library: start-up, imports through the
// system device, object counts, and the openssl hierarchy they read.
#pragma once

#include "certificates/cert.h"
#include "certificates/chain.h"
#include "core/kernel/kernel.h"
#include "core/kernel/kernel_internal.h"
#include "streams/stream.h"
#include "tests/certificates/chains_test_support.h"

namespace chainstest {

// Drives the library from a test and turns its results into bytes that an independent reader can
// confirm. LibraryTest starts the library, counts the used slots of the kernel table, and at the
// end releases the handles given to keep and expects the same count again. In between,
// importObject and readChain make objects from encodings, exportDer and chainMembers read them
// back, and hexLines puts them in the form peerRead gets from asn1crypto.
inline int32_t liveObjects() {
  const qv::ObjectInfo* table = qv::getObjectTable();
  int32_t count = 0;
  for (int32_t i = 0; i < qv::MAX_NO_OBJECTS; i++) count += qv::isInUse(table[i]) ? 1 : 0;
  return count;
}

// The probe for acquire/release and lock/unlock balance: no object is left busy, and no
// certificate is left locked.
inline bool allIdle() {
  const qv::ObjectInfo* table = qv::getObjectTable();
  for (int32_t i = 0; i < qv::MAX_NO_OBJECTS; i++) {
    if (!qv::isInUse(table[i])) continue;
    if (table[i].busyCount != 0) return false;
    // The type is tested first because the cast to CertificateInfo is valid for certificate
    // objects only.
    if (table[i].type == qv::OBJTYPE_CERTIFICATE &&
        static_cast<const qv::CertificateInfo*>(qv::objectDataOf(table[i]))->lockDepth != 0) {
      return false;
    }
  }
  return true;
}

// A certificate object from an encoding, through the system device as the library does it.
inline int32_t importObject(const Bytes& data, int32_t* handle, int32_t type = 0,
                            int32_t options = 0) {
  // The message carries a pointer to the caller's bytes, not a copy. On failure the handle becomes
  // -1, which destroy ignores, so a caller can release it without looking at the status.
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, type);
  info.ownerHandle = qv::DEFAULT_USER_HANDLE;
  info.intArg3 = options;
  info.strArg1 = data.data();
  info.strArgLen1 = static_cast<int32_t>(data.size());
  const int32_t status = qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                             qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT),
                                             &info, qv::OBJTYPE_CERTIFICATE);
  *handle = status >= 0 ? info.objectHandle : -1;
  return status;
}

// Gives up one reference, so an object that a chain also refers to lives on until the chain lets
// go of it.
inline void destroy(int32_t handle) {
  if (handle >= 0) (void)qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
}

// Runs the library for one test; certificates come from a hierarchy made once per process.
class LibraryTest : public ::testing::Test {
 protected:
  // The baseline is taken after start-up so that objects the library makes for itself do not count
  // as leaks. A library that is already running is accepted.
  void SetUp() override {
    const int32_t status = qv::initQuilvane();
    ASSERT_TRUE(status == 0 || status == QUIL_ERROR_INITED) << status;
    baseline_ = liveObjects();
  }
  // Idleness is checked while the kept objects still exist, since a destroyed one no longer shows
  // its busy count or lock. The object count is compared after the releases but before shutdown.
  void TearDown() override {
    EXPECT_TRUE(allIdle()) << "an object was left acquired or locked";
    for (int32_t handle : handles_) destroy(handle);
    handles_.clear();
    EXPECT_EQ(liveObjects(), baseline_) << "objects left behind";
    (void)qv::endQuilvane();
  }
  // Certificate import arrives with the import code; until then the tests that need it skip.
  static bool importWorks(const Bytes& der) {
    int32_t handle = -1;
    const int32_t status = importObject(der, &handle);
    destroy(handle);
    return status == 0;
  }
  // Hands the caller's reference to TearDown, so the test must not destroy a kept handle as well.
  int32_t keep(int32_t handle) {
    handles_.push_back(handle);
    return handle;
  }
  std::vector<int32_t> handles_;
  int32_t baseline_ = 0;
};

inline const TempDir& basicHierarchy() {
  static const TempDir dir;
  static const bool made = makeBasicHierarchy(dir);
  EXPECT_TRUE(made);
  return dir;
}

inline Bytes der(const std::string& name) { return readFile(basicHierarchy().file(name + ".der")); }

// The certificates one after the other inside [0] (a CMS certificate set), a SEQUENCE, or as
// a TLS list.
inline Bytes cmsSet(const std::vector<Bytes>& certs) {
  Bytes body;
  for (const Bytes& cert : certs) body.insert(body.end(), cert.begin(), cert.end());
  return tlv(0xA0, body);
}
// Each certificate follows its own three-byte big-endian length, with no total in front: 1000
// bytes gives 00 03 E8. A length of 2^24 or more would lose its top bits.
inline Bytes tlsList(const std::vector<Bytes>& certs) {
  Bytes out;
  for (const Bytes& cert : certs) {
    out.push_back(static_cast<uint8_t>(cert.size() >> 16));
    out.push_back(static_cast<uint8_t>(cert.size() >> 8));
    out.push_back(static_cast<uint8_t>(cert.size()));
    out.insert(out.end(), cert.begin(), cert.end());
  }
  return out;
}

// Passes no key identifier to the reader. The stream is disconnected whether or not the read
// succeeded, and the read's status is what comes back.
inline int32_t readChain(const Bytes& data, int32_t type, int32_t* handle, int32_t options = 0) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
  const int32_t status = qv::readCertChain(&stream, handle, qv::DEFAULT_USER_HANDLE, type, 0,
                                           nullptr, 0, options);
  (void)qv::sMemDisconnect(&stream);
  return status;
}

}  // namespace chainstest

namespace chainstest {

inline Bytes exportDer(int32_t handle, int32_t format = QUIL_CERTFORMAT_CERTIFICATE) {
  // With a null buffer the first call asks for the length; the second gets a buffer of that size,
  // with the length now serving as its capacity. If either call fails the result is empty.
  qv::MessageData msg{nullptr, 0};
  if (qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_CERT_EXPORT), &msg, format) != 0) {
    return {};
  }
  Bytes out(static_cast<size_t>(msg.length));
  msg.data = out.data();
  if (qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_CERT_EXPORT), &msg, format) != 0) {
    return {};
  }
  out.resize(static_cast<size_t>(msg.length));
  return out;
}

// The certificates a chain object holds, leaf first, read from its record.
inline std::vector<Bytes> chainMembers(int32_t handle, int32_t* type = nullptr) {
  void* objectPtr = nullptr;
  if (qv::krnlAcquireObject(handle, qv::OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL) !=
      0) {
    return {};
  }
  const auto* certInfo = static_cast<const qv::CertificateInfo*>(objectPtr);
  std::vector<Bytes> members;
  // Member handles are copied out while the chain is held and exported after its release, so no
  // export message is sent with the chain still acquired.
  std::vector<int32_t> entries;
  if (type != nullptr) *type = certInfo->type;
  // A collection has no leaf of its own, so its result starts with the first member.
  if (!qv::certHasFlag(certInfo, qv::CERTFLAG_CERT_SET) && certInfo->encodedObject != nullptr) {
    members.emplace_back(certInfo->encodedObject,
                         certInfo->encodedObject + certInfo->encodedObjectLength);
  }
  if (const qv::CertCertInfo* chain = qv::certCertInfo(certInfo)) {
    for (int32_t i = 0; i < chain->chainEnd; i++) entries.push_back(chain->chain[i]);
  }
  (void)qv::krnlReleaseObject(handle);
  for (int32_t entry : entries) members.push_back(exportDer(entry));
  return members;
}

// The certificates asn1crypto finds in a written form, in order, as hex lines.
inline std::string peerRead(const TempDir& dir, int32_t format, const Bytes& written) {
  // Format 2 is read as signed data with no signers and format 9 as a TLS list. The rest must be
  // one constructed value with nothing after it: context tag 0 for format 7, otherwise a universal
  // SEQUENCE (tag 16). asn1crypto parses lazily, so c.native is there to force a full decode of
  // each certificate.
  const std::string script =
      "import sys\n"
      "from asn1crypto import cms, x509, parser\n"
      "data = open(sys.argv[2], 'rb').read()\n"
      "kind = sys.argv[1]\n"
      "if kind == '2':\n"
      "    info = cms.ContentInfo.load(data)\n"
      "    assert info['content_type'].native == 'signed_data'\n"
      "    sd = info['content']\n"
      "    assert sd['version'].native == 'v1' and len(sd['signer_infos']) == 0\n"
      "    certs = [c.chosen.dump() for c in sd['certificates']]\n"
      "elif kind == '9':\n"
      "    certs = []\n"
      "    while data:\n"
      "        n = int.from_bytes(data[:3], 'big')\n"
      "        certs.append(x509.Certificate.load(data[3:3 + n]).dump()); data = data[3 + n:]\n"
      "else:\n"
      "    cls, method, tag, header, content, trailer = parser.parse(data, strict=True)\n"
      "    assert method == 1 and tag == (0 if kind == '7' else 16)\n"
      "    assert cls == (2 if kind == '7' else 0)\n"
      "    certs = []\n"
      "    while content:\n"
      "        c = x509.Certificate.load(content, strict=False)\n"
      "        c.native\n"
      "        n = len(c.dump()); certs.append(content[:n]); content = content[n:]\n"
      "for c in certs: print(c.hex())\n";
  writeFile(dir.file("read.py"), script);
  const std::string path = dir.file("form" + std::to_string(format));
  writeFile(path, std::string(written.begin(), written.end()));
  std::string output;
  EXPECT_TRUE(run("/usr/bin/python3 " + dir.file("read.py") + " " +
                                  std::to_string(format) + " " + path,
                              &output))
      << output.substr(0, 300);
  return output;
}

// Ends each certificate with a newline as Python's print does, so the result can be compared
// directly with peerRead.
inline std::string hexLines(const std::vector<Bytes>& certs) {
  std::string out;
  for (const Bytes& cert : certs) out += toHex(cert.data(), cert.size()) + "\n";
  return out;
}

}  // namespace chainstest
