#include "common/inheritable_mutex.h"

#include <stdexcept>
#include <unordered_set>

namespace vorlix {

// The process-wide list of live mutexes and the fork handlers that read it. The list's own lock
// is held across every fork of the process (taken before, released after in both processes), so
// neither process finds it held by a thread it does not have.
struct InheritableMutexFork {
  static std::mutex& ListLock() {
    static auto* lock = new std::mutex;  // never destroyed: objects may outlive static destruction
    return *lock;
  }
  static std::unordered_set<InheritableMutex*>& List() {
    static auto* list = new std::unordered_set<InheritableMutex*>;
    return *list;
  }
  static void Before() { ListLock().lock(); }
  static void InParent() { ListLock().unlock(); }
  // Only the forking thread runs in the child now.
  static void InChild() {
    const pthread_t self = pthread_self();
    for (InheritableMutex* m : List()) {
      if (m->mutex_.try_lock()) {
        m->mutex_.unlock();
      } else if (!pthread_equal(m->owner_.load(), self)) {
        m->lost_.store(true, std::memory_order_release);
      }
    }
    ListLock().unlock();
  }
  static void Register(InheritableMutex* m) {
    static std::once_flag handlers;
    std::call_once(handlers, [] { pthread_atfork(&Before, &InParent, &InChild); });
    std::lock_guard<std::mutex> hold(ListLock());
    List().insert(m);
  }
  static void Unregister(InheritableMutex* m) {
    std::lock_guard<std::mutex> hold(ListLock());
    List().erase(m);
  }
};

InheritableMutex::InheritableMutex() { InheritableMutexFork::Register(this); }

InheritableMutex::~InheritableMutex() { InheritableMutexFork::Unregister(this); }

void InheritableMutex::lock() {
  if (lost()) throw std::runtime_error(kHeldAtFork);
  mutex_.lock();
  owner_.store(pthread_self());
}

bool InheritableMutex::try_lock() {
  if (lost() || !mutex_.try_lock()) return false;
  owner_.store(pthread_self());
  return true;
}

void InheritableMutex::unlock() {
  owner_.store(pthread_t{});
  mutex_.unlock();
}

}  // namespace vorlix
