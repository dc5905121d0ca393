// Running CMS messages through a de-envelope: pushes of a chosen size, the resource the
// envelope stops for, detached content after the message, and what came out.
#pragma once

#include <functional>

#include "tests/envelopes/env_res_support.h"

namespace qv::envtest {

// What the de-envelope is given when it stops for a resource.
struct DenvKeys {
  int privateKey = -1;
  std::string password;
  int sessionKey = -1;
};

struct DenvResult {
  Bytes output;
  int status = 0;         // the first unexpected status, else 0
  int resourceStops = 0;  // pushes answered with QUIL_ENVELOPE_RESOURCE
  int sigResult = 1;      // QUIL_ATTR_ENV_SIGNATURE_RESULT when asked for, else 1
  std::string errorText;  // the envelope's extended error text after a failure
};

inline std::string envelopeErrorText(int envelope) {
  char text[512] = {0};
  int length = 0;
  if (quilGetAttributeString(envelope, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length) != 0) return "";
  return std::string(text, static_cast<size_t>(std::max(0, std::min(length, 511))));
}

inline int addDenvKey(int envelope, const DenvKeys& keys) {
  if (keys.privateKey >= 0) return quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, keys.privateKey);
  if (!keys.password.empty()) {
    return quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, keys.password.data(),
                                  static_cast<int>(keys.password.size()));
  }
  if (keys.sessionKey >= 0) return quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, keys.sessionKey);
  return QUIL_ENVELOPE_RESOURCE;
}

struct DenvOptions {
  size_t pushSize = 65536;
  size_t popSize = 65536;
  int bufferSize = 0;
  bool askSignature = false;
  const Bytes* detached = nullptr;  // content pushed after the message
  std::function<void(int envelope)> inspect;  // runs before the envelope goes
};

// Pushes data in pieces, giving the key when asked and popping as it goes.
inline int pushDenvData(int envelope, const Bytes& data, const DenvKeys& keys,
                        const DenvOptions& options, DenvResult* result) {
  size_t offset = 0;
  for (int guard = 0; offset < data.size() && guard < 100000000; guard++) {
    const size_t piece = std::min(options.pushSize, data.size() - offset);
    int copied = 0;
    const int status = quilPushData(envelope, data.data() + offset, static_cast<int>(piece), &copied);
    offset += static_cast<size_t>(copied);
    if (status == QUIL_ENVELOPE_RESOURCE) {
      result->resourceStops++;
      const int keyStatus = addDenvKey(envelope, keys);
      if (keyStatus != 0) return keyStatus;
    } else if (status != 0 && status != QUIL_ERROR_OVERFLOW) {
      return status;
    }
    const int popStatus = popAll(envelope, options.popSize, &result->output);
    if (popStatus != 0) return popStatus;
  }
  return 0;
}

inline DenvResult deenvelopeCms(const Bytes& message, const DenvKeys& keys = {},
                                const DenvOptions& options = {}) {
  DenvResult result;
  int envelope = -1;
  EXPECT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO), QUIL_OK);
  if (options.bufferSize > 0) {
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_BUFFERSIZE, options.bufferSize), 0);
  }
  int status = pushDenvData(envelope, message, keys, options, &result);
  if (status == 0 && options.detached != nullptr) {
    status = pushDenvData(envelope, *options.detached, keys, options, &result);
  }
  if (status == 0) {
    status = quilFlushData(envelope);
    const int popStatus = popAll(envelope, options.popSize, &result.output);
    if (status == 0) status = popStatus;
  }
  if (status != 0) {
    // Whatever is still readable after a failure.
    (void)popAll(envelope, options.popSize, &result.output);
  }
  if (status == 0 && options.askSignature) {
    status = quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE_RESULT, &result.sigResult);
  }
  result.status = status;
  if (status != 0) result.errorText = envelopeErrorText(envelope);
  if (options.inspect) options.inspect(envelope);
  // An envelope left unfinished says so when it goes.
  const int destroyStatus = quilDestroyEnvelope(envelope);
  if (status == 0) {
    EXPECT_EQ(destroyStatus, QUIL_OK);
  }
  return result;
}

// An enveloping object of the format, set up by `setup`, run over the data.
inline RunResult envelopeWith(int format, const std::function<void(int)>& setup, const Bytes& data,
                              bool knownSize, size_t pushSize = 65536) {
  int env = -1;
  EXPECT_EQ(quilCreateEnvelope(&env, QUIL_UNUSED, format), QUIL_OK);
  if (setup) setup(env);
  if (knownSize) {
    EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(data.size())), 0);
  }
  RunResult result = pushPopAll(env, data, pushSize, 65536);
  const int destroyStatus = quilDestroyEnvelope(env);
  if (result.status == 0) result.status = destroyStatus;
  return result;
}

inline std::string pemOf(const std::string& name) {
  const std::string base = signerFiles().dir + "/" + name;
  if (runShell("test -f " + base + ".pem") != 0) {
    EXPECT_EQ(runShell("openssl x509 -inform DER -in " + base + ".der -out " + base + ".pem"), 0);
  }
  return base + ".pem";
}
inline std::string keyPath(const std::string& name) { return signerFiles().dir + "/" + name + ".key"; }

inline int aesSessionKey(const Bytes& key) {
  int context = -1;
  EXPECT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES), QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key.data(), static_cast<int>(key.size())),
            QUIL_OK);
  return context;
}

}  // namespace qv::envtest
