// The background pass: once-per-process identities, statistics and the kernel's state files.
// Every step first checks the stop flag, so shutdown never waits for more than one file.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "core/sync/sync.h"
#include "platform/entropy_sources.h"
#include "platform/platform.h"
#include "randomness/poll_sources.h"
#include "randomness/poll_state.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

// Gathers the slower entropy in one pass of slowPollBackground, which lends a single file buffer
// to each source in turn. Identities come first and once per process, then statistics, then the
// kernel's files; the walk over all processes runs only when too few kernel files were accepted.
// Statistics and kernel files go out as one message per file. The other sources use gatherSource,
// which hands a Walk to directory callbacks that add to one accumulator and count bytes, and that
// count decides whether the quality is credited.
inline constexpr int32_t ACCUMULATOR_SIZE = 4096;
inline constexpr int32_t PNP_QUALITY = 10;
inline constexpr int32_t FIRMWARE_QUALITY = 10;
inline constexpr int32_t NETWORK_PARAMS_QUALITY = 5;
inline constexpr int32_t ADAPTERS_QUALITY = 10;
inline constexpr int32_t KERNEL_INFO_QUALITY = 100;
inline constexpr int32_t KERNEL_INFO_MIN_SENDS = 16;  // more than 15 accepted
inline constexpr int32_t PROCESSES_QUALITY = 100;
inline constexpr int32_t MAX_BUSES = 64;
inline constexpr int32_t MAX_DEVICES_PER_BUS = 1024;
inline constexpr int32_t MAX_TABLES = 128;
inline constexpr int32_t MAX_PROCESSES = 4096;
inline constexpr int32_t DEVICE_FILE_BYTES = 1024;
// A longer table contributes just its first 2048 bytes, because addFile limits the read.
inline constexpr int32_t FIRMWARE_TABLE_BYTES = 2048;

constexpr const char* kStatisticsFiles[] = {"/proc/net/dev", "/proc/net/snmp", "/proc/net/netstat",
                                            "/proc/diskstats"};

// Of these 25 paths, 16 must be accepted for the credit, so nine may be absent or unreadable on a
// given kernel. Cutting the list below 16 would rule the credit out and send every uninterrupted
// pass on to the process walk.
constexpr const char* kKernelInformationFiles[] = {
    "/proc/stat",
    "/proc/meminfo",
    "/proc/vmstat",
    "/proc/interrupts",
    "/proc/softirqs",
    "/proc/loadavg",
    "/proc/zoneinfo",
    "/proc/buddyinfo",
    "/proc/pagetypeinfo",
    "/proc/slabinfo",
    "/proc/schedstat",
    "/proc/uptime",
    "/proc/pressure/cpu",
    "/proc/pressure/memory",
    "/proc/pressure/io",
    "/proc/self/stat",
    "/proc/self/status",
    "/proc/self/io",
    "/proc/self/schedstat",
    "/proc/self/sched",
    "/proc/sys/fs/file-nr",
    "/proc/sys/fs/inode-nr",
    "/proc/sys/kernel/random/boot_id",
    "/proc/sys/kernel/random/uuid",
    "/proc/timer_list",
};

// The DMI fields a normal user may read; the serial numbers are root-only and simply fail.
constexpr const char* kDmiFiles[] = {
    "/sys/class/dmi/id/bios_date",    "/sys/class/dmi/id/bios_version",
    "/sys/class/dmi/id/board_name",   "/sys/class/dmi/id/board_serial",
    "/sys/class/dmi/id/product_name", "/sys/class/dmi/id/product_serial",
    "/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/chassis_serial",
    "/sys/class/dmi/id/modalias",
};

// The context handed through the directory listing to the callbacks. It owns nothing: its pointers
// must outlive the listing. The byte count is what finishSource later uses to grant or withhold
// the quality.
struct Walk {
  PollScratch* scratch;
  RandomDataInfo* info;
  const char* base;
  int32_t bytes;
};

bool visitBusDevice(void* context, const char* name) {
  auto* walk = static_cast<Walk*>(context);
  char path[512];
  for (const char* leaf : {"uevent", "modalias"}) {
    if (joinPath(path, sizeof(path), walk->base, name, leaf)) {
      walk->bytes += addFile(walk->scratch, walk->info, path, DEVICE_FILE_BYTES);
    }
  }
  return !pollShouldStop();
}

bool visitBus(void* context, const char* name) {
  auto* walk = static_cast<Walk*>(context);
  char devices[256];
  // A name that is refused or too long skips this bus only; the walk goes on.
  if (!joinPath(devices, sizeof(devices), "/sys/bus", name, "devices")) return true;
  // The copy shares the scratch buffer and accumulator but has its own base and count, so the
  // outer walk is undisturbed. Its base points at the local array, which is valid until the
  // listing below returns.
  Walk inner = *walk;
  inner.base = devices;
  inner.bytes = 0;
  (void)platform::entropyListDirectory(devices, visitBusDevice, &inner, MAX_DEVICES_PER_BUS);
  walk->bytes += inner.bytes;
  return !pollShouldStop();
}

bool visitFirmwareTable(void* context, const char* name) {
  auto* walk = static_cast<Walk*>(context);
  char path[256];
  if (joinPath(path, sizeof(path), walk->base, name, nullptr)) {
    const int32_t bytes = addFile(walk->scratch, walk->info, path, FIRMWARE_TABLE_BYTES);
    // A one-byte file still enters the accumulator but isn't counted. If no table gives two bytes
    // or more, the count stays 0 and pollFixedSources turns to the DMI fields.
    if (bytes >= 2) walk->bytes += bytes;
  }
  return !pollShouldStop();
}

bool visitProcess(void* context, const char* name) {
  auto* walk = static_cast<Walk*>(context);
  // Process directories have numeric names; entries such as "self" or "meminfo" are passed over
  // without ending the walk.
  if (name[0] < '0' || name[0] > '9') return true;
  char path[128];
  for (const char* leaf : {"stat", "statm"}) {
    // A process that has ended since the listing leaves nothing to read, which adds 0.
    if (joinPath(path, sizeof(path), "/proc", name, leaf)) {
      walk->bytes += addFile(walk->scratch, walk->info, path, DEVICE_FILE_BYTES);
    }
  }
  return !pollShouldStop();
}

void addToAccumulator(void* context, const void* data, int32_t length) {
  auto* walk = static_cast<Walk*>(context);
  // Data the accumulator refused isn't counted, so it can't earn the quality.
  if (statusOK(addRandomData(walk->info, data, length))) walk->bytes += length;
}

// One accumulator over a walk, credited when it gathered anything.
template <typename Gather>
void gatherSource(PollScratch* scratch, const char* source, int32_t quality,
                  Gather gather) noexcept {
  if (pollShouldStop()) return;
  // Lives on the stack for one source; finishSource wipes it through endRandomData.
  uint8_t buffer[ACCUMULATOR_SIZE];
  RandomDataInfo info;
  if (statusError(initRandomData(&info, buffer, ACCUMULATOR_SIZE))) return;
  // The base starts null, so a gather function whose callback joins paths from it must set it
  // first.
  Walk walk = {scratch, &info, nullptr, 0};
  gather(walk);
  (void)finishSource(&info, source, walk.bytes, quality);
}

}  // namespace

void pollFixedSources(PollScratch* scratch) noexcept {
  gatherSource(scratch, "device identities", PNP_QUALITY, [](Walk& walk) {
    (void)platform::entropyListDirectory("/sys/bus", visitBus, &walk, MAX_BUSES);
  });
  gatherSource(scratch, "firmware tables", FIRMWARE_QUALITY, [](Walk& walk) {
    // The ACPI tables are readable by root only; everyone else gets the DMI fields.
    if (platform::entropyPrivileged()) {
      walk.base = "/sys/firmware/acpi/tables";
      (void)platform::entropyListDirectory(walk.base, visitFirmwareTable, &walk, MAX_TABLES);
    }
    // Also covers a privileged process that found no usable table.
    if (walk.bytes == 0) {
      for (const char* path : kDmiFiles) {
        walk.bytes += addFile(walk.scratch, walk.info, path, DEVICE_FILE_BYTES);
      }
    }
  });
  gatherSource(scratch, "host and resolver", NETWORK_PARAMS_QUALITY, [](Walk& walk) {
    platform::entropyHostValues(addToAccumulator, &walk);
    walk.bytes += addFile(walk.scratch, walk.info, "/etc/resolv.conf", ACCUMULATOR_SIZE);
  });
  gatherSource(scratch, "network interfaces", ADAPTERS_QUALITY,
               [](Walk& walk) { (void)platform::entropyInterfaces(addToAccumulator, &walk); });
}

void pollStatistics(PollScratch* scratch) noexcept {
  // Counts accepted files, not bytes, and is logged as such.
  int32_t sent = 0;
  for (const char* path : kStatisticsFiles) {
    if (pollShouldStop()) return;
    if (sendFile(scratch, path)) sent++;
  }
  logSource("network and disk statistics", sent, 0);
}

int32_t pollKernelInformation(PollScratch* scratch) noexcept {
  int32_t accepted = 0;
  for (const char* path : kKernelInformationFiles) {
    // A stop returns the partial count without credit. That count may send the caller on to
    // pollProcesses, where gatherSource checks the flag again before reading.
    if (pollShouldStop()) return accepted;
    if (sendFile(scratch, path)) accepted++;
  }
  // The count is tested first, so no quality is sent for too few files: 16 accepted files ask for
  // 100, while 15 ask for nothing and leave the credit to the process walk.
  const bool credited =
      accepted >= KERNEL_INFO_MIN_SENDS && statusOK(sendEntropyQuality(KERNEL_INFO_QUALITY));
  logSource("kernel information", accepted, credited ? KERNEL_INFO_QUALITY : 0);
  return accepted;
}

void pollProcesses(PollScratch* scratch) noexcept {
  // Reading every process's files is the most expensive source: wait for start-up's driver
  // binding, and skip it when shutdown ended that wait.
  if (krnlWaitSemaphore(SEMAPHORE_DRIVERBIND) != TRUE_WORD) return;
  gatherSource(scratch, "process statistics", PROCESSES_QUALITY, [](Walk& walk) {
    (void)platform::entropyListDirectory("/proc", visitProcess, &walk, MAX_PROCESSES);
  });
}

void slowPollBackground() noexcept {
  if (pollShouldStop()) return;
  // Allocated before the claim below, so a failed allocation doesn't use up the once-per-process
  // turn.
  PollScratch scratch = {static_cast<uint8_t*>(platform::heapAlloc(POLL_FILE_BUFFER))};
  if (scratch.buffer == nullptr) return;
  // The claim is made before the work: a pass cut short by a stop doesn't repeat these sources in
  // the same process unless initRandomPolling clears the marker.
  if (claimOncePerProcess(OncePerProcess::FIXED_SOURCES, currentProcess())) {
    pollFixedSources(&scratch);
  }
  pollStatistics(&scratch);
  if (!pollShouldStop() && pollKernelInformation(&scratch) < KERNEL_INFO_MIN_SENDS) {
    pollProcesses(&scratch);
  }
  platform::heapFreeWiped(scratch.buffer);
}

}  // namespace qv
