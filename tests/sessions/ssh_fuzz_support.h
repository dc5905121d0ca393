// Shared by the SSH fuzz targets: a session record whose stream reads the fuzz input, and the
// seed replay of the ordinary test build.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/kernel/kernel_internal.h"
#include "sessions/ssh.h"
#include "tests/public_status.h"

namespace sshfuzz {

// The record behind a session handle.
inline qv::SessionInfo* recordOf(int session) {
  const qv::ObjectInfo& info = qv::getObjectTable()[session];
  return static_cast<qv::SessionInfo*>(qv::objectDataOf(info));
}

// One client and one server session, made on first use. A replay test releases them (and the
// library) at its end; under libFuzzer they live as long as the process.
struct Sessions {
  int client = -1, server = -1;
  bool ready = false;
};
inline Sessions& sessionStore() {
  static Sessions store;
  return store;
}
inline const Sessions& sessions() {
  Sessions& s = sessionStore();
  if (!s.ready && quilInit() == 0) {
    s.ready = quilCreateSession(&s.client, QUIL_UNUSED, QUIL_SESSION_SSH) == 0 &&
              quilCreateSession(&s.server, QUIL_UNUSED, QUIL_SESSION_SSH_SERVER) == 0;
  }
  return s;
}
inline int releaseSessions() {
  Sessions& s = sessionStore();
  for (int* object : {&s.client, &s.server}) {
    if (*object >= 0) (void)quilDestroyObject(*object);
    *object = -1;
  }
  s.ready = false;
  return quilEnd();
}

// For the length of one input, the session reads it from its stream into a buffer of its own.
class FedSession {
 public:
  FedSession(qv::SessionInfo* record, const uint8_t* data, size_t size)
      : record_(record), input_(data, data + size), buffer_(16896) {
    savedStream_ = record->stream;
    savedBuffer_ = record->receiveBuffer;
    savedSize_ = record->receiveBufSize;
    qv::sMemPseudoConnect(&record->stream, input_.empty() ? buffer_.data() : input_.data(),
                          static_cast<int32_t>(input_.size()));
    record->receiveBuffer = buffer_.data();
    record->receiveBufSize = static_cast<int32_t>(buffer_.size());
    record->receiveBufPos = record->receiveBufEnd = 0;
  }
  ~FedSession() {
    (void)qv::sMemDisconnect(&record_->stream);
    record_->stream = savedStream_;
    record_->receiveBuffer = savedBuffer_;
    record_->receiveBufSize = savedSize_;
    record_->receiveBufPos = record_->receiveBufEnd = 0;
    record_->protocolFlags.set(0);
    qv::clearSessionFlag(record_, qv::SESSION_FLAG_PEERISSELF | qv::SESSION_FLAG_SECUREREAD |
                                      qv::SESSION_FLAG_NOREPORTERROR);
    qv::SSHSessionInfo* info = qv::sshInfo(record_);
    info->readSeqNo = info->writeSeqNo = 0;
    info->packetType = info->padLength = 0;
    info->badLengthPending = 0;
  }

 private:
  qv::SessionInfo* record_;
  std::vector<uint8_t> input_, buffer_;
  qv::Stream savedStream_;
  uint8_t* savedBuffer_;
  int32_t savedSize_;
};

// Failures are public statuses (successes are each target's to check).
inline void requirePublic(int32_t status) {
  if (status < 0 && !isPublicStatus(status)) std::abort();
}

// Every seed of the corpus folder beside the data folder runs; returns how many there were.
template <typename Function>
int replaySeeds(const char* corpus, Function run) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/sessions/data").parent_path() /
      corpus;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    run(bytes.data(), bytes.size());
    // Every prefix is handled as cleanly as the whole.
    for (size_t n = 0; n < bytes.size(); n += 1 + n / 4) run(bytes.data(), n);
    seeds++;
  }
  return seeds;
}

}  // namespace sshfuzz
