// The parallel batch reads of the in-process stores when memory runs out: the allocation failure
// of one copy reaches the caller as an exception; it never ends the process.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "storage/memory_keystore.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/child_process.h"
#include "support/keystore_fixtures.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::ChildArgs;
using vorlix_test::ChildProcess;

constexpr size_t kKeys = 120;               // above the 100 keys from which the copy goes parallel
constexpr size_t kValueBytes = 1u << 20;    // 120 MB stored: a full copy cannot fit
constexpr size_t kHeadroomBytes = 32u << 20;

std::unique_ptr<Keystore> MakeStore(const std::string& kind) {
  if (kind == "memory") {
    vorlix::DBConfig config(vorlix::Location::MEMORY);
    return std::make_unique<MemoryKeystore>(config, BackingStoreType::CONTENTS);
  }
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  return std::make_unique<ThreadSafeMemoryKeystore>(config, BackingStoreType::CONTENTS);
}

size_t AddressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// args: store kind. Fills the store, caps the address space just above what is in use, and reads
// everything back in one batch. Exit 0 when the read raised.
const bool kTightRead = vorlix_test::RegisterChildRole("tight-batch-read", [](const ChildArgs& args) {
  // Every block of a value from a mapping of its own, and no per-thread arenas whose reserved
  // space would let the copy grow without new mappings: the cap below then binds.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::unique_ptr<Keystore> store = MakeStore(args[0]);
  const uint64_t index = vorlix_test::RandomIndexId();
  std::vector<uint64_t> keys(kKeys);
  for (size_t i = 0; i < kKeys; ++i) {
    keys[i] = i + 1;
    std::vector<unsigned char> value(kValueBytes, static_cast<unsigned char>(i));
    store->PushItem(index, keys[i], value.data(), value.size());
  }
  // A first parallel read of small values starts the thread team before the cap.
  const uint64_t warm = index + 1;
  std::vector<uint64_t> warm_keys(kKeys);
  for (size_t i = 0; i < kKeys; ++i) {
    warm_keys[i] = i + 1;
    const unsigned char byte = 1;
    store->PushItem(warm, warm_keys[i], &byte, 1);
  }
  store->BatchGetVariable(warm, warm_keys);

  rlimit cap{};
  cap.rlim_cur = cap.rlim_max = AddressSpaceBytes() + kHeadroomBytes;
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;
  try {
    store->BatchGetVariable(index, keys);
  } catch (const std::exception&) {
    return 0;
  }
  return 1;
});

TEST(InProcessBatchReadTest, AllocationFailureInTheParallelCopyIsRaised) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space cap cannot be combined with the address sanitizer";
#endif
  for (const char* kind : {"memory", "threadsafememory"}) {
    ChildProcess child("tight-batch-read", {kind});
    EXPECT_EQ(child.Wait(), 0) << kind << " (134: the process was aborted)";
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
