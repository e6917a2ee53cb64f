// Training of an IVFFlat index whose items live on a server store (PostgreSQL, Redis: the test
// servers of scripts/services/), the cost a rebuild's write fence adds to every write of the
// re-ingest. Each run upserts N clustered items of dimension 64 (not timed) and trains once
// (timed: read every item, k-means, fence, re-ingest every item, checked trained afterwards).
// Compare the times of two builds on the same machine and servers, run alternately; skips a
// store whose variables are unset.
//
//   VORLIX_BENCH_ITEMS=100000 training_store_bench --benchmark_filter=Postgres
//   VORLIX_BENCH_ITEMS=1000000 VORLIX_BENCH_RUNS=1 training_store_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/logger.h"
#include "index/client.h"
#include "index/encrypted_index.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

size_t Items() {
  const std::string n = Env("VORLIX_BENCH_ITEMS");
  return n.empty() ? 100000 : std::stoul(n);
}

// Trainings per store (VORLIX_BENCH_RUNS, default 3): one is enough at a million items.
int Runs() {
  const std::string n = Env("VORLIX_BENCH_RUNS");
  return n.empty() ? 3 : std::stoi(n);
}

// The index, config and items locations of a fresh site of `kind`; empty when unset.
std::vector<vorlix::DBConfig> Site(const std::string& kind, int run) {
  const std::string table = "vorlix_bench_train_" + std::to_string(std::random_device{}() % 100000) +
                            "_" + std::to_string(run);
  if (kind == "postgres") {
    const std::string dsn = Env("VORLIX_TEST_POSTGRES_DSN");
    if (dsn.empty()) return {};
    return {vorlix::DBConfig(vorlix::Location::POSTGRES, table, dsn),
            vorlix::DBConfig(vorlix::Location::POSTGRES, table + "_config", dsn),
            vorlix::DBConfig(vorlix::Location::POSTGRES, table + "_items", dsn)};
  }
  const std::string host = Env("VORLIX_TEST_REDIS_HOST"), port = Env("VORLIX_TEST_REDIS_PORT");
  if (host.empty() || port.empty()) return {};
  const vorlix::DBConfig c(vorlix::Location::REDIS, table, "host:" + host + ",port:" + port + ",db:0");
  return {c, c, c};
}

void Train(benchmark::State& state, const std::string& kind) {
  const size_t n = Items(), dim = 64, centres = 256;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.f, 0.05f);
  std::uniform_real_distribution<float> place(-1.f, 1.f);
  std::vector<float> centre(centres * dim);
  for (float& v : centre) v = place(rng);
  std::vector<float> values(n * dim);
  for (size_t i = 0; i < n; ++i) {
    for (size_t d = 0; d < dim; ++d) values[i * dim + d] = centre[(i % centres) * dim + d] + noise(rng);
  }
  vorlix::Logger quiet;
  quiet.configure("critical", false);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<vorlix::DBConfig> site = Site(kind, run++);
    if (site.empty()) {
      state.SkipWithError("no test server of this kind (scripts/services/)");
      return;
    }
    vorlix::Client client("", site[0], site[1], site[2], 4, 0);
    std::array<uint8_t, 32> key{};
    key[0] = 1;
    vorlix::IndexIVFFlat config(dim, vorlix::DistanceMetric::Euclidean, 1, std::string());
    auto index = client.CreateIndex("bench-train-" + std::to_string(run), key, config, std::nullopt, &quiet);
    for (size_t begin = 0; begin < n; begin += 10000) {
      const size_t end = std::min(n, begin + 10000);
      std::vector<std::string> ids;
      for (size_t i = begin; i < end; ++i) ids.push_back("item" + std::to_string(i));
      vorlix::Array2D<float> rows(
          std::vector<float>(values.begin() + begin * dim, values.begin() + end * dim), dim);
      index->Upsert(ids, rows, {}, {});
    }
    vorlix::TrainParams params;
    params.n_lists = 316;
    params.max_iters = 10;
    state.ResumeTiming();
    index->TrainIndex(params);
    if (!index->is_trained() || index->GetNumVectors() < n) {
      state.SkipWithError("the index was not trained");
      return;
    }
  }
  state.counters["items"] = static_cast<double>(n);
}

BENCHMARK_CAPTURE(Train, Postgres, std::string("postgres"))
    ->Unit(benchmark::kSecond)->UseRealTime()->Iterations(Runs());
BENCHMARK_CAPTURE(Train, Redis, std::string("redis"))
    ->Unit(benchmark::kSecond)->UseRealTime()->Iterations(Runs());

}  // namespace

BENCHMARK_MAIN();
