#include "common/background_task.h"

#include <omp.h>

#include <system_error>
#include <utility>

#include "common/shared_work.h"

namespace vorlix {

BackgroundTask::BackgroundTask(std::function<void()> body) : body_(std::move(body)) {
  try {
    thread_ = std::thread([this, steps = StepThreads()] {
      omp_set_num_threads(1);
      internal::SetStepThreads(steps);
      Run();
    });
  } catch (const std::system_error&) {
    Run();
  }
}

BackgroundTask::~BackgroundTask() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundTask::Run() noexcept {
  try {
    body_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void BackgroundTask::Wait() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace vorlix
