#include "support/thread_wait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace vorlix_test {
namespace {

// Whether the thread sits in the futex system call: /proc/self/task/<tid>/syscall starts with the
// number of the call a blocked thread is in ("running" when it runs).
bool InFutexWait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  return static_cast<bool>(in >> call) && call == std::to_string(SYS_futex);
}

}  // namespace

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool WaitUntilDoneOrBlocked(pid_t tid, const std::atomic<bool>& done,
                            std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  // Blocked: seen in the call throughout a few milliseconds (not a wake-up passing through it).
  std::optional<Clock::time_point> since;
  while (Clock::now() < deadline) {
    if (done.load()) return true;
    if (!InFutexWait(tid)) {
      since.reset();
    } else if (!since) {
      since = Clock::now();
    } else if (Clock::now() - *since >= std::chrono::milliseconds(5)) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace vorlix_test
