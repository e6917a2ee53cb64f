// The crypto hot paths against OpenSSL references measured in the same run:
//  - the own Keccak-f[1600] (permutations/s) and SHA3-256 of 32 bytes, next to OpenSSL's EVP
//    SHA3-256 (counter "x_evp_oneshot": own rate / one-shot EVP_Digest rate; "x_evp_reused":
//    own rate / rate of EVP on one reused context). Both must be at least 1.
//  - batch AES-256-GCM of 10,000 rows of 512 and 3,072 bytes at 1 thread and all threads, with
//    "per_core_vs_plain" = (batch bytes/s per thread) / (a single-thread plain EVP loop over the
//    same rows). The batch path should reach at least 0.8.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/sha3.h"

namespace {

namespace crypto = vorlix_encrypted_index::internal::cryptography;

// Seconds per call of f, over `calls` calls.
template <typename F>
double SecondsPerCall(size_t calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

std::array<uint8_t, 32> Input(uint8_t seed) {
  std::array<uint8_t, 32> in;
  for (size_t i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(seed + i);
  return in;
}

double EvpOneShotSeconds(size_t calls) {
  auto in = Input(3);
  std::array<uint8_t, 32> out;
  return SecondsPerCall(calls, [&](size_t i) {
    in[0] = static_cast<uint8_t>(i);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  });
}

double EvpReusedSeconds(size_t calls) {
  auto in = Input(4);
  std::array<uint8_t, 32> out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha3_256();
  const double s = SecondsPerCall(calls, [&](size_t i) {
    in[0] = static_cast<uint8_t>(i);
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out);
  });
  EVP_MD_CTX_free(ctx);
  return s;
}

void BM_KeccakF(benchmark::State& state) {
  crypto::cpu::SpongeState s{};
  for (auto _ : state) {
    crypto::cpu::KeccakF(s);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Sha3_256_Own32(benchmark::State& state) {
  auto in = Input(1);
  for (auto _ : state) {
    in = crypto::cpu::SHA3Direct256(in);  // chained, as in a tree walk
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  constexpr size_t kCalls = 200000;
  const double own = SecondsPerCall(kCalls, [&](size_t) {
    in = crypto::cpu::SHA3Direct256(in);
    benchmark::DoNotOptimize(in);
  });
  state.counters["x_evp_oneshot"] = EvpOneShotSeconds(kCalls) / own;
  state.counters["x_evp_reused"] = EvpReusedSeconds(kCalls) / own;
}

void BM_Sha3_256_EvpOneShot32(benchmark::State& state) {
  auto in = Input(2);
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// Single-thread plain EVP AES-256-GCM over n rows of len bytes: seconds per byte.
double PlainGcmSecondsPerByte(size_t n, size_t len) {
  static std::map<size_t, double> cache;
  if (auto it = cache.find(len); it != cache.end()) return it->second;
  std::vector<uint8_t> in(n * len, 7), out(n * (len + 28));
  crypto::Key key{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  auto run = [&] {
    for (size_t r = 0; r < n; ++r) {
      uint8_t* row = out.data() + r * (len + 28);
      std::memset(row, static_cast<int>(r), 12);
      int w = 0, f = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, row);
      EVP_EncryptUpdate(ctx, row + 12, &w, in.data() + r * len, static_cast<int>(len));
      EVP_EncryptFinal_ex(ctx, row + 12 + w, &f);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, row + 12 + len);
    }
  };
  run();  // warm up
  double best = 1e9;
  for (int rep = 0; rep < 5; ++rep) best = std::min(best, SecondsPerCall(1, [&](size_t) { run(); }));
  EVP_CIPHER_CTX_free(ctx);
  return cache[len] = best / (n * len);
}

int Threads(benchmark::State& state) {
  return state.range(1) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(1));
}

// `seconds`: wall time of the benchmark loop.
void ReportVsPlain(benchmark::State& state, size_t n, size_t len, int threads, double seconds) {
  const double bytes = static_cast<double>(state.iterations() * n * len);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["threads"] = threads;
  // The reference runs after the loop so that the batch's own timing is not disturbed.
  const double plain = PlainGcmSecondsPerByte(n, len);
  state.counters["plain_evp_GBps"] = 1e-9 / plain;
  state.counters["per_core_vs_plain"] = bytes / seconds / threads * plain;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EncryptItemsFixed(benchmark::State& state) {
  const size_t n = 10000, len = static_cast<size_t>(state.range(0));
  const int threads = Threads(state);
  std::vector<uint8_t> rows(n * len, 1);
  const crypto::Key key{};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::EncryptItemsFixed(rows.data(), n, len, key, threads));
  ReportVsPlain(state, n, len, threads, Since(start));
}

void BM_DecryptItemsFixedInto(benchmark::State& state) {
  const size_t n = 10000, len = static_cast<size_t>(state.range(0));
  const int threads = Threads(state);
  std::vector<uint8_t> rows(n * len, 1), out(n * len);
  const crypto::Key key{};
  auto enc = crypto::EncryptItemsFixed(rows.data(), n, len, key, threads);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    crypto::DecryptItemsFixedInto(enc.data(), n, enc.cols(), key, out.data(), len, threads);
    benchmark::DoNotOptimize(out.data());
  }
  ReportVsPlain(state, n, len, threads, Since(start));
}

BENCHMARK(BM_KeccakF);
BENCHMARK(BM_Sha3_256_Own32);
BENCHMARK(BM_Sha3_256_EvpOneShot32);
// Arguments: row bytes, threads (0 = all processors).
BENCHMARK(BM_EncryptItemsFixed)->ArgsProduct({{512, 3072}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecryptItemsFixedInto)->ArgsProduct({{128, 512, 3072}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
