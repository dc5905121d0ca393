// Shared by the discrete-log tests: keys as named hex components read from openssl, component
// records, object-less DH/DSA/Elgamal contexts, and public keys as PEM for openssl built from
// components with asn1parse -genconf.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "contexts/dlp_internal.h"
#include "tests/contexts/rsa_test_support.h"

namespace dlptest {

using rsatest::Bytes;
using Components = std::map<std::string, std::string>;  // p q g y x

inline std::string dataPath(const std::string& name) { return rsatest::dataPath(name); }
// The prefix keeps these files apart from others that use the same temporary directory.
inline std::string tempPath(const std::string& name) { return rsatest::tempPath("dlp_" + name); }

// p, q, g, y, x of a PEM key or parameter file, through openssl pkey / pkeyparam -text.
inline Components readKeyFile(const std::string& path, bool params = false) {
  // The text is parsed by indentation: a line that starts in the first column names a component,
  // and indented lines carry its hex digits. The params flag selects the command for files that
  // hold no key.
  const std::string text = rsatest::run(std::string(params ? "openssl pkeyparam" : "openssl pkey") +
                                        " -in " + path + " -text -noout");
  // openssl labels DSA and DH values differently, so x and y each have two spellings. A name not
  // listed here sets current to empty, and its digits are skipped.
  static const std::map<std::string, std::string> kNames = {
      {"priv", "x"}, {"private-key", "x"}, {"pub", "y"}, {"public-key", "y"},
      {"P", "p"},    {"Q", "q"},           {"G", "g"}};
  Components out;
  std::istringstream lines(text);
  std::string line, current;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ') {
      const std::string name = line.substr(0, line.find(':'));
      current = kNames.count(name) != 0 ? kNames.at(name) : "";
      // A short value sits on the name's line: "G:    2 (0x2)".
      const size_t open = line.find("(0x");
      if (!current.empty() && open != std::string::npos) {
        // For "G:    2 (0x2)" this takes the text between "(0x" and ")", which is "2". Clearing
        // current afterwards keeps later indented lines from being appended to it.
        out[current] = line.substr(open + 3, line.find(')') - open - 3);
        current.clear();
      }
      continue;
    }
    if (current.empty()) continue;
    // Drops spaces and colons, so "    00:db:2c" adds "00db2c". A long value grows over several
    // lines.
    for (char c : line) {
      if (std::isxdigit(static_cast<unsigned char>(c))) out[current] += c;
    }
  }
  // Removes the zero byte openssl prints before a value whose top bit is set, so that the strings
  // can be compared with those from hexOf.
  for (auto& [name, value] : out) value = rsatest::stripZeros(value);
  return out;
}

inline DlpKeyComponents makeRecord(const Components& key, bool isPublic) {
  // Starts from all zeros, so a component missing from the map keeps a length of zero. That is how
  // the tests present a key without q.
  DlpKeyComponents record{};
  record.isPublicKey = isPublic ? 1 : 0;
  const struct {
    const char* name;
    unsigned char* value;
    int* length;
  } fields[] = {{"p", record.p, &record.pLen},
                {"q", record.q, &record.qLen},
                {"g", record.g, &record.gLen},
                {"y", record.y, &record.yLen},
                {"x", record.x, &record.xLen}};
  for (const auto& field : fields) {
    // x is left out of a public record even when the map has it, so one private key file serves
    // both kinds of test.
    if (isPublic && std::string(field.name) == "x") continue;
    const auto it = key.find(field.name);
    if (it == key.end() || it->second.empty()) continue;
    const Bytes bytes = rsatest::fromHex(rsatest::stripZeros(it->second));
    // The big-endian bytes go to the start of the array, while the length stored next to it is in
    // bits.
    std::copy(bytes.begin(), bytes.end(), field.value);
    *field.length = rsatest::bitLength(it->second);
  }
  return record;
}

inline std::string hexOf(const qv::Bignum* number) {
  // 512 bytes hold a 4096-bit number, the largest key size in these tests.
  uint8_t buffer[512];
  const int32_t length = qv::BN_bn2bin(number, buffer);
  // Zero has no bytes and would give an empty string. It is reported as "0" instead.
  if (length <= 0) return "0";
  return rsatest::stripZeros(rsatest::toHex(Bytes(buffer, buffer + length)));
}

// An object-less context of one of the three capabilities.
struct DlpContext {
  qv::DlpStaticContext dlp{};
  int32_t openStatus;
  explicit DlpContext(const qv::CapabilityInfo* capability, bool sideChannel = false) {
    openStatus = qv::openDlpStaticContext(&dlp, capability);
    // The flag is set before any key is loaded, so loading already runs with it.
    if (sideChannel) qv::setContextFlag(&dlp.context, qv::CTXFLAG_SIDECHANNEL);
  }
  ~DlpContext() { qv::closeDlpStaticContext(&dlp); }
  // Copying is forbidden because both objects would close the same context.
  DlpContext(const DlpContext&) = delete;
  DlpContext& operator=(const DlpContext&) = delete;
  qv::ContextInfo* context() { return &dlp.context; }
  qv::PkcInfo* pkc() { return dlp.pkc; }
  const qv::CapabilityInfo* capability() { return qv::contextCapability(&dlp.context); }
  int32_t load(const DlpKeyComponents& record) {
    // Calls the capability's own load function directly, so a test sees its raw status.
    return capability()->initKeyFunction(&dlp.context, &record, sizeof(record));
  }
  int32_t load(const Components& key, bool isPublic = false) {
    return load(makeRecord(key, isPublic));
  }
  int32_t generate(int32_t bits) { return capability()->generateKeyFunction(&dlp.context, bits); }
  std::string value(int32_t slot) {
    const qv::Bignum* n = &dlp.pkc->components[slot];
    // When shared domain parameters are attached, p and g are read from them instead of the key's
    // own slots. The other components still come from the key.
    if (dlp.pkc->domainParams != nullptr && slot == qv::DLP_P) n = &dlp.pkc->domainParams->p;
    if (dlp.pkc->domainParams != nullptr && slot == qv::DLP_G) n = &dlp.pkc->domainParams->g;
    return hexOf(n);
  }
  Components components() {
    return {{"p", value(qv::DLP_P)}, {"q", hexOf(&dlp.pkc->components[qv::DLP_Q])},
            {"g", value(qv::DLP_G)}, {"y", value(qv::DLP_Y)}, {"x", value(qv::DLP_X)}};
  }
};

// A public key as PEM: DSA (p, q, g) or X9.42 DH (p, g, q) parameters, or PKCS #3 DH (p, g).
enum class PublicKind { Dsa, Dhx, Pkcs3Dh };
// Writes a config, turns it into DER and has openssl re-encode that as PEM. Only public values are
// used, so a map that includes x is fine. The caller has to delete the file whose path is
// returned.
inline std::string writePublicPem(const Components& key, PublicKind kind, const std::string& name) {
  const std::string conf = tempPath(name + ".conf"), der = tempPath(name + ".der"),
                    pem = tempPath(name + ".pem");
  std::ofstream out(conf);
  const char* oid = kind == PublicKind::Dsa   ? "1.2.840.10040.4.1"
                    : kind == PublicKind::Dhx ? "1.2.840.10046.2.1"
                                              : "1.2.840.113549.1.3.1";
  // BITWRAP puts the INTEGER y inside a BIT STRING, the form a public key structure requires.
  out << "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,INTEGER:0x" << key.at("y")
      << "\n[alg]\noid=OID:" << oid << "\nparams=SEQUENCE:params\n[params]\np=INTEGER:0x"
      << key.at("p") << "\n";
  // Fields are encoded in the order of their lines, so the position of q matters: before g for
  // DSA, after it for X9.42.
  if (kind == PublicKind::Dsa) {
    out << "q=INTEGER:0x" << key.at("q") << "\ng=INTEGER:0x" << key.at("g") << "\n";
  } else {
    out << "g=INTEGER:0x" << key.at("g") << "\n";
    if (kind == PublicKind::Dhx) out << "q=INTEGER:0x" << key.at("q") << "\n";
  }
  // Closing flushes the config to disk. The openssl process started next would otherwise read an
  // empty or partial file.
  out.close();
  rsatest::run("openssl asn1parse -genconf " + conf + " -out " + der);
  rsatest::run("openssl pkey -pubin -inform DER -in " + der + " -out " + pem);
  std::remove(conf.c_str());
  std::remove(der.c_str());
  return pem;
}

using rsatest::pkeyutl;
using rsatest::systemRandomAvailable;

}  // namespace dlptest
