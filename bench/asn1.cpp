// Speed of the ASN.1 readers, writers and checker on a few MB of nested SEQUENCEs, and on an
// openssl-made certificate beside libcrypto's d2i_X509/i2d_X509. Reports only.
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encodings/asn1.h"
#include "streams/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
// The synthetic document is one outer SEQUENCE holding 100 group SEQUENCEs of 500 records each,
// 50000 records in total. sizeDocument, writeDocument and readDocument all loop over these
// constants, so a change here moves them together.
constexpr int32_t kGroups = 100;
constexpr int32_t kRecordsPerGroup = 500;  // stays under the checker's items-per-content limit
constexpr int32_t kElementsPerRecord = 7;  // the SEQUENCE and its six values
constexpr int32_t kCertIterations = 20000;

// Each row is a complete encoding with its tag and length bytes, so the encoded size is row[1] +
// 2: 0x09 gives 11 bytes, 0x03 gives 5. The shorter row is zero-filled to 11, and that tail must
// not be written.
const uint8_t kOids[3][11] = {
    {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B},  // sha256WithRSA
    {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},  // sha256
    {0x06, 0x03, 0x55, 0x04, 0x03},                                      // commonName
};

// Source values of one record. writeRecordContent emits the fields in declaration order and
// readDocument reads them back in the same order, so a new field has to go into both, and into
// kElementsPerRecord.
struct Record {
  int32_t shortValue;
  uint8_t integer[16];
  int32_t oid;
  uint8_t octets[32];
  int64_t time;
  int32_t flags;
};

// Wall time of a single call of work; callers that repeat the job put their own loop inside it and
// divide afterwards.
template <typename Work>
double secondsOf(Work work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the six values without the enclosing SEQUENCE header. The sizing pass and the writing
// pass both go through here, which keeps the computed lengths equal to the bytes written later.
int32_t writeRecordContent(qv::Stream* s, const Record& r) {
  (void)qv::writeShortInteger(s, r.shortValue, qv::TAG_DEFAULT);
  (void)qv::writeInteger(s, r.integer, sizeof(r.integer), qv::TAG_DEFAULT);
  (void)qv::swrite(s, kOids[r.oid], kOids[r.oid][1] + 2);
  (void)qv::writeOctetString(s, r.octets, sizeof(r.octets), qv::TAG_DEFAULT);
  (void)qv::writeUTCTime(s, r.time, qv::TAG_DEFAULT);
  // Only this last result is returned. sizeDocument tests it, while writeDocument ignores it and
  // looks at the stream's status once at the end.
  return qv::writeBitString(s, r.flags, qv::TAG_DEFAULT);
}

// Lengths found before writing, since a DER header carries its length ahead of the content. The
// record and group entries are content lengths without their own headers; total includes the outer
// header and is the size of the output buffer.
struct Sizes {
  std::vector<int32_t> record;
  std::vector<int32_t> group;
  int32_t total = 0;
};

// Sizing pass: each record's content through a null stream, then the nested lengths.
bool sizeDocument(const std::vector<Record>& records, Sizes& sizes) {
  sizes.record.resize(records.size());
  sizes.group.assign(kGroups, 0);
  int64_t outer = 0;
  for (int32_t g = 0; g < kGroups; g++) {
    int64_t group = 0;
    for (int32_t i = 0; i < kRecordsPerGroup; i++) {
      // Records lie in one flat array, group after group: record 3 of group 2 is index 2 * 500 + 3
      // = 1003. writeDocument uses the same formula.
      const size_t index = static_cast<size_t>(g) * kRecordsPerGroup + static_cast<size_t>(i);
      qv::Stream null{};
      // The null stream serves only to count: its position after the writes is the content length
      // of the record.
      qv::sMemNullOpen(&null);
      if (writeRecordContent(&null, records[index]) < 0) return false;
      sizes.record[index] = qv::stell(&null);
      (void)qv::sMemClose(&null);
      // A group's content is made of whole records, so each one is added with its header, not just
      // its content length.
      group += qv::sizeofObject(sizes.record[index]);
    }
    sizes.group[static_cast<size_t>(g)] = static_cast<int32_t>(group);
    outer += qv::sizeofObject(group);
  }
  // One more header goes around the sum of the whole groups, which gives the exact size of the
  // document.
  sizes.total = qv::sizeofObject(outer);
  return sizes.total > 0;
}

// Writes the document front to back from lengths worked out by sizeDocument. The caller must have
// sized out to sizes.total bytes beforehand, as the buffer is not grown here.
bool writeDocument(const std::vector<Record>& records, const Sizes& sizes,
                   std::vector<uint8_t>& out) {
  qv::Stream s{};
  qv::sMemOpen(&s, out.data(), static_cast<int32_t>(out.size()));
  int64_t outer = 0;
  // Sizes keeps no outer content length, so it is summed again from the groups, headers included,
  // just as the sizing pass did.
  for (int32_t length : sizes.group) outer += qv::sizeofObject(length);
  (void)qv::writeSequence(&s, outer);
  for (int32_t g = 0; g < kGroups; g++) {
    (void)qv::writeSequence(&s, sizes.group[static_cast<size_t>(g)]);
    for (int32_t i = 0; i < kRecordsPerGroup; i++) {
      const size_t index = static_cast<size_t>(g) * kRecordsPerGroup + static_cast<size_t>(i);
      (void)qv::writeSequence(&s, sizes.record[index]);
      (void)writeRecordContent(&s, records[index]);
    }
  }
  // Results of the single writes are dropped above; this one test stands for them. The position
  // must also match total, which catches a sizing pass and a writing pass that disagree.
  const bool ok = s.status == 0 && qv::stell(&s) == sizes.total;
  (void)qv::sMemDisconnect(&s);
  return ok;
}

// The typed readers over the whole document; counts the records read.
int32_t readDocument(const std::vector<uint8_t>& doc) {
  qv::Stream s{};
  qv::sMemConnect(&s, doc.data(), static_cast<int32_t>(doc.size()));
  // The lengths read from the SEQUENCE headers are not used to steer the loops: the shape is known
  // from the constants, and a stream error ends both loops early.
  int32_t length = 0, records = 0;
  (void)qv::readLongSequence(&s, &length);
  for (int32_t g = 0; g < kGroups && s.status == 0; g++) {
    (void)qv::readLongSequence(&s, &length);
    for (int32_t i = 0; i < kRecordsPerGroup && s.status == 0; i++) {
      // Shared by the integer, the OID and the octet string, which need at most 16, 11 and 32
      // bytes here. Each read overwrites the one before, as only the speed and the count matter.
      uint8_t buffer[64];
      int32_t value = 0, bufferLength = 0;
      int64_t time = 0;
      (void)qv::readSequenceExt(&s, &length, qv::LENGTH_NONZERO);
      (void)qv::readShortIntegerTag(&s, &value, qv::TAG_DEFAULT);
      (void)qv::readIntegerTag(&s, buffer, sizeof(buffer), &bufferLength, qv::TAG_DEFAULT);
      (void)qv::readEncodedOID(&s, buffer, sizeof(buffer), &bufferLength,
                               qv::BER_OBJECT_IDENTIFIER);
      (void)qv::readOctetStringTag(&s, buffer, &bufferLength, 1, sizeof(buffer), qv::TAG_DEFAULT);
      (void)qv::readUTCTimeTag(&s, &time, qv::TAG_DEFAULT);
      // The bit string is the last value of a record, so a record is counted once its final read
      // succeeds. A total below 50000 therefore shows a failure.
      if (qv::readBitStringTag(&s, &value, qv::TAG_DEFAULT) == 0) records++;
    }
  }
  (void)qv::sMemDisconnect(&s);
  return records;
}

// ---- The certificate ---------------------------------------------------------------------------

// One element of the certificate in document order, found once (untimed) for the writers.
struct Element {
  // The raw identifier byte, with class and constructed bits still in it.
  int32_t tag;
  bool constructed;
  // Points into the certificate buffer and owns nothing, so that buffer must outlive the element
  // list and stay unresized.
  const uint8_t* content;
  int32_t length;
};

// Minimal DER walk that appends each element before its children, the order writeElements relies
// on. It returns false on a truncated header, a length that overruns the enclosing content, or
// nesting too deep to finish.
bool flatten(const uint8_t* data, int32_t length, std::vector<Element>& out, int32_t depth) {
  int32_t pos = 0;
  while (pos < length && depth < 32) {
    if (length - pos < 2) return false;
    const int32_t tag = data[pos];
    int32_t headerLength = 2, contentLength = data[pos + 1];
    // Long form: the low seven bits give the number of length bytes that follow. For 82 03 15 that
    // is two bytes, a content length of 0x0315 = 789 and a header of 4 bytes.
    if (contentLength & 0x80) {
      const int32_t octets = contentLength & 0x7F;
      // Zero length bytes would be the indefinite form, which DER does not allow. At most three
      // keeps the value under 2^24, so the shifts below cannot overflow an int32_t.
      if (octets < 1 || octets > 3 || length - pos < 2 + octets) return false;
      contentLength = 0;
      for (int32_t i = 0; i < octets; i++) contentLength = (contentLength << 8) | data[pos + 2 + i];
      headerLength += octets;
    }
    // Compared by subtraction: the header is already known to fit, so the right side is not
    // negative and no sum can overflow.
    if (contentLength > length - pos - headerLength) return false;
    const uint8_t* content = data + pos + headerLength;
    const bool constructed = (tag & qv::BER_CONSTRUCTED) != 0;
    out.push_back({tag, constructed, content, contentLength});
    if (constructed && !flatten(content, contentLength, out, depth + 1)) return false;
    pos += headerLength + contentLength;
  }
  // At depth 32 the loop does not run, so unread content leaves pos short of length and the walk
  // fails instead of returning a partial list.
  return pos == length;
}

// Our typed readers over a DER object of any shape, constructed content walked in place.
int32_t readAny(qv::Stream* s, int32_t end, int32_t depth) {
  uint8_t buffer[600];
  // The guard caps the number of elements taken at one level, so the loop ends even if the
  // position stopped advancing.
  for (int32_t guard = 0; guard < qv::FAILSAFE_ITERATIONS_MED && qv::stell(s) < end; guard++) {
    const int32_t tag = qv::peekTag(s);
    int32_t length = 0, value = 0;
    int64_t time = 0;
    if (tag < 0) return tag;
    if ((tag & qv::BER_CONSTRUCTED) != 0) {
      if (depth > 16) return QUIL_ERROR_BADDATA;
      (void)qv::readLongGenericHoleExt(s, &length, tag, qv::LENGTH_ZERO_ALLOWED);
      if (s->status < 0) return s->status;
      // The header has just been consumed, so the children end at the current position plus
      // length. With the header at 100 taking 4 bytes and a length of 50, the nested call runs up
      // to 154.
      const int32_t status = readAny(s, qv::stell(s) + length, depth + 1);
      if (status < 0) return status;
      continue;
    }
    switch (tag) {
      case qv::BER_INTEGER:
        (void)qv::readIntegerTag(s, buffer, sizeof(buffer), &length, qv::TAG_DEFAULT);
        break;
      case qv::BER_OBJECT_IDENTIFIER:
        (void)qv::readEncodedOID(s, buffer, sizeof(buffer), &length, qv::BER_OBJECT_IDENTIFIER);
        break;
      case qv::BER_BOOLEAN:
        (void)qv::readBooleanTag(s, &value, qv::TAG_DEFAULT);
        break;
      case qv::BER_NULL:
        (void)qv::readNullTag(s, qv::TAG_DEFAULT);
        break;
      case qv::BER_TIME_UTC:
        (void)qv::readUTCTimeTag(s, &time, qv::TAG_DEFAULT);
        break;
      case qv::BER_TIME_GENERALIZED:
        (void)qv::readGeneralizedTimeTag(s, &time, qv::TAG_DEFAULT);
        break;
      // The content is skipped in place instead of copied, so a bit string may be larger than the
      // local buffer.
      case qv::BER_BITSTRING:
        (void)qv::readBitStringHole(s, &length, 1, qv::TAG_DEFAULT);
        (void)qv::sSkip(s, length, qv::MAX_INTLENGTH_SHORT);
        break;
      case qv::BER_OCTETSTRING:
        (void)qv::readOctetStringTag(s, buffer, &length, 1, sizeof(buffer), qv::TAG_DEFAULT);
        break;
      case qv::BER_STRING_UTF8:
      case qv::BER_STRING_PRINTABLE:
      case qv::BER_STRING_IA5:
      case qv::BER_STRING_T61:
      case qv::BER_STRING_BMP:
        (void)qv::readCharacterString(s, buffer, sizeof(buffer), &length, tag);
        break;
      default:
        (void)qv::readUniversal(s);
    }
    // The readers' own results are dropped in the switch, and this single check after it covers
    // each of its cases.
    if (s->status < 0) return s->status;
  }
  return 0;
}

// Our writers re-emitting the certificate from its element list.
int32_t writeElements(qv::Stream* s, const std::vector<Element>& elements) {
  for (const Element& e : elements) {
    // writeConstructed takes the bare tag number, so the class and constructed bits are masked off
    // first: 0xA3 goes in as 3.
    if (e.constructed) {
      if (e.tag == qv::BER_SEQUENCE) {
        (void)qv::writeSequence(s, e.length);
      } else if (e.tag == qv::BER_SET) {
        (void)qv::writeSet(s, e.length);
      } else {
        (void)qv::writeConstructed(s, e.length, e.tag & qv::BER_SHORT_ID_MASK);
      }
      continue;
    }
    switch (e.tag) {
      case qv::BER_INTEGER: {
        // DER puts a 00 before a positive integer whose top bit is set; it is dropped so that the
        // writer gets the bare magnitude. 00 80 becomes 80, while a lone 00 is the value zero and
        // is kept.
        const int32_t skip = (e.length > 1 && e.content[0] == 0) ? 1 : 0;
        (void)qv::writeInteger(s, e.content + skip, e.length - skip, qv::TAG_DEFAULT);
        break;
      }
      case qv::BER_NULL:
        (void)qv::writeNull(s, qv::TAG_DEFAULT);
        break;
      case qv::BER_BOOLEAN:
        (void)qv::writeBoolean(s, e.content[0] ? qv::TRUE_WORD : qv::FALSE_WORD, qv::TAG_DEFAULT);
        break;
      case qv::BER_OCTETSTRING:
        (void)qv::writeOctetString(s, e.content, e.length, qv::TAG_DEFAULT);
        break;
      case qv::BER_BITSTRING:
        // The hole writes the unused-bits byte itself (00 for a key or signature).
        (void)qv::writeBitStringHole(s, e.length - 1, qv::TAG_DEFAULT);
        (void)qv::swrite(s, e.content + 1, e.length - 1);
        break;
      case qv::BER_STRING_UTF8:
      case qv::BER_STRING_PRINTABLE:
      case qv::BER_STRING_IA5:
        (void)qv::writeCharacterString(s, e.content, e.length, e.tag);
        break;
      default:
        // OIDs and times as their own bytes: the time reader clamps past 2035, so a value
        // round trip would not give the same certificate.
        (void)qv::writeGenericHole(s, e.length, e.tag);
        (void)qv::swrite(s, e.content, e.length);
    }
  }
  return s->status;
}

// Returns an empty vector when the file cannot be opened, the same as for an empty file;
// benchCertificate treats both as unreadable.
std::vector<uint8_t> readFile(const char* path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return data;
  uint8_t chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  return data;
}

// The inputs are total seconds for kCertIterations calls. The last column is libcrypto's time over
// ours, so 2.00 means ours takes half as long.
void printPair(const char* what, double ours, double theirs) {
  std::printf("%-34s %10.0f ns %10.0f ns %7.2f\n", what, ours * 1e9 / kCertIterations,
              theirs * 1e9 / kCertIterations, ours > 0 ? theirs / ours : 0.0);
}

void benchCertificate(const char* path) {
  const std::vector<uint8_t> cert = readFile(path);
  std::vector<Element> elements;
  const int32_t certLength = static_cast<int32_t>(cert.size());
  // Flattening is done once, before any timing, and also serves as the check that the input is a
  // DER object that can be walked to its end.
  if (cert.empty() || !flatten(cert.data(), certLength, elements, 0)) {
    std::printf("certificate: cannot read %s (run from the repository root or give its path)\n",
                path);
    return;
  }
  std::printf("\ncertificate %s: %d bytes, %zu elements, %d iterations each\n", path, certLength,
              elements.size(), kCertIterations);
  std::printf("%-34s %13s %13s %7s\n", "", "ours/op", "libcrypto/op", "speed");
  // Failed calls per stage: check, readers, d2i, writers, i2d.
  int32_t failures[5] = {};
  const double check = secondsOf([&] {
    for (int32_t i = 0; i < kCertIterations; i++) {
      if (qv::checkCertObjectEncoding(cert.data(), certLength) != 0) failures[0]++;
    }
  });
  const double read = secondsOf([&] {
    for (int32_t i = 0; i < kCertIterations; i++) {
      qv::Stream s{};
      qv::sMemConnect(&s, cert.data(), certLength);
      if (readAny(&s, certLength, 0) != 0) failures[1]++;
      (void)qv::sMemDisconnect(&s);
    }
  });
  const double d2i = secondsOf([&] {
    for (int32_t i = 0; i < kCertIterations; i++) {
      // d2i_X509 moves the pointer past what it parsed, so a fresh copy is needed in each
      // iteration. The matching free is inside the timed loop and counts toward the parse figure.
      const unsigned char* p = cert.data();
      X509* x = d2i_X509(nullptr, &p, certLength);
      if (x == nullptr) failures[2]++;
      X509_free(x);
    }
  });
  // Exactly the size of the input, since a faithful rewrite has the same length; the last
  // iteration's bytes are compared with the certificate below.
  std::vector<uint8_t> ours(cert.size());
  const double write = secondsOf([&] {
    for (int32_t i = 0; i < kCertIterations; i++) {
      qv::Stream s{};
      qv::sMemOpen(&s, ours.data(), certLength);
      if (writeElements(&s, elements) != 0 || qv::stell(&s) != certLength) failures[3]++;
      (void)qv::sMemDisconnect(&s);
    }
  });
  const unsigned char* p = cert.data();
  // Parsed once outside the timer so that only encoding is measured. libcrypto keeps the signed
  // part's encoding from the parse, which i2d_X509 can reuse, whereas our writers emit each
  // element anew.
  X509* x = d2i_X509(nullptr, &p, certLength);
  std::vector<uint8_t> theirs(cert.size());
  const double i2d = secondsOf([&] {
    for (int32_t i = 0; i < kCertIterations; i++) {
      // i2d_X509 advances the pointer it is given, so it works on a copy that starts again at the
      // buffer's beginning.
      unsigned char* q = theirs.data();
      if (i2d_X509(x, &q) != certLength) failures[4]++;
    }
  });
  X509_free(x);
  std::printf("%-34s %10.0f ns\n", "  checkCertObjectEncoding", check * 1e9 / kCertIterations);
  std::printf("%-34s %10.0f ns\n", "  typed readers", read * 1e9 / kCertIterations);
  // Our side is the sum of two passes, the structure check and the typed readers, set against the
  // single d2i_X509 call.
  printPair("parse: check + readers vs d2i_X509", check + read, d2i);
  printPair("write: writers vs i2d_X509", write, i2d);
  // Ends as the offset of the first differing byte, or as the full size when the two are equal.
  size_t differs = 0;
  while (differs < cert.size() && ours[differs] == cert[differs]) differs++;
  std::printf("same bytes: ours %s (first %zu match), libcrypto %s\n", ours == cert ? "yes" : "NO",
              differs, theirs == cert ? "yes" : "NO");
  std::printf("failed calls: check %d, readers %d, d2i %d, writers %d, i2d %d\n", failures[0],
              failures[1], failures[2], failures[3], failures[4]);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t recordCount = kGroups * kRecordsPerGroup;
  std::vector<Record> records(static_cast<size_t>(recordCount));
  // A fixed seed gives the same records, and so the same document, on each run. The generator
  // wraps modulo 2^32, and the byte fields take its top eight bits because the low bits of such a
  // generator repeat quickly.
  uint32_t seed = 0x12345678;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int32_t i = 0; i < recordCount; i++) {
    Record& r = records[static_cast<size_t>(i)];
    r.shortValue = static_cast<int32_t>(next() % 100000);
    for (uint8_t& b : r.integer) b = static_cast<uint8_t>(next() >> 24);
    r.integer[0] |= 0x01;  // keep the full 16 bytes
    r.oid = i % 3;
    for (uint8_t& b : r.octets) b = static_cast<uint8_t>(next() >> 24);
    r.time = 1700000000 + i;
    // The low nine bits of the index vary the value between 1 and 511, so the encoded bit strings
    // are not all the same length.
    r.flags = (i & 0x1FF) | 1;  // at least one named bit: the readers refuse an empty one
  }
  // 50000 * 7 + 100 groups + 1 outer SEQUENCE = 350101 elements, the divisor for the ns/element
  // column.
  const double elements = static_cast<double>(recordCount) * kElementsPerRecord + kGroups + 1;

  Sizes sizes;
  bool ok = sizeDocument(records, sizes);
  std::vector<uint8_t> doc(static_cast<size_t>(sizes.total));
  // An untimed build that must succeed first: the reading and checking runs need a valid document,
  // and the timed writing runs reuse this buffer.
  ok = ok && writeDocument(records, sizes, doc);
  if (!ok) {
    std::printf("could not build the document\n");
    return 1;
  }
  const double mb = static_cast<double>(doc.size()) / 1e6;
  std::printf("document: %.2f MB, %d groups x %d records, %.0f elements\n", mb, kGroups,
              kRecordsPerGroup, elements);
  std::printf("%-34s %10s %12s\n", "", "MB/s", "ns/element");
  // seconds covers all the runs together. 0.05 s over 5 runs of a 10 MB document would be 0.01 s
  // each, shown as 1000 MB/s and about 28.6 ns per element.
  auto report = [&](const char* what, double seconds, int32_t runs) {
    const double perRun = seconds / runs;
    std::printf("%-34s %10.1f %12.1f\n", what, mb / perRun, perRun * 1e9 / elements);
  };
  constexpr int32_t kRuns = 5;
  const double sizing = secondsOf([&] {
    // The call stands before && ok on purpose of order: the other way round, one failure would
    // short-circuit the remaining runs and the time would cover less work.
    for (int32_t i = 0; i < kRuns; i++) ok = sizeDocument(records, sizes) && ok;
  });
  const double writing = secondsOf([&] {
    for (int32_t i = 0; i < kRuns; i++) ok = writeDocument(records, sizes, doc) && ok;
  });
  int32_t recordsRead = 0;
  const double reading = secondsOf([&] {
    // Holds the count of the last run only, as does checkStatus for the checker below.
    for (int32_t i = 0; i < kRuns; i++) recordsRead = readDocument(doc);
  });
  int32_t checkStatus = 0;
  const double checking = secondsOf([&] {
    for (int32_t i = 0; i < kRuns; i++) {
      checkStatus = qv::checkObjectEncoding(doc.data(), static_cast<int32_t>(doc.size()));
    }
  });
  report("typed readers", reading, kRuns);
  report("writers: sizing pass (null stream)", sizing, kRuns);
  report("writers: writing pass", writing, kRuns);
  report("writers: both passes", sizing + writing, kRuns);
  report("checkObjectEncoding", checking, kRuns);
  std::printf("records read %d of %d; checker status %d; writers %s\n", recordsRead, recordCount,
              checkStatus, ok ? "ok" : "FAILED");

  benchCertificate(argc > 1 ? argv[1] : "tests/encodings/data/cert.der");
  return 0;
}
