// The slow poll's immediate part, on the requesting thread: the system generator, the processor's
// generator and the machine's sensors; then the background thread for everything slow.
#include <cstring>
#include <iterator>

#include "platform/entropy_sources.h"
#include "platform/platform.h"
#include "randomness/poll_sources.h"
#include "randomness/poll_state.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

// Runs the quick sources on the calling thread, then starts the background poll. slowPoll asks the
// system generator first, then the processor's, each through sendGenerator, which sends 64 bytes
// and their quality. It then lends a scratch buffer to pollSensors, where directory callbacks add
// sensor readings to one accumulator per group. A source that fails doesn't hold back the next,
// but the stop flag is checked between them and ends the poll early.
inline constexpr int32_t GENERATOR_BYTES = 64;
inline constexpr int32_t SYSTEM_RNG_QUALITY = 60;
inline constexpr int32_t HARDWARE_RNG_QUALITY = 70;
inline constexpr int32_t SENSOR_BUFFER = 4096;
// Enough for the single decimal number a sensor file holds.
inline constexpr int32_t SENSOR_VALUE_BYTES = 32;
inline constexpr int32_t MAX_SENSOR_DEVICES = 64;
inline constexpr int32_t MAX_SENSOR_FILES = 256;

// A sensor group: files in a hwmon device whose names start with one of the prefixes and end in
// "_input". Each group present credits 10, so all four together stay at 40.
struct SensorGroup {
  const char* name;
  // Unused slots are null, and isGroupFile skips them.
  const char* prefixes[3];
  int32_t quality;
};
constexpr SensorGroup kHwmonGroups[] = {
    {"hwmon temperatures", {"temp", nullptr, nullptr}, 10},
    {"hwmon fans", {"fan", nullptr, nullptr}, 10},
    {"hwmon voltage, current and power", {"in", "curr", "power"}, 10},
};
inline constexpr int32_t THERMAL_QUALITY = 10;
// Three groups at 10 plus 10 for the thermal zones make exactly 40. The assertion counts groups
// and assumes 10 for each, so a different quality in the table must be matched here.
static_assert(std::size(kHwmonGroups) * 10 + THERMAL_QUALITY <= 40);

struct SensorWalk {
  PollScratch* scratch;
  RandomDataInfo* info;
  const SensorGroup* group;
  // Set only while that device's files are being listed.
  const char* device;  // the hwmon device directory
  int32_t bytes;
};

[[nodiscard]] bool isGroupFile(const SensorGroup* group, const char* name) noexcept {
  const size_t length = std::strlen(name);
  static constexpr char kSuffix[] = "_input";
  // sizeof counts the terminator, so a name needs at least seven characters, one of them before
  // "_input". This also keeps the pointer below from starting ahead of the name. For
  // "temp1_input", length 11, the comparison starts at index 5; "temp1_max" fails it.
  if (length < sizeof(kSuffix) ||
      std::strcmp(name + length - (sizeof(kSuffix) - 1), kSuffix) != 0) {
    return false;
  }
  for (const char* prefix : group->prefixes) {
    if (prefix != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

bool visitSensorFile(void* context, const char* name) {
  auto* walk = static_cast<SensorWalk*>(context);
  if (pollShouldStop()) return false;
  char path[512];
  if (isGroupFile(walk->group, name) && joinPath(path, sizeof(path), walk->device, name, nullptr)) {
    walk->bytes += addFile(walk->scratch, walk->info, path, SENSOR_VALUE_BYTES);
  }
  return true;
}

bool visitHwmonDevice(void* context, const char* name) {
  auto* walk = static_cast<SensorWalk*>(context);
  char device[256];
  if (!joinPath(device, sizeof(device), "/sys/class/hwmon", name, nullptr)) return true;
  // The walk borrows this local array, so the pointer is cleared again before the array goes out
  // of scope. The byte count carries on across devices, giving one total for the group.
  walk->device = device;
  (void)platform::entropyListDirectory(device, visitSensorFile, walk, MAX_SENSOR_FILES);
  walk->device = nullptr;
  return !pollShouldStop();
}

bool visitThermalZone(void* context, const char* name) {
  auto* walk = static_cast<SensorWalk*>(context);
  char path[256];
  // 12 is the length of "thermal_zone"; other entries, such as cooling devices, are skipped.
  if (std::strncmp(name, "thermal_zone", 12) == 0 &&
      joinPath(path, sizeof(path), "/sys/class/thermal", name, "temp")) {
    walk->bytes += addFile(walk->scratch, walk->info, path, SENSOR_VALUE_BYTES);
  }
  return !pollShouldStop();
}

// 64 bytes from a generator, sent with its quality; false when it failed or was refused.
[[nodiscard]] bool sendGenerator(const char* source, int32_t (*read)(void*, int32_t),
                                 int32_t quality, bool systemRng) noexcept {
  uint8_t bytes[GENERATOR_BYTES];
  const int32_t got = read(bytes, GENERATOR_BYTES);
  bool accepted = false;
  // A short read is discarded whole: 32 bytes out of 64 would be neither sent nor credited.
  if (got == GENERATOR_BYTES) accepted = statusOK(sendEntropy(bytes, GENERATOR_BYTES));
  platform::wipeMemory(bytes, sizeof(bytes));
  // The mark must come before the quality, which it lets reach 100.
  if (accepted && systemRng) markSystemRngContribution();
  const bool credited = accepted && statusOK(sendEntropyQuality(quality));
  // Bytes and quality are logged separately: when the data was accepted but its quality refused,
  // this shows 64 bytes with quality 0.
  logSource(source, accepted ? GENERATOR_BYTES : 0, credited ? quality : 0);
  return credited;
}

int32_t readHardwareRng(void* buffer, int32_t length) {
  return platform::entropyHardwareRandom(buffer, length);
}

int32_t readSystemRngSeam(void* buffer, int32_t length) { return readSystemRng(buffer, length); }

}  // namespace

int32_t readSystemRng(void* buffer, int32_t length) noexcept {
  // A reader set here replaces the kernel's generator entirely. Its result must be the full length
  // asked for, or sendGenerator discards the data.
  if (randomSeams.systemRngRead != nullptr) return randomSeams.systemRngRead(buffer, length);
  return platform::entropyGetrandom(buffer, length);
}

void pollSensors(PollScratch* scratch) noexcept {
  // Shared by all four accumulators in turn, so each must be finished, and thereby wiped, before
  // the next is initialised.
  uint8_t buffer[SENSOR_BUFFER];
  for (const SensorGroup& group : kHwmonGroups) {
    if (pollShouldStop()) return;
    RandomDataInfo info;
    if (statusError(initRandomData(&info, buffer, SENSOR_BUFFER))) return;
    SensorWalk walk = {scratch, &info, &group, nullptr, 0};
    (void)platform::entropyListDirectory("/sys/class/hwmon", visitHwmonDevice, &walk,
                                         MAX_SENSOR_DEVICES);
    (void)finishSource(&info, group.name, walk.bytes, group.quality);
  }
  if (pollShouldStop()) return;
  RandomDataInfo info;
  if (statusError(initRandomData(&info, buffer, SENSOR_BUFFER))) return;
  // Has no prefixes because visitThermalZone does its own name matching and never reads the group.
  static constexpr SensorGroup kThermal = {"thermal zones", {nullptr, nullptr, nullptr}, 10};
  SensorWalk walk = {scratch, &info, &kThermal, nullptr, 0};
  (void)platform::entropyListDirectory("/sys/class/thermal", visitThermalZone, &walk,
                                       MAX_SENSOR_DEVICES);
  (void)finishSource(&info, kThermal.name, walk.bytes, THERMAL_QUALITY);
}

void slowPoll() noexcept {
  if (pollShouldStop()) return;
  (void)sendGenerator("getrandom", readSystemRngSeam, SYSTEM_RNG_QUALITY, true);
  if (pollShouldStop()) return;
  (void)sendGenerator(platform::entropyHardwareSource() != nullptr
                          ? platform::entropyHardwareSource()
                          : "hardware generator",
                      readHardwareRng, HARDWARE_RNG_QUALITY, false);
  PollScratch scratch = {static_cast<uint8_t*>(platform::heapAlloc(POLL_FILE_BUFFER))};
  // Without memory only the sensors are skipped; the background poll still starts and allocates
  // its own buffer.
  if (scratch.buffer != nullptr) {
    pollSensors(&scratch);
    platform::heapFreeWiped(scratch.buffer);
  }
  if (pollShouldStop()) return;
  (void)startBackgroundPoll();
}

}  // namespace qv
