// Ctrl-C for native work that runs with the interpreter lock released. Python runs signal handlers
// only on its main thread and only when that thread runs Python code, so a long native call made
// from the main thread (training) would otherwise hold off KeyboardInterrupt until it returns.
// A SignalWatch hands the native work a StopRequested hook (common/interruption.h) that, at its
// stop points, takes the lock for a moment and runs the pending handlers; the exception a handler
// raises is kept and raised again once the work has stopped.
//
//   SignalWatch watch;
//   params.stop_requested = watch.Hook();
//   try {
//     py::gil_scoped_release unlocked;
//     index.TrainIndex(params);
//   } catch (const Interrupted&) {
//     watch.Raise();
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>

#include "common/interruption.h"

namespace vorlix::python {

class SignalWatch {
 public:
  // Handlers are not run more often than this, so that a hook asked in a tight loop costs a
  // clock read and other Python threads keep the lock.
  static constexpr std::chrono::milliseconds kInterval{50};

  // Call with the interpreter lock held, on the thread that will run the native work.
  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The hook for the native work, to be asked on the thread that made this object, without the
  // interpreter lock, while this object lives. On the main thread it runs the pending signal
  // handlers (at most every kInterval) and answers true once one of them raised; on any other
  // thread, where Python runs no handlers, it is empty.
  StopRequested Hook();

  // Call with the interpreter lock held, after the work stopped with vorlix::Interrupted: raises
  // the exception the handler raised (KeyboardInterrupt for Ctrl-C).
  [[noreturn]] void Raise();

 private:
  bool main_thread_ = false;
  std::chrono::steady_clock::time_point next_check_;
  std::optional<pybind11::error_already_set> raised_;
};

}  // namespace vorlix::python
