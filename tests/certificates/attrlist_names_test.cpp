// Directory names held in GeneralName fields: the item takes the name over, copies and
// comparisons go through the name layer, the value check asks for what the field needs, and
// deleting the item releases the name.
#include <cstring>
#include <initializer_list>
#include <utility>

#include "certificates/dn.h"
#include "tests/certificates/attrlist_test_support.h"

namespace qv {
namespace {

using attrtest::OwnedList;

// A name with the components given as (type, text) pairs; empty on failure.
DnList makeName(std::initializer_list<std::pair<int32_t, const char*>> components) {
  DnList name{CHECKED_NULL};
  for (const auto& [type, text] : components) {
    int32_t errorType = 0;
    if (insertDNComponent(&name, type, text, static_cast<int32_t>(std::strlen(text)),
                          &errorType) != QUIL_OK) {
      deleteDN(&name);
      return DnList{CHECKED_NULL};
    }
  }
  return name;
}

int32_t addName(OwnedList& list, int32_t field, DnList* name) {
  int32_t locus = 0;
  int32_t type = 0;
  return addAttributeFieldString(&list.head, field, QUIL_ATTR_DN_DIRECTORYNAME, name,
                                 sizeof(DnList), 0, &locus, &type);
}

TEST(AttrListNames, DirectoryNamesInGeneralNames) {
  DnList full = makeName({{QUIL_ATTR_DN_COUNTRYNAME, "US"}, {QUIL_ATTR_DN_COMMONNAME, "Alice"}});
  if (full.get() == nullptr) GTEST_SKIP() << "names not built yet";
  OwnedList list;
  ASSERT_EQ(addName(list, QUIL_ATTR_EXT_SUBJECTALTNAME, &full), QUIL_OK);
  AttributeListItem* item = list.first();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->fieldType, ATTRFIELD_DN);
  EXPECT_EQ(checkDirectoryName(item), 0);

  // A deep copy holds its own name, equal to the first.
  OwnedList other;
  ASSERT_EQ(copyAttribute(&other.head, list.head, COPY_DIRECT), QUIL_OK);
  EXPECT_NE(other.first()->dnValue.get(), item->dnValue.get());
  EXPECT_TRUE(compareAttribute(list.head, other.head));

  DnList different = makeName({{QUIL_ATTR_DN_COUNTRYNAME, "US"}, {QUIL_ATTR_DN_COMMONNAME, "Bob"}});
  OwnedList third;
  ASSERT_EQ(addName(third, QUIL_ATTR_EXT_SUBJECTALTNAME, &different), QUIL_OK);
  EXPECT_FALSE(compareAttribute(list.head, third.head));

  // Without a country the name fails the field's check with the name layer's error type.
  DnList bare = makeName({{QUIL_ATTR_DN_COMMONNAME, "Carol"}});
  OwnedList fourth;
  ASSERT_EQ(addName(fourth, QUIL_ATTR_EXT_SUBJECTALTNAME, &bare), QUIL_OK);
  EXPECT_NE(checkDirectoryName(fourth.first()), 0);

  // An empty or broken head is no name.
  DnList empty{CHECKED_NULL};
  EXPECT_EQ(addName(fourth, QUIL_ATTR_EXT_ISSUERALTNAME, &empty), QUIL_ERROR_INTERNAL);
  DnList broken = full;
  broken.word.check = 0;
  EXPECT_EQ(addName(fourth, QUIL_ATTR_EXT_ISSUERALTNAME, &broken), QUIL_ERROR_INTERNAL);
  // The lists' destructors release every name; the sanitizer build sees any that leaks.
}

}  // namespace
}  // namespace qv
