// The lock of an object that a forked child may inherit.
//
// A forked child has only the thread that forked. A mutex that another thread of the parent held
// at the fork stays held in the child for good, and what it guards may be half-changed: a child
// that waited for it would wait forever. An InheritableMutex is a plain mutex in the process that
// made it and in a child that inherits it free; in a child that inherits it held by another
// thread (the object was inside a call at the fork) it is lost: every lock() throws
// std::runtime_error kHeldAtFork at once instead of waiting, in that child and in its own children.
// The forking thread's own hold carries over to the child unchanged.
//
// Thread-safe like std::mutex; meets the Lockable requirements (std::unique_lock, std::lock_guard).
// Every live InheritableMutex is known to a process-wide list, which a fork handler
// (pthread_atfork) reads in the child, before the child runs anything else.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace vorlix {

inline constexpr char kHeldAtFork[] =
    "This object was in use by another thread when the process forked, and cannot be used in the "
    "forked child; open it again in the child, or start child processes with the spawn method.";

class InheritableMutex {
 public:
  InheritableMutex();
  ~InheritableMutex();
  InheritableMutex(const InheritableMutex&) = delete;
  InheritableMutex& operator=(const InheritableMutex&) = delete;

  // Throws std::runtime_error kHeldAtFork when the mutex is lost (see above).
  void lock();
  // False when another thread holds it or it is lost.
  bool try_lock();
  void unlock();

  // Whether this process inherited the mutex held by another thread at a fork.
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  friend struct InheritableMutexFork;

  std::mutex mutex_;
  std::atomic<pthread_t> owner_{};  // the holder while held (set after it locked)
  std::atomic<bool> lost_{false};
};

}  // namespace vorlix
