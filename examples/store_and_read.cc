// Stores a few rows, variable values and a versioned map in the in-process stores and reads them
// back: the storage interface that every index is built on, used on its own. (The index itself
// is used from Python: examples/quickstart.py.)
#include <cstdio>
#include <cstring>
#include <string>

#include "storage/memory_keystore.h"
#include "storage/thread_safe_memory_keystore.h"

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::Keystore;
using vorlix_encrypted_index::internal::backing_store::MemoryKeystore;
using vorlix_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

static int Demo(Keystore& store, const char* name) {
  const uint64_t index = 42;
  // The row width of index 42 is fixed at 16 bytes before any row is pushed.
  store.SetValueSize(index, 16);
  vorlix::Array2D<unsigned char> rows(3, 16);
  // snprintf writes at most 15 characters plus a terminating zero. "row number 0" needs 13 bytes,
  // so every row holds a terminated string that the %s prints below can read.
  for (size_t r = 0; r < 3; ++r) std::snprintf(reinterpret_cast<char*>(rows.row(r)), 16, "row number %zu", r);
  store.BatchPushItems(index, {1, 2, 3}, rows);
  // Rows come back in request order, so row 0 is key 3. Key 99 was never pushed, and the check at
  // the end expects its row to start with a zero byte.
  auto back = store.BatchGetItems(index, {3, 1, 99});

  const std::string note = "variable-length value";
  store.BatchPushVariable(index, {7}, {std::vector<unsigned char>(note.begin(), note.end())});
  auto values = store.BatchGetVariable(index, {7});

  const char counters[] = "counters";
  bool stored = store.PushMap(index, 100, reinterpret_cast<const unsigned char*>(counters), sizeof(counters), 101, 0);
  // This is the same call with the same version arguments. The final check expects the first
  // PushMap to return true, this one to return false, and GetMap to report version 1.
  bool conflict = store.PushMap(index, 100, reinterpret_cast<const unsigned char*>(counters), sizeof(counters), 101, 0);
  auto map = store.GetMap(index, 100, 101);

  std::printf("%s store:\n", name);
  std::printf("  key 3 -> \"%s\", key 1 -> \"%s\", key 99 -> %s\n", reinterpret_cast<char*>(back.row(0)),
              reinterpret_cast<char*>(back.row(1)), back.row(2)[0] == 0 ? "zero row (missing)" : "?");
  std::printf("  key 7 -> \"%s\"\n", std::string(values[0].begin(), values[0].end()).c_str());
  std::printf("  map stored: %s, second write with a stale version refused: %s, version now %llu\n",
              stored ? "yes" : "no", conflict ? "no" : "yes", static_cast<unsigned long long>(map.version));
  std::printf("  keys held for the index: %llu\n", static_cast<unsigned long long>(store.GetTotalSize(index)));
  // Returns 0 only when the missing key, the map store, the refused rewrite and the version all
  // match what is expected.
  return back.row(2)[0] == 0 && stored && !conflict && map.version == 1 ? 0 : 1;
}

int main() {
  vorlix::DBConfig memory(vorlix::Location::MEMORY), shared(vorlix::Location::THREADSAFEMEMORY);
  MemoryKeystore plain(memory, BackingStoreType::VECTORS);
  ThreadSafeMemoryKeystore thread_safe(shared, BackingStoreType::VECTORS);
  // Bitwise | rather than || so that both demos always run. rc is nonzero if either one fails.
  int rc = Demo(plain, "Plain in-process") | Demo(thread_safe, "Thread-safe in-process");
  std::printf(rc == 0 ? "OK\n" : "FAILED\n");
  return rc;
}
