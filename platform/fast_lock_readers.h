// A gate beside a lock that lets threads work on data of their own without taking the lock:
// a thread passes the gate while no lock holder has closed it, and a holder that closes it waits
// for every thread inside to leave. Passing costs a store and a load on lines the thread mostly
// keeps to itself; closing costs a scan of the threads that have used the gate.
#pragma once

#include <cstdint>

namespace qv::platform {

// Threads that can be inside at once; a thread beyond them never passes (it takes the lock).
inline constexpr int32_t READ_GATE_THREADS = 256;

struct alignas(64) ReadGateMark {
  uint32_t inside;  // 1 while the thread is past the gate
  unsigned char padding[60];
};

// Zero-filled = open, nobody inside.
struct ReadGate {
  alignas(64) uint32_t closed;  // 1 while a lock holder keeps threads out
  unsigned char padding[60];
  ReadGateMark marks[READ_GATE_THREADS];
};

// False when the gate is closed (or the thread has no mark): the caller takes the lock instead.
[[nodiscard]] bool enterReadGate(ReadGate* gate) noexcept;
void leaveReadGate(ReadGate* gate) noexcept;
// For the lock's holder: closing waits until no other thread is inside. The caller's own mark
// is not waited for, so a thread inside that takes the lock can't wait for itself.
void closeReadGate(ReadGate* gate) noexcept;
void openReadGate(ReadGate* gate) noexcept;
// In a fork child, whose only thread is the forking one: open, nobody inside.
void resetReadGateInChild(ReadGate* gate) noexcept;

}  // namespace qv::platform
