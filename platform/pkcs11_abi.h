// The integer width and structure packing that token modules on this platform were built with.
// Linux modules use the native `unsigned long` (8 bytes on LP64) and natural alignment; a Win64
// build replaces this header with one giving 4-byte values and 1-byte packing.
#pragma once

namespace qv {

using CK_ULONG = unsigned long;
using CK_LONG = long;
#define QV_PKCS11_CALL

}  // namespace qv
