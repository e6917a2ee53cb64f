// Reads of a RocksDB keystore when memory runs out inside RocksDB itself: the read raises
// std::bad_alloc, and every later read, and the close of the database, work as before.
//
// This program replaces the global operator new so that a test can make the n-th allocation of its
// thread fail, wherever it happens (RocksDB's allocations included).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "rocksdb_test_util.h"

#if !defined(__SANITIZE_ADDRESS__)
namespace {
// > 0: the allocation of this thread that brings it to 0 fails.
thread_local long g_allocations_before_failure = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_before_failure > 0 && --g_allocations_before_failure == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vorlix_test {
namespace {

constexpr uint64_t kIndex = 7;
constexpr size_t kRows = 300;
constexpr size_t kWidth = 100;  // beyond any short-string buffer: each value read is allocated

std::vector<uint64_t> Keys() {
  std::vector<uint64_t> keys(kRows);
  for (size_t i = 0; i < kRows; ++i) keys[i] = i + 1;
  return keys;
}

// args: data directory. For each kind of read, makes its 1st, 2nd, ... allocation fail until one
// read completes, and checks after each failed read that a plain read still returns the stored
// rows; then closes the database and reads again. Exit 0 when all of it held.
const bool kReadOutOfMemory =
    RegisterChildRole("rocksdb-read-out-of-memory", [](const ChildArgs& args) {
#if defined(__SANITIZE_ADDRESS__)
      return 0;
#else
      const std::vector<uint64_t> keys = Keys();
      auto store = OpenStore(args[0], BackingStoreType::CONTENTS);
      store->SetValueSize(kIndex, kWidth);
      if (store->GetItem(kIndex, 9).empty()) {  // a first run: later runs read table files
        store->BatchPushItems(kIndex, keys, PatternRows(keys, kWidth));
        const std::vector<unsigned char> config(kWidth, 5);
        store->PushConfigItem("config", config.data(), config.size());
      }

      auto rows_whole = [&] {
        auto rows = store->BatchGetItems(kIndex, keys);
        if (rows.rows() != kRows) return false;
        for (size_t i = 0; i < kRows; ++i) {
          if (std::vector<unsigned char>(rows.row(i), rows.row(i) + kWidth) !=
              PatternRow(keys[i], kWidth)) {
            return false;
          }
        }
        return store->GetItem(kIndex, 9).cols() == kWidth &&
               store->LoadConfigItem("config").cols() == kWidth;
      };
      const std::vector<std::pair<const char*, std::function<void()>>> reads = {
          {"one item", [&] { store->GetItem(kIndex, 9); }},
          {"a batch", [&] { store->BatchGetItems(kIndex, keys); }},
          {"a configuration item", [&] { store->LoadConfigItem("config"); }},
          {"every key", [&] { store->GetAllKeys(kIndex); }},
      };
      for (const auto& [what, read] : reads) {
        for (long n = 1;; ++n) {
          g_allocations_before_failure = n;
          bool failed = false;
          try {
            read();
          } catch (const std::bad_alloc&) {
            failed = true;
          }
          g_allocations_before_failure = 0;
          if (!rows_whole()) {
            std::cerr << "after " << what << " failed at allocation " << n << '\n';
            return 1;
          }
          if (!failed) break;
        }
      }
      store.reset();  // the last user: the database closes
      store = OpenStore(args[0], BackingStoreType::CONTENTS);
      store->SetValueSize(kIndex, kWidth);
      return rows_whole() ? 0 : 1;
#endif
    });

TEST(RocksDBReadOutOfMemoryTest, ReadsAfterMemoryRanOutInsideAReadWork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer owns operator new";
#endif
  TempDir dir;
  // The first run reads from the memtable, the second from table files (an open flushes what
  // it recovers from the log).
  for (const char* run : {"first", "second"}) {
    ChildProcess child("rocksdb-read-out-of-memory", {dir.str()});
    EXPECT_EQ(child.Wait(), 0) << run << " run (134: the process was aborted)";
  }
}

}  // namespace
}  // namespace vorlix_test
