#include "search/blas_buffer.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

extern "C" void sgemm_();

namespace vorlix {
namespace {

// Room checked for a buffer: OpenBLAS's largest BUFFER_SIZE on x86-64 (128 MiB), the page it adds
// for alignment, and what the allocator adds around a mapping of that size.
constexpr size_t kBufferRoom = (size_t{128} << 20) + (size_t{64} << 10);
constexpr int kMaxBuffers = 32;

using AllocFn = void* (*)(int);
using FreeFn = void (*)(void*);

struct BlasAllocator {
  AllocFn alloc = nullptr;
  FreeFn free = nullptr;
};

// The buffer functions of the BLAS library our own sgemm_ references are bound to (a library
// loaded with RTLD_LOCAL is not reachable through the global lookup). The handle stays open: the
// library is a dependency of ours and is not unloaded before us.
BlasAllocator FindAllocator() {
  Dl_info info{};
  void* handle = nullptr;
  if (dladdr(reinterpret_cast<void*>(&sgemm_), &info) != 0 && info.dli_fname != nullptr) {
    handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }
  void* lookup = handle != nullptr ? handle : RTLD_DEFAULT;
  auto alloc = reinterpret_cast<AllocFn>(dlsym(lookup, "blas_memory_alloc"));
  auto release = reinterpret_cast<FreeFn>(dlsym(lookup, "blas_memory_free"));
  if (alloc == nullptr || release == nullptr) return {};
  return {alloc, release};
}

// Whether the address space has `bytes` of room, checked by reserving that much (without
// memory behind it) and giving it back.
bool HasRoom(size_t bytes) {
  void* room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}

// The lease count and the number of buffers that may be leased, in one word so that a lease is
// taken against the limit it saw: limit in the high half, leases in the low half.
constexpr uint64_t kLimitUnit = uint64_t{1} << 32;
constexpr uint64_t kLeaseMask = kLimitUnit - 1;

class BufferGate {
 public:
  BufferGate() : blas_(FindAllocator()) {}

  // A lease is taken without the mutex while a reserved buffer is free (the usual case, taken
  // once per product); the mutex is for reserving and for waiting.
  void Acquire() {
    if (blas_.alloc == nullptr) return;
    if (TryTake()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    struct Uncount {
      std::atomic<int>& waiting;
      ~Uncount() { --waiting; }
    } uncount{waiting_};
    for (;;) {
      if (TryTake()) return;
      if (!growing_ && reserved_ < kMaxBuffers &&
          HasRoom(kBufferRoom + (reserved_ == 0 ? 0 : kBlasBufferHeadroom))) {
        Grow(lock);
        continue;
      }
      if (reserved_ == 0 && !growing_) throw std::bad_alloc();
      returned_.wait(lock);
    }
  }

  // A waiter counts itself (under the mutex) before it checks for a free buffer, and a release
  // frees its buffer before it looks for waiters: either the waiter sees the buffer or the release
  // sees the waiter and wakes it under the mutex, so no wake-up is lost.
  void Release() {
    if (blas_.alloc == nullptr) return;
    state_.fetch_sub(1);
    if (waiting_.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.notify_all();
  }

  int reserved() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_;
  }

 private:
  // Takes a buffer when fewer than the leasable ones are leased.
  bool TryTake() {
    uint64_t state = state_.load();
    while ((state & kLeaseMask) < (state >> 32)) {
      if (state_.compare_exchange_weak(state, state + 1)) return true;
    }
    return false;
  }

  // Reserves one more buffer. New leases are held off (limit 0) until every lease held is back:
  // then every reserved buffer is free, taking `reserved_` of them finds those, and the one taken
  // beyond them is a new buffer. All are given back, so the table holds them free for the leases.
  void Grow(std::unique_lock<std::mutex>& lock) {
    growing_ = true;
    uint64_t state = state_.load();
    while (!state_.compare_exchange_weak(state, state & kLeaseMask)) {
    }
    returned_.wait(lock, [&] { return (state_.load() & kLeaseMask) == 0; });
    std::vector<void*> held;
    held.reserve(static_cast<size_t>(reserved_) + 1);
    for (int i = 0; i <= reserved_; ++i) held.push_back(blas_.alloc(0));
    for (void* buffer : held) blas_.free(buffer);
    ++reserved_;
    state_.store(static_cast<uint64_t>(reserved_) << 32);
    growing_ = false;
    returned_.notify_all();
  }

  const BlasAllocator blas_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::atomic<uint64_t> state_{0};  // limit << 32 | leases; the limit changes under mutex_ only
  int reserved_ = 0;                // under mutex_
  bool growing_ = false;            // under mutex_
  std::atomic<int> waiting_{0};     // changed under mutex_ only
};

BufferGate& Gate() {
  static BufferGate* gate = new BufferGate();  // used until the process ends
  return *gate;
}

}  // namespace

BlasBufferLease::BlasBufferLease() { Gate().Acquire(); }

BlasBufferLease::~BlasBufferLease() { Gate().Release(); }

int BlasBufferLease::Reserved() { return Gate().reserved(); }

}  // namespace vorlix
