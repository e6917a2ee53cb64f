// Objects and the process they belong to. PerProcess: one object per process for the thread pools
// (shared_work.cc, background_task.cc) and the RocksDB databases, made again in a forked child:
// the fork copies the parent's objects but none of their threads. OpeningProcess: what a
// connection or a database handle remembers of the process that opened it, so that a forked
// child never uses (nor closes) what belongs to its parent.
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

// The process that made this object (or last took it over). Thread-safe; copies keep the process.
class OpeningProcess {
 public:
  OpeningProcess() : pid_(getpid()) {}
  OpeningProcess(const OpeningProcess& other) : pid_(other.pid_.load()) {}
  OpeningProcess& operator=(const OpeningProcess& other) {
    pid_.store(other.pid_.load());
    return *this;
  }

  // Whether the calling process is another one than the opener: a forked child.
  bool IsOther() const { return pid_.load(std::memory_order_relaxed) != getpid(); }
  // Makes the calling process the opener (once it opened a connection of its own).
  void TakeOver() { pid_.store(getpid()); }

 private:
  std::atomic<pid_t> pid_;
};

}  // namespace vorlix::internal
