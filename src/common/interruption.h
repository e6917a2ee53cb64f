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

#include <algorithm>
#include <chrono>
#include <cstddef>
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

// Runs `work(begin, end)` over the items [0, total) in consecutive slices, asking `stop` between
// two slices (never before the first nor after the last), so that each slice boundary is a stop
// point. The first slice has `first` items; each later one is sized from the time the one before
// took, so that a slice lasts about kSliceTime, and has at least `minimum` items (and at most four
// times as many as the one before). With an empty `stop` the whole range is one slice. Throws
// vorlix::Interrupted when `stop` answers true; what `work` or `stop` throws passes unchanged.
inline constexpr std::chrono::milliseconds kSliceTime{250};

template <typename Work>
void RunInSlices(size_t total, size_t first, size_t minimum, const StopRequested& stop,
                 Work&& work) {
  if (!stop) {
    if (total > 0) work(size_t{0}, total);
    return;
  }
  using Clock = std::chrono::steady_clock;
  size_t size = std::max<size_t>(1, first);
  for (size_t begin = 0; begin < total;) {
    if (begin > 0 && stop()) throw Interrupted();
    const size_t end = begin + std::min(size, total - begin);
    const Clock::time_point start = Clock::now();
    work(begin, end);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double wanted = std::chrono::duration<double>(kSliceTime).count();
    const double scaled = took > 0 ? static_cast<double>(end - begin) * wanted / took
                                   : 4.0 * static_cast<double>(end - begin);
    size = static_cast<size_t>(
        std::clamp(scaled, static_cast<double>(std::max<size_t>(1, minimum)),
                   4.0 * static_cast<double>(end - begin)));
    begin = end;
  }
}

}  // namespace vorlix
