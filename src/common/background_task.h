// One function run on a thread of its own while the caller goes on: a store write beside the
// OpenMP work that prepares the next one, for instance.
//
//   BackgroundTask write([&] { store.BatchPushItems(...); });
//   ... work of the calling thread (and its OpenMP team) ...
//   write.Wait();  // rethrows what the write threw
//
// The thread runs OpenMP regions on itself alone, as code inside a parallel region would: it never
// builds a second team of its own beside the caller's. Its shared steps (common/shared_work.h)
// get the caller's StepThreads(). When no thread can be started the
// function runs at once, on the calling thread, inside the constructor (its exception is still
// kept for Wait). Not copyable or movable; the function must outlive nothing it refers to past
// Wait() or destruction.
#pragma once

#include <exception>
#include <functional>
#include <thread>

namespace vorlix {

class BackgroundTask {
 public:
  explicit BackgroundTask(std::function<void()> body);
  // Waits for the function; an exception Wait() has not rethrown is dropped.
  ~BackgroundTask();

  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Waits for the function to end, then rethrows its exception, if any (once: later calls return).
  void Wait();

 private:
  void Run() noexcept;

  std::function<void()> body_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace vorlix
