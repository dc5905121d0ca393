// The enrolment server's pieces, shared between its files: the GET operations and the PKI
// operation, which leaves the answer to send in the receive buffer.
#pragma once

#include "sessions/scep.h"
#include "streams/http.h"

namespace qv {

inline constexpr int32_t SCEP_MAX_GETS = 4;  // GET operations served before a PKI operation

// What goes back for a PKI operation.
inline constexpr int32_t SCEP_ANSWER_NONE = 0;
inline constexpr int32_t SCEP_ANSWER_HTTPERROR = 1;  // a bare HTTP error carrying the status
inline constexpr int32_t SCEP_ANSWER_CERTREP = 2;    // the receive buffer holds a signed CertRep

struct ScepServerAnswer {
  int32_t kind;    // SCEP_ANSWER_*
  int32_t status;  // for SCEP_ANSWER_HTTPERROR
};

// Clears a password copy so that the compiler can't drop the stores.
inline void scepWipe(void* data, int32_t length) noexcept {
  volatile auto* bytes = static_cast<volatile uint8_t*>(data);
  for (int32_t i = 0; i < length; i++) bytes[i] = 0;
}

// A string attribute of an object into a buffer; *length is 0 on failure.
[[nodiscard]] int32_t scepGetString(int32_t object, int32_t attribute, void* buffer,
                                    int32_t bufferMaxLength, int32_t* length) noexcept;

// Answers one GET (GetCACaps, GetCACert, GetCACertChain) on the session's stream.
[[nodiscard]] int32_t scepServeGet(SessionInfo* sessionInfo, const HttpUriInfo* uriInfo) noexcept;

// The PKI operation on the message in the receive buffer (receiveBufEnd bytes): checks it,
// authenticates the client, issues from the store and builds the CertRep, or decides how the
// failure is answered. Nothing is sent here.
[[nodiscard]] int32_t scepServerProcess(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                        ScepServerAnswer* answer) noexcept;

// The second half of the PKI operation, once the request is open and its user known: the
// client's authentication, the issue and the CertRep in the receive buffer.
[[nodiscard]] int32_t scepServerIssue(SessionInfo* sessionInfo,
                                      ScepProtocolInfo* protocolInfo) noexcept;

// A signed failure CertRep for the status in the receive buffer; QUIL_OK when it was built.
[[nodiscard]] int32_t scepBuildFailure(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                       int32_t status) noexcept;

}  // namespace qv
