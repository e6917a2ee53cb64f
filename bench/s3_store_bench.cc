// The S3 keystore against the S3 test server (scripts/services/s3.sh exports its address):
// batch push of 100k fixed-size rows and the bulk load of those rows into a RAM cache, beside
// the same work on the thread-safe in-process store as the reference. Compare the items/s of
// the S3 rows with the reference rows of the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "common/logger.h"
#include "storage/s3/s3_keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace {

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::Keystore;
using vorlix_encrypted_index::internal::backing_store::S3Keystore;
using vorlix_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

constexpr size_t kRowBytes = 64;

std::vector<uint64_t> Keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

uint64_t FreshIndex() {
  static std::mt19937_64 rng(std::random_device{}());
  return rng() & ~uint64_t{0xFF};
}

// An S3 keystore on the test server, or null when the server is not there.
std::unique_ptr<S3Keystore> MakeS3(benchmark::State& state) {
  const char* endpoint = std::getenv("VORLIX_TEST_S3_ENDPOINT");
  const char* bucket = std::getenv("VORLIX_TEST_S3_BUCKET");
  if (!endpoint || !bucket) {
    state.SkipWithError("no S3 test server (VORLIX_TEST_S3_ENDPOINT unset)");
    return nullptr;
  }
  vorlix::DBConfig config(vorlix::Location::S3, std::nullopt,
                          std::string("s3://") + bucket + "?endpoint=" + endpoint +
                              "&access_key=testing&secret_key=testing&prefix=bench/" +
                              std::to_string(FreshIndex()));
  return std::make_unique<S3Keystore>(config, BackingStoreType::VECTORS);
}

std::unique_ptr<Keystore> MakeStore(benchmark::State& state, bool s3) {
  if (s3) return MakeS3(state);
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  return std::make_unique<ThreadSafeMemoryKeystore>(config, BackingStoreType::VECTORS);
}

void BM_BatchPush(benchmark::State& state) {
  const size_t n = state.range(0);
  auto store = MakeStore(state, state.range(1) == 1);
  if (!store) return;
  auto keys = Keys(n, 1);
  vorlix::Array2D<unsigned char> rows(n, kRowBytes);
  for (auto _ : state) {
    const uint64_t index = FreshIndex();
    store->BatchPushItems(index, keys, rows);
    state.PauseTiming();
    store->DeleteIndexImpl(index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(state.range(1) == 1 ? "s3" : "in-process reference");
}

// Bulk load of every row of an index into an empty RAM cache. The reference copies the rows of
// the in-process store with batch reads and writes.
void BM_EagerLoad(benchmark::State& state) {
  const size_t n = state.range(0);
  const bool s3 = state.range(1) == 1;
  auto store = MakeStore(state, s3);
  if (!store) return;
  auto keys = Keys(n, 2);
  const uint64_t index = FreshIndex();
  store->SetValueSizeImpl(index, kRowBytes);
  store->BatchPushItems(index, keys, vorlix::Array2D<unsigned char>(n, kRowBytes));
  vorlix::DBConfig memory(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore cache(memory, BackingStoreType::VECTORS);
  const uint64_t cache_index = index + 0x10000;
  for (auto _ : state) {
    if (s3) {
      static_cast<S3Keystore*>(store.get())->EagerLoadAllData(index, &cache);
    } else {
      cache.SetValueSizeImpl(cache_index, kRowBytes);
      cache.BatchPushItems(cache_index, keys, store->BatchGetItemsImpl(index, keys));
    }
    state.PauseTiming();
    cache.DeleteIndexImpl(s3 ? index : cache_index);
    state.ResumeTiming();
  }
  store->DeleteIndexImpl(index);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(s3 ? "s3" : "in-process reference");
}

BENCHMARK(BM_BatchPush)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();
BENCHMARK(BM_EagerLoad)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
