// The certificate object's message handler: what it answers, the rule for what may change once
// encoded, chain routing, the key-usage table, the lock notification and the action dispatch.
#include <thread>

#include "certificates/object_internal.h"
#include "object_test_support.h"

namespace qv {
namespace objtest {
namespace {

using ObjectMessages = CertObjects;

// Goes straight to the object's handler with a record the test already holds, so the answer is the
// handler's and not a kernel refusal. The handler gets the address of this function's own copy of
// the value.
int32_t setNumeric(CertificateInfo* record, int32_t attribute, int32_t value) {
  return sendDirect(record, MSG_SET_ATTRIBUTE, &value, attribute);
}
// The result is written through the pointer, so it means something only when the status is
// QUIL_OK.
int32_t getNumeric(CertificateInfo* record, int32_t attribute, int32_t* value) {
  return sendDirect(record, MSG_GET_ATTRIBUTE, value, attribute);
}

// A stand-in encoding: the object then counts as signed for every rule that asks.
void giveEncoding(CertificateInfo* record) {
  // The bytes don't decode to anything; the rules only ask whether an encoding is there. Its 64
  // bytes are the size the export tests count on.
  record->encodedObject = ownedCopy(Bytes(64, 0x30));
  record->encodedObjectLength = 64;
}

TEST_F(ObjectMessages, OnlyItsOwnMessagesAndAttributeNumbers) {
  HeldCert record(create(QUIL_CERTTYPE_CERTIFICATE));
  int32_t value = 0;
  // All of these get a valid data pointer, so the refusal is about the message number alone.
  for (const int32_t message :
       {MSG_NONE, MSG_INC_REFCOUNT, MSG_CLONE, MSG_SELF_TEST, MSG_CTX_ENCRYPT, MSG_CTX_GEN_IV,
        MSG_DEV_QUERY_CAPABILITY, MSG_KEY_GET_KEY, MSG_LAST}) {
    EXPECT_EQ(sendDirect(record.get(), message, &value, 0), QUIL_ERROR_INTERNAL) << message;
  }
  for (const int32_t attribute : {0, 7006, 8000, 8074, -1}) {
    EXPECT_EQ(getNumeric(record.get(), attribute, &value), QUIL_ERROR_INTERNAL) << attribute;
  }
  EXPECT_EQ(sendDirect(record.get(), MSG_CHECK, nullptr, 0x7FEFFFFF), QUIL_ERROR_INTERNAL);
  // The error locus and type are the record's own; everything else is the component code's.
  record->errorLocus = QUIL_ATTR_CERT_VALIDTO;
  // Locus and type get different values, so an answer taken from the wrong field would show.
  record->errorType = QUIL_ERRTYPE_ATTR_ABSENT;
  EXPECT_EQ(getNumeric(record.get(), QUIL_ATTR_GEN_ERRORLOCUS, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ATTR_CERT_VALIDTO);
  EXPECT_EQ(getNumeric(record.get(), QUIL_ATTR_GEN_ERRORTYPE, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ERRTYPE_ATTR_ABSENT);
  // Deletes carry no data, everything else does.
  EXPECT_EQ(sendDirect(record.get(), MSG_DELETE_ATTRIBUTE, nullptr, QUIL_ATTR_CERT_VALIDTO),
            QUIL_ERROR_NOTFOUND);
  // The same attribute was answered a few lines above with a place for the result, so only the
  // missing pointer can cause this refusal.
  EXPECT_EQ(sendDirect(record.get(), MSG_GET_ATTRIBUTE, nullptr, QUIL_ATTR_GEN_ERRORLOCUS),
            QUIL_ERROR_INTERNAL);
  // A record that fails its check answers nothing.
  record->version = 4;
  EXPECT_EQ(getNumeric(record.get(), QUIL_ATTR_GEN_ERRORLOCUS, &value), QUIL_ERROR_INTERNAL);
  // Back to the version the check accepts, so the object can answer again once the hold ends.
  record->version = 3;
}

// Two rules are tested together. Once encoded, an object takes selections and a few settings that
// aren't part of the encoding, and refuses the rest with QUIL_ERROR_INTERNAL. Before that, a
// negative value is refused with QUIL_ARGERROR_NUM1 unless it is a cursor move, QUIL_UNUSED, or
// meant for an attribute that takes any value.
TEST_F(ObjectMessages, EncodedObjectsTakeOnlySelectionsAndTrustSettings) {
  struct Case {
    const char* what;
    int32_t type;
    bool encoded;
    int32_t attribute;
    int32_t value;
    int32_t expected;
  };
  constexpr int32_t T = QUIL_CERTTYPE_CERTIFICATE;
  constexpr int32_t CMS = QUIL_CERTTYPE_CMS_ATTRIBUTES;
  // The values -199 and -204 lie just outside the cursor moves, which run from -200 to -203.
  // Attribute 2250 is in the certificate extension range and 2550 in the CMS range, so -5 is
  // accepted for 2250 on a certificate but refused on CMS attributes. After encoding, 2250 is
  // refused alike with 1 and with -5: the state decides, not the value.
  const Case cases[] = {
      {"subject selected", T, true, QUIL_ATTR_CERT_SUBJECTNAME, QUIL_UNUSED, QUIL_OK},
      {"name chosen as the current item", T, true, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_CERT_ISSUERNAME,
       QUIL_OK},
      {"certificate cursor", T, true, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT, QUIL_OK},
      {"trusted usage", T, true, QUIL_ATTR_CERT_TRUSTED_USAGE, 3, QUIL_OK},
      {"implicit trust", T, true, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, TRUE_WORD, QUIL_OK},
      {"PKI-user application", QUIL_CERTTYPE_PKIUSER, true, QUIL_IATTR_PKIUSERINFO, 5, QUIL_OK},
      {"request from an RA", QUIL_CERTTYPE_CRMF_REQUEST, true, QUIL_IATTR_REQFROMRA, TRUE_WORD,
       QUIL_OK},
      {"extension after encoding", T, true, 2250, 1, QUIL_ERROR_INTERNAL},
      {"negative extension value after encoding", T, true, 2250, -5, QUIL_ERROR_INTERNAL},
      {"self-signed after encoding", T, true, QUIL_ATTR_CERT_SELFSIGNED, TRUE_WORD,
       QUIL_ERROR_INTERNAL},
      {"OCSP signer certificates after encoding", QUIL_CERTTYPE_OCSP_REQUEST, true,
       QUIL_ATTR_CERT_OCSP_SIGNERCERTS, 1, QUIL_ERROR_INTERNAL},
      {"negative value", T, false, QUIL_ATTR_CERT_TRUSTED_USAGE, -5, QUIL_ARGERROR_NUM1},
      {"just past the cursor moves", T, false, QUIL_ATTR_CERT_TRUSTED_USAGE, -204,
       QUIL_ARGERROR_NUM1},
      {"just before them", T, false, QUIL_ATTR_CERT_TRUSTED_USAGE, -199, QUIL_ARGERROR_NUM1},
      {"a cursor move", T, false, QUIL_ATTR_CERT_TRUSTED_USAGE, QUIL_CURSOR_PREVIOUS, QUIL_OK},
      {"unused", T, false, QUIL_ATTR_CERT_TRUSTED_USAGE, QUIL_UNUSED, QUIL_OK},
      {"self-signed takes any value", T, false, QUIL_ATTR_CERT_SELFSIGNED, -5, QUIL_OK},
      {"own extension range takes any value", T, false, 2250, -5, QUIL_OK},
      {"CMS attributes own another range", CMS, false, 2250, -5, QUIL_ARGERROR_NUM1},
      {"CMS attribute range", CMS, false, 2550, -5, QUIL_OK},
  };
  for (const Case& c : cases) {
    // A new object for each case, so an encoding or a selection from one can't change the result
    // of the next.
    HeldCert record(create(c.type));
    if (c.encoded) giveEncoding(record.get());
    EXPECT_EQ(checkCertSetRule(record.get(), c.attribute, c.value), c.expected) << c.what;
    // The handler applies it: a refusal comes back as it is.
    if (c.expected != QUIL_OK) {
      // Only refusals are compared through the handler. An accepted value goes on to the component
      // code, whose own result says nothing about the rule.
      EXPECT_EQ(setNumeric(record.get(), c.attribute, c.value), c.expected) << c.what;
    }
  }
  // Marking the object initialised is always accepted and changes nothing.
  HeldCert record(create(T));
  giveEncoding(record.get());
  EXPECT_EQ(setNumeric(record.get(), QUIL_IATTR_INITIALISED, QUIL_UNUSED), QUIL_OK);
}

// A chain's cursor decides who answers: -1 is the leaf, which is the chain object itself, and 0 up
// to chainEnd - 1 picks an entry of chain[]. The certificate type, the self-signed flag and the
// cursor stay with the chain wherever the cursor is.
TEST_F(ObjectMessages, ChainMemberAnswersForTheChainExceptThreeRequests) {
  const int32_t member = create(QUIL_CERTTYPE_CERTIFICATE);
  const int32_t chain = create(QUIL_CERTTYPE_CERTCHAIN);
  HeldCert chainRecord(chain);
  CertCertInfo* chainInfo = certCertInfo(chainRecord.get());
  // The handle is stored without taking a reference for the chain, so the entry has to be taken
  // out again before the chain is destroyed.
  chainInfo->chain[0] = member;
  chainInfo->chainEnd = 1;
  chainInfo->chainPos = 0;
  {
    HeldCert memberRecord(member);
    // The chain's own locus is 0, so reading 1234 proves that the member answered.
    memberRecord->errorLocus = 1234;
  }
  int32_t value = 0;
  EXPECT_EQ(getNumeric(chainRecord.get(), QUIL_ATTR_GEN_ERRORLOCUS, &value), QUIL_OK);
  EXPECT_EQ(value, 1234);
  // Released again: no other thread finds it held.
  bool busyElsewhere = true;
  // The handler takes hold of the member for the length of the request. This asks from another
  // thread, since the thread that holds an object doesn't count as a different one.
  std::thread([&] { busyElsewhere = objectBusyInOtherThread(member); }).join();
  EXPECT_FALSE(busyElsewhere);

  // A broken member refuses what is routed to it, not the three requests the chain keeps.
  {
    HeldCert memberRecord(member);
    // The version check now fails for the member only; the chain record stays valid.
    memberRecord->version = 9;
  }
  EXPECT_EQ(getNumeric(chainRecord.get(), QUIL_ATTR_GEN_ERRORLOCUS, &value), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getNumeric(chainRecord.get(), QUIL_ATTR_CERT_CERTTYPE, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_CERTTYPE_CERTCHAIN);
  EXPECT_EQ(getNumeric(chainRecord.get(), QUIL_ATTR_CERT_SELFSIGNED, &value), QUIL_OK);
  // Writes are routed like reads: the broken member refuses this one, although the chain itself is
  // sound.
  EXPECT_EQ(setNumeric(chainRecord.get(), QUIL_ATTR_CERT_TRUSTED_USAGE, 1), QUIL_ERROR_INTERNAL);
  // The cursor is the chain's: moving it to the leaf works whatever the member's state.
  EXPECT_EQ(setNumeric(chainRecord.get(), QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_FIRST), QUIL_OK);
  EXPECT_EQ(chainInfo->chainPos, -1);
  // Asked again after the refusals, since the path on which a member fails its check must release
  // it too.
  std::thread([&] { busyElsewhere = objectBusyInOtherThread(member); }).join();
  EXPECT_FALSE(busyElsewhere);
  {
    HeldCert memberRecord(member);
    memberRecord->version = 3;
  }
  // On the leaf the chain answers itself.
  chainInfo->chainPos = -1;
  // 0 is the chain's own locus; the member still has 1234.
  EXPECT_EQ(getNumeric(chainRecord.get(), QUIL_ATTR_GEN_ERRORLOCUS, &value), QUIL_OK);
  EXPECT_EQ(value, 0);
  // A cursor at the end, or a member that isn't a certificate, goes no further.
  chainInfo->chainPos = 1;
  // With chainEnd at 1 the only valid entry is 0, so position 1 is already past the last one.
  EXPECT_EQ(getNumeric(chainRecord.get(), QUIL_ATTR_GEN_ERRORLOCUS, &value), QUIL_ERROR_INTERNAL);
  int hash = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  chainInfo->chainPos = 0;
  chainInfo->chain[0] = hash;
  // The entry names a hash context. It is refused for its kind, with a different code from the one
  // for a bad position.
  EXPECT_EQ(getNumeric(chainRecord.get(), QUIL_ATTR_GEN_ERRORLOCUS, &value), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(quilDestroyContext(hash), QUIL_OK);
  // The entry still names a destroyed context, and no reference was taken for it or for the
  // member. With no members counted, the chain has none to drop at its end.
  chainInfo->chainEnd = 0;
  chainInfo->chainPos = -1;
}

// A request is checked against a fixed table, so the answer depends on the check number alone and
// is the same for both request types. Three groups come out: checks that don't apply to
// certificates at all, three that pass, and the rest, which fail as a usage constraint.
TEST_F(ObjectMessages, RequestsAnswerKeyUsageChecksFromTheTable) {
  for (const int32_t type : {QUIL_CERTTYPE_PKCS10_REQUEST, QUIL_CERTTYPE_CRMF_REQUEST}) {
    HeldCert record(create(type));
    for (int32_t check = MSG_CHECK_PKC; check < MSG_CHECK_LAST; check++) {
      // Cleared on each pass, or an error left by the previous check would be taken for this
      // one's.
      record->errorLocus = record->errorType = 0;
      const int32_t status = sendDirect(record.get(), MSG_CHECK, nullptr, check);
      if (check >= MSG_CHECK_CONV && check <= MSG_CHECK_KEYGEN) {
        EXPECT_EQ(status, QUIL_ERROR_INTERNAL) << type << " " << check;
      } else if (check == MSG_CHECK_PKC || check == MSG_CHECK_PKC_SIGCHECK ||
                 check == MSG_CHECK_PKC_SIGCHECK_ANYSTATE) {
        EXPECT_EQ(status, QUIL_OK) << type << " " << check;
        // A check that passes must not write error information.
        EXPECT_EQ(record->errorLocus, 0);
      } else {
        // Here the error fields tell the caller why, which the internal error above doesn't.
        EXPECT_EQ(status, QUIL_ARGERROR_OBJECT) << type << " " << check;
        EXPECT_EQ(record->errorLocus, QUIL_ATTR_CERT_TRUSTED_USAGE) << check;
        EXPECT_EQ(record->errorType, QUIL_ERRTYPE_CONSTRAINT) << check;
      }
    }
    EXPECT_EQ(sendDirect(record.get(), MSG_CHECK, nullptr, 0), QUIL_ERROR_INTERNAL);
    // MSG_CHECK_LAST is one past the last valid check, as in the loop above, and 0 lies before the
    // first.
    EXPECT_EQ(sendDirect(record.get(), MSG_CHECK, nullptr, MSG_CHECK_LAST), QUIL_ERROR_INTERNAL);
  }
}

TEST_F(ObjectMessages, CertificatesAskTheKeyUsageCheckOthersRefuse) {
  HeldCert cert(create(QUIL_CERTTYPE_CERTIFICATE));
  // A plain PKC check needs no usage test; every other one is the checker's (not built yet).
  EXPECT_EQ(sendDirect(cert.get(), MSG_CHECK, nullptr, MSG_CHECK_PKC), QUIL_OK);
  EXPECT_EQ(sendDirect(cert.get(), MSG_CHECK, nullptr, MSG_CHECK_PKC_ENCRYPT),
            QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(sendDirect(cert.get(), MSG_CHECK, nullptr, MSG_CHECK_CERT_VALIDITY),
            QUIL_ARGERROR_OBJECT);
  // Not a matter of usage: a hash check makes no sense for a certificate, so the code differs from
  // the two above.
  EXPECT_EQ(sendDirect(cert.get(), MSG_CHECK, nullptr, MSG_CHECK_HASH), QUIL_ERROR_INTERNAL);
  HeldCert set(create(QUIL_CERTTYPE_CERTCHAIN));
  // The flag turns a chain into a mere collection of certificates with no leaf to check, so even
  // the plain check that a certificate passes is refused.
  certSetFlag(set.get(), CERTFLAG_CERT_SET);
  EXPECT_EQ(sendDirect(set.get(), MSG_CHECK, nullptr, MSG_CHECK_PKC), QUIL_ERROR_INTERNAL);
  for (const int32_t type : {QUIL_CERTTYPE_CRL, QUIL_CERTTYPE_CMS_ATTRIBUTES,
                             QUIL_CERTTYPE_OCSP_RESPONSE, QUIL_CERTTYPE_PKIUSER}) {
    HeldCert other(create(type));
    EXPECT_EQ(sendDirect(other.get(), MSG_CHECK, nullptr, MSG_CHECK_PKC_SIGCHECK),
              QUIL_ERROR_INTERNAL)
        << type;
  }
}

// Only the outermost lock saves the selection state and only the last unlock restores it. Traced
// by position: lock at -1 (depth 1, saves -1), move to 0, lock (depth 2, saves nothing), move to
// 1, unlock (depth 1, stays at 1), unlock (depth 0, back to -1). If the inner lock saved as well,
// the state could end at 0.
TEST_F(ObjectMessages, NestedLocksRestoreTheStateOfTheOutermost) {
  const int32_t chain = create(QUIL_CERTTYPE_CERTCHAIN);
  // Goes through the kernel, which notifies the object of the change. The test must not hold the
  // record itself meanwhile, so every hold here is kept to a short block.
  const auto lock = [&](int32_t value) {
    return krnlSendMessage(chain, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_LOCKED);
  };
  // Changes each part of the state the lock has to bring back: chain position, selected general
  // name, selected DN and attribute cursor.
  const auto move = [&](int32_t position, int32_t generalName) {
    HeldCert record(chain);
    certCertInfo(record.get())->chainPos = position;
    record->selection.generalName = generalName;
    record->selection.dnList = &record->issuerDn;
    // Any address that isn't null will do: the test only looks at whether the cursor is null again
    // afterwards.
    record->attributeCursor.set(reinterpret_cast<AttributeListItem*>(&record->errorType));
  };
  {
    HeldCert record(chain);
    // Two members, so that positions 0 and 1 are both in range. The entries themselves are not
    // filled in.
    certCertInfo(record.get())->chainEnd = 2;
  }
  ASSERT_EQ(lock(TRUE_WORD), QUIL_OK);
  move(0, 2200);
  ASSERT_EQ(lock(TRUE_WORD), QUIL_OK);
  move(1, 2201);
  ASSERT_EQ(lock(FALSE_WORD), QUIL_OK);
  {
    // The inner release leaves the outer holder's moves alone.
    HeldCert record(chain);
    EXPECT_EQ(certCertInfo(record.get())->chainPos, 1);
  }
  ASSERT_EQ(lock(FALSE_WORD), QUIL_OK);
  HeldCert record(chain);
  EXPECT_EQ(certCertInfo(record.get())->chainPos, -1);
  EXPECT_EQ(record->selection.generalName, 0);
  // The selection goes back to the subject, where it stood before the first lock, and not to the
  // issuer chosen by the moves.
  EXPECT_EQ(record->selection.dnList, &record->subjectDn);
  EXPECT_EQ(record->attributeCursor.get(), nullptr);
  EXPECT_EQ(record->lockDepth, 0);
  // An unlock with no lock taken is a fault in the caller.
  int32_t unlocked = FALSE_WORD;
  // The depth is 0 by now. The notification is sent straight to the handler so that its own check
  // on the depth is what answers.
  EXPECT_EQ(sendDirect(record.get(), MSG_CHANGE_NOTIFY, &unlocked, MSG_CHANGENOTIFY_LOCKED),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sendDirect(record.get(), MSG_CHANGE_NOTIFY, &unlocked, MSG_CHANGENOTIFY_CLONE),
            QUIL_ERROR_INTERNAL);
  // The two counted members never existed, so the count is cleared before the chain is destroyed.
  certCertInfo(record.get())->chainEnd = 0;
}

// The handler refuses an unsuitable key or an encoded object by itself and passes everything else
// to the signer. The error locus tells the two apart, because only the signer clears it.
TEST_F(ObjectMessages, SigningChecksTheKeyAndTheState) {
  int hash = -1, rsa = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  ASSERT_EQ(quilCreateContext(&rsa, QUIL_UNUSED, QUIL_ALGO_RSA), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(rsa, QUIL_ATTR_CTX_KEYSIZE, 128), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(rsa, QUIL_ATTR_CTX_LABEL, "signer", 6), QUIL_OK);
  ASSERT_EQ(quilGenerateKey(rsa), QUIL_OK);
  // A refusal before the signer leaves the error locus alone; the signer starts from a clear one.
  struct Case {
    const char* what;
    int32_t type;
    bool encoded;
    int key;
    int32_t refusal;  // 0: handed to the signer
  };
  // The last case uses the RSA key that the first one accepts, so the existing encoding is the
  // sole reason left for its refusal.
  const Case cases[] = {
      {"certificate by an RSA key", QUIL_CERTTYPE_CERTIFICATE, false, rsa, 0},
      {"CRL by an RSA key", QUIL_CERTTYPE_CRL, false, rsa, 0},
      {"certificate by a hash", QUIL_CERTTYPE_CERTIFICATE, false, hash, QUIL_ARGERROR_VALUE},
      {"CRMF request by a hash", QUIL_CERTTYPE_CRMF_REQUEST, false, hash, QUIL_ARGERROR_VALUE},
      {"CRL by a hash", QUIL_CERTTYPE_CRL, false, hash, QUIL_ARGERROR_VALUE},
      {"already signed", QUIL_CERTTYPE_CERTIFICATE, true, rsa, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    HeldCert record(create(c.type));
    if (c.encoded) giveEncoding(record.get());
    // A marker: 7 afterwards means the signer was never reached.
    record->errorLocus = 7;
    // The key's handle travels as the message's value, and there is no data.
    const int32_t status = sendDirect(record.get(), MSG_CERT_SIGN, nullptr, c.key);
    if (c.refusal != 0) {
      EXPECT_EQ(status, c.refusal) << c.what;
      EXPECT_EQ(record->errorLocus, 7) << c.what;
    } else {
      // An empty object can't be signed, but the signer got to say so.
      EXPECT_NE(record->errorLocus, 7) << c.what;
    }
  }
  EXPECT_EQ(quilDestroyContext(hash), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(rsa), QUIL_OK);
}

TEST_F(ObjectMessages, SignatureChecksNeedAnEncodingExceptForResponses) {
  HeldCert cert(create(QUIL_CERTTYPE_CERTIFICATE));
  // There is nothing to verify without an encoding, so this stops before the checker.
  EXPECT_EQ(sendDirect(cert.get(), MSG_CERT_SIG_CHECK, nullptr, QUIL_UNUSED), QUIL_ERROR_INTERNAL);
  giveEncoding(cert.get());
  // The checker runs (and fails on the stand-in encoding) from a clear error state.
  cert->errorType = QUIL_ERRTYPE_ISSUERCONSTRAINT;
  cert->errorLocus = 7;
  // The checker's exact error isn't fixed here; it is enough that the refusal is no longer the
  // handler's own.
  EXPECT_NE(sendDirect(cert.get(), MSG_CERT_SIG_CHECK, nullptr, QUIL_UNUSED), QUIL_ERROR_INTERNAL);
  EXPECT_NE(cert->errorLocus, 7);
  // Neither response has an encoding, yet both get past the test that stopped the certificate
  // above.
  for (const int32_t type : {QUIL_CERTTYPE_RTCS_RESPONSE, QUIL_CERTTYPE_OCSP_RESPONSE}) {
    HeldCert response(create(type));
    EXPECT_NE(sendDirect(response.get(), MSG_CERT_SIG_CHECK, nullptr, QUIL_UNUSED),
              QUIL_ERROR_INTERNAL)
        << type;
  }
}

TEST_F(ObjectMessages, ExportChecksBufferFormatAndState) {
  uint8_t buffer[256];
  struct Case {
    const char* what;
    int32_t type;
    bool encoded;
    void* data;
    int32_t length;
    int32_t format;
    int32_t expected;  // 1: anything but the handler's own refusal
    // Tells how far a refused call got. If the buffer or format is wrong the length stays as
    // passed, such as 256 for format 0; if the object's state or type is wrong it has already been
    // set to 0.
    int32_t exportedLength;
  };
  constexpr int32_t T = QUIL_CERTTYPE_CERTIFICATE;
  // The 148 comes from 64 bytes giving 88 base64 characters, on two lines of 64 and 24. With
  // marker lines of 27 and 25 characters and a two-byte line end on each of the four lines, that
  // is 88 + 27 + 25 + 8 = 148.
  const Case cases[] = {
      {"size query", T, true, nullptr, 0, QUIL_CERTFORMAT_CERTIFICATE, QUIL_OK, 64},
      // 64 bytes as base64 in PEM lines.
      {"into a buffer", T, true, buffer, 256, QUIL_CERTFORMAT_TEXT_CERTIFICATE, QUIL_OK, 148},
      {"length without a buffer", T, true, nullptr, 5, 1, QUIL_ERROR_INTERNAL, 5},
      {"buffer without a length", T, true, buffer, 0, 1, QUIL_ERROR_INTERNAL, 0},
      {"format 0", T, true, buffer, 256, 0, QUIL_ERROR_INTERNAL, 256},
      {"format 12", T, true, buffer, 256, 12, QUIL_ERROR_INTERNAL, 256},
      {"not yet signed", T, false, buffer, 256, 1, QUIL_ERROR_INTERNAL, 0},
      {"CMS attributes as a certificate", QUIL_CERTTYPE_CMS_ATTRIBUTES, false, buffer, 256, 1,
       QUIL_ERROR_INTERNAL, 0},
      // An empty attribute set and an empty request reach their writers, which refuse them.
      {"CMS attributes as data", QUIL_CERTTYPE_CMS_ATTRIBUTES, false, buffer, 256,
       QUIL_ICERTFORMAT_DATA, 1, 0},
      {"unsigned RTCS request", QUIL_CERTTYPE_RTCS_REQUEST, false, buffer, 256, 1, 1, 0},
  };
  for (const Case& c : cases) {
    HeldCert record(create(c.type));
    if (c.encoded) giveEncoding(record.get());
    MessageData msgData;
    // A null pointer with length 0 asks for the size; one without the other is refused.
    setMessageData(&msgData, c.data, c.length);
    const int32_t status = sendDirect(record.get(), MSG_CERT_EXPORT, &msgData, c.format);
    if (c.expected == 1) {
      // What an empty object's writer reports is left open. Only the handler's own refusal would
      // be wrong here.
      EXPECT_NE(status, QUIL_ERROR_INTERNAL) << c.what;
    } else {
      EXPECT_EQ(status, c.expected) << c.what;
    }
    // Checked for every case, refused or not, because callers read the length back from the same
    // structure.
    EXPECT_EQ(msgData.length, c.exportedLength) << c.what;
  }
}

TEST_F(ObjectMessages, ChainExportsTheSelectedMemberInSingleCertificateForms) {
  const int32_t member = create(QUIL_CERTTYPE_CERTIFICATE);
  HeldCert chain(create(QUIL_CERTTYPE_CERTCHAIN));
  // Only the chain gets an encoding. If it answered for itself, a single-certificate export would
  // succeed with 64, so the refusals below show that the request reached the member.
  giveEncoding(chain.get());
  CertCertInfo* chainInfo = certCertInfo(chain.get());
  chainInfo->chain[0] = member;
  chainInfo->chainEnd = 1;
  chainInfo->chainPos = 0;
  MessageData msgData;
  // The member has no encoding: the single-certificate forms reach it and stop there.
  for (const int32_t format : {QUIL_CERTFORMAT_CERTIFICATE, QUIL_CERTFORMAT_TEXT_CERTIFICATE,
                               QUIL_CERTFORMAT_TEXT_CERTIFICATE_ALT}) {
    // Set up again on each pass, since an export changes the length in the structure.
    setMessageData(&msgData, nullptr, 0);
    EXPECT_EQ(sendDirect(chain.get(), MSG_CERT_EXPORT, &msgData, format), QUIL_ERROR_INTERNAL)
        << format;
  }
  // The chain forms are the chain's own.
  setMessageData(&msgData, nullptr, 0);
  EXPECT_NE(sendDirect(chain.get(), MSG_CERT_EXPORT, &msgData, QUIL_CERTFORMAT_CERTCHAIN),
            QUIL_ERROR_INTERNAL);
  bool busyElsewhere = true;
  // All the exports are done by now, so this one question covers the three that were refused by
  // the member as well as the chain's own.
  std::thread([&] { busyElsewhere = objectBusyInOtherThread(member); }).join();
  EXPECT_FALSE(busyElsewhere);
  // The member was stored without a reference, so it is taken out before the chain's end would
  // drop one.
  chainInfo->chainEnd = 0;
  chainInfo->chainPos = -1;
}

TEST_F(ObjectMessages, DestroyFreesOwnedPartsAndDropsTheChainsReferences) {
  // Leaks show under the sanitizer build; references through the kernel.
  const int32_t member = create(QUIL_CERTTYPE_CERTIFICATE);
  // This is the chain's reference: the member now has two, the creator's and this one. Without it,
  // destroying the chain would take away the creator's.
  ASSERT_EQ(krnlSendNotifier(member, internalMessage(MSG_INC_REFCOUNT)), QUIL_OK);
  const int32_t chain = create(QUIL_CERTTYPE_CERTCHAIN);
  {
    HeldCert record(chain);
    // Each part below is given its own allocation, so that destroying the object has something to
    // free in every one of these fields.
    giveEncoding(record.get());
    CertCertInfo* chainInfo = certCertInfo(record.get());
    chainInfo->chain[0] = member;
    chainInfo->chainEnd = 1;
    chainInfo->serialNumber = ownedCopy(Bytes(40, 0x11));
    chainInfo->serialNumberLength = 40;
    record->keyInfoCopy = ownedCopy(Bytes(40, 0x30));
  }
  const int32_t crmf = create(QUIL_CERTTYPE_CRMF_REQUEST);
  const int32_t ocsp = create(QUIL_CERTTYPE_OCSP_REQUEST);
  {
    HeldCert request(crmf);
    CertRequestInfo* info = certRequestInfo(request.get());
    info->serialNumber = ownedCopy(Bytes(33, 0x01));
    info->serialNumberLength = 33;
    HeldCert query(ocsp);
    CertRevInfo* rev = certRevInfo(query.get());
    // The text is counted, not terminated: 20 characters and no zero byte, so the length field has
    // to go with it.
    rev->responderUrl = reinterpret_cast<char*>(ownedCopy(Bytes(20, 'h')));
    rev->responderUrlLength = 20;
  }
  for (const int32_t handle : {chain, crmf, ocsp}) {
    // The test drops the creator's reference itself, so the handle is forgotten first and isn't
    // released a second time.
    forget(handle);
    EXPECT_EQ(krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  }
  // The chain's reference went with it: the creator's is the last.
  forget(member);
  // This succeeds only if the chain dropped exactly one reference: two at first, one after the
  // chain went, none now.
  EXPECT_EQ(krnlSendNotifier(member, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  int32_t type = 0;
  // The handle no longer answers, so the last reference did destroy the object. Had the chain kept
  // its reference, this read would still work.
  EXPECT_NE(krnlSendMessage(member, internalMessage(MSG_GET_ATTRIBUTE), &type, QUIL_IATTR_TYPE),
            QUIL_OK);
}

// Through the kernel: a signed object's names are chosen as the current item, since the name
// attributes themselves take no writes.
TEST_F(ObjectMessages, SignedObjectsSelectNamesThroughTheCurrentItem) {
  const int32_t handle = create(QUIL_CERTTYPE_CERTIFICATE);
  {
    HeldCert record(handle);
    giveEncoding(record.get());
  }
  int32_t value = QUIL_UNUSED;
  // This moves the object into the kernel's finished state, which the encoding alone does not do.
  // From here on the kernel decides which attributes may still be written.
  ASSERT_EQ(
      krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_INITIALISED),
      QUIL_OK);
  value = QUIL_ATTR_CERT_SUBJECTNAME;
  // The name is passed as the value of the current-item attribute, not as the attribute being
  // written.
  EXPECT_EQ(
      krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_ATTR_GEN_CURRENT),
      QUIL_OK);
  value = QUIL_UNUSED;
  // The handler's own rule accepts this selection on an encoded certificate, as the first case of
  // the rule table shows, so the refusal comes from the kernel.
  EXPECT_NE(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value,
                            QUIL_ATTR_CERT_SUBJECTNAME),
            QUIL_OK);
}

}  // namespace
}  // namespace objtest
}  // namespace qv
