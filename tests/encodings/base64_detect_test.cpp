// Text-form detection: binary DER, PEM, SSH2 and PGP armour, bare base64, MIME bodies, and the
// inputs that must be refused.
#include <cstring>

#include "encodings_test_util.h"

using namespace qv;
using qvtest::Bytes;
using qvtest::toBytes;

namespace {

// A base64 body of 64-character lines that starts like a DER SEQUENCE.
std::string body(const char* prefix = "MIIB", int lines = 5, const char* eol = "\n") {
  // The prefix counts as part of the first line, so "MIIB" is followed by 60 Q characters and each
  // line is still 64 long. Five lines come to 325 bytes with "\n" and 330 with "\r\n", above the
  // 256 bytes that base64checkHeader accepts as a minimum.
  std::string text;
  for (int i = 0; i < lines; i++) {
    std::string line = i == 0 ? std::string(prefix) : std::string();
    // A prefix longer than 64 characters would make this unsigned subtraction wrap, and the string
    // constructor would throw.
    line += std::string(64 - line.size(), 'Q');
    text += line + eol;
  }
  return text;
}

// The status and both outputs of one base64checkHeader call, so that a table row can be compared
// field by field.
struct Detected {
  int32_t status;
  int32_t format;
  int32_t start;
};

Detected detect(const std::string& text) {
  // Start begins at -1, so a later match with 0 proves that the call wrote it.
  Detected d{0, -1, -1};
  d.status = base64checkHeader(text.data(), static_cast<int32_t>(text.size()), &d.format, &d.start);
  return d;
}

}  // namespace

TEST(Base64CheckHeader, FormsTable) {
  const std::string pemHead = "-----BEGIN CERTIFICATE-----\n";
  // The explicit length of 4 keeps the zero byte, which would otherwise end the literal. The bytes
  // are a SEQUENCE tag and a two-byte length of 0x0100, or 256. With 300 bytes following, the text
  // runs past the declared end and must still count as binary.
  const std::string binary = std::string("\x30\x82\x01\x00", 4) + std::string(300, '\x05');
  const std::string mimeBody = body("MIIB", 5, "\r\n");
  struct Case {
    const char* name;
    std::string text;
    // Rows expecting QUIL_OK come first and refusals follow. A new form needs a row on each side
    // if it has both a valid and a nearly valid spelling.
    int32_t status;
    // In refusal rows this field and start are fillers: the loop does not read them and checks for
    // BASE64_FORMAT_NONE and 0 instead.
    int32_t format;
    int32_t start;
  } cases[] = {
      {"binary long length", binary, QUIL_OK, BASE64_FORMAT_NONE, 0},
      {"binary short length", std::string("\x30\x81\xFF", 3) + std::string(300, '\x01'), QUIL_OK,
       BASE64_FORMAT_NONE, 0},
      {"binary indefinite length", std::string("\x30\x80", 2) + std::string(300, '\x01'), QUIL_OK,
       BASE64_FORMAT_NONE, 0},
      {"PEM", pemHead + body() + "-----END CERTIFICATE-----\n", QUIL_OK, BASE64_FORMAT_TEXT,
       static_cast<int32_t>(pemHead.size())},
      {"PEM after blank lines", "\n\r\n  \n" + pemHead + body(), QUIL_OK, BASE64_FORMAT_TEXT,
       static_cast<int32_t>(6 + pemHead.size())},
      {"PEM with four dashes", "---- BEGIN CERTIFICATE ----\n" + body(), QUIL_OK,
       BASE64_FORMAT_TEXT, 28},
      {"SSH2 with Comment", "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"x\"\n" + body("AAAA"),
       QUIL_OK, BASE64_FORMAT_TEXT, 45},
      {"SSH2 with continued header",
       "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"long \\\nrest of it\"\n" + body("AAAA"),
       QUIL_OK, BASE64_FORMAT_TEXT, 61},
      {"PGP armour", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nVersion: x\n\n" + body("mQEN"), QUIL_OK,
       BASE64_FORMAT_TEXT, 49},
      {"bare MI", body("MIIB"), QUIL_OK, BASE64_FORMAT_TEXT, 0},
      {"bare AA", "\n" + body("AAAA"), QUIL_OK, BASE64_FORMAT_TEXT, 1},
      {"bare mQ", body("mQEN"), QUIL_OK, BASE64_FORMAT_TEXT, 0},
      {"bare, first line of 200", std::string("MIIB") + std::string(196, 'Q') + "\n" + body(),
       QUIL_OK, BASE64_FORMAT_TEXT, 0},
      {"bare, one unterminated line", std::string("MIIB") + std::string(5000, 'Q'), QUIL_OK,
       BASE64_FORMAT_TEXT, 0},
      {"MIME base64",
       "Content-Type: application/pkix-cert\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           mimeBody,
       QUIL_OK, BASE64_FORMAT_MIME, 74},
      {"MIME base64, other case and tab", "content-transfer-encoding:\tBASE64\r\n\r\n" + mimeBody,
       QUIL_OK, BASE64_FORMAT_MIME, 37},
      {"MIME binary", "Content-Transfer-Encoding: binary\r\n\r\n" + binary, QUIL_OK,
       BASE64_FORMAT_BINARY_MIME, 37},
      // Refusals.
      {"armour line of 20 characters", "-----BEGIN CERT-----\n" + body(), QUIL_ERROR_BADDATA, 0, 0},
      {"armour without BEGIN", "-----START CERTIFICATE-----\n" + body(), QUIL_ERROR_BADDATA, 0, 0},
      {"armour without closing dashes", "-----BEGIN CERTIFICATE\n" + body(), QUIL_ERROR_BADDATA, 0,
       0},
      {"armour, three closing dashes", "-----BEGIN CERTIFICATE---\n" + body(), QUIL_ERROR_BADDATA,
       0, 0},
      {"armour over other base64", pemHead + body("Zm9v"), QUIL_ERROR_BADDATA, 0, 0},
      {"armour, first line of 129", pemHead + "MIIB" + std::string(125, 'Q') + "\n" + body(),
       QUIL_ERROR_BADDATA, 0, 0},
      {"armour, unterminated line", "-----BEGIN CERTIFICATE-----" + std::string(300, 'Q'),
       QUIL_ERROR_BADDATA, 0, 0},
      {"PGP armour without blank line",
       [] {
         std::string text = "-----BEGIN PGP MESSAGE-----\n";
         // A blank line does follow these headers, but only after 31 of them, so the row shows
         // that a long run of headers is refused even when it ends properly.
         for (int i = 0; i < 31; i++) text += "Header: x\n";
         return text + "\n" + body("mQEN");
       }(),
       QUIL_ERROR_BADDATA, 0, 0},
      {"bare base64 of something else", body("Zm9v"), QUIL_ERROR_BADDATA, 0, 0},
      {"MIME blank line before encoding",
       "Content-Type: text/plain\r\n\r\nContent-Transfer-Encoding: base64\r\n\r\n" + mimeBody,
       QUIL_ERROR_BADDATA, 0, 0},
      {"MIME quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + mimeBody,
       QUIL_ERROR_BADDATA, 0, 0},
      {"MIME encoding without blank", "Content-Transfer-Encoding:base64\r\n\r\n" + mimeBody,
       QUIL_ERROR_BADDATA, 0, 0},
      {"MIME base64 over other data", "Content-Transfer-Encoding: base64\r\n\r\n" + body("Zm9v"),
       QUIL_ERROR_BADDATA, 0, 0},
      {"MIME binary over text", "Content-Transfer-Encoding: binary\r\n\r\n" + body(),
       QUIL_ERROR_BADDATA, 0, 0},
      {"control characters", std::string(300, '\x01'), QUIL_ERROR_BADDATA, 0, 0},
      {"30 blank lines", std::string(30, '\n') + body(), QUIL_ERROR_BADDATA, 0, 0},
      {"only blank lines", std::string(300, '\n'), QUIL_ERROR_BADDATA, 0, 0},
      {"SEQUENCE tag with a bad length", std::string("\x30\x85", 2) + std::string(300, 'Q'),
       QUIL_ERROR_BADDATA, 0, 0},
  };
  for (const Case& c : cases) {
    // The rows share the same checks, so without the name a failure would not tell which input
    // caused it.
    SCOPED_TRACE(c.name);
    const Detected d = detect(c.text);
    EXPECT_EQ(d.status, c.status);
    if (c.status == QUIL_OK) {
      EXPECT_EQ(d.format, c.format);
      EXPECT_EQ(d.start, c.start);
    } else {
      // A refusal must still write both outputs; neither may keep the -1 that detect() put there.
      EXPECT_EQ(d.format, BASE64_FORMAT_NONE);
      EXPECT_EQ(d.start, 0);
    }
  }
}

TEST(Base64CheckHeader, BlankLineLimit) {
  // 29 blank lines leave the 30th for the text; one more is too many.
  EXPECT_EQ(detect(std::string(29, '\n') + body()).status, QUIL_OK);
  // Each blank line here is a single "\n", so 29 of them put the body at byte 29.
  EXPECT_EQ(detect(std::string(29, '\n') + body()).start, 29);
  EXPECT_EQ(detect(std::string(30, '\n') + body()).status, QUIL_ERROR_BADDATA);
}

TEST(Base64CheckHeader, Arguments) {
  const std::string text = body();
  int32_t format = -1, start = -1;
  // The buffer holds 325 bytes, so 255 and 256 both lie inside it and only the stated length
  // decides the result. Too short a length is reported as an argument error, not as bad data, and
  // the outputs are reset all the same.
  EXPECT_EQ(base64checkHeader(text.data(), 255, &format, &start), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(format, BASE64_FORMAT_NONE);
  EXPECT_EQ(start, 0);
  // 256 bytes stop 61 characters into the fourth line (3 * 65 = 195), so a body cut off in
  // mid-line is still accepted.
  EXPECT_EQ(base64checkHeader(text.data(), 256, &format, &start), QUIL_OK);
  // One pointer is null at a time, so each refusal can be traced to that argument.
  EXPECT_EQ(base64checkHeader(nullptr, 256, &format, &start), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(base64checkHeader(text.data(), 256, nullptr, &start), QUIL_ERROR_INTERNAL);
}

// Every input is at least 256 bytes long, which gets it past the length check and into the
// scanning code. Each then ends while something is still open, such as an armour line, a run of
// blank lines, a header block or a base64 line.
TEST(Base64CheckHeader, NeverReadsPastTheText) {
  // Exactly-sized heap copies, so that ASan sees any read past the end.
  const std::string inputs[] = {
      "-----BEGIN CERTIFICATE-----" + std::string(300, 'Q'),
      std::string(256, '\n'),
      "---- BEGIN SSH2 PUBLIC KEY ----\n" + std::string(240, 'A'),
      "-----BEGIN PGP MESSAGE-----\nVersion: x\n" + std::string(230, 'x'),
      "Content-Transfer-Encoding: base64\r\n" + std::string(240, 'y'),
      "Content-Transfer-Encoding: base64\r\n\r\n" + std::string(220, 'M'),
      std::string("MI") + std::string(254, 'Q'),
  };
  for (const std::string& input : inputs) {
    // A std::string keeps a terminating zero after its text, so reading one byte too far there
    // would go unnoticed. This copy has no terminator.
    std::unique_ptr<char[]> copy(new char[input.size()]);
    memcpy(copy.get(), input.data(), input.size());
    int32_t format = -1, start = -1;
    const int32_t status =
        base64checkHeader(copy.get(), static_cast<int32_t>(input.size()), &format, &start);
    // Either verdict will do, since the test is about reads. QUIL_ERROR_INTERNAL would mean that
    // the arguments were refused.
    EXPECT_TRUE(status == QUIL_OK || status == QUIL_ERROR_BADDATA) << status;
  }
}
