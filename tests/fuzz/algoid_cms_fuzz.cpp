// Fuzz target: the ContentInfo reader with a table that holds version ranges, under every flag
// combination it accepts, and the EncryptedContentInfo reader without a context. Outside data
// must never give QUIL_ERROR_INTERNAL, failures are latched, and a length is sane.
#include <cstdlib>
#include <initializer_list>

#include "encodings/algoid.h"
#include "encodings_fuzz_driver.h"

namespace {

// Unlike assert, this stays active in builds with NDEBUG.
void require(bool condition) {
  if (!condition) abort();
}

const uint8_t kData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const uint8_t kSigned[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const uint8_t kEncrypted[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
const qv::CmsVersionRange kSignedRange{1, 5};
const qv::CmsVersionRange kEncryptedRange{0, 2};
// The second column is the selection a match returns. The null row ends the table and is not in
// the count of 3 given to the readers.
const qv::OidInfo kTable[] = {{kData, 1, nullptr},
                              {kSigned, 2, &kSignedRange},
                              {kEncrypted, 6, &kEncryptedRange},
                              {nullptr, 0, nullptr}};

// Authenticated encryption is left out, and header-only reading can't be combined with either flag
// that asks for a definite length.
bool flagsAccepted(int32_t flags) {
  if ((flags & qv::CMS_HEADER_AUTHENC) != 0) return false;
  const int32_t definite = qv::CMS_HEADER_DEFINITE | qv::CMS_HEADER_RESOLVE_LENGTH;
  return (flags & qv::CMS_HEADER_HEADER_ONLY) == 0 || (flags & definite) == 0;
}

// An unknown type, QUIL_ERROR_NOTAVAIL, need not be latched in the stream; other failures must be.
void check(const qv::Stream& stream, int32_t status) {
  require(status != QUIL_ERROR_INTERNAL);
  if (status < 0 && status != QUIL_ERROR_NOTAVAIL) require(stream.status == status);
}

void readAt(const uint8_t* data, int32_t size) {
  for (int32_t flags = 0; flags < qv::CMS_HEADER_FLAG_LIMIT; flags++) {
    if (!flagsAccepted(flags)) continue;
    // A new stream each time, so an error latched under one flag set does not reach the next.
    qv::Stream stream;
    qv::sMemConnect(&stream, data, size);
    int32_t selection = 0, length = 0;
    const int32_t status = qv::readCMSheader(&stream, kTable, 3, &selection, &length, flags);
    check(stream, status);
    if (status == 0) {
      // Success must give one of the table's selections, not the initial 0.
      require(selection == 1 || selection == 2 || selection == 6);
      require(length == QUIL_UNUSED || (length >= 0 && length <= qv::MAX_INTLENGTH));
      if ((flags & qv::CMS_HEADER_DEFINITE) != 0) require(length != QUIL_UNUSED);
    }
  }
  // The values combine the bits 2 and 8 in all four ways. The null context leaves the reader just
  // the query record to fill.
  for (const int32_t flags : {0, 2, 8, 10}) {
    qv::Stream stream;
    qv::sMemConnect(&stream, data, size);
    int32_t selection = 0;
    qv::QueryInfo query;
    check(stream, qv::readCMSencrHeader(&stream, kTable, 3, &selection, nullptr, &query, flags));
  }
}

void fuzzOne(const uint8_t* data, size_t size) {
  const int32_t length = size > 65536 ? 65536 : static_cast<int32_t>(size);
  // Starting at each of the first 64 offsets lets one input reach the readers at many positions.
  // Empty input does nothing.
  for (int32_t offset = 0; offset < length && offset < 64; offset++) {
    readAt(data + offset, length - offset);
  }
}

}  // namespace

QV_FUZZ_TARGET(AlgoIdCmsFuzz, "algoid_cms_corpus", fuzzOne)
