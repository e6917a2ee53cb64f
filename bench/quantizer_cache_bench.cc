// The quantizer cache on the path of every upsert and query: Get (decrypt and rebuild) and Put
// (serialise and encrypt) of the quantizers of a trained IVFPQ index (1,024 x 128 coarse
// centroids, 16 codebooks of 256 x 8), next to the AES-256-GCM floor of the same records measured
// in the same run. Counter "x_vs_gcm": floor time / cache time (1.0 = no cost beyond the cipher).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>

#include "crypto/aes_gcm.h"
#include "crypto/openssl_init.h"
#include "crypto/secret_key.h"
#include "index/quantizer_blob.h"
#include "index/quantizer_cache.h"

namespace {

namespace crypto = vorlix_encrypted_index::internal::cryptography;
using vorlix::Quantizers;

// Fixed sizes and constant values, so Get and Put handle the same number of bytes in every run and
// at every thread count.
Quantizers IvfpqQuantizers() {
  Quantizers q;
  q.coarse_centroids.push_back({1024, vorlix::Array2D<float>(1024, 128)});
  for (int s = 0; s < 16; ++s) q.pq_codebooks.push_back({256, vorlix::Array2D<float>(256, 8)});
  for (auto& m : q.coarse_centroids) std::fill_n(m.matrix.data(), m.matrix.size(), 0.5f);
  for (auto& m : q.pq_codebooks) std::fill_n(m.matrix.data(), m.matrix.size(), 0.25f);
  return q;
}

// Returns the mean wall seconds per call, taken outside the benchmark loop so the cache and the
// cipher floor use the same 20-call measure.
template <typename F>
double SecondsPerCall(int calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_QuantizerCacheGet(benchmark::State& state) {
  // The OpenMP thread count is set for the process from the argument, 1 or 4, before any call.
  // Both the cache calls and the cipher floor run under it.
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const crypto::SecretKey key = crypto::SecretKey::Random();
  vorlix::QuantizerCache cache;
  const vorlix::QuantizerCacheKey id{"bench", 1};
  const vorlix::QuantizerCacheStamp stamp{1024, 128, true, 1};
  // Put runs first so that each Get below finds an entry stored under the same id, key and stamp.
  cache.Put(id, key, stamp, IvfpqQuantizers());
  // The same quantizers are sealed separately, so the floor decrypts records of exactly the size
  // the cache holds.
  const auto sealed = vorlix::EncryptQuantizerBlob(vorlix::SerializeQuantizerBlob(IvfpqQuantizers()), key);
  // One row large enough for every decrypted chunk.
  vorlix::Array2D<unsigned char> out(1, sealed.chunk_count * vorlix::kQuantizerCacheChunkSize);
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(id, key, stamp));
  const double cache_s = SecondsPerCall(20, [&] { benchmark::DoNotOptimize(cache.Get(id, key, stamp)); });
  const double floor_s = SecondsPerCall(20, [&] {
    crypto::DecryptItemsFixedInto(sealed.records.data(), sealed.chunk_count,
                                  vorlix::kQuantizerCacheRecordSize, key, out.data(),
                                  vorlix::kQuantizerCacheChunkSize);
  });
  state.counters["chunks"] = static_cast<double>(sealed.chunk_count);
  // Below 1.0 the cache costs more than the cipher alone. For example, a 2 ms floor against a 4 ms
  // Get gives 0.5.
  state.counters["x_vs_gcm"] = floor_s / cache_s;
}
BENCHMARK(BM_QuantizerCacheGet)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_QuantizerCachePut(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const crypto::SecretKey key = crypto::SecretKey::Random();
  vorlix::QuantizerCache cache;
  const Quantizers q = IvfpqQuantizers();
  const vorlix::QuantizerCacheStamp stamp{1024, 128, true, 1};
  for (auto _ : state) cache.Put({"bench", 1}, key, stamp, q);
  auto blob = vorlix::SerializeQuantizerBlob(q);
  // Rounds up to whole chunks: a blob of 3 chunk sizes plus one byte needs 4 chunks. The resize
  // then pads the tail so the last row is complete.
  const size_t chunks = (blob.size() + vorlix::kQuantizerCacheChunkSize - 1) / vorlix::kQuantizerCacheChunkSize;
  blob.resize(chunks * vorlix::kQuantizerCacheChunkSize);
  const double cache_s = SecondsPerCall(20, [&] { cache.Put({"bench", 1}, key, stamp, q); });
  const double floor_s = SecondsPerCall(20, [&] {
    benchmark::DoNotOptimize(
        crypto::EncryptItemsFixed(blob.data(), chunks, vorlix::kQuantizerCacheChunkSize, key));
  });
  state.counters["x_vs_gcm"] = floor_s / cache_s;
}
BENCHMARK(BM_QuantizerCachePut)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL is initialised before any benchmark encrypts or decrypts.
  crypto::InitializeOpenSSL();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
