// Memory and null streams: one table, one line per behaviour that callers rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/errors/error_info.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Checks the stream calls on memory, pseudo and null streams, with each table entry a
// self-contained lambda over its own local buffers, so entries share no state and can be
// reordered. Much of it concerns the latch: an error kept in status is returned by later calls
// until sClearError or a new open removes it. The other theme is ownership. Connected data is
// read-only and is released with sMemDisconnect, while an opened buffer is writable and can be
// wiped by sMemClose or kept by sMemDisconnect. The Table test at the end runs the entries in
// order.
struct MemoryCase {
  const char* name;
  std::function<void()> run;
};

const MemoryCase kMemoryCases[] = {
    {"failed read zeroes 16 bytes and latches UNDERFLOW",
     [] {
       uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
       uint8_t out[20];
       // The fill pattern separates bytes the failed read zeroed from bytes it left alone: 0 to 15
       // must be 0 and 16 to 19 still 0xEE.
       memset(out, 0xEE, sizeof(out));
       Stream s;
       sMemConnect(&s, data, 10);
       EXPECT_EQ(sread(&s, out, 20), QUIL_ERROR_UNDERFLOW);
       for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], 0) << i;
       for (int i = 16; i < 20; i++) EXPECT_EQ(out[i], 0xEE) << i;
       EXPECT_EQ(s.status, QUIL_ERROR_UNDERFLOW);
       // Ten bytes are still unread, yet the latched error wins, and even a seek to the start
       // doesn't lift it.
       EXPECT_EQ(sgetc(&s), QUIL_ERROR_UNDERFLOW);
       EXPECT_EQ(sseek(&s, 0), QUIL_ERROR_UNDERFLOW);
       EXPECT_EQ(stell(&s), 0);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"refused open answers its latched INTERNAL everywhere",
     [] {
       uint8_t data[8] = {};
       uint8_t out[4];
       Stream refused[3];
       // Three ways to be refused: no length, no buffer and a length that is too large. The open
       // calls' results aren't looked at here; the error shows in the calls that follow.
       sMemConnect(&refused[0], data, 0);
       sMemConnect(&refused[1], nullptr, 8);
       sMemOpen(&refused[2], data, 0x0FFFFFFF);
       for (Stream& s : refused) {
         EXPECT_EQ(sIsNullStream(&s), TRUE_WORD);
         EXPECT_EQ(sanityCheckStream(&s), false);  // a null stream with a flag
         EXPECT_EQ(sread(&s, out, 4), QUIL_ERROR_INTERNAL);
         EXPECT_EQ(swrite(&s, data, 4), QUIL_ERROR_INTERNAL);
         EXPECT_EQ(sgetc(&s), QUIL_ERROR_INTERNAL);
         EXPECT_EQ(sputc(&s, 1), QUIL_ERROR_INTERNAL);
         EXPECT_EQ(sseek(&s, 0), QUIL_ERROR_INTERNAL);
         EXPECT_EQ(sSkip(&s, 1, 10), QUIL_ERROR_INTERNAL);
         EXPECT_EQ(stell(&s), 0);
         EXPECT_EQ(sMemDataLeft(&s), 0);
         // Closing reports the failed open as well, so a caller that checks only the close still
         // learns of it.
         EXPECT_EQ(sMemClose(&s), QUIL_ERROR_INTERNAL);
       }
     }},
    {"sputc(256) refused without latching",
     [] {
       uint8_t buf[8];
       Stream s;
       sMemOpen(&s, buf, 8);
       // A byte must lie in 0 to 255. A value outside is refused as a bad argument without
       // touching the stream, so 255 still lands in buf[0].
       EXPECT_EQ(sputc(&s, 256), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(sputc(&s, -1), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(s.status, QUIL_OK);
       EXPECT_EQ(sputc(&s, 255), QUIL_OK);
       EXPECT_EQ(buf[0], 255);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"seeking in a write stream raises bufEnd",
     [] {
       uint8_t buf[64];
       Stream s;
       sMemOpen(&s, buf, 64);
       EXPECT_EQ(sseek(&s, 40), QUIL_OK);
       // bufEnd is the furthest point reached, not the position: seeking to 40 raises it and going
       // back to 10 leaves it there.
       EXPECT_EQ(s.bufEnd, 40);
       EXPECT_EQ(sseek(&s, 10), QUIL_OK);
       EXPECT_EQ(s.bufEnd, 40);
       EXPECT_EQ(stell(&s), 10);
       // One past the 64-byte buffer.
       EXPECT_EQ(sseek(&s, 65), QUIL_ERROR_UNDERFLOW);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"block access at 54 and 55 of 64 after writing 10",
     [] {
       uint8_t buf[64];
       const uint8_t ten[10] = {};
       Stream s;
       sMemOpen(&s, buf, 64);
       ASSERT_EQ(swrite(&s, ten, 10), QUIL_OK);
       EXPECT_EQ(sMemDataLeft(&s), 54);
       void* block = nullptr;
       // 10 written plus 54 ends exactly at 64 and is granted; 55 would end at 65. A granted block
       // doesn't move the position, so a caller that fills it must advance the stream itself.
       EXPECT_EQ(sMemGetDataBlock(&s, &block, 54), QUIL_OK);
       EXPECT_EQ(block, buf + 10);
       EXPECT_EQ(stell(&s), 10);
       EXPECT_EQ(sMemGetDataBlock(&s, &block, 55), QUIL_ERROR_UNDERFLOW);
       // A refused request also clears the pointer, so the block from the previous call can't be
       // used by mistake.
       EXPECT_EQ(block, nullptr);
       EXPECT_EQ(s.status, QUIL_ERROR_UNDERFLOW);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"absolute block access and the remaining block",
     [] {
       const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
       Stream s;
       sMemConnect(&s, data, 6);
       void* block = nullptr;
       // Offset 4 plus 2 bytes ends exactly at the data's end. The position isn't involved: the
       // next sgetc still returns the first byte.
       EXPECT_EQ(sMemGetDataBlockAbs(&s, 4, &block, 2), QUIL_OK);
       EXPECT_EQ(block, data + 4);
       int32_t length = -1;
       EXPECT_EQ(sgetc(&s), 1);
       EXPECT_EQ(sMemGetDataBlockRemaining(&s, &block, &length), QUIL_OK);
       EXPECT_EQ(block, data + 1);
       EXPECT_EQ(length, 5);
       // Position 1 plus 5 reaches the end at 6, which is allowed, as is a skip equal to its
       // maximum.
       EXPECT_EQ(sSkip(&s, 5, 5), QUIL_OK);
       EXPECT_EQ(sMemGetDataBlockRemaining(&s, &block, &length), QUIL_ERROR_UNDERFLOW);
       EXPECT_EQ(block, nullptr);
       EXPECT_EQ(length, 0);
       EXPECT_EQ(s.status, QUIL_OK);  // an empty rest is not latched
       // An offset beyond the 6 bytes counts as a bad argument and gives INTERNAL, not UNDERFLOW.
       EXPECT_EQ(sMemGetDataBlockAbs(&s, 7, &block, 1), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"sMemClose of a connected stream refused, data untouched",
     [] {
       uint8_t data[4] = {9, 8, 7, 6};
       Stream s;
       sMemConnect(&s, data, 4);
       // A wiping close would destroy data the stream doesn't own, so it is refused and the stream
       // stays connected until sMemDisconnect.
       EXPECT_EQ(sMemClose(&s), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(data[0], 9);
       EXPECT_EQ(s.type, STREAM_TYPE_MEMORY);
       EXPECT_EQ(swrite(&s, data, 1), QUIL_ERROR_INTERNAL);  // read-only
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
       EXPECT_EQ(s.type, STREAM_TYPE_NONE);
       EXPECT_EQ(data[3], 6);
     }},
    {"sMemClose wipes what was written, sMemDisconnect keeps it",
     [] {
       uint8_t buf[32];
       memset(buf, 0x55, sizeof(buf));
       Stream s;
       sMemOpen(&s, buf, 32);
       // Opening clears only the first 16 bytes, so buf[16] still holds the fill value.
       EXPECT_EQ(buf[15], 0);
       EXPECT_EQ(buf[16], 0x55);
       ASSERT_EQ(swrite(&s, "abcdefghijklmnopqrst", 20), QUIL_OK);
       EXPECT_EQ(sMemClose(&s), QUIL_OK);
       // The wipe covers the 20 bytes written and stops there: buf[20] was never used and keeps
       // 0x55.
       for (int i = 0; i < 20; i++) EXPECT_EQ(buf[i], 0) << i;
       EXPECT_EQ(buf[20], 0x55);
       sMemOpen(&s, buf, 32);
       ASSERT_EQ(swrite(&s, "xy", 2), QUIL_OK);
       // Finished output must be released this way if the caller still needs it.
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
       EXPECT_EQ(buf[0], 'x');
     }},
    {"open clears min(length, 16) bytes",
     [] {
       uint8_t small[5], large[100];
       memset(small, 0xAA, sizeof(small));
       memset(large, 0xAA, sizeof(large));
       Stream s;
       sMemOpen(&s, small, 5);
       for (uint8_t b : small) EXPECT_EQ(b, 0);
       // The same Stream is opened again without a close; opening sets up the whole record anew.
       sMemOpen(&s, large, 100);
       EXPECT_EQ(large[15], 0);
       EXPECT_EQ(large[16], 0xAA);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"null stream counts, closes, and sMemOpenOpt without buffer is one",
     [] {
       Stream s;
       sMemNullOpen(&s);
       EXPECT_EQ(sIsNullStream(&s), TRUE_WORD);
       ASSERT_EQ(swrite(&s, "abc", 3), QUIL_OK);
       ASSERT_EQ(swrite(&s, "defghij", 7), QUIL_OK);
       // Nothing is stored, but the position advances as if it were: 3 + 7 = 10, and the skip of 5
       // makes 15. This lets a caller measure output before providing a buffer.
       EXPECT_EQ(stell(&s), 10);
       EXPECT_EQ(sSkip(&s, 5, 5), QUIL_OK);
       EXPECT_EQ(stell(&s), 15);
       EXPECT_EQ(sgetc(&s), QUIL_ERROR_INTERNAL);  // nothing to read
       EXPECT_EQ(s.status, QUIL_ERROR_INTERNAL);
       EXPECT_EQ(sMemClose(&s), QUIL_OK);  // closing works on a stream in error
       // A missing buffer is legitimate for this call and gives a null stream with status OK,
       // whereas sMemConnect with null data latches an error.
       sMemOpenOpt(&s, nullptr, 100);
       EXPECT_EQ(sIsNullStream(&s), TRUE_WORD);
       EXPECT_EQ(s.status, QUIL_OK);
       EXPECT_EQ(sputc(&s, 7), QUIL_OK);
       EXPECT_EQ(stell(&s), 1);
       EXPECT_EQ(sMemClose(&s), QUIL_OK);
     }},
    {"write past the buffer latches OVERFLOW",
     [] {
       uint8_t buf[4];
       Stream s;
       sMemOpen(&s, buf, 4);
       // Five bytes don't fit into 4, and the following sputc gets the latched error. In the
       // second half 4 bytes fit exactly and only the next one overflows.
       EXPECT_EQ(swrite(&s, "abcde", 5), QUIL_ERROR_OVERFLOW);
       EXPECT_EQ(sputc(&s, 1), QUIL_ERROR_OVERFLOW);
       EXPECT_EQ(sMemClose(&s), QUIL_OK);
       sMemOpen(&s, buf, 4);
       ASSERT_EQ(swrite(&s, "abcd", 4), QUIL_OK);
       EXPECT_EQ(sputc(&s, 1), QUIL_ERROR_OVERFLOW);
       EXPECT_EQ(sMemClose(&s), QUIL_OK);
     }},
    {"sSkip beyond the maximum latches BADDATA",
     [] {
       const uint8_t data[32] = {};
       Stream s;
       sMemConnect(&s, data, 32);
       // The third argument limits the skip: 10 exceeds 5 and is refused although 32 bytes are
       // there.
       EXPECT_EQ(sSkip(&s, 10, 5), QUIL_ERROR_BADDATA);
       EXPECT_EQ(s.status, QUIL_ERROR_BADDATA);
       EXPECT_EQ(sgetc(&s), QUIL_ERROR_BADDATA);
       sMemNullOpen(&s);
       ASSERT_EQ(sseek(&s, 10), QUIL_OK);
       // The count is 0x0FFFFFF5 and within the given maximum, but from position 10 it would lead
       // to 0x0FFFFFFF. The resulting position has to be checked, not just the count.
       EXPECT_EQ(sSkip(&s, 0x0FFFFFFF - 10, 0x0FFFFFFE), QUIL_ERROR_BADDATA);
       EXPECT_EQ(s.status, QUIL_ERROR_BADDATA);
       sMemNullOpen(&s);
       // A skip of zero bytes is refused as a bad argument.
       EXPECT_EQ(sSkip(&s, 0, 5), QUIL_ERROR_INTERNAL);
     }},
    {"sSkip lands where it should",
     [] {
       const uint8_t data[6] = {0, 1, 2, 3, 4, 5};
       Stream s;
       sMemConnect(&s, data, 6);
       ASSERT_EQ(sgetc(&s), 0);
       ASSERT_EQ(sSkip(&s, 3, 10), QUIL_OK);
       // Each data byte equals its offset, so the value read shows the position: 1 after sgetc,
       // plus 3, is 4. Peeking doesn't advance.
       EXPECT_EQ(sPeek(&s), 4);
       EXPECT_EQ(sgetc(&s), 4);
       // From 5 a skip of 2 would reach 7 of 6. The maximum of 10 allows it, so here the end of
       // the data refuses it.
       EXPECT_EQ(sSkip(&s, 2, 10), QUIL_ERROR_UNDERFLOW);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"pseudo stream: reads count, writes and controls do nothing",
     [] {
       uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
       uint8_t out[4];
       Stream s;
       sMemPseudoConnect(&s, data, 8);
       EXPECT_EQ(s.flags, STREAM_MFLAG_PSEUDO);
       // Returns the number of bytes read, where a plain memory stream returns QUIL_OK for a full
       // read.
       EXPECT_EQ(sread(&s, out, 3), 3);
       EXPECT_EQ(out[2], 3);
       EXPECT_EQ(swrite(&s, "zz", 2), QUIL_OK);
       EXPECT_EQ(sputc(&s, 'z'), QUIL_OK);
       // The position was 3 when the writes came, so a write that wasn't dropped would have
       // changed this byte.
       EXPECT_EQ(data[3], 4);
       EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_READTIMEOUT, 30), QUIL_OK);
       // Starts at 77 so that the 0 below is known to have been stored by the call.
       int32_t value = 77;
       EXPECT_EQ(sioctlGet(&s, STREAM_IOCTL_CONNSTATE, &value, sizeof(value)), QUIL_OK);
       EXPECT_EQ(value, 0);
       ErrorInfo info{};
       EXPECT_EQ(sioctlSetString(&s, STREAM_IOCTL_ERRORINFO, &info, sizeof(info)), QUIL_OK);
       // The size given must suit the ErrorInfo structure; 4 is refused.
       EXPECT_EQ(sioctlSetString(&s, STREAM_IOCTL_ERRORINFO, &info, 4), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(sMemClose(&s), QUIL_ERROR_INTERNAL);  // connected data is never wiped
       EXPECT_EQ(data[0], 1);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
    {"sSetError: first error sticks, a positive value latches INTERNAL",
     [] {
       uint8_t buf[8];
       Stream s;
       sMemOpen(&s, buf, 8);
       // Error codes are negative, so 5 is a misuse and latches INTERNAL. The BADDATA that follows
       // can't replace it until the error is cleared.
       EXPECT_EQ(sSetError(&s, 5), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(sSetError(&s, QUIL_ERROR_BADDATA), QUIL_ERROR_INTERNAL);
       sClearError(&s);
       EXPECT_EQ(sSetError(&s, QUIL_ERROR_BADDATA), QUIL_ERROR_BADDATA);
       EXPECT_EQ(sSetError(&s, QUIL_ERROR_OVERFLOW), QUIL_ERROR_BADDATA);
       EXPECT_EQ(sSetError(nullptr, QUIL_ERROR_BADDATA), QUIL_ERROR_INTERNAL);
       sClearError(&s);
       EXPECT_EQ(sputc(&s, 1), QUIL_OK);
       EXPECT_EQ(sMemClose(&s), QUIL_OK);
     }},
    {"an inconsistent record latches INTERNAL",
     [] {
       uint8_t buf[8];
       Stream s;
       sMemOpen(&s, buf, 8);
       // flagsCheck must agree with flags. A mismatch marks the record as damaged, and the call
       // refuses before it uses the buffer.
       s.flagsCheck = 0;
       EXPECT_EQ(sputc(&s, 1), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(s.status, QUIL_ERROR_INTERNAL);
       sMemOpen(&s, buf, 8);
       // One past the 8-byte buffer. stell answers 0 for such a record, but an error code for a
       // null pointer.
       s.bufPos = 9;
       EXPECT_EQ(stell(&s), 0);
       EXPECT_EQ(sgetc(&s), QUIL_ERROR_INTERNAL);
       // An address this low is no real object, so it must be rejected by its value; reading
       // through it would crash the test.
       EXPECT_EQ(sputc(reinterpret_cast<Stream*>(0x100), 1), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(stell(nullptr), QUIL_ERROR_INTERNAL);
     }},
    {"controls: partial reads on memory, any other code latches INTERNAL",
     [] {
       const uint8_t data[4] = {1, 2, 3, 4};
       uint8_t out[4];
       Stream s;
       sMemConnect(&s, data, 4);
       EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_PARTIALREAD, TRUE_WORD), QUIL_OK);
       EXPECT_EQ(sread(&s, out, 2), 2);
       EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_PARTIALREAD, FALSE_WORD), QUIL_OK);
       // With partial reads off a complete read answers QUIL_OK again instead of the count 2.
       EXPECT_EQ(sread(&s, out, 2), QUIL_OK);
       EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_READTIMEOUT, 5), QUIL_ERROR_INTERNAL);
       // The refused control latched its error, so the stream is connected anew; otherwise the
       // next check would just see the old INTERNAL.
       sMemConnect(&s, data, 4);
       EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_IOBUFFER, 0), QUIL_ERROR_INTERNAL);
       sMemConnect(&s, data, 4);
       EXPECT_EQ(sioctlGet(&s, STREAM_IOCTL_CONNSTATE, out, 4), QUIL_ERROR_INTERNAL);
       EXPECT_EQ(sMemDisconnect(&s), QUIL_OK);
     }},
};

TEST(MemoryStream, Table) {
  for (const MemoryCase& memoryCase : kMemoryCases) {
    SCOPED_TRACE(memoryCase.name);
    // A failed ASSERT leaves only the lambda it is in, so the remaining entries still run, and the
    // trace names the entry that failed.
    memoryCase.run();
  }
}

}  // namespace
}  // namespace qv
