// The index operations end to end, per index type, over the thread-safe in-process store (store 0)
// and RocksDB (store 1), on clustered vectors of 128 floats (100,000 items; the environment
// variable VORLIX_INDEX_BENCH_ITEMS sets another number for a short run):
//  - Upsert of every item into a new (untrained) index, and of 10,000 more items into the trained
//    index: items/s, next to "aes_items_per_s", the AES-256-GCM encryption rate of payload rows of
//    the same width in the same run ("aes_share": the part of the upsert time that encryption of
//    the payload alone would take).
//  - TrainIndex with the automatic number of lists: seconds per training.
//  - Query of batches of 100 vectors with n_probes 1, 8, 32 and adaptive (0), without and with a
//    filter that keeps half the items: queries/s, next to "aes_rows_per_s", the decryption rate of
//    rows of the stored payload width.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "index/client.h"
#include "bench_support.h"

namespace {

using vorlix_bench::QuietLogger;

namespace crypto = vorlix_encrypted_index::internal::cryptography;
using vorlix::IndexType;

constexpr size_t kDim = 128;
constexpr size_t kQueries = 100;
constexpr size_t kMoreItems = 10000;

size_t Items() {
  static const size_t n = [] {
    const char* value = std::getenv("VORLIX_INDEX_BENCH_ITEMS");
    return value != nullptr ? std::max<size_t>(10000, std::strtoull(value, nullptr, 10)) : 100000;
  }();
  return n;
}

// Clustered rows: 64 centres, Gaussian spread; item i also carries {"half": "a"|"b"}.
const std::vector<float>& Vectors(size_t n) {
  static std::map<size_t, std::vector<float>> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> centre(-1.f, 1.f);
  std::normal_distribution<float> noise(0.f, 0.1f);
  std::vector<std::vector<float>> centres(64, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (float& v : c) v = centre(rng);
  }
  std::vector<float> values(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    for (size_t d = 0; d < kDim; ++d) values[i * kDim + d] = centres[i % 64][d] + noise(rng);
  }
  return made.emplace(n, std::move(values)).first->second;
}

std::string TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlix-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::unique_ptr<vorlix::IndexConfig> ConfigOf(IndexType type) {
  const auto metric = vorlix::DistanceMetric::Euclidean;
  switch (type) {
    case IndexType::IVF:
      return std::make_unique<vorlix::IndexIVF>(0, metric, 1, std::string());
    case IndexType::IVFPQ:
      return std::make_unique<vorlix::IndexIVFPQ>(0, metric, 1, 32, 8, std::string());
    case IndexType::IVFFLAT:
      return std::make_unique<vorlix::IndexIVFFlat>(0, metric, 1, std::string());
    case IndexType::IVFSQ:
      return std::make_unique<vorlix::IndexIVFSQ>(0, metric, 1, 8, std::string());
  }
  return nullptr;
}

// One client and index over a fresh location (a RocksDB directory is removed afterwards).
struct Bench {
  std::string dir;
  std::unique_ptr<vorlix::Client> client;
  std::unique_ptr<vorlix::EncryptedIndex> index;
  size_t next_item = 0;

  Bench(int store, IndexType type) {
    vorlix::DBConfig location(vorlix::Location::THREADSAFEMEMORY);
    if (store == 1) {
      dir = TempDirectory();
      location = vorlix::DBConfig(vorlix::Location::ROCKSDB, std::nullopt, dir);
    }
    client = std::make_unique<vorlix::Client>("bench", location, location, location,
                                              omp_get_num_procs());
    static int serial = 0;
    index = client->CreateIndex("bench-" + std::to_string(++serial), std::array<uint8_t, 32>{7},
                                *ConfigOf(type), std::nullopt, &QuietLogger());
  }
  ~Bench() {
    index->DeleteIndex();
    index.reset();
    client.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void Upsert(size_t n) {
    const std::vector<float>& values = Vectors(Items() + kMoreItems * 8);
    for (size_t begin = 0; begin < n; begin += 50000) {
      const size_t count = std::min(n - begin, size_t{50000});
      std::vector<std::string> ids;
      std::vector<std::string> metadata;
      for (size_t i = 0; i < count; ++i) {
        const size_t item = next_item + i;
        ids.push_back("item-" + std::to_string(item));
        metadata.push_back(item % 2 == 0 ? R"({"half":"a"})" : R"({"half":"b"})");
      }
      vorlix::Array2D<float> rows(
          std::vector<float>(values.begin() + next_item * kDim,
                             values.begin() + (next_item + count) * kDim),
          kDim);
      index->Upsert(ids, rows, {}, metadata);
      next_item += count;
    }
  }
};

// A trained index per store and type, built once and shared by the query benchmarks.
Bench& Trained(int store, IndexType type) {
  static std::map<std::pair<int, int>, std::unique_ptr<Bench>> built;
  auto& slot = built[{store, static_cast<int>(type)}];
  if (!slot) {
    slot = std::make_unique<Bench>(store, type);
    slot->Upsert(Items());
    slot->index->TrainIndex(vorlix::TrainParams{});
  }
  return *slot;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Encryptions (or decryptions) per second of rows of `width` bytes.
double AesRowsPerSecond(size_t width, bool decrypt) {
  const size_t n = 20000;
  std::vector<uint8_t> plain(n * std::max<size_t>(width, 1), 1);
  crypto::Key key{};
  key[0] = 1;
  auto start = std::chrono::steady_clock::now();
  vorlix::Array2D<unsigned char> rows =
      crypto::EncryptItemsFixed(plain.data(), n, width, key, omp_get_num_procs());
  double seconds = Seconds(start);
  if (decrypt) {
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        crypto::DecryptItemsFixed(rows.data(), n, rows.cols(), key, omp_get_num_procs()));
    seconds = Seconds(start);
  }
  return n / seconds;
}

size_t TrainedWidth(IndexType type) {
  switch (type) {
    case IndexType::IVF:
      return 0;
    case IndexType::IVFPQ:
      return 4 * 32;
    case IndexType::IVFFLAT:
      return 4 * kDim;
    case IndexType::IVFSQ:
      return kDim;
  }
  return 0;
}

void BM_UpsertUntrained(benchmark::State& state) {
  const int store = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<Bench>(store, IndexType::IVFFLAT);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    bench->Upsert(Items());
    seconds += Seconds(start);
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
  const double aes = AesRowsPerSecond(4 * kDim, false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Items()));
  state.counters["aes_items_per_s"] = aes;
  state.counters["aes_share"] = state.iterations() * Items() / aes / seconds;
}

void BM_UpsertTrained(benchmark::State& state) {
  const int store = static_cast<int>(state.range(0));
  const auto type = static_cast<IndexType>(state.range(1));
  Bench& bench = Trained(store, type);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bench.Upsert(kMoreItems);
    seconds += Seconds(start);
  }
  const double aes = AesRowsPerSecond(TrainedWidth(type), false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMoreItems));
  state.counters["aes_items_per_s"] = aes;
  state.counters["aes_share"] = state.iterations() * kMoreItems / aes / seconds;
}

void BM_Train(benchmark::State& state) {
  const int store = static_cast<int>(state.range(0));
  const auto type = static_cast<IndexType>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<Bench>(store, type);
    bench->Upsert(Items());
    state.ResumeTiming();
    bench->index->TrainIndex(vorlix::TrainParams{});
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(Items());
}

void BM_Query(benchmark::State& state) {
  const int store = static_cast<int>(state.range(0));
  const auto type = static_cast<IndexType>(state.range(1));
  Bench& bench = Trained(store, type);
  vorlix::QueryParams params;
  params.top_k = 10;
  params.n_probes = static_cast<uint64_t>(state.range(2));
  if (state.range(3) != 0) params.filters = R"({"half":"a"})";
  const std::vector<float>& values = Vectors(Items() + kMoreItems * 8);
  for (auto _ : state) {
    vorlix::Array2D<float> queries(
        std::vector<float>(values.begin(), values.begin() + kQueries * kDim), kDim);
    benchmark::DoNotOptimize(bench.index->Query(queries, params));
  }
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kQueries),
                         benchmark::Counter::kIsRate);
  state.counters["aes_rows_per_s"] = AesRowsPerSecond(TrainedWidth(type), true);
}

void TypeArgs(benchmark::internal::Benchmark* b) {
  for (int store : {0, 1}) {
    for (int type = 0; type < 4; ++type) b->Args({store, type});
  }
}

void QueryArgs(benchmark::internal::Benchmark* b) {
  for (int store : {0, 1}) {
    for (int type = 0; type < 4; ++type) {
      for (int probes : {1, 8, 32, 0}) {
        for (int filter : {0, 1}) b->Args({store, type, probes, filter});
      }
    }
  }
}

BENCHMARK(BM_UpsertUntrained)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Train)->Apply(TypeArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpsertTrained)->Apply(TypeArgs)->Iterations(2)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Query)->Apply(QueryArgs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
