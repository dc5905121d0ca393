// The kernel test's context walk: an AES context driven through the attribute rows, the state
// rules, action permissions, usage counts and object properties with known outcomes.
#include <iterator>

#include "core/kernel/kernel.h"
#include "core/kernel/selftest_walk.h"

namespace qv {
namespace {

// Creates an AES context through the system device and drives it from empty to keyed to external,
// comparing each request's outcome with the table. The steps share one object and build on each
// other: the key changes what may be set, the permissions decide who may encrypt, and the final
// lock freezes the properties. A failed step releases the object and fails the test.
constexpr int32_t SET = WALK_SET, SETS = WALK_SET_STRING, GET = WALK_GET, GETS = WALK_GET_STRING,
                  DEL = WALK_DELETE, ENC = WALK_ENCRYPT;
// Marks who sends a step. The same request can have two outcomes, as with encryption after the
// permissions are set: refused from outside, allowed from inside.
constexpr bool EXT = true, INT = false;
constexpr int32_t ARG_OBJ = QUIL_ARGERROR_OBJECT, ARG_VAL = QUIL_ARGERROR_VALUE,
                  ARG_NUM = QUIL_ARGERROR_NUM1, PERM = QUIL_ERROR_PERMISSION;

// Iterations pass from 1 to 50000 and salt lengths from 8 to 64. Encrypting fails until the
// 16-byte key is loaded; after that, changing the block size, reading the key, loading another or
// generating one are all refused. A usage count of 10 can't be raised to 20 but can be lowered to
// 1, which allows one more encryption and refuses the next. The forward count must be set before
// the thread-private row, because that row locks the properties and the last two rows expect
// refusal.
constexpr WalkStep contextWalk[] = {
    {GET, EXT, QUIL_ATTR_CTX_ALGO, WALK_ANY, ARG_OBJ},
    {GET, EXT, QUIL_IATTR_TYPE, WALK_ANY, ARG_VAL},
    {SETS, INT, QUIL_ATTR_CTX_IV, 16, QUIL_OK},
    {ENC, INT, 0, 0, QUIL_ERROR_NOTINITED},
    {SET, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, -10, ARG_NUM},
    {SET, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 0, ARG_NUM},
    {SET, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 1, QUIL_OK},
    {DEL, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 0, 0},
    {SET, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 25000, QUIL_OK},
    {DEL, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 0, 0},
    {SET, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 50000, QUIL_OK},
    {SET, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 50001, ARG_NUM},
    {SET, INT, QUIL_ATTR_CTX_KEYING_ITERATIONS, 2500000, ARG_NUM},
    {SETS, INT, QUIL_ATTR_CTX_KEYING_SALT, -10, QUIL_ERROR_INTERNAL},
    {SETS, INT, QUIL_ATTR_CTX_KEYING_SALT, 7, ARG_NUM},
    {SETS, INT, QUIL_ATTR_CTX_KEYING_SALT, 8, QUIL_OK},
    {DEL, INT, QUIL_ATTR_CTX_KEYING_SALT, 0, 0},
    {SETS, INT, QUIL_ATTR_CTX_KEYING_SALT, 32, QUIL_OK},
    {DEL, INT, QUIL_ATTR_CTX_KEYING_SALT, 0, 0},
    {SETS, INT, QUIL_ATTR_CTX_KEYING_SALT, 64, QUIL_OK},
    {SETS, INT, QUIL_ATTR_CTX_KEYING_SALT, 65, ARG_NUM},
    {SETS, INT, QUIL_ATTR_CTX_KEYING_SALT, 0x7FFF, QUIL_ERROR_INTERNAL},
    {SETS, INT, QUIL_ATTR_CTX_KEY, 16, QUIL_OK},
    {SET, INT, QUIL_ATTR_CTX_BLOCKSIZE, 2, PERM},
    {GETS, INT, QUIL_ATTR_CTX_KEY, 0, PERM},
    {DEL, INT, QUIL_ATTR_CTX_MODE, 0, 0},
    {SETS, INT, QUIL_ATTR_CTX_KEY, 16, PERM},
    {WALK_GEN_KEY, INT, 0, 0, PERM},
    {SET, INT, QUIL_IATTR_ACTIONPERMS, 0xA, WALK_NO_CHECK},
    {SET, INT, QUIL_IATTR_INTERNAL, FALSE_WORD, QUIL_OK},
    {WALK_EXTERNAL, INT, 0, 0, 0},
    {ENC, EXT, 0, 0, PERM},
    {ENC, INT, 0, 0, QUIL_OK},
    {GET, EXT, QUIL_IATTR_TYPE, WALK_ANY, ARG_VAL},
    {SET, INT, QUIL_ATTR_PROP_USAGECOUNT, 10, QUIL_OK},
    {ENC, INT, 0, 0, QUIL_OK},
    {SET, INT, QUIL_ATTR_PROP_USAGECOUNT, 20, PERM},
    {SET, INT, QUIL_ATTR_PROP_USAGECOUNT, 1, QUIL_OK},
    {ENC, INT, 0, 0, QUIL_OK},
    {ENC, INT, 0, 0, PERM},
    {SET, INT, QUIL_ATTR_PROP_FORWARDCOUNT, 5, QUIL_OK},
    {SET, INT, QUIL_ATTR_PROP_THREADPRIVATE, TRUE_WORD, QUIL_OK},
    {GET, INT, QUIL_ATTR_PROP_LOCKED, WALK_TRUE_VALUE, QUIL_OK},
    {GET, INT, QUIL_ATTR_PROP_FORWARDCOUNT, WALK_ANY, PERM},
    {SET, INT, QUIL_ATTR_PROP_FORWARDCOUNT, 1, PERM},
};

}  // namespace

int32_t testKernelContext() noexcept {
  CreateObjectInfo createInfo;
  // The algorithm has to suit the table: 16 bytes is the AES block size, which the IV row uses,
  // and also a valid AES key length.
  setMessageCreateObjectInfo(&createInfo, QUIL_ALGO_AES);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  const int32_t context = createInfo.objectHandle;
  // Passed to the walk by address because this object changes sides halfway through, and
  // releaseWalkObject is told which side it was on when a step failed.
  bool isExternal = false;
  if (context < 2 || context > 1023) {
    releaseWalkObject(context, isExternal);
    return QUIL_ERROR_INTERNAL;
  }
  status = runWalk(context, contextWalk, static_cast<int32_t>(std::size(contextWalk)), &isExternal);
  if (statusError(status)) {
    releaseWalkObject(context, isExternal);
    return QUIL_ERROR_INTERNAL;
  }
  // The application's release destroys it.
  status = krnlSendMessage(context, MSG_DEC_REFCOUNT, nullptr, 0);
  // Accepts any status that statusOK allows, whereas the certificate test insists on exactly
  // QUIL_OK.
  return statusOK(status) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
