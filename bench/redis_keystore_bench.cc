// Redis keystore over the test servers of scripts/services/redis.sh (plain and TLS): pipelined
// batch push and one-command batch get of 64-byte rows, against pushing the same rows one command
// at a time. The "per_item_vs_one_by_one" counter is the batch's time per row divided by the
// one-by-one time per row measured in the same run. Skips when the servers' variables are unset.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "storage/redis/redis_keystore.h"

namespace {

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::RedisKeystore;

constexpr size_t kWidth = 64;
constexpr uint64_t kIndex = 0x5EDB00000000ull;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The connection string of the plain (tls = false) or TLS test server; empty when unset.
std::string ConnectionString(bool tls) {
  const std::string host = Env("VORLIX_TEST_REDIS_HOST");
  const std::string port = Env(tls ? "VORLIX_TEST_REDIS_TLS_PORT" : "VORLIX_TEST_REDIS_PORT");
  if (host.empty() || port.empty()) return "";
  std::string text = "host:" + host + ",port:" + port + ",db:0";
  if (tls) {
    text += ",ssl:true,ca_cert:" + Env("VORLIX_TEST_REDIS_CA") + ",cert:" +
            Env("VORLIX_TEST_REDIS_CERT") + ",key:" + Env("VORLIX_TEST_REDIS_KEY");
  }
  return text;
}

std::unique_ptr<RedisKeystore> Open(benchmark::State& state, bool tls) {
  const std::string text = ConnectionString(tls);
  if (text.empty()) {
    state.SkipWithError("no test Redis server (start one with scripts/services/redis.sh)");
    return nullptr;
  }
  vorlix::DBConfig config(vorlix::Location::REDIS, "vorlix_bench_config", text);
  auto store = std::make_unique<RedisKeystore>(config, BackingStoreType::VECTORS);
  store->SetValueSizeImpl(kIndex, kWidth);
  return store;
}

std::vector<uint64_t> Keys(size_t n) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = i * 0x9E3779B97F4A7C15ull;
  return keys;
}

// Seconds per row of pushing rows one PushItem at a time (the reference).
double OneByOneSecondsPerRow(RedisKeystore& store, size_t n) {
  const auto keys = Keys(n);
  const std::vector<unsigned char> row(kWidth, 7);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t key : keys) store.PushItem(kIndex + 0x100, key, row.data(), row.size());
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  store.DeleteIndexImpl(kIndex + 0x100);
  return took.count() / static_cast<double>(n);
}

void BM_RedisBatchPush(benchmark::State& state) {
  auto store = Open(state, state.range(1) != 0);
  if (!store) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const auto keys = Keys(n);
  vorlix::Array2D<unsigned char> rows(n, kWidth);
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    store->BatchPushItems(kIndex, keys, rows);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double reference = OneByOneSecondsPerRow(*store, std::min<size_t>(n, 2000));
  state.counters["per_item_vs_one_by_one"] =
      seconds / static_cast<double>(state.iterations() * n) / reference;
  state.SetItemsProcessed(state.iterations() * n);
  store->DeleteIndexImpl(kIndex);
}

void BM_RedisBatchGet(benchmark::State& state) {
  auto store = Open(state, state.range(1) != 0);
  if (!store) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const auto keys = Keys(n);
  store->BatchPushItems(kIndex, keys, vorlix::Array2D<unsigned char>(n, kWidth));
  for (auto _ : state) benchmark::DoNotOptimize(store->BatchGetItemsImpl(kIndex, keys));
  state.SetItemsProcessed(state.iterations() * n);
  store->DeleteIndexImpl(kIndex);
}

// Arguments: rows per batch, TLS (0 plain, 1 TLS).
BENCHMARK(BM_RedisBatchPush)->ArgsProduct({{10'000, 100'000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedisBatchGet)->ArgsProduct({{10'000, 100'000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
