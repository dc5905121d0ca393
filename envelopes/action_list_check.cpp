// Duplicate checks for a new action and the whole-envelope check that the three lists form a
// combination the envelope can process.
#include "envelopes/envelope.h"

namespace qv {
namespace {

// Decides whether a new action may join a list and whether an envelope's lists fit together.
// checkAction identifies the new context by key ID or algorithm and compares it with the entries
// of its type; it can also change an entry's flags, so it isn't a pure test. checkActions counts
// each list by type with takeCensus, then applies one set of rules when there are no pre-actions
// and another when there are. It looks at types, counts, usage and format, without querying the
// contexts.
inline constexpr int32_t KEYID_SIZE = 20;

// What a list holds, by type; `others` counts entries of a type the list shouldn't hold.
struct ListCensus {
  // Indexed by action type, so ACTION_LAST has to exceed ACTION_SIGN, the highest type that
  // sanityCheckActionList lets through.
  int32_t count[ACTION_LAST];
  int32_t total;
  bool broken;
};

[[nodiscard]] ListCensus takeCensus(const ActionList* head) noexcept {
  ListCensus census{};
  const ActionList* cursor = head;
  for (int32_t i = 0; cursor != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(cursor) != TRUE_WORD) {
      // Counting stops at the damaged entry, so the counts are partial and checkActions discards
      // them.
      census.broken = true;
      return census;
    }
    census.count[cursor->type]++;
    census.total++;
    cursor = cursor->next.get();
  }
  return census;
}

[[nodiscard]] bool onlyTypes(const ListCensus& census, int32_t typeA, int32_t typeB) noexcept {
  int32_t matching = census.count[typeA];
  // Passing one type twice must not count it twice: two MACs would give 4 against a total of 2. An
  // empty list matches, so callers test total themselves where entries are required.
  if (typeB != typeA) matching += census.count[typeB];
  return census.total == matching;
}

[[nodiscard]] bool isKeyedMain(const ListCensus& main) noexcept {
  // Three shapes pass: a generic secret with one encryption and one MAC, a single encryption, or
  // one or more MACs.
  const bool authEnc = main.total == 3 && main.count[ACTION_GENERIC_SECRET] == 1 &&
                       main.count[ACTION_ENCRYPT] == 1 && main.count[ACTION_MAC] == 1;
  const bool encrypt = main.total == 1 && main.count[ACTION_ENCRYPT] == 1;
  const bool macOnly = main.total >= 1 && onlyTypes(main, ACTION_MAC, ACTION_MAC);
  return authEnc || encrypt || macOnly;
}

[[nodiscard]] bool checkUnkeyed(const EnvelopeInfo* env, const ListCensus& main,
                                const ListCensus& post) noexcept {
  const bool isPGP = env->format == QUIL_FORMAT_PGP;
  const bool authEnc = hasEnvFlag(env, ENV_FLAG_AUTHENC);
  const int32_t usage = env->usage;
  if (main.total == 0 && post.total == 0) {
    return usage == ACTION_NONE || usage == ACTION_COMPRESS;
  }
  if (usage == ACTION_SIGN) {
    if (main.total == 0 || !onlyTypes(main, ACTION_HASH, ACTION_HASH)) return false;
    // Hashes with no signature entries are accepted only when de-enveloping; an envelope being
    // created needs the signatures too.
    if (post.total == 0) return isDeenvelope(env);
    if (!onlyTypes(post, ACTION_SIGN, ACTION_SIGN)) return false;
    // PGP is held to one hash and one signature, while other formats may have several of each.
    return !isPGP || (main.total == 1 && post.total == 1);
  }
  if (post.total != 0) return false;
  if (usage == ACTION_MAC) return main.total == 1 && main.count[ACTION_MAC] == 1;
  if (usage != ACTION_ENCRYPT || main.count[ACTION_ENCRYPT] != 1) return false;
  // With the authenticated-encryption flag set, a lone encryption is refused because its MAC is
  // absent.
  if (main.total == 1) return !authEnc;
  if (main.total != 2) return false;
  // Of the two-entry lists, encryption with a hash is accepted for PGP only, and encryption with a
  // MAC needs the flag and a format other than PGP.
  if (main.count[ACTION_HASH] == 1) return isPGP;
  return main.count[ACTION_MAC] == 1 && authEnc && !isPGP;
}

[[nodiscard]] bool checkKeyed(const EnvelopeInfo* env, const ListCensus& pre,
                              const ListCensus& main, const ListCensus& post) noexcept {
  if (post.total != 0 || (env->usage != ACTION_ENCRYPT && env->usage != ACTION_MAC)) return false;
  if (!onlyTypes(pre, ACTION_KEYEXCHANGE_PKC, ACTION_KEYEXCHANGE)) return false;
  if (env->format == QUIL_FORMAT_PGP) {
    // For PGP the pre-actions must be of the PKC type alone, although other formats may mix both
    // key exchange types.
    if (pre.count[ACTION_KEYEXCHANGE] != 0) return false;
    const bool encryptOnly = main.total == 1 && main.count[ACTION_ENCRYPT] == 1;
    const bool withMdc = main.total == 2 && main.count[ACTION_ENCRYPT] == 1 &&
                         main.count[ACTION_HASH] == 1;
    return encryptOnly || withMdc;
  }
  return isKeyedMain(main);
}

[[nodiscard]] int32_t readAlgorithm(int32_t iContext, int32_t* algorithm) noexcept {
  return krnlSendMessage(iContext, internalMessage(MSG_GET_ATTRIBUTE), algorithm,
                         QUIL_ATTR_CTX_ALGO);
}

}  // namespace

int32_t checkAction(ActionList* listHead, int32_t type, int32_t iContext) noexcept {
  if (iContext < 2 || iContext >= MAX_NO_OBJECTS) return ACTION_RESULT_ERROR;
  uint8_t keyID[KEYID_SIZE] = {};
  int32_t algorithm = 0;
  switch (type) {
    case ACTION_KEYEXCHANGE_PKC:
    case ACTION_SIGN: {
      MessageData msgData;
      setMessageData(&msgData, keyID, KEYID_SIZE);
      if (statusError(krnlSendMessage(iContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                      &msgData, QUIL_IATTR_KEYID))) {
        return ACTION_RESULT_ERROR;
      }
      break;
    }
    case ACTION_ENCRYPT:
    case ACTION_MAC:
    case ACTION_HASH:
      if (statusError(readAlgorithm(iContext, &algorithm))) return ACTION_RESULT_ERROR;
      break;
    // No identity is read for this type, so only the very same handle counts as a duplicate below.
    case ACTION_KEYEXCHANGE:
      break;
    default:
      return ACTION_RESULT_ERROR;
  }
  // Comes after the attribute reads, so a context that can't be identified is an error even for an
  // empty list.
  if (listHead == nullptr) return ACTION_RESULT_EMPTY;

  ActionList* cursor = findActionEx(listHead, type);
  // Entries of one type are adjacent, so the walk can stop at the first entry of another type.
  for (int32_t i = 0; cursor != nullptr && cursor->type == type; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(cursor) != TRUE_WORD) {
      return ACTION_RESULT_ERROR;
    }
    // The same handle is reported as already present before the auto-added flag is looked at.
    if (cursor->iActionContext == iContext) return ACTION_RESULT_INITED;
    bool duplicate = false;
    if (type == ACTION_KEYEXCHANGE_PKC || type == ACTION_SIGN) {
      MessageData msgData;
      setMessageData(&msgData, keyID, KEYID_SIZE);
      duplicate = krnlSendMessage(cursor->iActionContext, internalMessage(MSG_COMPARE), &msgData,
                                  MSG_COMPARE_KEYID) == QUIL_OK;
    } else if (type != ACTION_KEYEXCHANGE) {
      int32_t existing = 0;
      // A different context with the same algorithm is a duplicate. If the existing entry's
      // algorithm can't be read, it counts as no match and the walk goes on.
      duplicate = statusOK(readAlgorithm(cursor->iActionContext, &existing)) &&
                  existing == algorithm;
    }
    if (duplicate) {
      const int32_t flags = actionFlags(cursor);
      // Clearing the flag makes the PRESENT result a one-time answer: the first request matching
      // an auto-added hash gets PRESENT, and a repeat gets INITED.
      if ((flags & ACTION_FLAG_AUTO_ADDED) == 0) return ACTION_RESULT_INITED;
      // The default now counts as added by the caller.
      cursor->flags.set(flags & ~ACTION_FLAG_AUTO_ADDED);
      return ACTION_RESULT_PRESENT;
    }
    cursor = cursor->next.get();
  }
  return ACTION_RESULT_OK;
}

int32_t checkActionIndirect(const ActionList* listHead, ActionTestFunction function,
                            int32_t argument) noexcept {
  if (function == nullptr) return QUIL_ERROR_INTERNAL;
  const ActionList* cursor = listHead;
  for (int32_t i = 0; cursor != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(cursor) != TRUE_WORD) {
      return QUIL_ERROR_INTERNAL;
    }
    const int32_t status = function(cursor, argument);
    // Unlike findActionIndirect, which looks for one match, this needs the function to succeed on
    // each entry: the first error ends the walk and is passed on. An empty list succeeds.
    if (statusError(status)) return status;
    cursor = cursor->next.get();
  }
  return QUIL_OK;
}

int32_t checkActions(const EnvelopeInfo* env) noexcept {
  if (env == nullptr) return FALSE_WORD;
  const ListCensus pre = takeCensus(env->preActionList.get());
  const ListCensus main = takeCensus(env->actionList.get());
  const ListCensus post = takeCensus(env->postActionList.get());
  if (pre.broken || main.broken || post.broken) return FALSE_WORD;
  const bool ok = (pre.total == 0) ? checkUnkeyed(env, main, post)
                                   : checkKeyed(env, pre, main, post);
  return ok ? TRUE_WORD : FALSE_WORD;
}

}  // namespace qv
