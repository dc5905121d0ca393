// CMS enveloping and signing of large content, both directions: EnvelopedData (AES-128-CBC to
// an RSA-2048 certificate) and SignedData (SHA-256, RSA-2048), beside libcrypto in-process
// (CMS_encrypt / CMS_sign streamed through i2d_CMS_bio_stream, CMS_decrypt / CMS_verify) and the
// openssl cms -stream -binary command line on the same files and key; 1 KiB messages per second
// against CMS_encrypt and CMS_decrypt; and the peak memory of ours and of openssl's command at
// 16 and 256 MiB. It prints figures and ratios and never asserts.
// Run from the repository root: ./build/bench_cms_envelope [MiB]   (default 256)
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "bench/session_objects.h"
#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using rsatest::Bytes;

// This path is relative, so the bench must start in the repository root. The same key serves our
// context, libcrypto and the openssl command, which is what lets each of them open the others'
// messages.
const char kKeyPath[] = "tests/contexts/data/rsa_openssl_2048.pem";
// One piece is 1048576 bytes, exactly 1 MiB. prepare writes one piece for each MiB asked for, so
// changing this value would also change the content size that the figures are computed from.
constexpr size_t kPiece = 1 << 20;

// Ends the whole process at the first failure, so no figure is printed for an operation that went
// through require and did not succeed.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Holds only path names inside one scratch folder. A copy refers to the same files on disk, and
// nothing is deleted when the struct goes away; main removes the folder itself.
struct Files {
  std::string dir, cert, content;
  std::string file(const char* name) const { return dir + "/" + name; }
};

// Seeds a generator from the piece number, so each run gets the same content. Unsigned arithmetic
// wraps modulo 2^32 by definition. For index 0, x starts at 7, becomes 3429651764 after one step,
// and shifting right by 16 and keeping the low eight bits gives 108 as the first byte.
void fillPiece(size_t index, Bytes* piece) {
  uint32_t x = static_cast<uint32_t>(index) * 2654435761u + 7;
  for (auto& b : *piece) {
    x = x * 1103515245u + 12345u;
    // The byte comes from bits 16 to 23, because the lowest bits of such a generator repeat after
    // very short periods.
    b = static_cast<uint8_t>(x >> 16);
  }
}

Files prepare(size_t mib) {
  Files files;
  // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char templ[] = "/tmp/qvbenchXXXXXX";
  require(mkdtemp(templ) != nullptr, "scratch folder");
  files.dir = templ;
  files.cert = files.file("cert.pem");
  files.content = files.file("content.bin");
  // The certificate is self-signed with the bench key, and a second call makes a different
  // certificate for that same key. That matters in the memory test in main.
  require(std::system(("openssl req -new -x509 -key " + std::string(kKeyPath) +
                       " -subj /CN=bench -days 30 -sha256 -out " + files.cert + " 2>/dev/null")
                          .c_str()) == 0,
          "certificate");
  FILE* out = std::fopen(files.content.c_str(), "wb");
  require(out != nullptr, "content file");
  Bytes piece(kPiece);
  // One piece is reused for the whole file, so even 2048 MiB of content needs only 1 MiB of buffer
  // here.
  for (size_t i = 0; i < mib; i++) {
    fillPiece(i, &piece);
    require(std::fwrite(piece.data(), 1, kPiece, out) == kPiece, "content write");
  }
  std::fclose(out);
  return files;
}

// The RSA key with its certificate attached, as a keyset would give it.
int ourKey(const Files& files) {
  int key = -1;
  require(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "context");
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "bench", 5) == 0, "label");
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(kKeyPath), false);
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
          "key");
  // libcrypto and the command read the PEM file directly, while attachCert is handed DER bytes, so
  // the certificate is converted once here.
  require(std::system(("openssl x509 -in " + files.cert + " -outform DER -out " +
                       files.file("cert.der")).c_str()) == 0, "DER certificate");
  FILE* in = std::fopen(files.file("cert.der").c_str(), "rb");
  // The buffer starts larger than an RSA-2048 certificate with such a short subject needs, then
  // shrinks to the number of bytes fread returned, so no padding follows the DER.
  Bytes der(8192);
  der.resize(std::fread(der.data(), 1, der.size(), in));
  std::fclose(in);
  require(benchpki::attachCert(key, der), "certificate attach");
  return key;
}

// A file through an envelope (in pieces, popping as it goes) into a file, or nowhere.
void runEnvelope(int envelope, const std::string& inPath, const std::string& outPath, int key) {
  FILE* in = std::fopen(inPath.c_str(), "rb");
  // An empty output path leaves out null: the data is still popped, which keeps the envelope
  // moving, but it is dropped.
  FILE* out = outPath.empty() ? nullptr : std::fopen(outPath.c_str(), "wb");
  require(in != nullptr, "input");
  Bytes piece(kPiece), popped(kPiece);
  // Empties the envelope until a pop returns an error or no bytes. Bytes that arrive together with
  // an error status are written before the loop ends, so they are not lost.
  const auto drain = [&] {
    for (;;) {
      int copied = 0;
      const int status = quilPopData(envelope, popped.data(), static_cast<int>(kPiece), &copied);
      if (copied > 0 && out != nullptr) std::fwrite(popped.data(), 1, static_cast<size_t>(copied), out);
      if (status != 0 || copied == 0) return;
    }
  };
  for (size_t got = std::fread(piece.data(), 1, kPiece, in); got > 0;
       got = std::fread(piece.data(), 1, kPiece, in)) {
    // A push may take only part of the piece. If 1048576 bytes are offered and 300000 are taken,
    // the output is drained and the next push offers the remaining 748576.
    for (size_t done = 0; done < got;) {
      int copied = 0;
      const int status = quilPushData(envelope, piece.data() + done, static_cast<int>(got - done), &copied);
      // When reading an encrypted message, the envelope stops with this status once it needs the
      // private key. The key is set and the loop carries on from the first byte not yet taken.
      if (status == QUIL_ENVELOPE_RESOURCE) {
        require(quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, key) == 0, "private key");
      } else {
        // An overflow is no failure here: it means the envelope is full, and the drain below makes
        // room for the next push.
        require(status == 0 || status == QUIL_ERROR_OVERFLOW, "push");
      }
      // The count is added whatever the status was, since bytes can be taken by a push that also
      // reports a full envelope or a missing key.
      done += static_cast<size_t>(copied);
      drain();
    }
  }
  // A flush can overflow too when the remaining output does not fit, so flushing and draining
  // alternate until a flush returns something else. The drain after the last flush collects the
  // end of the message.
  for (int i = 0; i < 1000; i++) {
    const int status = quilFlushData(envelope);
    drain();
    if (status != QUIL_ERROR_OVERFLOW) {
      require(status == 0, "flush");
      break;
    }
  }
  std::fclose(in);
  if (out != nullptr) std::fclose(out);
}

void ourEncrypt(const Files& f, int key, const std::string& out) {
  int envelope = -1;
  require(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_CMS) == 0, "envelope");
  // AES is chosen explicitly so that the work matches the EVP_aes_128_cbc and -aes128 of the other
  // two. The content size is not announced, unlike in the 1 KiB test in main.
  require(quilSetAttribute(envelope, QUIL_ATTR_OPT_ENCR_ALGO, QUIL_ALGO_AES) == 0, "algorithm");
  require(quilSetAttribute(envelope, QUIL_ATTR_ENV_PUBLICKEY, key) == 0, "recipient");
  runEnvelope(envelope, f.content, out, key);
  require(quilDestroyEnvelope(envelope) == 0, "destroy");
}
void ourSign(const Files& f, int key, const std::string& out) {
  int envelope = -1;
  require(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_CMS) == 0, "envelope");
  // Setting a signature key in place of a public key is what makes this envelope produce signed
  // data; the transfer through runEnvelope is the same as for encryption.
  require(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, key) == 0, "signer");
  runEnvelope(envelope, f.content, out, key);
  require(quilDestroyEnvelope(envelope) == 0, "destroy");
}
void ourOpen(const std::string& message, int key, bool isSigned) {
  int envelope = -1;
  // The automatic format lets one function read both kinds of message. The private key is handed
  // over only if a push asks for it.
  require(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO) == 0, "de-envelope");
  runEnvelope(envelope, message, "", key);
  if (isSigned) {
    int result = -1;
    // The result is read after runEnvelope has flushed, because the signature covers a hash of all
    // the content. The call must succeed and the result must also be zero; either alone proves
    // nothing.
    require(quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE_RESULT, &result) == 0 && result == 0,
            "signature check");
  }
  require(quilDestroyEnvelope(envelope) == 0, "destroy");
}

// Plain pointers with no destructor. Copies share the same objects, and main frees them once at
// the very end.
struct Crypto {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

Crypto libcryptoKeys(const Files& f) {
  Crypto c;
  FILE* file = std::fopen(kKeyPath, "r");
  c.key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  file = std::fopen(f.cert.c_str(), "r");
  c.cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  require(c.key != nullptr && c.cert != nullptr, "libcrypto keys");
  return c;
}

void theirEncrypt(const Crypto& c, const Files& f, const std::string& outPath) {
  BIO* in = BIO_new_file(f.content.c_str(), "rb");
  BIO* out = BIO_new_file(outPath.c_str(), "wb");
  STACK_OF(X509)* recipients = sk_X509_new_null();
  // The stack stores the pointer without taking a reference, so sk_X509_free below releases the
  // stack alone and the certificate stays usable.
  sk_X509_push(recipients, c.cert);
  // With CMS_STREAM, CMS_encrypt only prepares the structure and the content is read later by
  // i2d_CMS_bio_stream, so the input must still be open and unread at that point. CMS_BINARY stops
  // line-ending translation, which would alter random bytes.
  const unsigned flags = CMS_STREAM | CMS_BINARY;
  CMS_ContentInfo* cms = CMS_encrypt(recipients, in, EVP_aes_128_cbc(), flags);
  require(cms != nullptr && i2d_CMS_bio_stream(out, cms, in, static_cast<int>(flags)) == 1, "CMS_encrypt");
  CMS_ContentInfo_free(cms);
  sk_X509_free(recipients);
  BIO_free(in);
  BIO_free(out);
}
void theirSign(const Crypto& c, const Files& f, const std::string& outPath) {
  BIO* in = BIO_new_file(f.content.c_str(), "rb");
  BIO* out = BIO_new_file(outPath.c_str(), "wb");
  const unsigned flags = CMS_STREAM | CMS_BINARY;
  // CMS_DETACHED is not set, so the content travels inside the message and a reader needs no
  // second file.
  CMS_ContentInfo* cms = CMS_sign(c.cert, c.key, nullptr, in, flags);
  require(cms != nullptr && i2d_CMS_bio_stream(out, cms, in, static_cast<int>(flags)) == 1, "CMS_sign");
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  BIO_free(out);
}
void theirOpen(const Crypto& c, const std::string& message, bool isSigned) {
  BIO* in = BIO_new_file(message.c_str(), "rb");
  BIO* out = BIO_new(BIO_s_null());
  // Parses the whole message into memory before any decryption or checking, whereas our side takes
  // it in pieces.
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  require(cms != nullptr, "d2i_CMS_bio");
  if (isSigned) {
    // The signer's certificate is taken from the message. It is self-signed and no trust store is
    // given, so its chain is not checked; the signature over the content still is.
    require(CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1,
            "CMS_verify");
  } else {
    require(CMS_decrypt(cms, c.key, c.cert, nullptr, out, CMS_BINARY) == 1, "CMS_decrypt");
  }
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  BIO_free(out);
}

double seconds(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory, in MiB, of a child that runs body (or the command line).
double peakOf(const std::function<void()>& body) {
  // Output still buffered would be copied into the child, and the freopen in peakOfCommand would
  // then write it a second time.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // Leaves without running exit handlers or destructors, which belong to the parent.
    std::_Exit(0);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child. getrusage for children would give the largest peak
  // of all children so far, hiding the smaller ones.
  wait4(pid, &status, 0, &usage);
  // Linux gives ru_maxrss in KiB, so 20480 becomes 20.0 MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}
double peakOfCommand(const std::vector<std::string>& args) {
  // The command is executed directly and not through a shell, so the process being measured turns
  // into openssl itself.
  return peakOf([&] {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the exec. The cast is needed
    // because execvp takes non-const pointers, though it does not modify the text.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) {
      std::_Exit(1);
    }
    execvp(argv[0], argv.data());
    std::_Exit(127);
  });
}

// message is the output file when making a message and the input file when opening one.
std::vector<std::string> cmsCommand(const Files& f, bool isSigned, bool isOpen, const std::string& message) {
  if (isOpen) {
    std::vector<std::string> args = {"openssl", "cms", isSigned ? "-verify" : "-decrypt", "-binary", "-inform",
                                     "DER", "-in", message, "-out", "/dev/null"};
    if (isSigned) {
      // The counterpart of CMS_NO_SIGNER_CERT_VERIFY in theirOpen: the chain is skipped and the
      // signature is checked.
      args.insert(args.end(), {"-noverify"});
    } else {
      args.insert(args.end(), {"-recip", f.cert, "-inkey", kKeyPath});
    }
    return args;
  }
  std::vector<std::string> args = {"openssl", "cms", isSigned ? "-sign" : "-encrypt", "-stream", "-binary",
                                   "-nodetach", "-outform", "DER", "-in", f.content, "-out", message};
  if (isSigned) {
    args.insert(args.end(), {"-signer", f.cert, "-inkey", kKeyPath});
  } else {
    // Index 5 is -nodetach, which applies to signing only. Inserting or reordering arguments
    // before it in the list above means adjusting this index.
    args.erase(args.begin() + 5);
    args.insert(args.end(), {"-aes128", f.cert});
  }
  return args;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  // Arguments are not quoted, which works because the paths and options used here contain no
  // spaces or shell characters.
  for (const std::string& arg : args) out += arg + " ";
  return out + "2>/dev/null";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 256;
  // atoi gives 0 for text, and a negative number becomes huge when cast to size_t, so both are
  // rejected here.
  require(mib >= 1 && mib <= 2048, "size in MiB");
  require(quilInit() == 0, "quilInit");
  const Files f = prepare(mib);
  const int key = ourKey(f);
  const Crypto c = libcryptoKeys(f);
  // Converts to millions of bytes for the MB/s columns: 256 MiB is 268.4 MB.
  const double mb = static_cast<double>(mib) * 1.048576;

  std::printf("CMS envelopes, %zu MiB, AES-128-CBC to RSA-2048 and SHA-256 with RSA-2048\n", mib);
  std::printf("%-22s %10s %10s %10s %8s %8s\n", "", "ours MB/s", "libcrypto", "command", "ratio", "vs cmd");
  for (const bool isSigned : {false, true}) {
    const std::string ours = f.file(isSigned ? "ours_sig.der" : "ours_env.der");
    const std::string theirs = f.file(isSigned ? "lib_sig.der" : "lib_env.der");
    const std::string cmd = f.file(isSigned ? "cmd_sig.der" : "cmd_env.der");
    const double tOurs = seconds([&] { isSigned ? ourSign(f, key, ours) : ourEncrypt(f, key, ours); });
    const double tLib = seconds([&] { isSigned ? theirSign(c, f, theirs) : theirEncrypt(c, f, theirs); });
    // This time includes starting a shell and openssl and loading the key, which the two
    // in-process figures leave out.
    const double tCmd = seconds([&] { require(std::system(joined(cmsCommand(f, isSigned, false, cmd)).c_str()) == 0, "openssl cms"); });
    // Ratios divide the other side's time by ours, so above 1 means ours is faster: 0.4 s for
    // libcrypto against 0.5 s for ours gives 0.80.
    std::printf("%-22s %10.1f %10.1f %10.1f %8.2f %8.2f\n", isSigned ? "sign" : "encrypt", mb / tOurs,
                mb / tLib, mb / tCmd, tLib / tOurs, tCmd / tOurs);
    // Each reader opens the other's message.
    const double oOurs = seconds([&] { ourOpen(theirs, key, isSigned); });
    const double oLib = seconds([&] { theirOpen(c, ours, isSigned); });
    const double oCmd = seconds([&] { require(std::system(joined(cmsCommand(f, isSigned, true, ours)).c_str()) == 0, "openssl cms open"); });
    std::printf("%-22s %10.1f %10.1f %10.1f %8.2f %8.2f\n", isSigned ? "verify" : "decrypt", mb / oOurs,
                mb / oLib, mb / oCmd, oLib / oOurs, oCmd / oOurs);
  }

  // 1 KiB messages.
  const Bytes small(1024, 0x5A);
  Bytes message(8192), opened(8192);
  int messageLength = 0;
  // Each run leaves its result in message and messageLength, which the opening test below reads,
  // so this measurement has to come first.
  const double ourSeal = benchrate::perSecond([&] {
    int envelope = -1, copied = 0;
    bool ok = quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_CMS) == 0 &&
              quilSetAttribute(envelope, QUIL_ATTR_ENV_PUBLICKEY, key) == 0 &&
              quilSetAttribute(envelope, QUIL_ATTR_ENV_DATASIZE, 1024) == 0 &&
              quilPushData(envelope, small.data(), 1024, &copied) == 0 && quilFlushData(envelope) == 0 &&
              quilPopData(envelope, message.data(), 8192, &messageLength) == 0;
    // The destroy call stands before ok, so it runs even when an earlier step failed.
    ok = quilDestroyEnvelope(envelope) == 0 && ok;
    return ok;
  });
  const double ourOpenRate = benchrate::perSecond([&] {
    int envelope = -1, copied = 0, length = 0;
    bool ok = quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO) == 0;
    int status = quilPushData(envelope, message.data(), messageLength, &copied);
    // The message is not pushed again after the key is set. The later check that exactly 1024
    // bytes come out shows that the content arrived complete.
    if (status == QUIL_ENVELOPE_RESOURCE) status = quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, key);
    ok = ok && status == 0 && quilFlushData(envelope) == 0 &&
         quilPopData(envelope, opened.data(), 8192, &length) == 0 && length == 1024;
    ok = quilDestroyEnvelope(envelope) == 0 && ok;
    return ok;
  });
  STACK_OF(X509)* recipients = sk_X509_new_null();
  sk_X509_push(recipients, c.cert);
  std::vector<unsigned char> theirMessage;
  const double libSeal = benchrate::perSecond([&] {
    BIO* in = BIO_new_mem_buf(small.data(), 1024);
    // Without CMS_STREAM, CMS_encrypt reads and encrypts the content at once and the structure is
    // ready to encode.
    CMS_ContentInfo* cms = CMS_encrypt(recipients, in, EVP_aes_128_cbc(), CMS_BINARY);
    unsigned char* der = nullptr;
    const int length = cms != nullptr ? i2d_CMS_ContentInfo(cms, &der) : 0;
    // The encoding is copied before it is freed, so libOpen has a message to work on.
    if (length > 0) theirMessage.assign(der, der + length);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return length > 0;
  });
  const double libOpen = benchrate::perSecond([&] {
    // d2i advances the pointer it is given, so each run starts from a fresh copy.
    const unsigned char* p = theirMessage.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(theirMessage.size()));
    BIO* out = BIO_new(BIO_s_mem());
    const bool ok = cms != nullptr && CMS_decrypt(cms, c.key, c.cert, nullptr, out, CMS_BINARY) == 1;
    CMS_ContentInfo_free(cms);
    BIO_free(out);
    return ok;
  });
  sk_X509_free(recipients);
  std::printf("\n1 KiB messages per second  %10s %10s %8s\n", "ours", "libcrypto", "ratio");
  std::printf("%-26s %10.0f %10.0f %8.2f\n", "encrypt", ourSeal, libSeal, ourSeal / libSeal);
  std::printf("%-26s %10.0f %10.0f %8.2f\n", "decrypt", ourOpenRate, libOpen, ourOpenRate / libOpen);

  // Peak memory at 16 MiB and at the full size.
  std::printf("\npeak memory, MiB            ours   openssl cms\n");
  // If the size asked for is 16, both passes use the existing folder and the same rows are printed
  // twice.
  for (const size_t size : {size_t{16}, mib}) {
    Files g = size == mib ? f : prepare(size);
    // Recipients are matched by issuer and serial number, so openssl could not find itself in our
    // message if it were given the new folder's certificate.
    g.cert = f.cert;  // the certificate our key carries
    for (const bool isSigned : {false, true}) {
      const std::string ours = g.file("peak_ours.der"), theirs = g.file("peak_cmd.der");
      // The child inherits the initialised library and the key handle. Its output file outlives
      // it, which is how each side can open the other's message two steps later.
      const double ourSealPeak = peakOf([&] { isSigned ? ourSign(g, key, ours) : ourEncrypt(g, key, ours); });
      const double cmdSealPeak = peakOfCommand(cmsCommand(g, isSigned, false, theirs));
      const double ourOpenPeak = peakOf([&] { ourOpen(theirs, key, isSigned); });
      const double cmdOpenPeak = peakOfCommand(cmsCommand(g, isSigned, true, ours));
      std::printf("%4zu MiB %-8s make %8.1f %10.1f   open %8.1f %10.1f\n", size, isSigned ? "signed" : "envelope",
                  ourSealPeak, cmdSealPeak, ourOpenPeak, cmdOpenPeak);
    }
    // Only a folder made in this loop is removed here; the main one is still needed and goes at
    // the end.
    if (size != mib) (void)std::system(("rm -rf " + g.dir).c_str());
  }
  std::printf("(targets: at least 0.8x libcrypto's MB/s, 1 KiB rates within 10%%, peaks within 1 MiB)\n");
  quilDestroyContext(key);
  EVP_PKEY_free(c.key);
  X509_free(c.cert);
  (void)std::system(("rm -rf " + f.dir).c_str());
  (void)quilEnd();
  return 0;
}
