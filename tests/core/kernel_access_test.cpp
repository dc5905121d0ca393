// Attribute rows as objects meet them: the refusal rule, write-once keys, value and length
// rules, times, routing through attached objects and the state changes a write causes.
#include <cstring>

#include "kernel_fixture.h"

namespace qv::kerneltest {
namespace {

using KernelAccess = BareKernel;

// Reads a numeric attribute. The internal flag picks the form of the message, and that form alone
// tells the kernel whether the library or an application is asking, so one handle and attribute
// can be tried from both sides.
int32_t getNumber(int32_t handle, int32_t attribute, int32_t* value, bool internal) {
  return krnlSendMessage(handle, internal ? internalMessage(MSG_GET_ATTRIBUTE) : MSG_GET_ATTRIBUTE,
                         value, attribute);
}
// Sends data and length as one message, from the library's side unless told otherwise. MessageData
// holds a pointer that isn't const because reads use the same structure, hence the cast.
int32_t setString(int32_t handle, int32_t attribute, const void* data, int32_t length,
                  bool internal = true) {
  MessageData msgData{const_cast<void*>(data), length};
  return krnlSendMessage(
      handle, internal ? internalMessage(MSG_SET_ATTRIBUTE_STRING) : MSG_SET_ATTRIBUTE_STRING,
      &msgData, attribute);
}
// Here length is the capacity of the buffer. The message is local, so callers see the status and
// the bytes but not the returned length.
int32_t getString(int32_t handle, int32_t attribute, void* buffer, int32_t length,
                  bool internal = true) {
  MessageData msgData{buffer, length};
  return krnlSendMessage(
      handle, internal ? internalMessage(MSG_GET_ATTRIBUTE_STRING) : MSG_GET_ATTRIBUTE_STRING,
      &msgData, attribute);
}

// Pairs the same attribute with both kinds of sender where possible. An application gets
// QUIL_ARGERROR_VALUE, as if the attribute didn't exist, where the library is told
// QUIL_ERROR_PERMISSION; a number that belongs to no row gives both the same answer.
TEST_F(KernelAccess, RowsWithoutAccessForTheSenderFollowTheRefusalRule) {
  TestObject* data = nullptr;
  const int32_t context =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  // Several rows below send the application form of the message, so both objects are opened to
  // applications first.
  ASSERT_EQ(makeExternal(context), QUIL_OK);
  ASSERT_EQ(makeExternal(certificate), QUIL_OK);
  int32_t value = -1;
  struct Case {
    int32_t handle, attribute;
    bool internal;
    int32_t expected;
  };
  const Case cases[] = {
      // No access at all: unknown to applications, refused to the library.
      {context, QUIL_ATTR_PROP_BOOLEAN_7, false, QUIL_ARGERROR_VALUE},
      {context, QUIL_ATTR_PROP_BOOLEAN_7, true, QUIL_ERROR_PERMISSION},
      {certificate, QUIL_ATTR_EXT_RESERVED2209, false, QUIL_ARGERROR_VALUE},
      {certificate, QUIL_ATTR_EXT_RESERVED2209, true, QUIL_ERROR_PERMISSION},
      {certificate, QUIL_ATTR_CERT_RESERVED2021, false, QUIL_ARGERROR_VALUE},
      {certificate, QUIL_ATTR_CMS_RESERVED2584, true, QUIL_ARGERROR_VALUE},  // not a CMS object
      // Internal numbers don't exist for applications; gaps exist for nobody.
      {context, QUIL_IATTR_TYPE, false, QUIL_ARGERROR_VALUE},
      {context, 17, false, QUIL_ARGERROR_VALUE},
      {context, 7006, false, QUIL_ARGERROR_VALUE},
      {context, 7006, true, QUIL_ARGERROR_VALUE},
      // Readable only once signed: refused, not unknown.
      {certificate, QUIL_ATTR_CERT_FINGERPRINT_SHA2, false, QUIL_ERROR_PERMISSION},
      // Another object type's attribute.
      {context, QUIL_ATTR_SESS_SERVER_PORT, true, QUIL_ARGERROR_OBJECT},
  };
  for (const Case& c : cases) {
    // A refused request must stop in the kernel. If the count moved, the object's own handler
    // would have seen an attribute the rules deny. Only the context's data is at hand, so the
    // check is limited to its rows.
    const int32_t before = data->messageCount;
    EXPECT_EQ(getNumber(c.handle, c.attribute, &value, c.internal), c.expected) << c.attribute;
    if (c.handle == context) {
      EXPECT_EQ(data->messageCount, before) << c.attribute;
    }
  }
  // The same read was unknown to an application in the table above; from the library's side it
  // succeeds.
  EXPECT_EQ(getNumber(context, QUIL_IATTR_TYPE, &value, true), QUIL_OK);
  EXPECT_EQ(value, OBJTYPE_CONTEXT);
  // The fingerprint of an unsigned certificate, in both forms.
  uint8_t buffer[32];
  EXPECT_EQ(getString(certificate, QUIL_ATTR_CERT_FINGERPRINT_SHA1, buffer, 20, false),
            QUIL_ERROR_PERMISSION);
  EXPECT_EQ(getString(certificate, QUIL_ATTR_CERT_FINGERPRINT_SHA1, buffer, 20, true),
            QUIL_ERROR_PERMISSION);
  // The high state stands for a signed certificate here. Nothing else changes between the refused
  // read and the next one, so the state alone opens the fingerprint.
  ASSERT_EQ(makeHigh(certificate), QUIL_OK);
  EXPECT_EQ(getString(certificate, QUIL_ATTR_CERT_FINGERPRINT_SHA1, buffer, 20, false), QUIL_OK);
}

// Follows one context through a failed key write, a good one and a repeated one. The key attribute
// is a trigger: a successful write moves the object to the high state, and in that state the same
// attribute can't be written again.
TEST_F(KernelAccess, AKeyIsWrittenOnceAndMovesTheContextHigh) {
  TestObject* data = nullptr;
  const int32_t context =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  const uint8_t key[16] = {1, 2, 3};
  // Seven bytes is too short a key. The length is refused as the first numeric argument and the
  // context stays low, so a proper key can still be loaded.
  EXPECT_EQ(setString(context, QUIL_ATTR_CTX_KEY, key, 7), QUIL_ARGERROR_NUM1);
  EXPECT_FALSE(isHighState(readEntry(context)));
  EXPECT_EQ(setString(context, QUIL_ATTR_CTX_KEY, key, 16), QUIL_OK);
  EXPECT_TRUE(isHighState(readEntry(context)));
  // Taken after the good write, so the comparison below covers the repeated write alone and shows
  // that it never reached the object.
  const int32_t seen = data->messageCount;
  EXPECT_EQ(setString(context, QUIL_ATTR_CTX_KEY, key, 16), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(data->messageCount, seen);
  // Rows that aren't triggers leave the state alone, whatever it is.
  const uint8_t aad[12] = {};
  EXPECT_EQ(setString(context, QUIL_IATTR_AAD, aad, sizeof(aad)), QUIL_OK);
  const int32_t request = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CRMFREQ);
  // The request is already high when the next write arrives, the opposite of a key: this attribute
  // may still be set there.
  ASSERT_EQ(makeHigh(request), QUIL_OK);
  EXPECT_EQ(setNumber(request, QUIL_IATTR_REQFROMRA, TRUE_WORD), QUIL_OK);
}

// Keeps one object of each kind and two session subtypes, because a single attribute can have
// different rules by subtype: version 3 is fine for the SSL session and refused for the SSH
// server.
TEST_F(KernelAccess, ValuesAndLengthsMeetTheirRows) {
  const int32_t context = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  const int32_t session = createTestObject(OBJTYPE_SESSION, SUBTYPE_SESSION_SSL);
  const int32_t serverSession = createTestObject(OBJTYPE_SESSION, SUBTYPE_SESSION_SSH_SERVER);
  struct NumberCase {
    int32_t handle, attribute, value, expected;
  };
  // Ranges are tried at both edges and one step outside: 1 and 50000 iterations pass, 0 and 50001
  // don't. A bad value gives QUIL_ARGERROR_NUM1, whereas an attribute closed to that subtype gives
  // QUIL_ERROR_PERMISSION whatever the value.
  const NumberCase numbers[] = {
      {context, QUIL_ATTR_CTX_KEYING_ITERATIONS, 1, QUIL_OK},
      {context, QUIL_ATTR_CTX_KEYING_ITERATIONS, 50000, QUIL_OK},
      {context, QUIL_ATTR_CTX_KEYING_ITERATIONS, 0, QUIL_ARGERROR_NUM1},
      {context, QUIL_ATTR_CTX_KEYING_ITERATIONS, 50001, QUIL_ARGERROR_NUM1},
      {context, QUIL_ATTR_CTX_KEYING_ALGO, 303, QUIL_OK},  // a listed value
      {context, QUIL_ATTR_CTX_KEYING_ALGO, 302, QUIL_ARGERROR_NUM1},
      {context, QUIL_ATTR_CTX_MODE, 4, QUIL_OK},
      {context, QUIL_ATTR_CTX_MODE, 5, QUIL_ARGERROR_NUM1},
      {session, QUIL_ATTR_SESS_AUTHRESPONSE, TRUE_WORD, QUIL_OK},
      {session, QUIL_ATTR_SESS_AUTHRESPONSE, 2, QUIL_ARGERROR_NUM1},
      {session, QUIL_ATTR_SESS_VERSION, 3, QUIL_OK},                   // the TLS variant
      {serverSession, QUIL_ATTR_SESS_VERSION, 3, QUIL_ARGERROR_NUM1},  // SSH knows only 2
      {session, QUIL_ATTR_SESS_SUBPROTOCOL, 1, QUIL_ARGERROR_NUM1},    // no subprotocol exists
      {session, QUIL_ATTR_SESS_SUBPROTOCOL, 0, QUIL_ARGERROR_NUM1},
      {serverSession, QUIL_ATTR_SESS_SSH_CHANNEL, 1, QUIL_ERROR_PERMISSION},  // SSH's own
      {certificate, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT, QUIL_OK},
      {certificate, QUIL_ATTR_CERT_CERTCURSOR, -204, QUIL_ARGERROR_NUM1},
      {certificate, QUIL_ATTR_EXT_OCSP_NOCHECK, QUIL_UNUSED, QUIL_OK},
      {certificate, QUIL_ATTR_EXT_OCSP_NOCHECK, 0, QUIL_ARGERROR_NUM1},
  };
  for (const NumberCase& c : numbers) {
    EXPECT_EQ(setNumber(c.handle, c.attribute, c.value), c.expected)
        << c.attribute << " = " << c.value;
  }
  // Twenty bytes covers the longest length in the table, so no row makes the kernel read past the
  // array.
  const uint8_t bytes[20] = {};
  struct LengthCase {
    int32_t handle, attribute, length, expected;
  };
  // An address takes exactly 4 or 16 bytes. The neighbours on both sides, including 5 and 15, are
  // refused, so the two lengths aren't the ends of a range.
  const LengthCase lengths[] = {
      {certificate, QUIL_ATTR_DN_IPADDRESS, 3, QUIL_ARGERROR_NUM1},
      {certificate, QUIL_ATTR_DN_IPADDRESS, 4, QUIL_OK},
      {certificate, QUIL_ATTR_DN_IPADDRESS, 5, QUIL_ARGERROR_NUM1},
      {certificate, QUIL_ATTR_DN_IPADDRESS, 15, QUIL_ARGERROR_NUM1},
      {certificate, QUIL_ATTR_DN_IPADDRESS, 16, QUIL_OK},
      {certificate, QUIL_ATTR_DN_IPADDRESS, 17, QUIL_ARGERROR_NUM1},
      {certificate, QUIL_ATTR_DN_COUNTRYNAME, 2, QUIL_OK},
      {certificate, QUIL_ATTR_DN_COUNTRYNAME, 3, QUIL_ARGERROR_NUM1},
      {session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, 20, QUIL_OK},
      {session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, 19, QUIL_ARGERROR_NUM1},
      {context, QUIL_ATTR_CTX_IV, 8, QUIL_OK},
      {context, QUIL_ATTR_CTX_IV, 7, QUIL_ARGERROR_NUM1},
  };
  for (const LengthCase& c : lengths) {
    EXPECT_EQ(setString(c.handle, c.attribute, bytes, c.length), c.expected)
        << c.attribute << " of " << c.length;
  }
  // Wide strings: UTF-16 text counts in characters.
  const char16_t wide[] = u"Common Name";  // 11 characters, 22 bytes
  // The length is in bytes and leaves out the terminator; sizeof would give 24.
  EXPECT_EQ(setString(certificate, QUIL_ATTR_DN_COMMONNAME, wide, 22), QUIL_OK);
  // One character more than the limit. 128 bytes are 64 characters and pass, 130 bytes are 65 and
  // fail; the limit can't be 64 bytes, or the first would fail too. The array has no terminator,
  // so only the length ends the text.
  char16_t longWide[65];
  for (char16_t& c : longWide) c = u'a';
  EXPECT_EQ(setString(certificate, QUIL_ATTR_DN_COMMONNAME, longWide, 128), QUIL_OK);
  EXPECT_EQ(setString(certificate, QUIL_ATTR_DN_COMMONNAME, longWide, 130), QUIL_ARGERROR_NUM1);
}

// Both bounds are exclusive: 1726444800 is refused and one second later passes, 2081376000 is
// refused and one second earlier passes. A time outside the window blames the string argument,
// since its length of 8 is right.
TEST_F(KernelAccess, TimesLieInTheTrustedWindow) {
  const int32_t certificate = createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT);
  struct Case {
    int64_t time;
    int32_t expected;
  };
  const Case cases[] = {{1726444801, QUIL_OK},
                        {2081375999, QUIL_OK},
                        {1726444800, QUIL_ARGERROR_STR1},
                        {2081376000, QUIL_ARGERROR_STR1}};
  for (const Case& c : cases) {
    EXPECT_EQ(setString(certificate, QUIL_ATTR_CERT_VALIDFROM, &c.time, 8), c.expected) << c.time;
  }
  // One byte more than a time takes. The same mistake counts as an internal error when the library
  // makes it, and as a bad length when an application does.
  const uint8_t nine[9] = {};
  EXPECT_EQ(setString(certificate, QUIL_ATTR_CERT_VALIDFROM, nine, 9, true), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(makeExternal(certificate), QUIL_OK);
  EXPECT_EQ(setString(certificate, QUIL_ATTR_CERT_VALIDFROM, nine, 9, false), QUIL_ARGERROR_NUM1);
}

// Uses two public-key contexts, one with a certificate attached and one without, to show that the
// kernel passes a certificate attribute on to the attached object.
TEST_F(KernelAccess, CertificateAttributesReachTheCertificateAContextCarries) {
  TestObject* certData = nullptr;
  const int32_t context =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, DEFAULT_USER_HANDLE, 0xFF);
  const int32_t bare = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC);
  const int32_t certificate =
      createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, DEFAULT_USER_HANDLE, 0, &certData);
  ASSERT_EQ(linkDependent(context, certificate), QUIL_OK);
  int32_t value = 0;
  // Read after the link is made, so messages from creating or linking the objects don't count.
  // Exactly one more must arrive for the query.
  const int32_t seen = certData->messageCount;
  EXPECT_EQ(getNumber(context, QUIL_ATTR_CERT_CERTTYPE, &value, true), QUIL_OK);
  EXPECT_EQ(certData->messageCount, seen + 1);
  // The attribute number travels as the message value, so the certificate has to see it unchanged.
  EXPECT_EQ(certData->lastValue, QUIL_ATTR_CERT_CERTTYPE);
  // With no certificate to route to, the handle itself is the wrong argument, not the attribute.
  EXPECT_EQ(getNumber(bare, QUIL_ATTR_CERT_CERTTYPE, &value, true), QUIL_ARGERROR_OBJECT);
}

// The value here is a handle, and the kernel checks the object behind it before accepting it. A
// handle that doesn't fit is reported as a bad number, because that is how it was passed.
TEST_F(KernelAccess, ObjectValuesMeetTheirRecord) {
  const int32_t envelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV);
  const int32_t deenvelope = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_DEENV);
  const int32_t key = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  const int32_t hash = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH);
  const int32_t tsp = createTestObject(OBJTYPE_SESSION, SUBTYPE_SESSION_TSP);
  EXPECT_EQ(setNumber(envelope, QUIL_ATTR_ENV_KEY, key), QUIL_ARGERROR_NUM1);  // no key yet
  // Puts the context in the state a loaded key would give it. The call refused just above is then
  // repeated and accepted.
  ASSERT_EQ(makeHigh(key), QUIL_OK);
  EXPECT_EQ(setNumber(envelope, QUIL_ATTR_ENV_KEY, key), QUIL_OK);
  EXPECT_EQ(setNumber(envelope, QUIL_ATTR_ENV_KEY, hash), QUIL_ARGERROR_NUM1);
  // The time-stamp variant wants an unused session on one side and gives an envelope back on
  // the other.
  EXPECT_EQ(setNumber(envelope, QUIL_ATTR_ENV_TIMESTAMP, tsp), QUIL_OK);
  // The same session handle was accepted by the enveloping side, so the refusal concerns writing
  // this attribute on a de-envelope object. That is why it's a permission error and not a bad
  // number.
  EXPECT_EQ(setNumber(deenvelope, QUIL_ATTR_ENV_TIMESTAMP, tsp), QUIL_ERROR_PERMISSION);
}

}  // namespace
}  // namespace qv::kerneltest
