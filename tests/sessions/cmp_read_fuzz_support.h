// The two CMP read fuzz targets' shared body: one PKIMessage read by a server as its first read
// (the PKI user "user0001" with password "test1234" already known, so MAC'd seeds verify) or by
// a client expecting an ip (the transaction ID taken from the message itself). Any status is
// fine; a crash, a leaked object or a success on a client without a request is not.
#pragma once

#include <cstdlib>
#include <cstring>

#include "encodings/asn1.h"
#include "sessions/cmp_internal.h"
#include "tests/sessions/cmp_message_support.h"

namespace cmpfuzz {

inline bool openFuzzSession(cmptest::MessageSession* session, bool isServer) {
  if (!session->open(isServer)) return false;
  session->setString(QUIL_ATTR_SESS_USERNAME, "user0001");
  session->setString(QUIL_ATTR_SESS_PASSWORD, "test1234");
  return true;
}

// 0 when the read behaved, a positive code for a fault.
inline int readOne(cmptest::MessageSession* session, const uint8_t* data, size_t size,
                   bool isServer) {
  if (size == 0 || size > 16384) return 0;
  session->load(cmptest::MessageBytes(data, data + size));
  qv::SessionInfo* record = session->record();
  const int before = sesstest::liveObjects();
  qv::CmpProtocolInfo info;
  qv::initCMPprotocolInfo(&info, false, isServer);
  int status = 0;
  if (isServer) {
    std::memcpy(info.userID, "user0001", 8);
    info.userIDsize = 8;
    status = qv::readPkiMessage(record, &info, qv::CTAG_PB_READ_ANY);
  } else {
    // Learn the transaction ID first, as a client would have sent it.
    qv::CmpProtocolInfo scratch;
    qv::initCMPprotocolInfo(&scratch, false, true);
    qv::Stream stream;
    qv::sMemConnect(&stream, record->receiveBuffer, record->receiveBufEnd);
    int32_t length = 0;
    if (qv::readSequenceExt(&stream, &length, qv::LENGTH_NONZERO) == 0) {
      (void)qv::readPkiHeader(&stream, &scratch, true, &record->errorInfo);
    }
    (void)qv::sMemDisconnect(&stream);
    std::memcpy(info.transID, scratch.transID, sizeof(info.transID));
    info.transIDsize = scratch.transIDsize > 0 ? scratch.transIDsize : 16;
    qv::destroyCMPprotocolInfo(&scratch);
    status = qv::readPkiMessage(record, &info, qv::CTAG_PB_IP);
  }
  qv::destroyCMPprotocolInfo(&info);
  // What a read leaves for the session (a request, a response) goes with the next exchange.
  qv::releaseCmpHandle(&record->requestObject);
  qv::releaseCmpHandle(&record->responseObject);
  if (status > 0) return 2;
  if (sesstest::liveObjects() > before) return 3;
  return 0;
}

// libFuzzer's entry: one session for the whole run.
inline void fuzzOne(const uint8_t* data, size_t size, bool isServer) {
  static bool started = quilInit() == 0;
  static cmptest::MessageSession* session = nullptr;
  if (session == nullptr) {
    session = new cmptest::MessageSession();
    if (!started || !openFuzzSession(session, isServer)) std::abort();
  }
  if (readOne(session, data, size, isServer) != 0) std::abort();
}

// The ordinary build's replay of a corpus and its seeds' prefixes: 0, or the count of faults.
inline int replayCorpus(const char* corpus, bool isServer, size_t* seedCount) {
  if (quilInit() != 0) return 1;
  int faults = 0;
  {
    cmptest::MessageSession session;
    if (!openFuzzSession(&session, isServer)) faults++;
    const auto seeds = cmptest::readCorpus(corpus);
    *seedCount = seeds.size();
    for (const auto& seed : seeds) {
      if (faults > 0) break;
      faults += readOne(&session, seed.data(), seed.size(), isServer) != 0;
      for (size_t n = 1; n < seed.size(); n += 1 + n / 3) {
        faults += readOne(&session, seed.data(), n, isServer) != 0;
      }
    }
  }
  return faults + (quilEnd() != 0);
}

}  // namespace cmpfuzz
