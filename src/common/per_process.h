// One object per process for the thread pools (shared_work.cc, background_task.cc), made again in
// a forked child: the fork copies the parent's pool objects but none of their threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace vorlix::internal {

// The calling process's T, default-constructed on first use (and again on first use in a forked
// child; the parent's object is left behind). Never destroyed: detached threads use it until the
// process ends. Takes no lock, since a fork can copy a lock held by another thread, which the
// child could then never take. Thread-safe.
template <typename T>
T& PerProcess() {
  struct Owned {
    T object;
    pid_t owner;
  };
  static std::atomic<Owned*> current{nullptr};
  const pid_t pid = getpid();
  Owned* owned = current.load();
  if (owned != nullptr && owned->owner == pid) return owned->object;
  auto* fresh = new Owned{T(), pid};
  if (current.compare_exchange_strong(owned, fresh)) return fresh->object;
  delete fresh;  // another thread of this process made one first: `owned` holds it now
  return owned->object;
}

}  // namespace vorlix::internal
