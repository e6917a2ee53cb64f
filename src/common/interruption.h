// Stopping long native work at the caller's request (Ctrl-C in Python, for one).
//
// A long computation takes a StopRequested hook and asks it at its stop points: places where
// stopping leaves nothing half-done (between k-means iterations, never inside a parallel step).
// The hook is asked on the thread that started the computation only, so it may do what that
// thread may do (take the caller's locks, run the caller's signal handlers); other threads of the
// computation learn of the stop at their own next stop point. When the hook answers true the
// computation stops, cleans up as on any failure (wiping what held plaintext) and throws
// vorlix::Interrupted, which the layers between pass on unchanged to the caller that supplied
// the hook. The layers below the caller know nothing of what the hook looks at.
#pragma once

#include <exception>
#include <functional>

namespace vorlix {

// Answers whether the caller wants the computation stopped. An empty hook never stops it. A hook
// that throws stops the computation with its own exception.
using StopRequested = std::function<bool()>;

// Thrown by a computation that stopped because its StopRequested hook answered true.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "Interrupted at the caller's request"; }
};

}  // namespace vorlix
