// PKCS #15 key files of eight entries (about 20 KB: keys with certificates, trusted
// certificates, a data item): a read-only open and close per second beside reading the same
// file with stdio and parsing it with libcrypto's d2i_ASN1_SEQUENCE_ANY; and one data-item change
// and close (the rewrite through a replacement file) beside i2d_ASN1_SEQUENCE_ANY, a temporary
// file write, fsync and rename. Reports only. Run: ./build/bench_pkcs15_file
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "tests/keysets/pkcs15_builder.h"

namespace {

using namespace qv::kstest;
using benchrate::perSecond;

// Ends the process on failure, so the code after a call can rely on the condition.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Builds the key file in memory: three key pairs with certificates, four trusted certificates and
// one data item, 3 + 4 + 1 = 8 entries.
Bytes fixture() {
  Bytes privateKeys, publicKeys, certificates;
  for (uint8_t i = 1; i <= 3; i++) {
    // One ID is shared by the private key, public key and certificate of an entry; that is what
    // links the three. The trusted certificates take fill values 4 to 7, so their IDs do not
    // collide with these.
    const Bytes id = filled(20, i);
    privateKeys = cat({privateKeys, privateKeyObject(0x30, "key " + std::to_string(i), id,
                                                     cat({genTime(), genTime(0x80)}))});
    publicKeys = cat({publicKeys, publicKeyObject(0x30, "key " + std::to_string(i), id)});
    certificates = cat({certificates, certObject("key", id, false, fakeCertificate(i, 2000))});
  }
  for (uint8_t i = 4; i <= 7; i++) {
    certificates = cat({certificates, certObject("root", filled(20, i), true,
                                                 fakeCertificate(i, 2100))});
  }
  const Bytes config = dataObject(1, seq({integer(101), octets(filled(400, 9))}));
  // PKCS #15 tells the collections apart by context tag: 0 for private keys, 1 for public keys, 4
  // for certificates and 7 for data. The inner 0xA0 marks objects stored directly in the file.
  return pkcs15File({tlv(0xA0, tlv(0xA0, privateKeys)), tlv(0xA1, tlv(0xA0, publicKeys)),
                     tlv(0xA4, tlv(0xA0, certificates)), collection(7, {config})});
}

void writeBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool libcryptoRead(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // Large enough for the fixture of about 20 KB. A file longer than 64 KB would be cut off here
  // and then fail to parse.
  unsigned char buffer[65536];
  const size_t length = std::fread(buffer, 1, sizeof(buffer), file);
  std::fclose(file);
  const unsigned char* cursor = buffer;
  // Splits just the outer sequence into its elements and leaves their contents encoded, so it does
  // far less than opening a keyset.
  ASN1_SEQUENCE_ANY* parsed = d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(length));
  if (parsed == nullptr) return false;
  sk_ASN1_TYPE_pop_free(parsed, ASN1_TYPE_free);
  return true;
}

// Works from the image in memory and writes the same content back, so its figure has no file read
// in it.
bool libcryptoRewrite(const std::string& path, const Bytes& image) {
  const unsigned char* cursor = image.data();
  ASN1_SEQUENCE_ANY* parsed = d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(image.size()));
  if (parsed == nullptr) return false;
  unsigned char* encoded = nullptr;
  // With a null output pointer the encoder allocates the buffer, which is why OPENSSL_free
  // releases it below.
  const int length = i2d_ASN1_SEQUENCE_ANY(parsed, &encoded);
  sk_ASN1_TYPE_pop_free(parsed, ASN1_TYPE_free);
  if (length <= 0) return false;
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the target in one step.
  const std::string temp = path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A short write counts as failure. The fsync comes before the rename, so the data reaches the
  // disk before the name points to it.
  bool ok = fd >= 0 && write(fd, encoded, static_cast<size_t>(length)) == length && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  OPENSSL_free(encoded);
  return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main() {
  require(quilInit() == 0, "quilInit");
  char pattern[] = "/tmp/qv_bench_p15_XXXXXX";
  require(mkdtemp(pattern) != nullptr, "mkdtemp");
  const std::string dir = pattern;
  // Two copies of the same image, because both sides rewrite their file and must not disturb each
  // other.
  const std::string ours = dir + "/keys.p15", theirs = dir + "/peer.p15";
  const Bytes image = fixture();
  writeBytes(ours, image);
  writeBytes(theirs, image);
  std::printf("fixture: %zu bytes, eight entries\n", image.size());

  const double openRate = perSecond([&] {
    int keyset = -1;
    return quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, ours.c_str(),
                          QUIL_KEYOPT_READONLY) == 0 &&
           quilKeysetClose(keyset) == 0;
  });
  const double readRate = perSecond([&] { return libcryptoRead(theirs); });
  std::printf("open read-only + close: %9.0f /s   stdio + d2i_ASN1_SEQUENCE_ANY: %9.0f /s   "
              "ratio %.2f\n",
              openRate, readRate, openRate > 0 ? readRate / openRate : 0.0);

  int round = 0;
  const double changeRate = perSecond([&] {
    int keyset = -1;
    if (quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, ours.c_str(), QUIL_KEYOPT_NONE) !=
        0) {
      return false;
    }
    // The counter makes successive values differ, so a change is never a repeat of the last one;
    // the cast wraps it, and calls 0 and 256 both store 0. The buffer must outlive the message,
    // since msgData points into it.
    const Bytes value = seq({integer(static_cast<uint8_t>(round++)), octets(filled(400, 9))});
    qv::MessageData msgData{const_cast<uint8_t*>(value.data()), static_cast<int32_t>(value.size())};
    const bool set = qv::krnlSendMessage(keyset, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                                         &msgData, qv::QUIL_IATTR_CONFIGDATA) == 0;
    // The close comes first in the expression so that the keyset is released even when setting the
    // item failed.
    return quilKeysetClose(keyset) == 0 && set;
  });
  const double rewriteRate = perSecond([&] { return libcryptoRewrite(theirs, image); });
  std::printf("data item + close:      %9.0f /s   i2d + write + fsync + rename:  %9.0f /s   "
              "ratio %.2f\n",
              changeRate, rewriteRate, changeRate > 0 ? rewriteRate / changeRate : 0.0);
  std::filesystem::remove_all(dir);
  (void)quilEnd();
  return 0;
}
