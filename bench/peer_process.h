// Peer programs for the protocol benchmarks: each benchmark runs inside a network namespace of
// its own (the peers bind every interface), starts its peer by pid, waits for its port and
// stops it with bounded waits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchpeer {

inline int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

inline double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Outside the namespace: runs this program again inside one and gives its exit status; -1
// when already inside. Without root nothing runs and the benchmark says so.
inline int runInNamespace(const char* argv0, const char* name) {
  if (std::getenv("QV_BENCH_NAMESPACE") != nullptr) return -1;
  if (::geteuid() != 0) {
    std::printf("%s: needs root for a network namespace\n", name);
    return 0;
  }
  const std::string command = std::string("timeout 600 unshare --net sh -c 'ip link set lo up && "
                                          "QV_BENCH_NAMESPACE=1 exec ") + argv0 + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

// The program at argv[0] with its output discarded, once it accepts connections on port (at
// most about five seconds).
inline pid_t startPeer(const std::vector<std::string>& argv, int port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    (void)::dup2(null, 1);
    (void)::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  for (int i = 0; i < 500 && sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "'") != 0; i++) {
    ::usleep(10000);
  }
  return pid;
}

// TERM, then KILL after about two seconds.
inline void stopPeer(pid_t pid) {
  if (pid <= 0) return;
  (void)::kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  (void)::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
}

}  // namespace benchpeer
