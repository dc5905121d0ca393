// Fuzz target: the five entry-list readers (CRL revokedCertificates, OCSP requestList and
// responses, RTCS request and response lists), the first byte choosing one. Nothing may crash or
// read past the input; whatever reads and can be written back must read again to the same
// entries. In the ordinary test build it replays its seeds (components_entry_lists_corpus/:
// lists cut out of openssl CRLs, requests and responses, and our RTCS lists).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "certificates/entries.h"
#include "streams/stream.h"
#include "tests/certificates/components_support.h"

namespace {

enum Reader : int { CRL = 0, OCSP_REQUEST, OCSP_RESPONSE, RTCS_REQUEST, RTCS_RESPONSE, READERS };

struct Lists {
  qv::RevocationList rev;
  qv::ValidityList val;
  Lists() {
    rev.set(nullptr);
    val.set(nullptr);
  }
  ~Lists() {
    qv::deleteRevocationEntries(&rev);
    qv::deleteValidityEntries(&val);
  }
};

int32_t readList(int reader, const uint8_t* data, int32_t length, Lists* lists) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, data, length);
  int32_t locus = 0, type = 0;
  int32_t status = QUIL_ERROR_INTERNAL;
  switch (reader) {
    case CRL: status = qv::readCRLentries(&stream, &lists->rev, 0, &locus, &type); break;
    case OCSP_REQUEST:
      status = qv::readOcspRequestEntries(&stream, &lists->rev, 0, &locus, &type);
      break;
    case OCSP_RESPONSE:
      status = qv::readOcspResponseEntries(&stream, &lists->rev, 0, &locus, &type);
      break;
    case RTCS_REQUEST:
      status = qv::readRTCSRequestEntries(&stream, &lists->val, 0, &locus, &type);
      break;
    default:
      status = qv::readRTCSResponseEntries(&stream, &lists->val, 0, &locus, &type);
      break;
  }
  if (status >= 0 && qv::stell(&stream) != length) status = QUIL_ERROR_BADDATA;
  (void)qv::sMemDisconnect(&stream);
  return status;
}

// Sizes and writes the list back; empty when this reader's entries can't be written.
std::vector<uint8_t> writeList(int reader, Lists* lists) {
  if (comptest::checkEntryAttributes(lists->rev) < 0) return {};
  int32_t size = 0;
  switch (reader) {
    case CRL: {
      if (qv::sizeofCRLentries(lists->rev, &size) < 0) return {};
      break;
    }
    case OCSP_REQUEST: size = qv::sizeofOcspRequestEntries(lists->rev); break;
    case RTCS_REQUEST: size = qv::sizeofRtcsRequestEntries(lists->val); break;
    case RTCS_RESPONSE: size = qv::sizeofRtcsResponseEntries(lists->val, false); break;
    default: return {};  // a response's entries keep only the serial of their CertID
  }
  if (size <= 0) return {};
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  qv::Stream stream{};
  qv::sMemOpen(&stream, buffer.data(), size);
  int32_t status = QUIL_ERROR_INTERNAL;
  switch (reader) {
    case CRL: status = qv::writeCRLentries(&stream, lists->rev); break;
    case OCSP_REQUEST: status = qv::writeOcspRequestEntries(&stream, lists->rev); break;
    case RTCS_REQUEST: status = qv::writeRtcsRequestEntries(&stream, lists->val); break;
    default: status = qv::writeRtcsResponseEntries(&stream, lists->val, false); break;
  }
  // The sizing pass and the writer must agree to the byte.
  if (status < 0 || qv::stell(&stream) != size) std::abort();
  (void)qv::sMemDisconnect(&stream);
  return buffer;
}

bool sameEntries(const Lists& a, const Lists& b) {
  int countA = 0, countB = 0;
  for (const qv::RevocationInfo* e = a.rev.get(); e != nullptr; e = e->next.get()) {
    countA++;
    qv::RevocationInfo* found = nullptr;
    if (qv::findRevocationEntry(b.rev, &found, e->id, e->idLength, false) != 0 ||
        found->revocationTime != e->revocationTime) {
      return false;
    }
  }
  for (const qv::RevocationInfo* e = b.rev.get(); e != nullptr; e = e->next.get()) countB++;
  const qv::ValidityInfo* v1 = a.val.get();
  const qv::ValidityInfo* v2 = b.val.get();
  for (; v1 != nullptr && v2 != nullptr; v1 = v1->next.get(), v2 = v2->next.get()) {
    if (std::memcmp(v1->data, v2->data, sizeof(v1->data)) != 0 || v1->status != v2->status) {
      return false;
    }
  }
  return countA == countB && v1 == nullptr && v2 == nullptr;
}

#ifdef QV_LIBFUZZER
// Attribute reading asks the user's compliance level: the library runs for the whole process
// and ends with it, so the leak checker sees nothing left behind.
bool libraryStarted() {
  static const bool started = [] {
    const bool ok = quilInit() == 0;
    if (ok) std::atexit([] { (void)quilEnd(); });
    return ok;
  }();
  return started;
}
#endif

int32_t checkOne(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return QUIL_ERROR_BADDATA;
  const int reader = data[0] % READERS;
  const auto length = static_cast<int32_t>(size - 1);
  std::vector<uint8_t> input(data + 1, data + size);  // exactly sized, so overreads show
  Lists lists;
  const int32_t status = readList(reader, input.data(), length, &lists);
  if (status > 0 || status < -50) std::abort();
  if (status != 0) return status;
  const std::vector<uint8_t> written = writeList(reader, &lists);
  if (!written.empty()) {
    Lists again;
    if (readList(reader, written.data(), static_cast<int32_t>(written.size()), &again) != 0 ||
        !sameEntries(lists, again)) {
      std::abort();
    }
  }
  return 0;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!libraryStarted()) std::abort();
  (void)checkOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/certificates/shared_test_support.h"

TEST(ComponentsEntryListsFuzz, ReplaysSeedCorpus) {
  comptest::LibraryScope library;
  ASSERT_TRUE(library.running);
  const std::filesystem::path dir = certtest::corpusDir("components_entry_lists_corpus");
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = certtest::readFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    // Lists with entry extensions read once the attribute reader is in.
    const int32_t status = checkOne(bytes.data(), bytes.size());
    EXPECT_TRUE(status == 0 || status == QUIL_ERROR_NOTAVAIL) << status;
    for (size_t n = 2; n < bytes.size(); n += 1 + n / 16) {
      EXPECT_NE(checkOne(bytes.data(), n), 0) << n;
    }
    seeds++;
  }
  EXPECT_GE(seeds, 8);
}
#endif
