// Every root certificate's subject under /usr/share/ca-certificates/mozilla: read, written back
// and compared by python3-asn1crypto with the original.
#include "tests/certificates/dn_test_support.h"

namespace {

using dntest::Bytes;
using dntest::Name;

// Both script runs get this folder and sort its files, so an index from the first run means the
// same certificate in the second.
constexpr const char* kRootDir = "/usr/share/ca-certificates/mozilla";

// Lists the subjects (index, file name, DER in hex) and, given the written names, compares them.
constexpr const char* kScript = R"PY(
import glob, os, sys
from asn1crypto import pem, x509

def roots():
    for path in sorted(glob.glob(os.path.join(sys.argv[2], '*.crt'))):
        data = open(path, 'rb').read()
        if pem.detect(data):
            _, _, data = pem.unarmor(data)
        yield os.path.basename(path), x509.Certificate.load(data).subject

def text(value):
    v = value.chosen if hasattr(value, 'chosen') else value
    # T61String is read and written as Latin-1 on both sides.
    return v.contents.decode('latin-1') if v.tag == 20 else v.native

def view(name, skip):
    out = []
    for rdn in name.chosen:
        avas = [(ava['type'].dotted, text(ava['value'])) for ava in rdn
                if ava['type'].dotted not in skip]
        if avas:
            out.append(avas)
    return out

if sys.argv[1] == 'list':
    for i, (base, subject) in enumerate(roots()):
        print(i, base, subject.dump().hex())
    sys.exit(0)

folder = sys.argv[3]
compared = exact = printable = with97 = 0
for i, (base, subject) in enumerate(roots()):
    ours_path = os.path.join(folder, '%d.der' % i)
    if not os.path.exists(ours_path):
        continue
    ours = x509.Name.load(open(ours_path, 'rb').read())
    compared += 1
    if any(ava['type'].dotted == '2.5.4.97' for rdn in subject.chosen for ava in rdn):
        with97 += 1
    if view(subject, {'2.5.4.97'}) != view(ours, set()):
        print('MISMATCH', base, view(subject, {'2.5.4.97'}), view(ours, set()))
    allowed = set(" '()+,-./0123456789:=?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
    values = [ava['value'] for rdn in subject.chosen for ava in rdn]
    if all((v.chosen if hasattr(v, 'chosen') else v).tag == 19 and set(text(v)) <= allowed
           for v in values):
        printable += 1
        if ours.dump() != subject.dump():
            print('NOT EXACT', base)
        else:
            exact += 1
print('COUNTS', compared, printable, exact, with97)
)PY";

// The script runs twice: first it lists the original subjects, then it compares them with the
// names written in between. The two sides meet through files named after the list index.
TEST(DnRoots, EveryRootNameReadsAndWritesBack) {
  DN_REQUIRE_PEERS();
  if (!std::filesystem::is_directory(kRootDir)) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "no root certificates";
    GTEST_SKIP() << "no root certificates";
  }
  dntest::TempDir dir;
  const std::string script = dir.file("roots.py");
  {
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before python3 opens it.
    std::ofstream(script) << kScript;
  }
  int status = 0;
  const std::string listing =
      dntest::run("/usr/bin/python3 " + script + " list " + kRootDir + " 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  std::istringstream lines(listing);
  int index = 0, roots = 0;
  std::string base, hex;
  // Reads three fields separated by white space per certificate, so the file names must not
  // contain spaces.
  while (lines >> index >> base >> hex) {
    SCOPED_TRACE(base);
    roots++;
    Name n;
    ASSERT_EQ(dntest::readName(dntest::hexBytes(hex), &n.list), 0);
    const Bytes written = dntest::writeName(&n.list);
    // An empty result means that writing failed or that the size query and the written length
    // disagree.
    ASSERT_FALSE(written.empty());
    // Our own reading of what we wrote gives the same list back.
    Name again;
    ASSERT_EQ(dntest::readName(written, &again.list), 0);
    EXPECT_TRUE(qv::compareDN(&n.list, &again.list, false, nullptr));
    // Index 0 becomes 0.der, the name the compare run looks for.
    dntest::writeFile(dir.file(std::to_string(index) + ".der"), written);
  }
  // Keeps an empty or nearly empty folder from passing without testing anything.
  EXPECT_GT(roots, 100);
  const std::string report = dntest::run("/usr/bin/python3 " + script + " compare " + kRootDir +
                                             " " + dir.path.string() + " 2>&1",
                                         &status);
  ASSERT_EQ(status, 0) << report;
  EXPECT_EQ(report.find("MISMATCH"), std::string::npos) << report;
  EXPECT_EQ(report.find("NOT EXACT"), std::string::npos) << report;
  int compared = 0, printable = 0, exact = 0, with97 = 0;
  // Searched for because other lines may be printed before the counts.
  const size_t at = report.find("COUNTS");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at, "COUNTS %d %d %d %d", &compared, &printable, &exact,
                        &with97),
            4);
  // The script skips an index that has no file, so the totals must agree to show that none was
  // left out.
  EXPECT_EQ(compared, roots);
  // Without some PrintableString names the equality below would hold trivially as 0 = 0.
  EXPECT_GT(printable, 10);
  // Names made only of PrintableString values must come back byte for byte. The others are
  // compared by type and text, so their encoding may differ.
  EXPECT_EQ(exact, printable);
  std::printf("%d roots, %d PrintableString-only and byte-exact, %d with 2.5.4.97\n", compared,
              exact, with97);
}

}  // namespace
