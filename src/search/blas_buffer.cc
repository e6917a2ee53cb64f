#include "search/blas_buffer.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>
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

bool HasRoomForBuffer() {
  void* room = mmap(nullptr, kBufferRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, kBufferRoom);
  return true;
}

class BufferGate {
 public:
  BufferGate()
      : blas_(FindAllocator()),
        wanted_(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                           kMaxBuffers)) {}

  // A lease is taken without the mutex while every buffer wanted is reserved and one is free (the
  // usual case, taken once per product); the mutex is for reserving and for waiting.
  void Acquire() {
    if (blas_.alloc == nullptr) return;
    if (reserved_.load() == wanted_ && TryTake()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (in_use_.load() == 0 && reserved_.load() < wanted_) Reserve();
    if (reserved_.load() == 0) throw std::bad_alloc();
    ++waiting_;
    returned_.wait(lock, [&] { return TryTake(); });
    --waiting_;
  }

  // A waiter counts itself (under the mutex) before it checks for a free buffer, and a release
  // frees its buffer before it looks for waiters: either the waiter sees the buffer or the release
  // sees the waiter and wakes it under the mutex, so no wake-up is lost.
  void Release() {
    if (blas_.alloc == nullptr) return;
    in_use_.fetch_sub(1);
    if (waiting_.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.notify_one();
  }

 private:
  // Takes a buffer when fewer than the reserved ones are leased.
  bool TryTake() {
    int count = in_use_.load();
    while (count < reserved_.load()) {
      if (in_use_.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
  }

  // With no buffer leased, every reserved buffer is free: taking `reserved_` of them finds those,
  // and each one taken beyond that is a new buffer, made after checking for its room. All are
  // given back at the end, so the table holds them free for the leases.
  void Reserve() {
    std::vector<void*> held;
    held.reserve(static_cast<size_t>(wanted_));
    const int reserved = reserved_.load();
    for (int i = 0; i < wanted_; ++i) {
      if (i >= reserved && !HasRoomForBuffer()) break;
      held.push_back(blas_.alloc(0));
    }
    for (void* buffer : held) blas_.free(buffer);
    reserved_.store(std::max(reserved, static_cast<int>(held.size())));
  }

  const BlasAllocator blas_;
  const int wanted_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::atomic<int> reserved_{0};  // grows under mutex_ only
  std::atomic<int> in_use_{0};
  std::atomic<int> waiting_{0};   // changed under mutex_ only
};

BufferGate& Gate() {
  static BufferGate* gate = new BufferGate();  // used until the process ends
  return *gate;
}

}  // namespace

BlasBufferLease::BlasBufferLease() { Gate().Acquire(); }

BlasBufferLease::~BlasBufferLease() { Gate().Release(); }

}  // namespace vorlix
