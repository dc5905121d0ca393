// SSH public-key blobs made by ssh-keygen, read with the string and mpint readers, against the
// modulus that openssl prints for the same key.
#include <sstream>

#include "encodings_test_util.h"

using namespace qv;
using qvtest::Bytes;
using qvtest::dataPath;
using qvtest::ReadStream;

namespace {

// The base64 field of a one-line OpenSSH public key, decoded.
Bytes publicKeyBlob(const std::string& name) {
  const std::string line = qvtest::readText(dataPath(name));
  const size_t first = line.find(' ') + 1;
  size_t end = line.find_first_of(" \n", first);
  if (end == std::string::npos) end = line.size();
  const Bytes blob = qvtest::decodeBase64(line.substr(first, end - first));
  EXPECT_FALSE(blob.empty());
  return blob;
}

// The hex lines under "Modulus:" in openssl's text form, leading zero dropped.
Bytes opensslModulus(const std::string& name) {
  std::istringstream in(qvtest::readText(dataPath(name)));
  std::string line, hexText;
  bool inModulus = false;
  while (std::getline(in, line)) {
    if (line.rfind("Modulus:", 0) == 0) {
      inModulus = true;
      continue;
    }
    if (inModulus && !line.empty() && line[0] != ' ') break;
    if (inModulus) hexText += line;
  }
  Bytes modulus = qvtest::hex(hexText);
  while (!modulus.empty() && modulus[0] == 0) modulus.erase(modulus.begin());
  return modulus;
}

}  // namespace

TEST(WireSshPeer, SshKeygenRsaBlob) {
  // RFC 4253 6.6: string "ssh-rsa", mpint e, mpint n.
  ReadStream rs(publicKeyBlob("ssh_rsa.pub"));
  char name[64];
  int32_t nameLength = 0;
  ASSERT_EQ(readString32(rs.get(), name, sizeof(name), &nameLength), QUIL_OK);
  EXPECT_EQ(std::string(name, static_cast<size_t>(nameLength)), "ssh-rsa");
  Bytes e(512), n(512);
  int32_t eLength = 0, nLength = 0;
  ASSERT_EQ(readInteger32(rs.get(), e.data(), &eLength, 1, 16), QUIL_OK);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + eLength), qvtest::hex("010001"));
  ASSERT_EQ(readInteger32Checked(rs.get(), n.data(), &nLength, 126, 512), QUIL_OK);
  EXPECT_EQ(nLength, 256);
  EXPECT_EQ(Bytes(n.begin(), n.begin() + nLength), opensslModulus("ssh_rsa_pkey_text.txt"));
  EXPECT_EQ(sMemDataLeft(rs.get()), 0);
}

TEST(WireSshPeer, ShortRsaKeyIsNotSecure) {
  // A 768-bit key converted by ssh-keygen -i -m PKCS8: the modulus is too short to be secure.
  ReadStream rs(publicKeyBlob("ssh_rsa768.pub"));
  char name[64];
  int32_t nameLength = 0;
  ASSERT_EQ(readString32(rs.get(), name, sizeof(name), &nameLength), QUIL_OK);
  Bytes e(512), n(512);
  int32_t eLength = 0, nLength = -1;
  ASSERT_EQ(readInteger32(rs.get(), e.data(), &eLength, 1, 16), QUIL_OK);
  EXPECT_EQ(readInteger32Checked(rs.get(), n.data(), &nLength, 126, 512), QUIL_ERROR_NOSECURE);
  EXPECT_EQ(rs.stream.status, QUIL_OK) << "too short is reported, not latched";
  EXPECT_EQ(nLength, 0);
}
