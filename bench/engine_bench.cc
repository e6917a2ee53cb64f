// The core client end to end over the thread-safe in-process store:
//  - AddItems of 100,000 rows of 768 floats (3,072 bytes) into one list, at 1 thread and at all
//    threads: items/s, next to "aes_GBps", the batch AES-256-GCM encryption rate of the same rows
//    at the same thread count measured in the same run, and "outside_aes", the share of AddItems
//    time spent on anything but encrypting the payload (postings, keys, metadata and ids, the
//    store writes).
//  - RetrieveNeighbors of that list (100,000 candidates, query tokens already cached): candidates/s,
//    next to the decryption rate "aes_GBps" of the same rows and "outside_aes" as above.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "engine/client.h"
#include "storage/keystore.h"
#include "bench_support.h"

namespace {

using vorlix_bench::QuietLogger;

namespace crypto = vorlix_encrypted_index::internal::cryptography;
using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::Client;
using vorlix_encrypted_index::ItemBatch;
using vorlix_encrypted_index::NewIndexConfig;
using vorlix_encrypted_index::RetrieveNeighborsResult;
using vorlix_encrypted_index::internal::backing_store::Keystore;

constexpr size_t kItems = 100000;
constexpr size_t kDim = 768;
constexpr size_t kRowBytes = kDim * sizeof(float);

int Threads(const benchmark::State& state) {
  return state.range(0) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(0));
}

const std::vector<float>& Rows() {
  static const std::vector<float> rows = [] {
    std::vector<float> v(kItems * kDim);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
  }();
  return rows;
}

std::vector<std::string> Ids() {
  std::vector<std::string> ids(kItems);
  for (size_t i = 0; i < kItems; ++i) ids[i] = "item-" + std::to_string(i);
  return ids;
}

struct Index {
  std::vector<std::unique_ptr<Keystore>> stores;
  std::unique_ptr<Client> client;

  Index(const std::string& name, int threads) {
    for (int role = 0; role < 6; ++role) {
      vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
      stores.push_back(Keystore::CreateKeystore(config, static_cast<BackingStoreType>(role)));
    }
    NewIndexConfig config;
    config.index_name = name;
    config.index_key.fill(7);
    config.index_store = stores[0].get();
    config.config_store = stores[1].get();
    config.contents_store = stores[2].get();
    config.vectors_store = stores[3].get();
    config.metadata_store = stores[4].get();
    config.id_store = stores[5].get();
    config.cpu_threads = threads;
    config.tree_depth = 32;
    config.vocab_size = 1;
    config.payload_size = kRowBytes;
    client = std::make_unique<Client>(config, QuietLogger());
  }
  ~Index() {
    client->DeleteIndex(true);
    client.reset();
  }

  void AddAll() {
    ItemBatch batch;
    batch.ids = Ids();
    batch.payload = vorlix::Array2D<float>(Rows(), kDim);
    client->AddItems(batch, std::vector<uint32_t>(kItems, 0));
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string UniqueName(const char* prefix) {
  static int n = 0;
  return std::string(prefix) + "-" + std::to_string(++n);
}

void BM_AddItems(benchmark::State& state) {
  const int threads = Threads(state);
  const auto* plain = reinterpret_cast<const uint8_t*>(Rows().data());
  crypto::Key key{};
  key[0] = 3;
  double add_seconds = 0, aes_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Index index(UniqueName("add"), threads);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    index.AddAll();
    add_seconds += Seconds(start);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(crypto::EncryptItemsFixed(plain, kItems, kRowBytes, key, threads));
    aes_seconds += Seconds(start);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
  state.counters["aes_GBps"] = state.iterations() * kItems * kRowBytes / aes_seconds / 1e9;
  state.counters["addItems_GBps"] = state.iterations() * kItems * kRowBytes / add_seconds / 1e9;
  state.counters["outside_aes"] = 1.0 - aes_seconds / add_seconds;
  state.counters["threads"] = threads;
}

void BM_RetrieveNeighbors(benchmark::State& state) {
  const int threads = Threads(state);
  Index index(UniqueName("retrieve"), threads);
  index.AddAll();
  RetrieveNeighborsResult result;
  index.client->RetrieveNeighbors({0}, result);  // warms the query-token cache
  // Rows like the stored ones, to time their decryption alone.
  crypto::Key key{};
  key[0] = 3;
  vorlix::Array2D<unsigned char> encrypted = crypto::EncryptItemsFixed(
      reinterpret_cast<const uint8_t*>(Rows().data()), kItems, kRowBytes, key, threads);
  double query_seconds = 0, aes_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    index.client->RetrieveNeighbors({0}, result);
    query_seconds += Seconds(start);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        crypto::DecryptItemsFixed(encrypted.data(), kItems, encrypted.cols(), key, threads));
    aes_seconds += Seconds(start);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * result.item_id_shas.size()));
  state.counters["aes_GBps"] = state.iterations() * kItems * kRowBytes / aes_seconds / 1e9;
  state.counters["outside_aes"] = 1.0 - aes_seconds / query_seconds;
  state.counters["threads"] = threads;
}

BENCHMARK(BM_AddItems)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RetrieveNeighbors)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
