#include "common/background_task.h"

#include <omp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/per_process.h"
#include "common/shared_work.h"

namespace vorlix {
namespace internal {

// One per process (PerProcess: a forked child makes its own). Idle writers sleep on their own
// condition variable until handed a task; whoever waits for a task sleeps on `finished_` until
// the writer marks it done. A writer touches its task only between being handed it and marking it
// done (both under `mutex_`), so the task may be destroyed as soon as its waiter sees it done.
class WriterPool {
 public:
  // Hands the task to an idle writer, or to a new one while fewer than kMaxWriterThreads run;
  // false when neither is possible (nothing is started then).
  bool TryStart(BackgroundTask* task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      Writer* writer = idle_.back();
      idle_.pop_back();
      writer->task = task;
      writer->wake.notify_one();
      return true;
    }
    if (started_ == kMaxWriterThreads) return false;
    auto* writer = new Writer;  // never freed, like the pool
    writer->task = task;
    try {
      std::thread([this, writer] { Loop(*writer); }).detach();
    } catch (const std::system_error&) {
      delete writer;
      return false;
    }
    ++started_;
    return true;
  }

  void WaitFor(const BackgroundTask& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return task.done_; });
  }

 private:
  struct Writer {
    std::condition_variable wake;
    BackgroundTask* task = nullptr;  // the task handed over and not done yet
  };

  void Loop(Writer& writer) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      writer.wake.wait(lock, [&] { return writer.task != nullptr; });
      BackgroundTask* task = writer.task;
      lock.unlock();
      omp_set_num_threads(1);
      SetStepThreads(task->step_threads_);
      task->Run();
      lock.lock();
      task->done_ = true;
      writer.task = nullptr;
      idle_.push_back(&writer);
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Writer*> idle_;  // the most recently idle last
  int started_ = 0;
};

}  // namespace internal

BackgroundTask::BackgroundTask(std::function<void()> body)
    : body_(std::move(body)), step_threads_(StepThreads()) {
  internal::WriterPool& pool = internal::PerProcess<internal::WriterPool>();
  if (pool.TryStart(this)) {
    writer_ = &pool;
  } else {
    Run();
  }
}

BackgroundTask::~BackgroundTask() {
  if (writer_ != nullptr) writer_->WaitFor(*this);
}

void BackgroundTask::Run() noexcept {
  try {
    body_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void BackgroundTask::Wait() {
  if (writer_ != nullptr) std::exchange(writer_, nullptr)->WaitFor(*this);
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace vorlix
