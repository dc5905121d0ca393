// A small DER builder for PKCS #15 key-file fixtures, shared by the keyset tests and the
// benchmark: definite minimal lengths, the file's collections and each kind of object.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qv::kstest {

using Bytes = std::vector<uint8_t>;

// An empty part adds no bytes. The object builders rely on this to leave out optional fields: they
// pass an empty Bytes instead of branching.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// One DER element with a definite length in minimal form.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // The shortest form that fits is chosen, as DER demands: 40 bytes give 28, 200 give 81 C8, 300
  // give 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    // Three length bytes are the longest form here, so content has to stay below 0x1000000 bytes.
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes utf8(const std::string& s) { return tlv(0x0C, text(s)); }
inline Bytes octets(const Bytes& b) { return tlv(0x04, b); }
// One content byte, so the value must stay below 0x80 to read as positive.
inline Bytes integer(uint8_t v) { return tlv(0x02, {v}); }
inline Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// The identifiers below already include their tag and length, so they go into cat and seq as they
// are, without tlv.
inline const Bytes kPkcs15Oid = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                 0x0D, 0x01, 0x0F, 0x03, 0x01};
inline const Bytes kAuthDataOid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                   0x0D, 0x01, 0x09, 0x10, 0x01, 0x02};
inline const Bytes kDataArcOid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                  0x81, 0xFD, 0x59, 0x04, 0x01};
// The data arc with one more component, hence length 0x0B instead of 0x0A. The item fits in a
// single byte only below 0x80.
inline Bytes itemOid(uint8_t item) {
  Bytes oid = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x04, 0x01, item};
  return oid;
}
// GeneralizedTime 2030-01-01 00:00:00Z.
inline Bytes genTime(uint8_t tag = 0x18) { return tlv(tag, text("20300101000000Z")); }

// A private-key object of the given tag whose protected value is a placeholder [4].
inline Bytes privateKeyObject(uint8_t tag, const std::string& label, const Bytes& id,
                              const Bytes& extraKeyAttributes = {}, const Bytes& subclass = {}) {
  const Bytes protectedValue = tlv(0xA4, cat({integer(2), octets(filled(24, 0x5A))}));
  // The parts follow in the fixed order of the format: common attributes, class attributes,
  // optional subclass, then the type attributes in [1]. In a BIT STRING the first byte counts the
  // unused bits, so 06 40 leaves two bits with only bit 1 set, which the reader reports as the
  // decrypt usage.
  return tlv(tag, cat({seq({utf8(label)}),
                       seq({octets(id), tlv(0x03, {0x06, 0x40}), tlv(0x03, {0x03, 0x68}),
                            extraKeyAttributes}),
                       subclass, tlv(0xA1, seq({protectedValue}))}));
}
inline Bytes publicKeyObject(uint8_t tag, const std::string& label, const Bytes& id,
                             const Bytes& subclass = {}) {
  const Bytes rsaOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  // A 64-byte modulus starting with C1. Its top bit is set, so the zero byte in front keeps the
  // INTEGER positive.
  const Bytes modulus = tlv(0x02, cat({{0x00, 0xC1}, filled(63, 0x11)}));
  // The zero byte before the inner SEQUENCE is the BIT STRING's count of unused bits.
  const Bytes spki = seq({seq({rsaOid, {0x05, 0x00}}),
                          tlv(0x03, cat({{0x00}, seq({modulus, integer(3)})}))});
  return tlv(tag, cat({seq({utf8(label)}), seq({octets(id), tlv(0x03, {0x06, 0x40})}), subclass,
                       tlv(0xA1, seq({tlv(0xA0, spki)}))}));
}
// A certificate object; certificate is any DER SEQUENCE standing in for one.
inline Bytes certObject(const std::string& label, const Bytes& id, bool trusted,
                        const Bytes& certificate, const Bytes& validity = {}) {
  // An untrusted certificate has no trust field at all instead of a FALSE one, since DER leaves
  // out default values. The validity arrives fully encoded and may be two elements in a row.
  return seq({seq({utf8(label)}),
              seq({octets(id), trusted ? Bytes{0x83, 0x01, 0xFF} : Bytes{}, validity}),
              tlv(0xA1, seq({tlv(0xA0, certificate)}))});
}
// The fill byte tells certificates apart when a test compares them.
inline Bytes fakeCertificate(uint8_t fill, size_t size = 40) {
  return seq({integer(fill), octets(filled(size, fill))});
}
// One of the library's data objects; wrapped puts the payload in a SEQUENCE.
inline Bytes dataObject(uint8_t item, const Bytes& payload, bool wrapped = true) {
  // Both attribute sequences a reader meets first say little: the common one is empty and the
  // class one has only the arc. Which item it is stands beside the payload.
  return tlv(0xA1, cat({seq({}), seq({kDataArcOid}),
                        tlv(0xA1, seq({itemOid(item), wrapped ? seq({payload}) : payload}))}));
}
// The number becomes a constructed context tag, 4 giving A4; the inner [0] holds the objects
// directly.
inline Bytes collection(uint8_t number, std::initializer_list<Bytes> objects) {
  return tlv(static_cast<uint8_t>(0xA0 | number), tlv(0xA0, cat(objects)));
}
// The integer is the version, 0.
inline Bytes pkcs15File(std::initializer_list<Bytes> collections) {
  return seq({kPkcs15Oid, tlv(0xA0, seq({integer(0), seq(collections)}))});
}

}  // namespace qv::kstest
