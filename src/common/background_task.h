// One function run on a writer thread while the caller goes on: a store write beside the parallel
// work that prepares the next one, for instance.
//
//   BackgroundTask write([&] { store.BatchPushItems(...); });
//   ... work of the calling thread (and its shared steps) ...
//   write.Wait();  // rethrows what the write threw
//
// The writer threads form one pool per process: started when a task finds none idle (at most
// kMaxWriterThreads), then kept for the life of the process, asleep while idle; a forked child
// starts its own. A task never waits in a queue: when no writer is idle and no more can be
// started, the function runs at once, on the calling thread, inside the constructor (its
// exception is still kept for Wait). So a task may itself start tasks and wait for them without
// ever waiting for a writer that another waiting task holds.
//
// On a writer the function runs OpenMP regions on its thread alone, as code inside a parallel
// region would: it never builds a second team of its own beside the caller's. Its shared steps
// (common/shared_work.h) get the caller's StepThreads(). Each task starts with these settings,
// whatever an earlier task on the same writer changed. See common/parallel.h for how this fits
// with the other ways of running work in parallel.
//
// Not copyable or movable; the function must outlive nothing it refers to past Wait() or
// destruction. Tasks may be started and waited for from any thread.
#pragma once

#include <exception>
#include <functional>

namespace vorlix {

namespace internal {
class WriterPool;
}

// The most writer threads a process runs.
inline constexpr int kMaxWriterThreads = 16;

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
  friend class internal::WriterPool;

  void Run() noexcept;

  std::function<void()> body_;
  std::exception_ptr failure_;
  int step_threads_;                        // the starter's StepThreads()
  internal::WriterPool* writer_ = nullptr;  // the pool running it, until waited for
  bool done_ = false;                       // set by the writer, under the pool's lock
};

}  // namespace vorlix
