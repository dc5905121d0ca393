// CMS EncryptedContentInfo headers with real contexts: openssl's EncryptedData opened with our
// readers, ours opened by openssl, and the reader's refusals (no context left behind).
#include <openssl/rand.h>

#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/algoid_internal.h"
#include "algoid_test_util.h"

namespace qvtest {
namespace {

// A complete encoded OBJECT IDENTIFIER with tag and length, 11 bytes in all. That is the 11 given
// to the writing functions below.
const Bytes kData = hex("06092A864886F70D010701");
const Bytes kEncryptedData = hex("06092A864886F70D010706");
const qv::CmsVersionRange kEncryptedRange{0, 2};
// The number in each entry is what the reader returns as the selection, here 6, and a null entry
// ends the table. The tables point into the byte vectors above, which therefore have to be defined
// first and stay unchanged.
const qv::OidInfo kOuterTable[] = {{kEncryptedData.data(), 6, &kEncryptedRange},
                                   {nullptr, 0, nullptr}};
const qv::OidInfo kContentTable[] = {{kData.data(), 1, nullptr}, {nullptr, 0, nullptr}};

class CmsEncrypted : public StartedLibrary {
 protected:
  // The base SetUp comes first, since the tests create contexts as soon as this returns. Each test
  // gets its own random 16-byte key, the size AES-128 needs.
  void SetUp() override {
    StartedLibrary::SetUp();
    key.resize(16);
    RAND_bytes(key.data(), 16);
  }
  Bytes key;
  // 60 characters, so CBC padding adds 4 bytes and the ciphertext is 64 bytes long. The objectSize
  // check below depends on that length.
  const std::string message = "EncryptedData content that spans several AES blocks of text.";
};

TEST_F(CmsEncrypted, OpensslEncryptedDataDecryptsThroughOurHeaders) {
  if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
  TempDir dir;
  writeFile(dir.file("msg"), message.data(), message.size());
  ASSERT_TRUE(run("openssl cms -EncryptedData_encrypt -binary -aes-128-cbc -secretkey " +
                  hexText(key) + " -in " + dir.file("msg") + " -outform DER -out " +
                  dir.file("enc.der")));
  const Bytes file = readFile(dir.file("enc.der"));
  ReadStream in(file);
  int32_t selection = 0, length = 0, context = -1;
  // Both readers work on the same stream, so this call has to come first: it takes the outer
  // layers and leaves the stream at the EncryptedContentInfo.
  ASSERT_EQ(qv::readCMSheader(in.get(), kOuterTable, 1, &selection, &length, 0), qv::QUIL_OK);
  EXPECT_EQ(selection, 6);
  qv::QueryInfo query{};
  // Creates a context from the algorithm identifier and hands it to the caller, who must release
  // it. The stream is left on the first ciphertext byte.
  ASSERT_EQ(qv::readCMSencrHeader(in.get(), kContentTable, 1, &selection, &context, &query, 0),
            qv::QUIL_OK);
  EXPECT_EQ(selection, 1);
  EXPECT_EQ(query.formatType, QUIL_FORMAT_CMS);
  EXPECT_EQ(query.keyAlgo, QUIL_ALGO_AES);
  EXPECT_EQ(query.keyMode, QUIL_MODE_CBC);
  EXPECT_EQ(query.keySize, 16);
  ASSERT_EQ(query.ivLength, 16);
  // The IV is the OCTET STRING that openssl wrote just before the [0] content.
  const int32_t contentStart = qv::stell(in.get());
  // The [0] header is 2 bytes because a length of 64 fits in one byte, and the 16 IV bytes lie
  // directly before it. A message of 128 bytes or more of ciphertext would need a longer header
  // and a different offset.
  const int32_t ivStart = contentStart - 2 - 16;
  EXPECT_EQ(Bytes(query.iv, query.iv + 16),
            Bytes(file.begin() + ivStart, file.begin() + ivStart + 16));
  uint8_t iv[32];
  int32_t ivLength = 0;
  // Reads the IV back from the context, to show that it was loaded there and not just reported in
  // the query.
  ASSERT_EQ(qv::getContextString(context, QUIL_ATTR_CTX_IV, iv, sizeof(iv), &ivLength), qv::QUIL_OK);
  EXPECT_EQ(Bytes(iv, iv + ivLength), Bytes(query.iv, query.iv + 16));
  ASSERT_EQ(query.objectSize, 64);
  // The header carries the algorithm and IV but no key, so the key has to be set before
  // decrypting.
  ASSERT_EQ(qv::setContextString(context, QUIL_ATTR_CTX_KEY, key.data(), 16), qv::QUIL_OK);
  // Decryption overwrites its buffer, so it works on a copy of the ciphertext.
  Bytes content(file.begin() + contentStart, file.begin() + contentStart + query.objectSize);
  ASSERT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_CTX_DECRYPT), content.data(),
                                query.objectSize),
            qv::QUIL_OK);
  const size_t pad = content.back();
  // The last byte gives the padding length, 4 for this message. A wrong key could leave any value
  // here, and the limit keeps the end iterator inside the buffer.
  ASSERT_LE(pad, 16u);
  EXPECT_EQ(std::string(content.begin(), content.end() - static_cast<long>(pad)), message);
  qv::releaseContext(context);
}

TEST_F(CmsEncrypted, OpensslDecryptsOurEncryptedData) {
  if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
  int32_t context = -1;
  ASSERT_EQ(qv::createSystemContext(QUIL_ALGO_AES, &context), qv::QUIL_OK);
  ASSERT_EQ(qv::setContextString(context, QUIL_ATTR_CTX_KEY, key.data(), 16), qv::QUIL_OK);
  Bytes iv(16);
  RAND_bytes(iv.data(), 16);
  // The IV must be in place before the header is written, because openssl learns it only from
  // there.
  ASSERT_EQ(qv::setContextString(context, QUIL_ATTR_CTX_IV, iv.data(), 16), qv::QUIL_OK);
  Bytes plain(message.begin(), message.end());
  // 60 % 16 is 12, so 4 bytes of value 4 are added. A message that already filled its last block
  // would get 16 more, since the padding can never be empty.
  const uint8_t pad = static_cast<uint8_t>(16 - plain.size() % 16);
  plain.insert(plain.end(), pad, pad);
  const int32_t n = static_cast<int32_t>(plain.size());

  //   EncryptedData ::= SEQUENCE { version INTEGER 0, encryptedContentInfo }
  const int32_t encrHeader = qv::sizeofCMSencrHeader(kData.data(), 11, n, context);
  ASSERT_GT(encrHeader, 0);
  WriteStream out(2048);
  // The outer length is written before the content, so it must be known in advance: 3 bytes for
  // the version INTEGER, then the inner header and the ciphertext.
  ASSERT_EQ(qv::writeCMSheader(out.get(), kEncryptedData.data(), 11, 3 + encrHeader + n,
                               qv::FALSE_WORD),
            qv::QUIL_OK);
  ASSERT_EQ(qv::writeShortInteger(out.get(), 0, qv::TAG_DEFAULT), qv::QUIL_OK);
  const int32_t before = qv::stell(out.get());
  ASSERT_EQ(qv::writeCMSencrHeader(out.get(), kData.data(), 11, n, context), qv::QUIL_OK);
  // If the predicted and written sizes differed, the outer length above would be wrong.
  EXPECT_EQ(qv::stell(out.get()) - before, encrHeader);
  // Encrypts in place, so the buffer named plain holds ciphertext when it is written out next.
  ASSERT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_CTX_ENCRYPT), plain.data(), n),
            qv::QUIL_OK);
  ASSERT_EQ(qv::swrite(out.get(), plain.data(), n), qv::QUIL_OK);
  const Bytes encoded = out.written();
  TempDir dir;
  writeFile(dir.file("ours.der"), encoded.data(), encoded.size());
  EXPECT_EQ(capture("openssl cms -EncryptedData_decrypt -inform DER -secretkey " + hexText(key) +
                    " -in " + dir.file("ours.der")),
            message);
  // Indefinite: the header size counts both open pairs.
  EXPECT_EQ(qv::sizeofCMSencrHeader(kData.data(), 11, QUIL_UNUSED, context), 11 + 31 + 4);
  // For indefinite length the size is 11 for the content type, 31 for the algorithm identifier and
  // 2 for each open pair. The end-of-contents bytes are not included.
  WriteStream indefinite;
  ASSERT_EQ(qv::writeCMSencrHeader(indefinite.get(), kData.data(), 11, QUIL_UNUSED, context),
            qv::QUIL_OK);
  const Bytes written = indefinite.written();
  EXPECT_EQ(hexText(Bytes(written.begin(), written.begin() + 2)), "3080");
  // The output stops at the open [0], so closing both levels is left to the caller.
  EXPECT_EQ(hexText(Bytes(written.end() - 2, written.end())), "A080");
  qv::releaseContext(context);
}

TEST_F(CmsEncrypted, RefusalsLeaveNoContext) {
  // A SEQUENCE of 29 bytes: 11 for the AES-128-CBC identifier and 18 for the OCTET STRING with its
  // 16-byte IV. Together with its own 2-byte header it takes 31.
  const std::string identifier = "301D060960864801650304010204100102030405060708090A0B0C0D0E0F10";
  struct Case {
    const char* name;
    std::string data;
    int32_t flags, status;
  };
  // Several rows differ from an accepted one in a single respect, so the cause of a refusal is
  // clear. The definite-only row repeats the indefinite bytes with a flag added, and the 0x04 row
  // repeats the primitive bytes. The length 2E is 46: 11 + 31 + 4 for the [0] element.
  const Case cases[] = {
      {"primitive [0]", "302E06092A864886F70D010701" + identifier + "800210 20", 0, 0},
      {"constructed [0]", "302E06092A864886F70D010701" + identifier + "A0020400", 0, 0},
      {"indefinite [0]", "308006092A864886F70D010701" + identifier + "A080", 0, 0},
      {"indefinite [0], definite asked", "308006092A864886F70D010701" + identifier + "A080",
       qv::CMS_HEADER_DEFINITE, QUIL_ERROR_BADDATA},
      {"wrong content tag", "302E06092A864886F70D010701" + identifier + "04021020", 0, QUIL_ERROR_BADDATA},
      {"unknown content type", "302E06092A864886F70D010702" + identifier + "80021020", 0, QUIL_ERROR_BADDATA},
      {"cipher without identifier", "302506092A864886F70D010701 3014 06082A864886F70D0309 0408 0102030405060708 80021020", 0, QUIL_ERROR_NOTAVAIL},
      {"short IV", "301F06092A864886F70D010701 300E 0609608648016503040102 0401 AA 80021020", 0, QUIL_ERROR_UNDERFLOW},
      {"flag 0x04", "302E06092A864886F70D010701" + identifier + "80021020", 0x04, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t live = liveContexts();
    ReadStream in(hex(c.data));
    // Starting from 99 shows that a refusal really sets the context to -1.
    int32_t context = 99, selection = 99;
    qv::QueryInfo query{};
    EXPECT_EQ(qv::readCMSencrHeader(in.get(), kContentTable, 1, &selection, &context, &query,
                                    c.flags),
              c.status);
    if (c.status == 0) {
      EXPECT_EQ(liveContexts(), live + 1);
      // Accepted definite rows declare 2 content bytes. "A080" marks the open form, and no
      // accepted definite row may contain that text by chance.
      EXPECT_EQ(query.objectSize, c.data.find("A080") != std::string::npos ? QUIL_UNUSED : 2);
      qv::releaseContext(context);
      continue;
    }
    EXPECT_EQ(context, -1);
    // The count must be back at its starting value even when the refusal comes late, as with the
    // wrong content tag after a valid algorithm identifier.
    EXPECT_EQ(liveContexts(), live);
  }
}

}  // namespace
}  // namespace qvtest
