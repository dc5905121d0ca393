// A CMP session record with a receive buffer, for reading and writing single PKIMessages
// without a network: the message tests and the read fuzz targets share it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/services/services.h"
#include "sessions/cmp.h"
#include "tests/sessions/session_test_support.h"

namespace cmptest {

using MessageBytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector and no error, so callers check the size first.
// Without QV_TEST_DATA the path is relative and depends on the working directory.
inline MessageBytes readDataFile(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  std::ifstream in(std::string(dir != nullptr ? dir : "../tests/sessions/data") + "/cmp/" + name,
                   std::ios::binary);
  return MessageBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The seeds of a corpus folder beside the data folder.
inline std::vector<MessageBytes> readCorpus(const std::string& corpus) {
  const char* dir = std::getenv("QV_TEST_DATA");
  // parent_path drops the last component: "../tests/sessions/data" becomes "../tests/sessions", to
  // which the corpus name is added. QV_TEST_DATA must not end in a slash, or only the slash would
  // be dropped.
  const std::filesystem::path path =
      std::filesystem::path(dir != nullptr ? dir : "../tests/sessions/data").parent_path() / corpus;
  std::vector<MessageBytes> seeds;
  // The iterator throws when the folder doesn't exist, and the order of the seeds is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// A CMP client or server session whose record gets a receive buffer of its own.
class MessageSession {
 public:
  // Must succeed before load, written or errorText is used, since they dereference record_
  // unchecked. If it fails after the session was created, the destructor still destroys that
  // session.
  bool open(bool isServer) {
    if (quilCreateSession(&session_, QUIL_UNUSED,
                          isServer ? QUIL_SESSION_CMP_SERVER : QUIL_SESSION_CMP) != 0) {
      return false;
    }
    record_ = sesstest::sessionRecord(session_);
    if (record_ == nullptr) return false;
    if (record_->receiveBuffer == nullptr) {
      record_->receiveBuffer = static_cast<uint8_t*>(qv::safeBufferAlloc(record_->receiveBufSize));
    }
    return record_->receiveBuffer != nullptr;
  }
  // Runs before quilEnd only if the object's scope ends first, which is why users put it in an
  // inner block.
  ~MessageSession() {
    if (session_ != -1) (void)quilDestroySession(session_);
  }
  void load(const MessageBytes& message) {
    // A message larger than the receive buffer is silently cut to fit. An empty one copies nothing
    // and just sets the end to 0.
    const size_t size = std::min(message.size(), static_cast<size_t>(record_->receiveBufSize));
    if (size > 0) std::memcpy(record_->receiveBuffer, message.data(), size);
    record_->receiveBufEnd = static_cast<int32_t>(size);
  }
  MessageBytes written() const {
    return MessageBytes(record_->receiveBuffer, record_->receiveBuffer + record_->receiveBufEnd);
  }
  void setString(int attribute, const std::string& value) {
    (void)quilSetAttributeString(session_, attribute, value.data(), static_cast<int>(value.size()));
  }
  std::string errorText() const {
    // The text is taken by its stored length, not up to a terminator.
    return std::string(record_->errorInfo.errorString,
                       static_cast<size_t>(record_->errorInfo.errorStringLength));
  }
  int handle() const { return session_; }
  qv::SessionInfo* record() const { return record_; }

 private:
  int session_ = -1;
  qv::SessionInfo* record_ = nullptr;
};

}  // namespace cmptest
