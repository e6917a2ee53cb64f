// Waits on the state of another thread of this process, for tests that must order a step after
// another thread has reached a lock it cannot take yet (rather than sleep and hope it got there).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>

namespace vorlix_test {

// The kernel's id of the calling thread (what WaitUntilDoneOrBlocked takes).
pid_t CurrentThreadId();

// Waits until `done` is true or the thread `tid` of this process is blocked in a futex wait (a
// mutex or condition variable it cannot take yet), polling its state in /proc. Returns false when
// neither happened within `bound`. Call it once the thread has passed every wait that may come
// before the one meant, so that the futex it waits on is that one. Thread-safe.
bool WaitUntilDoneOrBlocked(pid_t tid, const std::atomic<bool>& done,
                            std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace vorlix_test
