// The enrolment fuzz targets' fixtures, from the data folder: a fixed CA key with its
// certificate, a fixed client key, and a CA store (SQLite) holding the one PKI user whose ID the
// seeds carry. The server's PKI operation and the client's CertRep handling run on session
// records directly, with no network: the message goes into the receive buffer as the HTTP
// read would leave it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "envelopes/env_helpers.h"
#include "sessions/scep.h"
#include "sessions/scep_client_internal.h"
#include "sessions/scep_server_internal.h"
#include "tests/contexts/rsa_key_text.h"
#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/ocsp_fuzz_support.h"
#include "tests/sessions/session_peers.h"

namespace scepfuzz {

using Bytes = std::vector<uint8_t>;

inline int loadKey(const std::string& keyFile, const Bytes& certDer) {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  const std::string label = "fuzz " + keyFile;
  (void)quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, label.data(),
                               static_cast<int>(label.size()));
  const RsaKeyComponents record =
      rsatest::makeRecord(rsatest::readKeyFile((ocspfuzz::dataDir() / keyFile).string()), false);
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) != 0) {
    return -1;
  }
  if (!certDer.empty()) sesstest::attachCertificate(key, certDer);
  return key;
}

// A session's record with a receive buffer of its own, as activation would give it.
inline qv::SessionInfo* recordWithBuffer(int session) {
  qv::SessionInfo* record = sesstest::sessionRecord(session);
  if (record != nullptr && record->receiveBuffer == nullptr) {
    record->receiveBuffer = static_cast<uint8_t*>(qv::safeBufferAlloc(record->receiveBufSize));
  }
  return record != nullptr && record->receiveBuffer != nullptr ? record : nullptr;
}

inline bool loadMessage(qv::SessionInfo* record, const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(record->receiveBufSize)) return false;
  if (size > 0) std::memcpy(record->receiveBuffer, data, size);
  record->receiveBufEnd = static_cast<int32_t>(size);
  return true;
}

struct Fixture {
  bool ready = false;
  int session = -1, store = -1, caKey = -1, clientKey = -1, caCert = -1;
  qv::SessionInfo* record = nullptr;
};

// The server: the fixed CA key on a copy of the one-user store. Call before the library
// starts, since the ODBC configuration must be in place first.
inline Fixture makeServer() {
  Fixture f;
  qv::dbtest::OdbcHome::get().setUp();
  if (quilInit() != 0 || !qv::dbtest::haveSqliteDriver()) return f;
  const int source = qv::dbtest::OdbcHome::get().take();
  std::error_code error;
  std::filesystem::copy_file(ocspfuzz::dataDir() / "scep_fuzz_store.db",
                             qv::dbtest::OdbcHome::get().database(source),
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) return f;
  const std::string dsn = qv::dbtest::OdbcHome::name(source);
  if (quilKeysetOpen(&f.store, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, dsn.c_str(),
                     QUIL_KEYOPT_NONE) != 0) {
    return f;
  }
  f.caKey =
      loadKey("scep_fuzz_ca.key", ocspfuzz::readFile(ocspfuzz::dataDir() / "scep_fuzz_ca.der"));
  if (f.caKey == -1 || quilCreateSession(&f.session, QUIL_UNUSED, QUIL_SESSION_SCEP_SERVER) != 0 ||
      quilSetAttribute(f.session, QUIL_ATTR_SESS_PRIVATEKEY, f.caKey) != 0 ||
      quilSetAttribute(f.session, QUIL_ATTR_SESS_KEYSET, f.store) != 0) {
    return f;
  }
  f.record = recordWithBuffer(f.session);
  f.ready = f.record != nullptr;
  return f;
}

// The client: the fixed client key with the certificate its seeds were encrypted for, the fixed
// CA certificate as the CA's.
inline Fixture makeClient() {
  Fixture f;
  if (quilInit() != 0) return f;
  // A key with a certificate is a renewing client's; the CertRep is handled the same way.
  const Bytes ca = ocspfuzz::readFile(ocspfuzz::dataDir() / "scep_fuzz_ca.der");
  // The key carries the self-signed certificate it enrolled with, as the client's does.
  f.clientKey = loadKey("scep_fuzz_client.key",
                        ocspfuzz::readFile(ocspfuzz::dataDir() / "scep_fuzz_client.der"));
  if (f.clientKey == -1 ||
      quilImportCert(ca.data(), static_cast<int>(ca.size()), QUIL_UNUSED, &f.caCert) != 0 ||
      quilCreateSession(&f.session, QUIL_UNUSED, QUIL_SESSION_SCEP) != 0 ||
      quilSetAttributeString(f.session, QUIL_ATTR_SESS_USERNAME, "fuzz-user", 9) != 0 ||
      quilSetAttribute(f.session, QUIL_ATTR_SESS_REQUESTTYPE, 2) != 0 ||
      quilSetAttribute(f.session, QUIL_ATTR_SESS_PRIVATEKEY, f.clientKey) != 0 ||
      quilSetAttribute(f.session, QUIL_ATTR_SESS_CACERTIFICATE, f.caCert) != 0) {
    return f;
  }
  f.record = recordWithBuffer(f.session);
  f.ready = f.record != nullptr;
  return f;
}

inline void release(Fixture* f) {
  if (f->session != -1) (void)quilDestroySession(f->session);
  if (f->caCert != -1) (void)quilDestroyCert(f->caCert);
  if (f->caKey != -1) (void)quilDestroyContext(f->caKey);
  if (f->clientKey != -1) (void)quilDestroyContext(f->clientKey);
  if (f->store != -1) (void)quilKeysetClose(f->store);
  *f = Fixture{};
}

// What a PKI operation leaves for the next one goes, so that only leaks count.
inline void clearExchange(qv::SessionInfo* record) {
  qv::releaseScepHandle(&record->requestObject);
  qv::releaseScepHandle(&record->responseObject);
}

// 0 when the server's PKI operation behaved: a public status, nothing left behind, and an
// answer of a known kind.
inline int serverOne(Fixture* f, const uint8_t* data, size_t size) {
  if (!loadMessage(f->record, data, size)) return 0;
  const int before = sesstest::liveObjects();
  qv::ScepProtocolInfo info;
  qv::initSCEPprotocolInfo(&info);
  qv::ScepServerAnswer answer{qv::SCEP_ANSWER_NONE, 0};
  const int32_t status = qv::scepServerProcess(f->record, &info, &answer);
  qv::destroySCEPprotocolInfo(&info);
  clearExchange(f->record);
  ocspfuzz::requirePublic(status);
  if (status > 0) return 1;
  if (answer.kind != qv::SCEP_ANSWER_CERTREP && answer.kind != qv::SCEP_ANSWER_HTTPERROR) return 2;
  if (sesstest::liveObjects() > before) return 3;
  return 0;
}

// The client expects the transaction ID and nonce the CertRep names, as it would have sent
// them, so that a seed gets past those checks to the status and the enveloped chain.
inline void learnExchange(Fixture* f, const uint8_t* data, size_t size,
                          qv::ScepProtocolInfo* info) {
  Bytes scratch(data, data + size);
  scratch.resize(size + 1024);
  qv::ErrorInfo errorInfo;
  qv::clearErrorString(&errorInfo);
  int32_t length = 0, sigResult = 0, attributes = -1;
  if (size < 64 ||
      qv::envelopeSigCheck(scratch.data(), static_cast<int32_t>(size), scratch.data(),
                           static_cast<int32_t>(scratch.size()), &length, f->caCert, &sigResult,
                           nullptr, &attributes, &errorInfo) != 0 ||
      attributes == -1) {
    return;
  }
  char transID[qv::SCEP_MAX_ID_SIZE];
  int32_t transIDlength = 0;
  if (qv::scepGetString(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID, transID, qv::SCEP_MAX_ID_SIZE,
                        &transIDlength) == 0) {
    const qv::SessionAttributeItem* name = qv::findSessionInfo(f->record, QUIL_ATTR_SESS_USERNAME);
    if (name != nullptr) {
      (void)qv::deleteSessionInfo(f->record, const_cast<qv::SessionAttributeItem*>(name));
    }
    (void)qv::addSessionInfoS(f->record, QUIL_ATTR_SESS_USERNAME, transID, transIDlength);
  }
  (void)qv::scepGetString(attributes, QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE, info->nonce,
                          qv::SCEP_MAX_ID_SIZE, &info->nonceSize);
  qv::releaseScepHandle(&attributes);
}

inline int clientOne(Fixture* f, const uint8_t* data, size_t size) {
  const int before = sesstest::liveObjects();
  qv::ScepProtocolInfo info;
  qv::initSCEPprotocolInfo(&info);
  learnExchange(f, data, size, &info);
  if (!loadMessage(f->record, data, size)) {
    qv::destroySCEPprotocolInfo(&info);
    return 0;
  }
  const int32_t status = qv::scepClientProcessResponse(f->record, &info, false);
  qv::destroySCEPprotocolInfo(&info);
  qv::clearScepProtocolFlag(f->record, qv::SCEP_PFLAG_PENDING);
  clearExchange(f->record);
  ocspfuzz::requirePublic(status);
  if (status > 0) return 1;
  if (sesstest::liveObjects() > before) return 3;
  return 0;
}

}  // namespace scepfuzz
