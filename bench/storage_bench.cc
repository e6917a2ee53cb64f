// Batch push and batch get of 8-byte rows on the thread-safe in-process store, at 1 and 8 OpenMP
// threads, and the store's resident memory per million rows.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <fstream>
#include <random>
#include <string>

#include "storage/thread_safe_memory_keystore.h"
#include "bench_support.h"

namespace {

using vorlix_bench::ResidentKiB;

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

std::vector<uint64_t> Keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

void BM_BatchPush(benchmark::State& state) {
  const size_t n = state.range(0);
  // Sets the OpenMP team size for the parallel regions that follow on this thread; range(1) is 1
  // or 8 from the ArgsProduct below.
  omp_set_num_threads(static_cast<int>(state.range(1)));
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore store(config, BackingStoreType::INDEX);
  auto keys = Keys(n, 1);
  vorlix::Array2D<unsigned char> rows(n, 8);
  // Each iteration pushes under a new index number (0x1100, then 0x1200, ...), and the delete runs
  // with timing paused, so only the push is measured.
  uint64_t index = 0x1000;
  for (auto _ : state) {
    index += 0x100;
    store.BatchPushItems(index, keys, rows);
    state.PauseTiming();
    store.DeleteIndexImpl(index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_BatchGet(benchmark::State& state) {
  const size_t n = state.range(0);
  omp_set_num_threads(static_cast<int>(state.range(1)));
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore store(config, BackingStoreType::INDEX);
  auto keys = Keys(n, 2);
  // Adding n gives each row-count argument its own index, e.g. 0x7000000 + 100000 for the smaller
  // run. Each benchmark also uses its own key seed (1, 2, 4, 3), so the key sets differ.
  const uint64_t index = 0x7000000 + n;
  store.BatchPushItems(index, keys, vorlix::Array2D<unsigned char>(n, 8));
  // DoNotOptimize keeps the rows returned by BatchGetItemsImpl from being discarded as unused.
  for (auto _ : state) benchmark::DoNotOptimize(store.BatchGetItemsImpl(index, keys));
  state.SetItemsProcessed(state.iterations() * n);
  store.DeleteIndexImpl(index);
}

// args: row width, threads. What one query reads: the rows of a few lists, 3,125 keys drawn from
// 100,000 stored rows, in the order the lists give them.
void BM_QueryRead(benchmark::State& state) {
  constexpr size_t kStored = 100'000, kRead = 3'125;
  const size_t width = state.range(0);
  omp_set_num_threads(static_cast<int>(state.range(1)));
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore store(config, BackingStoreType::VECTORS);
  const uint64_t index = 0x8000000 + width;
  // Width is 540 or 156 bytes per row. It is set on the index before the push that stores rows of
  // that width.
  store.SetValueSizeImpl(index, width);
  auto keys = Keys(kStored, 4);
  vorlix::Array2D<unsigned char> rows(kStored, width);
  // i | 1 makes every byte odd and so never zero. After the cast only the low byte is kept, e.g. i
  // = 0 gives 1 and i = 258 gives 3.
  for (size_t i = 0; i < rows.size(); ++i) rows.data()[i] = static_cast<unsigned char>(i | 1);
  store.BatchPushItems(index, keys, rows);
  std::mt19937_64 rng(5);
  std::vector<std::vector<uint64_t>> queries(64, std::vector<uint64_t>(kRead));
  for (auto& q : queries) {
    // Keys are drawn with replacement, so one query may read the same row more than once.
    for (auto& k : q) k = keys[rng() % kStored];
  }
  size_t next = 0;
  for (auto _ : state) {
    // Cycles through the 64 prepared queries: iteration 65 reads queries[0] again.
    benchmark::DoNotOptimize(store.BatchGetItemsImpl(index, queries[next++ % queries.size()]));
  }
  state.SetItemsProcessed(state.iterations() * kRead);
  store.DeleteIndexImpl(index);
}

void BM_MemoryPerMillionRows(benchmark::State& state) {
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore store(config, BackingStoreType::VECTORS);
  auto keys = Keys(1'000'000, 3);
  for (auto _ : state) {
    long before = ResidentKiB();
    store.BatchPushItems(0x9000000, keys, vorlix::Array2D<unsigned char>(keys.size(), 8));
    // The resident-size difference in KiB divided by 1024 gives MiB. Iterations(1) below means a
    // single measurement, taken on the first push into an empty store.
    state.counters["MiB_per_million_rows"] = (ResidentKiB() - before) / 1024.0;
    store.DeleteIndexImpl(0x9000000);
  }
}

// ArgsProduct gives four runs per benchmark: two row counts times two thread counts.
BENCHMARK(BM_BatchPush)->ArgsProduct({{100'000, 1'000'000}, {1, 8}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchGet)->ArgsProduct({{100'000, 1'000'000}, {1, 8}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryRead)->ArgsProduct({{540, 156}, {1, 8}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryPerMillionRows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
