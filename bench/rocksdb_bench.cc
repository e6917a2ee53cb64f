// The RocksDB keystore: batch put and batch get of 8-byte and 3 KiB rows in chunks of 10,000 (as
// the engine writes them), batch deletes and index deletes, the store writes of upsert calls (four
// roles, three of them written at once), and an eager-load-style full read of one role (every key
// listed, then read in batches of 1000 into a RAM cache) with its time and resident memory, and
// reads served by the RAM cache.
//
// Puts, gets and upsert writes are also given as a ratio against the thread-safe in-process store
// doing the same work in the same process ("x_memory"); deletes against the put of the same rows
// into the same store ("x_put"). Data lives under $VORLIX_BENCH_DIR (default: the
// temporary directory) and is removed at exit. A quick check: --benchmark_filter=/10000/
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "storage/rocksdb/rocksdb_keystore.h"
#include "storage/thread_safe_memory_keystore.h"
#include "bench_support.h"

namespace {

using vorlix_bench::ResidentKiB;

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::Keystore;
using vorlix_encrypted_index::internal::backing_store::RocksDBKeystore;
using vorlix_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

constexpr size_t kChunk = 10'000;
constexpr size_t kLoadBatch = 1000;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("VORLIX_BENCH_DIR");
    path_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
            ("vorlix-rocksdb-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

const BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

std::unique_ptr<RocksDBKeystore> Open(BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::ROCKSDB, std::nullopt, Dir().str());
  return std::make_unique<RocksDBKeystore>(config, role);
}

std::unique_ptr<ThreadSafeMemoryKeystore> Memory(BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  return std::make_unique<ThreadSafeMemoryKeystore>(config, role);
}

std::vector<uint64_t> Keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

// One chunk of rows with varied bytes (the store does not compress, so content hardly matters).
vorlix::Array2D<unsigned char> ChunkRows(size_t width) {
  vorlix::Array2D<unsigned char> rows(kChunk, width);
  std::mt19937 rng(7);
  for (size_t i = 0; i < rows.size(); ++i) rows.data()[i] = static_cast<unsigned char>(rng());
  return rows;
}

std::vector<uint64_t> Slice(const std::vector<uint64_t>& keys, size_t start, size_t count) {
  return std::vector<uint64_t>(keys.begin() + start, keys.begin() + start + count);
}

// Writes every key in chunks; rows are taken from one chunk-sized block.
void PutAll(Keystore& store, uint64_t index, const std::vector<uint64_t>& keys,
            const vorlix::Array2D<unsigned char>& chunk_rows) {
  for (size_t start = 0; start < keys.size(); start += kChunk) {
    size_t count = std::min(kChunk, keys.size() - start);
    auto rows = vorlix::Array2D<unsigned char>::Borrow(chunk_rows.data(), count, chunk_rows.cols());
    store.BatchPushItems(index, Slice(keys, start, count), rows);
  }
}

void GetAll(Keystore& store, uint64_t index, const std::vector<uint64_t>& keys) {
  for (size_t start = 0; start < keys.size(); start += kChunk) {
    size_t count = std::min(kChunk, keys.size() - start);
    benchmark::DoNotOptimize(store.BatchGetItemsImpl(index, Slice(keys, start, count)));
  }
}

template <typename F>
double Seconds(F&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// args: rows, row width
void BM_BatchPut(benchmark::State& state) {
  const size_t n = state.range(0), width = state.range(1);
  auto keys = Keys(n, 1);
  auto chunk_rows = ChunkRows(width);
  auto store = Open(BackingStoreType::VECTORS);
  auto memory = Memory(BackingStoreType::VECTORS);
  memory->SetValueSizeImpl(0x9100, width);
  const double reference = Seconds([&] { PutAll(*memory, 0x9100, keys, chunk_rows); });
  memory->DeleteIndexImpl(0x9100);

  uint64_t index = 0x10000;
  double total = 0;
  for (auto _ : state) {
    index += 0x100;
    store->SetValueSizeImpl(index, width);
    total += Seconds([&] { PutAll(*store, index, keys, chunk_rows); });
    state.PauseTiming();
    store->DeleteIndexImpl(index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * width);
  state.counters["x_memory"] = total / state.iterations() / reference;
}

// Times remove(store, index, keys) right after a batch put of the same rows into the same store;
// "x_put" is the removal against that put. Keys are fresh per run; `first_index` keeps the runs
// of one benchmark apart from those of others. args: rows, row width.
template <typename Remove>
void RemovalAgainstPut(benchmark::State& state, uint64_t first_index, Remove&& remove) {
  const size_t n = state.range(0), width = state.range(1);
  auto keys = Keys(n, first_index);
  auto chunk_rows = ChunkRows(width);
  auto store = Open(BackingStoreType::VECTORS);
  uint64_t index = first_index + width;
  double put = 0, removal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    index += 0x100;
    store->SetValueSizeImpl(index, width);
    put += Seconds([&] { PutAll(*store, index, keys, chunk_rows); });
    state.ResumeTiming();
    removal += Seconds([&] { remove(*store, index, keys); });
    state.PauseTiming();
    store->DeleteIndexImpl(index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["x_put"] = removal / put;
}

// Deletes as the engine removes items: every key of the call in one batch.
void BM_BatchDelete(benchmark::State& state) {
  RemovalAgainstPut(state, 0x50000, [](Keystore& store, uint64_t index, const auto& keys) {
    store.BatchDeleteItems(index, keys);
  });
}

// Deleting a whole index: listing its keys, deleting them, compacting its range.
void BM_DeleteIndex(benchmark::State& state) {
  RemovalAgainstPut(state, 0x60000, [](Keystore& store, uint64_t index, const auto&) {
    store.DeleteIndexImpl(index);
  });
}

// args: rows, row width
void BM_BatchGet(benchmark::State& state) {
  const size_t n = state.range(0), width = state.range(1);
  auto keys = Keys(n, 2);
  auto chunk_rows = ChunkRows(width);
  const uint64_t index = 0x20000 + n + width;
  auto store = Open(BackingStoreType::VECTORS);
  store->SetValueSizeImpl(index, width);
  PutAll(*store, index, keys, chunk_rows);
  auto memory = Memory(BackingStoreType::VECTORS);
  memory->SetValueSizeImpl(index, width);
  PutAll(*memory, index, keys, chunk_rows);
  const double reference = Seconds([&] { GetAll(*memory, index, keys); });
  memory->DeleteIndexImpl(index);

  double total = 0;
  for (auto _ : state) total += Seconds([&] { GetAll(*store, index, keys); });
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * width);
  state.counters["x_memory"] = total / state.iterations() / reference;
  store->DeleteIndexImpl(index);
}

// The four stores an upsert writes: vector rows, metadata rows and id rows, then postings.
struct UpsertStores {
  Keystore* vectors;
  Keystore* metadata;
  Keystore* ids;
  Keystore* index;
};

// `calls` upsert calls of kChunk items with fresh keys, written as the engine writes them: the
// vector rows (as wide as `vector_rows`), metadata rows of 28 bytes and id rows of 34 bytes (the
// sizes of encrypted empty metadata and short ids) from three threads at once, then the 8-byte
// postings once all three have returned.
void UpsertCalls(const UpsertStores& stores, uint64_t index, size_t calls,
                 const vorlix::Array2D<unsigned char>& vector_rows) {
  const std::vector<std::vector<unsigned char>> metadata(kChunk, std::vector<unsigned char>(28, 1));
  const std::vector<std::vector<unsigned char>> ids(kChunk, std::vector<unsigned char>(34, 2));
  const auto postings = ChunkRows(8);
  std::mt19937_64 rng(index);
  for (size_t call = 0; call < calls; ++call) {
    std::vector<uint64_t> keys[4];
    for (auto& k : keys) {
      k.resize(kChunk);
      for (auto& key : k) key = rng();
    }
    std::thread metadata_writer(
        [&] { stores.metadata->BatchPushVariable(index, keys[1], metadata); });
    std::thread id_writer([&] { stores.ids->BatchPushVariable(index, keys[2], ids); });
    stores.vectors->BatchPushItems(index, keys[0], vector_rows);
    metadata_writer.join();
    id_writer.join();
    stores.index->BatchPushItems(index, keys[3], postings);
  }
}

// args: upsert calls, vector row width (540: 128 dimensions, 3100: 768, once encrypted)
void BM_UpsertWrites(benchmark::State& state) {
  const size_t calls = state.range(0), width = state.range(1);
  const auto vector_rows = ChunkRows(width);
  auto stores_of = [&](auto open) {
    return std::array<std::unique_ptr<Keystore>, 4>{
        open(BackingStoreType::VECTORS), open(BackingStoreType::METADATA),
        open(BackingStoreType::ID), open(BackingStoreType::INDEX)};
  };
  auto run = [&](std::array<std::unique_ptr<Keystore>, 4>& s, uint64_t index) {
    s[0]->SetValueSizeImpl(index, width);
    s[3]->SetValueSizeImpl(index, 8);
    UpsertCalls({s[0].get(), s[1].get(), s[2].get(), s[3].get()}, index, calls, vector_rows);
  };
  auto remove = [](std::array<std::unique_ptr<Keystore>, 4>& s, uint64_t index) {
    for (auto& store : s) store->DeleteIndexImpl(index);
  };
  auto memory = stores_of([](BackingStoreType role) { return Memory(role); });
  const double reference = Seconds([&] { run(memory, 0x9200); });
  remove(memory, 0x9200);

  auto stores = stores_of([](BackingStoreType role) { return Open(role); });
  uint64_t index = 0x40000 + width;
  double total = 0;
  for (auto _ : state) {
    index += 0x100;
    total += Seconds([&] { run(stores, index); });
    state.PauseTiming();
    remove(stores, index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * calls * kChunk);
  state.counters["x_memory"] = total / state.iterations() / reference;
}

// args: keys, row width (0: variable values of 200 bytes, read as the METADATA role is)
void BM_EagerLoad(benchmark::State& state) {
  const size_t n = state.range(0), width = state.range(1);
  const bool fixed = width != 0;
  const BackingStoreType role = fixed ? BackingStoreType::VECTORS : BackingStoreType::METADATA;
  const uint64_t index = 0x30000 + n + width;
  auto keys = Keys(n, 3);
  auto store = Open(role);
  if (fixed) {
    store->SetValueSizeImpl(index, width);
    PutAll(*store, index, keys, ChunkRows(width));
  } else {
    std::vector<std::vector<unsigned char>> values(kChunk, std::vector<unsigned char>(200, 0x5A));
    for (size_t start = 0; start < n; start += kChunk) {
      size_t count = std::min(kChunk, n - start);
      values.resize(count);
      store->BatchPushVariable(index, Slice(keys, start, count), values);
    }
  }

  auto cache = Memory(role);
  double rocksdb_seconds = 0;
  for (auto _ : state) {
    const long before = ResidentKiB();
    rocksdb_seconds += Seconds([&] {
      auto all = store->GetAllKeys(index);
      std::vector<uint64_t> listed(all.begin(), all.end());
      cache->SetValueSizeImpl(index, store->GetValueSizeImpl(index));
      for (size_t start = 0; start < listed.size(); start += kLoadBatch) {
        auto batch = Slice(listed, start, std::min(kLoadBatch, listed.size() - start));
        if (fixed) {
          cache->BatchPushItems(index, batch, store->BatchGetItemsImpl(index, batch));
        } else {
          cache->BatchPushVariable(index, batch, store->BatchGetVariableImpl(index, batch));
        }
      }
    });
    state.PauseTiming();
    state.counters["MiB_resident"] = (ResidentKiB() - before) / 1024.0;
    state.counters["keys_loaded"] = static_cast<double>(cache->GetTotalSize(index));
    cache->DeleteIndexImpl(index);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  store->DeleteIndexImpl(index);
}

// args: keys per read (a query's hits, a batch of postings), threads reading at once (each with a
// keystore object of its own). Reads of the METADATA role served by the RAM cache through the
// keystore's wrapper, which takes the served copy and reads it, against the same reads from the
// copy directly in the same process: "x_copy" is the wrapper's time over the direct one.
void BM_CachedRead(benchmark::State& state) {
  const size_t per_read = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const uint64_t index = 0x40000 + per_read;
  const auto keys = Keys(10'000, 5);
  std::vector<std::unique_ptr<RocksDBKeystore>> stores;
  for (int t = 0; t < threads; ++t) stores.push_back(Open(BackingStoreType::METADATA));
  for (size_t start = 0; start < keys.size(); start += kChunk) {
    stores[0]->BatchPushVariable(
        index, Slice(keys, start, std::min(kChunk, keys.size() - start)),
        std::vector<std::vector<unsigned char>>(std::min(kChunk, keys.size() - start),
                                                std::vector<unsigned char>(200, 0x5A)));
  }
  for (auto& store : stores) store->EnableCache();
  stores[0]->EagerLoadCache(index);
  const auto copy = stores[0]->CacheCopy(index);
  const size_t reads = std::max<size_t>(200, 400'000 / per_read);  // per thread and side
  std::vector<std::vector<uint64_t>> slices;  // made once: the reads allocate only their results
  for (size_t i = 0; i < 64; ++i) slices.push_back(Slice(keys, i * 97 % (keys.size() - per_read), per_read));
  const auto on_every_thread = [&](const auto& read) {
    return Seconds([&] {
      std::vector<std::thread> team;
      for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
          for (size_t r = 0; r < reads; ++r) read(*stores[t], slices[(r + t) % slices.size()]);
        });
      }
      for (auto& member : team) member.join();
    });
  };
  double wrapper = 0, direct = 0;
  bool wrapper_first = true;  // the two sides take turns at going first
  for (auto _ : state) {
    const auto through_wrapper = [&] {
      wrapper += on_every_thread([&](Keystore& store, const std::vector<uint64_t>& some) {
        benchmark::DoNotOptimize(store.BatchGetVariable(index, some));
      });
    };
    const auto from_copy = [&] {
      direct += on_every_thread([&](Keystore&, const std::vector<uint64_t>& some) {
        benchmark::DoNotOptimize(copy->BatchGetVariableImpl(index, some));
      });
    };
    if (wrapper_first) {
      through_wrapper();
      from_copy();
    } else {
      from_copy();
      through_wrapper();
    }
    wrapper_first = !wrapper_first;
  }
  state.SetItemsProcessed(state.iterations() * threads * reads);
  state.counters["x_copy"] = wrapper / direct;
  stores[0]->DeleteIndex(index);
}

BENCHMARK(BM_BatchPut)
    ->ArgsProduct({{10'000, 1'000'000}, {8, 3072}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BatchDelete)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {8, 540}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DeleteIndex)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {8, 540}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BatchGet)
    ->ArgsProduct({{10'000, 1'000'000}, {8, 3072}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UpsertWrites)
    ->Args({100, 540})
    ->Args({20, 3100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CachedRead)
    ->ArgsProduct({{20, 1000}, {1, 4}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EagerLoad)
    ->ArgsProduct({{10'000, 1'000'000}, {8, 3072, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
