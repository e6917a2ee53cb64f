#include "python/signal_watch.h"

#include <pythread.h>

namespace py = pybind11;

namespace vorlix::python {

SignalWatch::SignalWatch() : next_check_(std::chrono::steady_clock::now()) {
  const py::object main = py::module_::import("threading").attr("main_thread")();
  main_thread_ = main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

StopRequested SignalWatch::Hook() {
  if (!main_thread_) return {};
  return [this] {
    if (raised_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return false;
    next_check_ = now + kInterval;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0) return false;
    raised_.emplace();  // takes the handler's exception out of the thread's error state
    return true;
  };
}

void SignalWatch::Raise() {
  if (!raised_) {
    // The work was stopped by another hook than this object's: nothing of Python to raise.
    throw Interrupted();
  }
  py::error_already_set error = std::move(*raised_);
  raised_.reset();
  throw error;
}

}  // namespace vorlix::python
