// Helpers of the attribute-list tests: an owned list, hex, running a peer command, and a walk
// that checks the list's order, links and placeholders after every step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "certificates/attr_list_internal.h"
#include "certificates/attributes.h"
#include "tests/certificates/shared_test_support.h"

namespace qv::attrtest {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      i--;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using ::certtest::toHex;
using ::certtest::runCommand;

// An attribute list that frees what it holds.
struct OwnedList {
  AttrList head{CHECKED_NULL};
  OwnedList() { initAttributes(); }
  ~OwnedList() { deleteAttributes(&head); }
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  AttributeListItem* first() const { return head.get(); }
};

inline int32_t listLength(AttrList list) {
  int32_t count = 0;
  for (AttributeListItem* item = list.get(); item != nullptr && count < 2000;
       item = item->next.get()) {
    count++;
  }
  return count;
}

inline int32_t addNumber(OwnedList& list, int32_t field, int32_t value, int32_t sub = 0,
                         int32_t flags = 0) {
  int32_t locus = 0;
  int32_t type = 0;
  return addAttributeField(&list.head, field, sub, value, flags, &locus, &type);
}

inline int32_t addString(OwnedList& list, int32_t field, const std::string& value,
                         int32_t sub = 0, int32_t flags = ATTRFLAG_DECODED) {
  int32_t locus = 0;
  int32_t type = 0;
  return addAttributeFieldString(&list.head, field, sub, value.data(),
                                 static_cast<int32_t>(value.size()), flags, &locus, &type);
}

// The invariants every list operation must keep: items sane, links that point back, decoded
// items in attribute and field order, blobs behind them.
inline ::testing::AssertionResult listWellFormed(AttrList list) {
  if (!list.isValid()) return ::testing::AssertionFailure() << "broken head";
  const AttributeListItem* previous = nullptr;
  bool inBlobs = false;
  int32_t count = 0;
  for (const AttributeListItem* item = list.get(); item != nullptr; item = item->next.get()) {
    if (++count > 1000) return ::testing::AssertionFailure() << "list loops";
    if (!sanityCheckAttributePtr(item) || isAttributePlaceholder(item)) {
      return ::testing::AssertionFailure() << "bad item " << count;
    }
    if (item->prev.get() != previous) return ::testing::AssertionFailure() << "back link " << count;
    const bool blob = isBlobItem(item);
    if (inBlobs && !blob) return ::testing::AssertionFailure() << "decoded after blob " << count;
    if (!blob && previous != nullptr && !isBlobItem(previous) &&
        (item->attributeId < previous->attributeId ||
         (item->attributeId == previous->attributeId && item->fieldId < previous->fieldId))) {
      return ::testing::AssertionFailure() << "order at item " << count;
    }
    inBlobs = inBlobs || blob;
    previous = item;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qv::attrtest
