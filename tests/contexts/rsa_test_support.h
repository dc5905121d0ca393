// Shared by the RSA and public-key number tests: RSA keys as named components, loading them into
// an object-less RSA context, and openssl's command line as the peer (keys as DER built from
// the components with asn1parse -genconf).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "contexts/rsa_internal.h"
#include "tests/contexts/rsa_key_text.h"
#include "core/kernel/kernel.h"

namespace rsatest {

// The key as DER (private, or the public SubjectPublicKeyInfo's RSAPublicKey) via asn1parse.
inline std::string writeDer(const Components& key, const std::string& name, bool isPublic) {
  const std::string conf = tempPath(name + ".conf"), der = tempPath(name + ".der");
  std::ofstream out(conf);
  out << "asn1=SEQUENCE:rsa\n[rsa]\n";
  if (!isPublic) out << "version=INTEGER:0\n";
  for (const char* field : {"n", "e", "d", "p", "q", "e1", "e2", "u"}) {
    if (isPublic && std::string(field) != "n" && std::string(field) != "e") break;
    out << field << "=INTEGER:0x" << key.at(field) << "\n";
  }
  out.close();
  run("openssl asn1parse -genconf " + conf + " -out " + der);
  std::remove(conf.c_str());
  return der;
}

// A PEM private key file and its public half for pkeyutl.
struct PeerKey {
  std::string privatePem, publicPem;
  PeerKey(const Components& key, const std::string& name) {
    const std::string der = writeDer(key, name, false);
    privatePem = tempPath(name + ".pem");
    publicPem = tempPath(name + ".pub.pem");
    run("openssl rsa -inform DER -in " + der + " -out " + privatePem);
    run("openssl rsa -in " + privatePem + " -pubout -out " + publicPem);
    std::remove(der.c_str());
  }
  ~PeerKey() {
    std::remove(privatePem.c_str());
    std::remove(publicPem.c_str());
  }
};

// pkeyutl over a file of input; the output bytes.
inline Bytes pkeyutl(const std::string& arguments, const Bytes& input, int* exitStatus = nullptr) {
  const std::string in = tempPath("in.bin"), out = tempPath("out.bin");
  writeFile(in, input);
  std::remove(out.c_str());
  run("openssl pkeyutl " + arguments + " -in " + in + " -out " + out, exitStatus);
  Bytes result = readFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return result;
}

// An object-less RSA context.
struct RsaContext {
  qv::RsaStaticContext rsa{};
  int32_t openStatus;
  explicit RsaContext(bool sideChannel = false) {
    openStatus = qv::openRsaStaticContext(&rsa);
    if (sideChannel) qv::setContextFlag(&rsa.context, qv::CTXFLAG_SIDECHANNEL);
  }
  ~RsaContext() { qv::closeRsaStaticContext(&rsa); }
  RsaContext(const RsaContext&) = delete;
  RsaContext& operator=(const RsaContext&) = delete;
  qv::ContextInfo* context() { return &rsa.context; }
  qv::PkcInfo* pkc() { return rsa.pkc; }
  int32_t load(const RsaKeyComponents& record) {
    return qv::getRSACapability()->initKeyFunction(&rsa.context, &record, sizeof(record));
  }
  int32_t load(const Components& key, bool isPublic = false) { return load(makeRecord(key, isPublic)); }
  int32_t blockSize() const { return (rsa.pkc->keySize + 7) / 8; }
  int32_t publicOp(Bytes& block) {
    return qv::rsaPublicOperation(&rsa.context, block.data(), static_cast<int32_t>(block.size()));
  }
  int32_t privateOp(Bytes& block) {
    return qv::rsaPrivateOperation(&rsa.context, block.data(), static_cast<int32_t>(block.size()));
  }
  Components components() {
    static const std::pair<const char*, int32_t> kSlots[] = {
        {"n", qv::RSA_N}, {"e", qv::RSA_E}, {"d", qv::RSA_D},   {"p", qv::RSA_P},
        {"q", qv::RSA_Q}, {"u", qv::RSA_U}, {"e1", qv::RSA_E1}, {"e2", qv::RSA_E2}};
    Components out;
    for (const auto& [name, slot] : kSlots) {
      uint8_t buffer[512];
      int32_t length = 0;
      if (qv::exportBignum(buffer, sizeof(buffer), &length, &rsa.pkc->components[slot]) == 0) {
        out[name] = stripZeros(toHex(Bytes(buffer, buffer + length)));
      }
    }
    return out;
  }
};

// Whether the system device answers random requests: the kernel is started for the process.
inline bool systemRandomAvailable() {
  static const bool available = [] {
    const int32_t status = qv::initQuilvane();
    if (status != 0 && status != QUIL_ERROR_INITED) return false;
    uint8_t probe[16];
    qv::MessageData msgData;
    qv::setMessageData(&msgData, probe, sizeof(probe));
    const bool random = qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                            qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                                            &msgData, qv::QUIL_IATTR_RANDOM) == 0;
    qv::setMessageData(&msgData, probe, sizeof(probe));
    const bool nonce = qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                           qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                                           &msgData, qv::QUIL_IATTR_RANDOM_NONCE) == 0;
    return random && nonce;
  }();
  return available;
}

}  // namespace rsatest
