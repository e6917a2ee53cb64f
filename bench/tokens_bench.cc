// Posting and query-token generation: IngestCentroids items/s for 100,000 items (D = 32), and
// GenerateQueryTokens for 16 lists of 2,000 counters without a cache, with a cold cache and from
// a warm cache (hits), each with "x_full_walk": its token rate over the single-thread rate of
// walking every counter from the seed (the IngestCentroids cost per token), measured in the same
// run. With all threads, the warm-cache case is a few microseconds of work per list, so it mostly
// measures the OpenMP team's start and barrier (and suffers badly on a machine whose processors
// are partly busy, where spinning threads are descheduled).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <random>

#include "engine/ingest_centroids.h"
#include "engine/query_tokens.h"

namespace {

namespace ei = vorlix_encrypted_index::internal::encrypted_index;

constexpr uint32_t kDepth = 32;
constexpr size_t kLists = 16;

const std::vector<ei::SaltsAndSeeds>& Records() {
  static const auto records = [] {
    vorlix_encrypted_index::internal::cryptography::Key a{}, b{};
    a[0] = 1;
    b[0] = 2;
    return ei::ComputeAllSaltsAndSeeds(1024, a, b);
  }();
  return records;
}

int Threads(benchmark::State& state, int arg) {
  return state.range(arg) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(arg));
}

// Seconds per token of a full walk from the seed, single thread.
double FullWalkSecondsPerItem() {
  static const double seconds = [] {
    const size_t n = 20000;
    std::vector<uint32_t> lists(n), counters(n);
    for (size_t i = 0; i < n; ++i) {
      lists[i] = static_cast<uint32_t>(i % kLists);
      counters[i] = static_cast<uint32_t>(i);
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ei::cpu::IngestCentroids(lists, std::vector<uint64_t>(n), Records(), kDepth, counters, 1));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
  }();
  return seconds;
}

void BM_IngestCentroids(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int threads = Threads(state, 1);
  std::mt19937 rng(7);
  std::vector<uint32_t> lists(n), counters(n);
  std::vector<uint64_t> items(n);
  for (size_t i = 0; i < n; ++i) {
    lists[i] = rng() % 1024;
    counters[i] = rng() % 100000;
    items[i] = rng();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ei::cpu::IngestCentroids(lists, items, Records(), kDepth, counters, threads));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["threads"] = threads;
}

enum Mode { kNoCache = 0, kColdCache = 1, kWarmCache = 2 };

void BM_GenerateQueryTokens(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const int threads = Threads(state, 1);
  std::vector<uint32_t> probes(kLists), counters(1024, 0);
  for (uint32_t i = 0; i < kLists; ++i) {
    probes[i] = i;
    counters[i] = 2000;
  }
  ei::cpu::EncryptedTokenCache cache;
  if (mode == kWarmCache) ei::cpu::GenerateQueryTokens(probes, Records(), counters, kDepth, &cache, threads);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (mode == kColdCache) {
      state.PauseTiming();
      cache.clear();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(ei::cpu::GenerateQueryTokens(
        probes, Records(), counters, kDepth, mode == kNoCache ? nullptr : &cache, threads));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double tokens = static_cast<double>(state.iterations() * kLists * 2000);
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
  state.counters["threads"] = threads;
  state.counters["x_full_walk"] = tokens / seconds * FullWalkSecondsPerItem();
}

BENCHMARK(BM_IngestCentroids)->ArgsProduct({{100000}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
// Arguments: mode (0 no cache, 1 cold cache, 2 warm cache), threads (0 = all processors).
BENCHMARK(BM_GenerateQueryTokens)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
