// Sizing the file a table gives, before a byte is written: the flush uses it to refuse a table it
// can't write, and every store uses it to refuse a change that would make the table unwritable.
#include "keysets/pkcs15.h"

namespace qv {
namespace {

// Adds up the encoded size of a table by collection, and sizes and encodes data objects, which are
// built from an entry's fields rather than stored ready-made. pkcs15SizeTable walks the entries,
// takes stored certificate and key encodings at their length, asks sizeofDataObject for data
// entries, and wraps the sums in their headers. sizeofDataObject and writeDataObject both work
// from the itemOID row and getDataPayload and must describe the same layout: a change to one needs
// the same change in the other, or the sizes no longer match the bytes.
struct DataItemOID {
  int32_t attribute;
  const uint8_t* oid;
  int32_t oidLength;
  // True: the payload gets a SEQUENCE header of its own when written. False: it goes out as it
  // stands.
  bool wrapped;
};
// A data type needs a row here to be sized or written.
constexpr DataItemOID kItemOIDs[] = {
    {QUIL_IATTR_CONFIGDATA, OID_QUIL_CONFIGDATA, sizeof(OID_QUIL_CONFIGDATA), true},
    {QUIL_IATTR_USERINDEX, OID_QUIL_USERINDEX, sizeof(OID_QUIL_USERINDEX), true},
    {QUIL_IATTR_USERINFO, OID_QUIL_USERINFO, sizeof(OID_QUIL_USERINFO), false},
};

// Returns a pointer into the constant table, or null for an unlisted type. The sizing function
// turns null into a permission error, the writer into an internal one.
[[nodiscard]] const DataItemOID* itemOID(int32_t dataType) noexcept {
  for (const DataItemOID& row : kItemOIDs) {
    if (row.attribute == dataType) return &row;
  }
  return nullptr;
}

[[nodiscard]] int32_t addObject(int32_t* collection, const uint8_t* data, int32_t size) noexcept {
  // No data adds nothing and is no error, so a key entry may lack some of its parts.
  if (data == nullptr) return QUIL_OK;
  if (size < 1 || size > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  *collection += size;
  return *collection > MAX_PKCS15_COLLECTION ? QUIL_ERROR_OVERFLOW : QUIL_OK;
}

// Adds the two headers around a collection: 100 bytes of objects become 102, then 104. An empty
// collection takes no space, as its headers are left out too.
[[nodiscard]] int32_t sizeofCollection(int32_t objects) noexcept {
  return objects > 0 ? sizeofObject(sizeofObject(objects)) : 0;
}

}  // namespace

// The payload of a data entry: the bytes set, or those of the stored object from its offset.
[[nodiscard]] int32_t getDataPayload(const Pkcs15Info* entry, const uint8_t** payload,
                                     int32_t* payloadLength) noexcept {
  *payload = nullptr;
  *payloadLength = 0;
  // The offset must lie strictly inside the data, so a payload has at least one byte. With 50
  // bytes and an offset of 4 it is the last 46.
  if (entry->dataData == nullptr || entry->dataOffset < 0 ||
      entry->dataOffset >= entry->dataDataSize) {
    return QUIL_ERROR_INTERNAL;
  }
  *payload = entry->dataData + entry->dataOffset;
  *payloadLength = entry->dataDataSize - entry->dataOffset;
  return QUIL_OK;
}

// Returns the size or an error code in the same integer, so callers must test it before adding it
// to anything.
int32_t sizeofDataObject(const Pkcs15Info* entry) noexcept {
  const DataItemOID* row = itemOID(entry->dataType);
  if (row == nullptr) return QUIL_ERROR_PERMISSION;
  const uint8_t* payload = nullptr;
  int32_t payloadLength = 0;
  const int32_t status = getDataPayload(entry, &payload, &payloadLength);
  if (statusError(status)) return status;
  // A 46-byte payload counts as 48 when wrapped and 46 when not.
  const int32_t value = row->wrapped ? sizeofObject(payloadLength) : payloadLength;
  if (value < 1 || value > MAX_INTLENGTH_SHORT) return QUIL_ERROR_OVERFLOW;
  //   [1] { SEQUENCE { label }, SEQUENCE { appOID }, [1] { SEQUENCE { itemOID, value } } }
  const int32_t common = sizeofObject(entry->labelLength > 0 ? sizeofObject(entry->labelLength) : 0);
  // The OID constant is written raw, with its own tag and length inside, so only the SEQUENCE
  // header is added to it here.
  const int32_t classAttributes = sizeofObject(sizeof(OID_QUIL_DATAOBJECT));
  const int32_t typeAttributes = sizeofObject(sizeofObject(row->oidLength + value));
  const int32_t size = sizeofObject(common + classAttributes + typeAttributes);
  return size > MAX_INTLENGTH_SHORT ? QUIL_ERROR_OVERFLOW : size;
}

// Each header states the length of what follows, so the lengths are worked out from the inside
// first and the bytes then written from the outside in.
int32_t writeDataObject(Stream* stream, const Pkcs15Info* entry) noexcept {
  const DataItemOID* row = itemOID(entry->dataType);
  if (row == nullptr) return QUIL_ERROR_INTERNAL;
  const uint8_t* payload = nullptr;
  int32_t payloadLength = 0;
  int32_t status = getDataPayload(entry, &payload, &payloadLength);
  if (statusError(status)) return status;
  const int32_t value = row->wrapped ? sizeofObject(payloadLength) : payloadLength;
  const int32_t label = entry->labelLength > 0 ? sizeofObject(entry->labelLength) : 0;
  const int32_t classAttributes = sizeofObject(sizeof(OID_QUIL_DATAOBJECT));
  // The item SEQUENCE with its header. It is the content length of the [1] around it, and the
  // outermost length adds that second header with another sizeofObject.
  const int32_t inner = sizeofObject(row->oidLength + value);
  status = writeConstructed(stream, sizeofObject(label) + classAttributes + sizeofObject(inner), 1);
  if (statusOK(status)) status = writeSequence(stream, label);
  if (statusOK(status) && label > 0) {
    status = writeCharacterString(stream, entry->label, entry->labelLength, BER_STRING_UTF8);
  }
  if (statusOK(status)) status = writeSequence(stream, sizeof(OID_QUIL_DATAOBJECT));
  if (statusOK(status)) status = swrite(stream, OID_QUIL_DATAOBJECT, sizeof(OID_QUIL_DATAOBJECT));
  if (statusOK(status)) status = writeConstructed(stream, inner, 1);
  if (statusOK(status)) status = writeSequence(stream, row->oidLength + value);
  if (statusOK(status)) status = swrite(stream, row->oid, row->oidLength);
  if (statusOK(status) && row->wrapped) status = writeSequence(stream, payloadLength);
  if (statusOK(status)) status = swrite(stream, payload, payloadLength);
  return status;
}

// With a replacement, this gives the size the table would have after a change, without touching
// the table. The replacement takes the place of an existing slot.
int32_t pkcs15SizeTable(const Pkcs15Info* table, int32_t noEntries, const Pkcs15Info* replacement,
                        int32_t replaceIndex, Pkcs15Sizes* sizes) noexcept {
  if (table == nullptr || noEntries < 1 || noEntries > MAX_PKCS15_OBJECTS || sizes == nullptr ||
      (replacement != nullptr && (replaceIndex < 0 || replaceIndex >= noEntries))) {
    return QUIL_ERROR_INTERNAL;
  }
  *sizes = Pkcs15Sizes{};
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < noEntries && i < FAILSAFE_ITERATIONS_SMALL && statusOK(status); i++) {
    const Pkcs15Info* entry = (replacement != nullptr && i == replaceIndex) ? replacement : &table[i];
    switch (entry->type) {
      case P15_ENTRY_FREE:
        break;
      case P15_ENTRY_CERT:
        // A certificate entry must have data. The test is made here because addObject would let a
        // null pointer pass.
        status = entry->certData == nullptr
                     ? QUIL_ERROR_INTERNAL
                     : addObject(&sizes->collection[P15_SIZE_CERT], entry->certData,
                                 entry->certDataSize);
        break;
      case P15_ENTRY_KEY:
        status = addObject(&sizes->collection[P15_SIZE_PRIVKEY], entry->privKeyData,
                           entry->privKeyDataSize);
        if (statusOK(status)) {
          status = addObject(&sizes->collection[P15_SIZE_PUBKEY], entry->pubKeyData,
                             entry->pubKeyDataSize);
        }
        // A certificate held with its key counts towards the same collection as the standalone
        // ones.
        if (statusOK(status)) {
          status = addObject(&sizes->collection[P15_SIZE_CERT], entry->certData,
                             entry->certDataSize);
        }
        break;
      case P15_ENTRY_DATA: {
        const int32_t size = sizeofDataObject(entry);
        // Tested before the addition, since a negative code would shrink the sum.
        if (statusError(size)) {
          status = size;
          break;
        }
        sizes->collection[P15_SIZE_DATA] += size;
        if (sizes->collection[P15_SIZE_DATA] > MAX_PKCS15_COLLECTION) status = QUIL_ERROR_OVERFLOW;
        break;
      }
      default:
        // Secret keys and unrecognised objects are kept as read, never written.
        status = QUIL_ERROR_PERMISSION;
        break;
    }
  }
  if (statusError(status)) return status;
  for (const int32_t objects : sizes->collection) sizes->content += sizeofCollection(objects);
  // Nothing but free or empty entries: the special status tells the caller there is no content,
  // and total stays at its initial value.
  if (sizes->content == 0) return QUIL_STATUS_SPECIAL;
  //   ContentInfo { OID, [0] { SEQUENCE { INTEGER 0, SEQUENCE { collections } } } }
  const int32_t token = 3 + sizeofObject(sizes->content);
  // Works outwards from token, where the 3 is the encoded INTEGER 0. With 104 bytes of content,
  // token is 3 + 106 = 109, the SEQUENCE makes it 111 and the [0] 113; the OID and the outermost
  // header come on top.
  sizes->total = sizeofObject(static_cast<int32_t>(sizeof(OID_PKCS15_CONTENTTYPE)) +
                              sizeofObject(sizeofObject(token)));
  return QUIL_OK;
}

}  // namespace qv
