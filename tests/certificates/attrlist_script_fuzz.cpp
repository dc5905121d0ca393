// Fuzz target: a script of list operations (add a field, string or blob; delete a field, a
// GeneralName, an attribute or the list; copy; move the cursor) on a handful of field numbers.
// After every step the list keeps its order and links, the cursor stays on an item of the list,
// the placeholders are untouched and nothing leaks. In the ordinary build it replays its seeds
// (attrlist_script_corpus/).
#include <cstdlib>
#include <iterator>

#include "certificates/attr_list_internal.h"
#include "certificates/attributes.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

using namespace qv;

// Calls abort itself where assert would vanish under NDEBUG, so the checks hold in every build
// type and a failure ends the process.
void require(bool condition) {
  if (!condition) abort();
}

// Hands out the input byte by byte. Past the end next() gives 0, so a step that was begun near the
// end still completes, with zeros for what is missing.
struct Script {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t next() { return pos < size ? data[pos++] : 0; }
  bool done() const { return pos >= size; }
};

constexpr int32_t numberFields[] = {2266, 2273, 2274, 2276, 2317, 2318, 2270, 2281};
struct StringField {
  int32_t field;
  int32_t sub;
};
constexpr StringField stringFields[] = {{2270, 2108}, {2270, 2109}, {2270, 2113}, {2295, 0},
                                        {2265, 0},    {2226, 0},    {2205, 2113}, {2304, 0}};
constexpr int32_t stringFlags[] = {0, ATTRFLAG_DECODED, ATTRFLAG_NOCHECK, ATTRFLAG_MULTIVALUED};
// Each entry is tag 06, length 3 and three content bytes, which is why the add below can pass a
// fixed length of 5.
constexpr uint8_t blobOids[][5] = {{0x06, 0x03, 0x2a, 0x03, 0x01},
                                   {0x06, 0x03, 0x2a, 0x03, 0x02},
                                   {0x06, 0x03, 0x55, 0x1d, 0x0f},  // keyUsage: known
                                   {0x06, 0x03, 0x2a, 0x03, 0x81}};  // unterminated arc
constexpr int32_t blobModes[] = {ADDATTR_MODE_PLAIN, ATTRFLAG_NOCHECK,
                                 ATTRFLAG_NOCHECK | ATTRFLAG_IGNORED};

// Looks for the item by address and never reads through wanted, so a stale pointer can be tested
// too. The limit of 1000 ends the walk on a list that loops.
bool onList(AttrList list, const AttributeListItem* wanted) {
  int32_t i = 0;
  for (const AttributeListItem* item = list.get(); item != nullptr && i < 1000;
       item = item->next.get(), i++) {
    if (item == wanted) return true;
  }
  return false;
}

// Walks the whole list and aborts on the first broken rule. It runs after every step on both
// lists, so a failure points at the operation just done.
void checkList(AttrList list, AttrList cursor) {
  require(list.isValid());
  const AttributeListItem* previous = nullptr;
  bool inBlobs = false;
  int32_t i = 0;
  for (const AttributeListItem* item = list.get(); item != nullptr; item = item->next.get()) {
    // Links that form a loop would keep this walk going for ever, so passing 1000 items counts as
    // a failure.
    require(++i <= 1000);
    require(sanityCheckAttributePtr(item) && !isAttributePlaceholder(item));
    // For the first item previous is still null, so this also demands that the head has no
    // predecessor.
    require(item->prev.get() == previous);
    const bool blob = isBlobItem(item);
    // Blobs come after all the fields: once one has been seen, a field item behind it is an error.
    require(!inBlobs || blob);
    // Attribute numbers never fall, and within one attribute field numbers may repeat but not
    // fall. Fields 2273 and then 2274 of attribute 2272 pass, as do two items for 2270, but an
    // item of attribute 2266 behind them fails.
    if (!blob && previous != nullptr && !isBlobItem(previous)) {
      require(item->attributeId > previous->attributeId ||
              (item->attributeId == previous->attributeId && item->fieldId >= previous->fieldId));
    }
    inBlobs = inBlobs || blob;
    previous = item;
  }
  require(cursor.isValid());
  require(cursor.get() == nullptr || onList(list, cursor.get()));
  // The placeholders keep their identity and never join a list.
  const AttributeListItem* complete = completeAttribute.get();
  const AttributeListItem* defaulted = defaultFieldAttribute.get();
  require(complete != nullptr && complete->attributeId == -1 && complete->next.get() == nullptr &&
          complete->prev.get() == nullptr && complete->flags.value == 0);
  require(defaulted != nullptr && defaulted->fieldId == -1 &&
          defaulted->next.get() == nullptr && defaulted->flags.value == 0);
}

// Plays one script against two lists, a cursor and a name selection. Statuses are dropped because
// a refused operation is a normal outcome; what counts is the state afterwards.
void runScript(const uint8_t* data, size_t size) {
  initAttributes();
  Script script{data, size};
  AttrList list{CHECKED_NULL};
  AttrList other{CHECKED_NULL};  // a second object's list, the source and target of copies
  AttrList cursor{CHECKED_NULL};
  SelectionInfo selection{};
  int32_t locus = 0;
  int32_t type = 0;
  uint8_t text[32];
  for (int32_t step = 0; step < 200 && !script.done(); step++) {
    const uint8_t op = script.next() % 12;
    const uint8_t arg = script.next();
    switch (op) {
      case 0: {
        const int32_t field = numberFields[arg % std::size(numberFields)];
        // 2270 and 2281 hold a GeneralName, so they get a sub-field. Those and the two key
        // purposes take QUIL_UNUSED as their value and read no further byte; other fields take a
        // signed byte, -128 to 127.
        const int32_t sub = (field == 2270 || field == 2281) ? 2110 : 0;
        const int32_t value = (field == 2317 || field == 2318 || sub != 0)
                                  ? QUIL_UNUSED
                                  : static_cast<int8_t>(script.next());
        (void)addAttributeField(&list, field, sub, value, (arg >> 4) & ATTRFLAG_MULTIVALUED,
                                &locus, &type);
        break;
      }
      case 1: {
        const StringField& f = stringFields[arg % std::size(stringFields)];
        // The length runs from 1 to 31, so it fits the 32 bytes of text: a byte of 30 gives 31, a
        // byte of 31 wraps to 1.
        const int32_t length = 1 + script.next() % 31;
        for (int32_t i = 0; i < length; i++) text[i] = script.next();
        (void)addAttributeFieldString(&list, f.field, f.sub, text, length,
                                      stringFlags[(arg >> 4) % std::size(stringFlags)], &locus,
                                      &type);
        break;
      }
      case 2:
        (void)addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, (arg & 0x80) ? &other : &list,
                           blobOids[arg % std::size(blobOids)], 5, (arg & 0x40) != 0,
                           "\x05\x00", 2, blobModes[(arg >> 2) % std::size(blobModes)]);
        break;
      case 3:
        if (cursor.get() != nullptr) {
          (void)deleteAttributeField(&list, &cursor, cursor, &selection);
        }
        break;
      case 4:
        if (cursor.get() != nullptr) {
          (void)deleteCompositeAttributeField(&list, &cursor, cursor, &selection);
        }
        break;
      case 5:
        if (cursor.get() != nullptr) (void)deleteAttribute(&list, &cursor, cursor, &selection);
        break;
      case 6:
        if (arg & 1) {
          // This call gets neither the cursor nor the selection, so both are cleared by hand; left
          // alone they would point into released items.
          deleteAttributes(&list);
          cursor.set(nullptr);
          selection.dnList = nullptr;
        } else {
          deleteAttributes(&other);
        }
        break;
      case 7:
        if (other.get() != nullptr) (void)copyAttributes(&list, other, &locus, &type);
        break;
      case 8:
        // Blobs are left out as a source here, and the low bit of arg chooses between copy modes 1
        // and 2.
        if (cursor.get() != nullptr && !isBlobItem(cursor.get())) {
          (void)copyAttribute(&other, cursor, 1 + (arg & 1));
        }
        break;
      case 9: {
        // Without a cursor the move starts from the head of the list. A move that finds nothing
        // returns null, and the old cursor is kept.
        const AttrList moved = certMoveAttributeCursor(
            cursor.get() != nullptr ? cursor : list, QUIL_ATTR_GEN_CURRENT_GROUP + arg % 3,
            QUIL_CURSOR_FIRST - (arg >> 2) % 4);
        if (moved.get() != nullptr) cursor = moved;
        break;
      }
      case 10: {
        // Select the name of the GeneralName under the cursor, as the component layer does.
        for (AttributeListItem* item = list.get(); item != nullptr; item = item->next.get()) {
          AttrList here{CHECKED_NULL};
          here.set(item);
          const AttrList name = findDnInAttribute(here);
          DnList* head = nullptr;
          // The selection is the address of a name inside an item, so it lives only as long as
          // that item. The cursor goes to the item from which the name was found, and the first
          // hit ends the search.
          if (name.get() != nullptr && getAttributeDataDNPtr(name, &head) == QUIL_OK) {
            selection.dnList = head;
            cursor = here;
            break;
          }
        }
        break;
      }
      default:
        if (other.get() != nullptr) {
          (void)copyIssuerAttributes(&list, other, 1 + arg % 13, &locus, &type, &cursor);
        }
        break;
    }
    checkList(list, cursor);
    checkList(other, AttrList{CHECKED_NULL});
    // A dropped or never-made selection points at no item's name.
    if (selection.dnList != nullptr) {
      bool found = false;
      for (AttributeListItem* item = list.get(); item != nullptr; item = item->next.get()) {
        // Compares addresses without reading through the selection. If a delete removed the item
        // but left the selection set, no item matches and the run aborts.
        found = found || (item->fieldType == ATTRFIELD_DN && &item->dnValue == selection.dnList);
      }
      require(found);
    }
  }
  // Both lists are emptied at the end, so memory still held after this is a leak for the sanitizer
  // to report.
  deleteAttributes(&list);
  deleteAttributes(&other);
  require(list.get() == nullptr && other.get() == nullptr);
}

}  // namespace

QV_FUZZ_TARGET(AttrListScriptFuzz, "attrlist_script_corpus", runScript)
