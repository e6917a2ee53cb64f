// The failures of steps that run side by side (on writer threads, common/background_task.h, beside
// the calling thread's own step): each step's failure is kept while the others go on, and once all
// have ended the failure of the lowest-numbered step is raised.
#pragma once

#include <array>
#include <cstddef>
#include <exception>

namespace vorlix {

template <size_t kSteps>
class StepFailures {
 public:
  // Runs `step` and keeps what it throws as the failure of step `slot`.
  template <typename Step>
  void Run(size_t slot, const Step& step) {
    try {
      step();
    } catch (...) {
      failures_[slot] = std::current_exception();
    }
  }
  // Rethrows the failure of the lowest-numbered step that failed, if any.
  void Raise() const {
    for (const std::exception_ptr& failure : failures_) {
      if (failure) std::rethrow_exception(failure);
    }
  }

 private:
  std::array<std::exception_ptr, kSteps> failures_;
};

}  // namespace vorlix
