#include "python/released_gil.h"

#include <pthread.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace vorlix::python {
namespace {

// Set once, by the close at exit, with the interpreter lock held.
std::atomic<bool> g_closed{false};
// Calls that released the lock and have not yet taken it back (or been parked). Counted up with
// the lock held; counted down by a call once it holds the lock again, or as it parks.
std::atomic<int> g_in_flight{0};
// Calls inside their native work: counted up with the lock held, counted down as the work ends,
// before the lock is taken back.
std::atomic<int> g_native{0};

// Sleeps in steps of a millisecond until `count` is 0 or `limit` has passed. Takes no lock.
void WaitUntilNone(const std::atomic<int>& count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[noreturn]] void Park() {
  for (;;) pause();
}

void CloseNativeCalls() {
  g_closed.store(true);
  if (g_in_flight.load() == 0) return;
  // The lock released, so that the calls that were taking it back when the close came get it.
  py::gil_scoped_release unlocked;
  WaitUntilNone(g_in_flight, kExitWait);
}

void BeforeFork() { WaitUntilNone(g_native, kForkWait); }

// The child has none of the threads whose calls were counted (the forking thread is in none: it
// holds the interpreter lock).
void InChild() {
  g_native.store(0);
  g_in_flight.store(0);
}

}  // namespace

ReleasedGil::ReleasedGil() {
  if (g_closed.load()) return;
  g_in_flight.fetch_add(1);
  g_native.fetch_add(1);
  state_ = PyEval_SaveThread();
}

ReleasedGil::~ReleasedGil() {
  if (state_ == nullptr) return;
  g_native.fetch_sub(1);
  // Once closed, or finalising, taking the lock back could end this thread from inside the
  // acquisition; it parks instead. A call that saw neither takes the lock back while the close
  // waits with it released, since the close counts it in flight until it holds the lock.
  if (g_closed.load() || _Py_IsFinalizing()) {
    g_in_flight.fetch_sub(1);
    Park();
  }
  PyEval_RestoreThread(state_);
  g_in_flight.fetch_sub(1);
}

void CloseNativeCallsAtExit() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&CloseNativeCalls));
}

void WaitForNativeCallsAtFork() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(&BeforeFork, nullptr, &InChild); });
}

}  // namespace vorlix::python
