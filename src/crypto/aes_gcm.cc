#include "crypto/aes_gcm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <openssl/evp.h>

#include "common/cpu_features.h"
#include "common/logger.h"
#include "common/parallel.h"
#include "common/shared_work.h"
#include "crypto/aes_gcm_wide.h"
#include "crypto/crypto_errors.h"
#include "crypto/openssl_handles.h"
#include "crypto/random_bytes.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

using encrypted_index::GetLogger;

// Fixed rows handed out at a time: about 16 KiB of ciphertext (some 20 microseconds of cipher
// work), so that the last range of a step keeps the calling thread waiting only briefly. Threads
// take ranges as they come free rather than one fixed share each, so a thread the system
// schedules late does not hold up the others.
constexpr size_t kRangeBytes = size_t{16} << 10;
// Ciphertext below twice this stays on the calling thread (the ids of one query's results, one
// probed list): sharing it would cost more than it saves.
constexpr size_t kMinBytesPerThread = size_t{64} << 10;
// Rows of unknown length (texts) handed out at a time.
constexpr size_t kVariableRowsPerRange = 128;

// Rows of `row_len` bytes making up one range: at least one.
size_t RowsPerRange(size_t row_len) {
  return std::max<size_t>(1, kRangeBytes / std::max<size_t>(row_len, 1));
}

// One row on a context keyed for encryption: the IV is already in row[0..11].
bool EncryptOne(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t len, uint8_t* row) {
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, row) != 1) return false;
  int written = 0;
  if (len > 0 && EVP_EncryptUpdate(ctx, row + kIvSize, &written, in, static_cast<int>(len)) != 1) {
    return false;
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx, row + kIvSize + written, &final_len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             row + kIvSize + len) == 1;
}

// One encrypted row of len + 28 bytes on a context keyed for decryption; the plaintext goes to
// `out` (len bytes). True only when the tag matched.
bool DecryptOne(EVP_CIPHER_CTX* ctx, const uint8_t* row, size_t len, uint8_t* out) {
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, row) != 1) return false;
  int written = 0;
  if (len > 0 &&
      EVP_DecryptUpdate(ctx, out, &written, row + kIvSize, static_cast<int>(len)) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(row + kIvSize + len)) != 1) {
    return false;
  }
  uint8_t spare[16];
  int final_len = 0;
  return EVP_DecryptFinal_ex(ctx, len > 0 ? out + written : spare, &final_len) > 0;
}

// One thread's cipher for the rows of a batch: the wide kernels (crypto/aes_gcm_wide.h) when
// the processor has them, on the batch's one expanded key with a row state of the thread's own,
// else an OpenSSL context of the thread's own, keyed on first use.
class RowCipher {
 public:
  RowCipher(const Key& key, const wide::GcmKey* wide, bool encrypting)
      : key_(&key),
        wide_(wide == nullptr ? nullptr : std::make_unique<wide::GcmRows>(*wide)),
        encrypting_(encrypting) {}

  enum class State { kReady, kBrokeNow, kBroken };

  // Whether rows can be taken: the OpenSSL context is created and keyed on the first call, which
  // answers kBrokeNow when that fails; later calls then answer kBroken.
  State Ready() {
    if (wide_ != nullptr || keyed_) return State::kReady;
    if (broken_) return State::kBroken;
    ctx_ = NewCipherContext();
    keyed_ = ctx_ && (encrypting_ ? EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr,
                                                       key_->data(), nullptr)
                                  : EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr,
                                                       key_->data(), nullptr)) == 1;
    broken_ = !keyed_;
    return keyed_ ? State::kReady : State::kBrokeNow;
  }

  // Encrypts `len` bytes at `in` into `row` (IV already in row[0..11], then ciphertext, tag).
  bool Encrypt(const uint8_t* in, size_t len, uint8_t* row) {
    if (wide_ == nullptr) return EncryptOne(ctx_.get(), in, len, row);
    wide_->Seal(row, in, len, row + kIvSize, row + kIvSize + len);
    return true;
  }

  // Decrypts the row (IV, `len` bytes of ciphertext, tag) into `out`; true only when the tag
  // matched. On false the `len` bytes at `out` are zero.
  bool Decrypt(const uint8_t* row, size_t len, uint8_t* out) {
    if (wide_ != nullptr) return wide_->Open(row, row + kIvSize, len, row + kIvSize + len, out);
    if (DecryptOne(ctx_.get(), row, len, out)) return true;
    WipeBytes(out, len);
    return false;
  }

  // Decrypt of rows[0] into out[0] and of rows[1] into out[1], both of `len` plaintext bytes:
  // side by side on the wide kernels, one after the other on OpenSSL.
  void DecryptPair(const uint8_t* const rows[2], size_t len, uint8_t* const out[2],
                   bool opened[2]) {
    if (wide_ == nullptr) {
      for (size_t r = 0; r < 2; ++r) opened[r] = Decrypt(rows[r], len, out[r]);
      return;
    }
    const uint8_t* const in[2] = {rows[0] + kIvSize, rows[1] + kIvSize};
    const uint8_t* const tag[2] = {rows[0] + kIvSize + len, rows[1] + kIvSize + len};
    wide_->OpenPair(rows, in, len, tag, out, opened);
  }

 private:
  const Key* key_;
  std::unique_ptr<wide::GcmRows> wide_;
  bool encrypting_;
  CipherContext ctx_;
  bool keyed_ = false;
  bool broken_ = false;
};

// The ciphers of a batch's threads, one per slot of a team of `team`, and the one expanded key of
// the wide kernels they share (none when those are not in use).
struct BatchCiphers {
  BatchCiphers(const Key& key, int team, bool encrypting) {
    if (WideKernelsInUse()) wide_key = std::make_unique<const wide::GcmKey>(key.data());
    slots.reserve(static_cast<size_t>(team));
    for (int s = 0; s < team; ++s) slots.emplace_back(key, wide_key.get(), encrypting);
  }

  RowCipher& operator[](int slot) { return slots[static_cast<size_t>(slot)]; }

  std::unique_ptr<const wide::GcmKey> wide_key;
  std::vector<RowCipher> slots;
};

// Rows a thread takes at a time when encrypting, and the fewest rows worth a thread of its own.
constexpr size_t kEncryptBlockRows = 256;
constexpr size_t kMinEncryptRowsPerThread = 32;

// Encrypts rows 0..n-1 in blocks of kEncryptBlockRows rows that the threads of a shared step
// (common/shared_work.h) take in turn, and returns the number of failures. Each thread has a
// RowCipher of its own and draws the IVs of a whole block at once. row(cipher, r, iv) encrypts
// row r with that IV and returns whether it succeeded. With `given`, the IVs are those it gives
// instead (GivenIvs). A failed IV draw counts every row of its
// block; an OpenSSL context that cannot be set up counts 1 and leaves its thread's rows
// unencrypted.
template <typename RowFn>
size_t EncryptRows(size_t n, const Key& key, int threads, const GivenIvs* given, RowFn&& row) {
  const size_t blocks = (n + kEncryptBlockRows - 1) / kEncryptBlockRows;
  const int team = vorlix::StepTeamSize(n, kMinEncryptRowsPerThread, threads);
  BatchCiphers ciphers(key, team, /*encrypting=*/true);
  std::atomic<size_t> failures{0};
  vorlix::ShareWork(blocks, team, [&](size_t b, int s) {
    RowCipher& cipher = ciphers[s];
    const RowCipher::State state = cipher.Ready();
    if (state != RowCipher::State::kReady) {
      if (state == RowCipher::State::kBrokeNow) failures.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::array<uint8_t, kEncryptBlockRows * kIvSize> ivs;
    const size_t begin = b * kEncryptBlockRows;
    const size_t end = std::min(n, begin + kEncryptBlockRows);
    if (given != nullptr) {
      const uint8_t* base = given->bases + begin * kIvSize;
      for (size_t i = 0; i < (end - begin) * kIvSize; ++i) {
        ivs[i] = base[i] ^ given->mask[i % kIvSize];
      }
    } else if (!FillRandomBytes(ivs.data(), (end - begin) * kIvSize)) {
      failures.fetch_add(end - begin, std::memory_order_relaxed);
      return;
    }
    size_t failed = 0;
    for (size_t r = begin; r < end; ++r) {
      if (!row(cipher, r, ivs.data() + (r - begin) * kIvSize)) ++failed;
    }
    if (failed != 0) failures.fetch_add(failed, std::memory_order_relaxed);
  });
  return failures.load();
}

// Decrypts rows 0..n-1 in consecutive ranges of `per_range` rows that the threads of a shared
// step (common/shared_work.h: the calling thread, joined by helpers that are free) take in turn,
// and returns the number of failures. Each thread has a RowCipher of its own for the step; an
// OpenSSL context that cannot be keyed counts 1 for every range its thread takes.
// range(cipher, begin, end) decrypts rows begin..end-1 and returns how many failed. Every row is
// taken exactly once; failures thrown by range are rethrown, unchanged, after the step.
// `ciphers` has a slot for each of the step's `team` threads (vorlix::StepTeamSize).
template <typename RangeFn>
size_t DecryptRows(size_t n, size_t per_range, BatchCiphers& ciphers, int team, RangeFn&& range) {
  per_range = std::max<size_t>(per_range, 1);
  const size_t ranges = (n + per_range - 1) / per_range;
  std::atomic<size_t> failures{0};
  vorlix::ShareWork(ranges, team, [&](size_t i, int s) {
    RowCipher& cipher = ciphers[s];
    if (cipher.Ready() != RowCipher::State::kReady) {
      failures.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const size_t begin = i * per_range;
    const size_t failed = range(cipher, begin, std::min(n, begin + per_range));
    if (failed != 0) failures.fetch_add(failed, std::memory_order_relaxed);
  });
  return failures.load();
}

bool IsAbsent(const uint8_t* row) {
  uint64_t head[2];
  std::memcpy(head, row, sizeof(head));
  return (head[0] | head[1]) == 0;
}

[[noreturn]] void RaiseEncryptionFailure(size_t failures) {
  const std::string message = errors::EncryptionFailed(failures);
  GetLogger().error(message);
  throw std::runtime_error(message);
}

void CheckPlaintextLength(size_t len) {
  if (len > kMaxRowBytes) throw std::invalid_argument(errors::RowTooLarge(len));
}

// Checks of the fixed-row decryption, in their order; returns the plaintext length.
size_t CheckFixedDecryption(size_t row_len) {
  if (row_len < kEncryptionOverhead) throw std::runtime_error(errors::kPayloadTooSmall);
  CheckPlaintextLength(row_len - kEncryptionOverhead);
  return row_len - kEncryptionOverhead;
}

// Decrypts the non-absent rows of every block into its out + r * stride; on a failure (counted
// or thrown) wipes every row it wrote and raises, naming the failed rows of the first block that
// has any. With `given` (ciphers of `key` with one slot) the rows are decrypted on the calling
// thread with those ciphers.
void DecryptFixedBlocks(const std::vector<FixedRowBlock>& blocks, size_t row_len, const Key& key,
                        size_t stride, int threads, BatchCiphers* given = nullptr) {
  const size_t len = row_len - kEncryptionOverhead;
  std::vector<size_t> first_row(blocks.size() + 1, 0);  // global index of each block's row 0
  for (size_t b = 0; b < blocks.size(); ++b) first_row[b + 1] = first_row[b] + blocks[b].n;
  const size_t total = first_row.back();
  std::vector<std::atomic<size_t>> block_failures(blocks.size());
  auto wipe_written = [&] {
    for (const FixedRowBlock& block : blocks) {
      for (size_t r = 0; r < block.n; ++r) {
        if (!IsAbsent(block.rows + r * row_len)) WipeBytes(block.out + r * stride, len);
      }
    }
  };
  const int team =
      given != nullptr ? 1 : vorlix::StepTeamSize(total * row_len, kMinBytesPerThread, threads);
  std::optional<BatchCiphers> own;
  BatchCiphers& ciphers = given != nullptr ? *given : own.emplace(key, team, /*encrypting=*/false);
  size_t failures = 0;
  try {
    failures = DecryptRows(total, RowsPerRange(row_len), ciphers, team,
                           [&](RowCipher& cipher, size_t begin, size_t end) {
      size_t b = static_cast<size_t>(
          std::upper_bound(first_row.begin(), first_row.end(), begin) - first_row.begin() - 1);
      size_t failed = 0;
      // Present rows are decrypted two at a time (the second of a pair may lie in a later block);
      // a row left over at the end of the range goes alone.
      const uint8_t* pair_rows[2];
      uint8_t* pair_out[2];
      size_t pair_block[2];
      size_t pending = 0;
      const auto count_failure = [&](size_t in_block) {
        block_failures[in_block].fetch_add(1, std::memory_order_relaxed);  // the row is zeroed
        ++failed;
      };
      for (size_t global = begin; global < end; ++global) {
        while (global >= first_row[b + 1]) ++b;  // blocks of no rows are passed over
        const FixedRowBlock& block = blocks[b];
        const size_t r = global - first_row[b];
        const uint8_t* row = block.rows + r * row_len;
        if (IsAbsent(row)) continue;
        pair_rows[pending] = row;
        pair_out[pending] = block.out + r * stride;
        pair_block[pending] = b;
        if (++pending < 2) continue;
        pending = 0;
        bool opened[2];
        cipher.DecryptPair(pair_rows, len, pair_out, opened);
        for (size_t i = 0; i < 2; ++i) {
          if (!opened[i]) count_failure(pair_block[i]);
        }
      }
      if (pending == 1 && !cipher.Decrypt(pair_rows[0], len, pair_out[0])) {
        count_failure(pair_block[0]);
      }
      return failed;
    });
  } catch (...) {
    wipe_written();
    throw;
  }
  if (failures != 0) {
    wipe_written();
    size_t reported = failures;  // a context that could not be keyed fails a whole range
    for (const std::atomic<size_t>& count : block_failures) {
      if (count.load() != 0) {
        reported = count.load();
        break;
      }
    }
    throw std::runtime_error(errors::DecryptionFailed(reported));
  }
}

void DecryptFixedRows(const uint8_t* rows, size_t n, size_t row_len, const Key& key, uint8_t* out,
                      size_t stride, int threads) {
  DecryptFixedBlocks({FixedRowBlock{rows, n, out}}, row_len, key, stride, threads);
}

std::atomic<bool> wide_kernels_allowed{true};

}  // namespace

bool WideKernelsInUse() {
  return vorlix::CpuHasWideAes() && wide_kernels_allowed.load(std::memory_order_relaxed);
}

namespace internal {

void SetWideKernelsAllowed(bool allowed) {
  wide_kernels_allowed.store(allowed, std::memory_order_relaxed);
}

}  // namespace internal

vorlix::Array2D<unsigned char> EncryptItemsFixed(const uint8_t* rows, size_t n, size_t len,
                                                 const Key& key, int threads,
                                                 const GivenIvs* ivs) {
  if (n == 0) return {};
  CheckPlaintextLength(len);
  const size_t width = len + kEncryptionOverhead;
  // IV, ciphertext and tag fill every byte of every row: the block need not be cleared first.
  auto out = vorlix::Array2D<unsigned char>::Uninitialized(n, width);
  uint8_t* dest = out.data();
  const size_t failures =
      EncryptRows(n, key, threads, ivs, [&](RowCipher& cipher, size_t r, const uint8_t* iv) {
        uint8_t* row = dest + r * width;
        std::memcpy(row, iv, kIvSize);
        return cipher.Encrypt(rows + r * len, len, row);
      });
  if (failures != 0) RaiseEncryptionFailure(failures);
  return out;
}

vorlix::Array2D<unsigned char> DecryptItemsFixed(const uint8_t* rows, size_t n, size_t row_len,
                                                 const Key& key, int threads) {
  if (n == 0) return {};
  const size_t len = CheckFixedDecryption(row_len);
  vorlix::Array2D<unsigned char> out(n, len);
  DecryptFixedRows(rows, n, row_len, key, out.data(), len, threads);
  return out;
}

void DecryptItemsFixedInto(const uint8_t* rows, size_t n, size_t row_len, const Key& key,
                           uint8_t* out, size_t out_stride, int threads) {
  if (n == 0) return;
  const size_t len = CheckFixedDecryption(row_len);
  if (out_stride < len) throw std::runtime_error(errors::kStrideTooSmall);
  DecryptFixedRows(rows, n, row_len, key, out, out_stride, threads);
}

void DecryptItemsFixedBlocksInto(const std::vector<FixedRowBlock>& blocks, size_t row_len,
                                 const Key& key, size_t out_stride, int threads) {
  size_t total = 0;
  for (const FixedRowBlock& block : blocks) total += block.n;
  if (total == 0) return;
  const size_t len = CheckFixedDecryption(row_len);
  if (out_stride < len) throw std::runtime_error(errors::kStrideTooSmall);
  DecryptFixedBlocks(blocks, row_len, key, out_stride, threads);
}

struct FixedRowsDecryptor::Ciphers {
  explicit Ciphers(const Key& key) : batch(key, 1, /*encrypting=*/false) {}
  BatchCiphers batch;
};

FixedRowsDecryptor::FixedRowsDecryptor(const Key& key)
    : key_(key), ciphers_(std::make_unique<Ciphers>(key)) {}

FixedRowsDecryptor::~FixedRowsDecryptor() = default;

void FixedRowsDecryptor::DecryptInto(const uint8_t* rows, size_t n, size_t row_len, uint8_t* out,
                                     size_t out_stride) {
  if (n == 0) return;
  const size_t len = CheckFixedDecryption(row_len);
  if (out_stride < len) throw std::runtime_error(errors::kStrideTooSmall);
  DecryptFixedBlocks({FixedRowBlock{rows, n, out}}, row_len, key_, out_stride, 1,
                     &ciphers_->batch);
}

namespace {

// The encrypted rows of the byte sequences items[i] (vectors or strings of bytes).
template <typename Item>
std::vector<std::vector<uint8_t>> EncryptVariableRows(std::span<const Item> items, const Key& key,
                                                      int threads, const GivenIvs* ivs) {
  if (items.empty()) return {};
  for (const auto& item : items) CheckPlaintextLength(item.size());
  std::vector<std::vector<uint8_t>> out(items.size());
  const size_t failures =
      EncryptRows(items.size(), key, threads, ivs, [&](RowCipher& cipher, size_t r, const uint8_t* iv) {
        const auto& item = items[r];
        auto& row = out[r];
        row.resize(item.size() + kEncryptionOverhead);
        std::memcpy(row.data(), iv, kIvSize);
        return cipher.Encrypt(reinterpret_cast<const uint8_t*>(item.data()), item.size(),
                              row.data());
      });
  if (failures != 0) RaiseEncryptionFailure(failures);
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> EncryptItemsVariable(
    const std::vector<std::vector<uint8_t>>& items, const Key& key, int threads,
    const GivenIvs* ivs) {
  return EncryptVariableRows(std::span<const std::vector<uint8_t>>(items), key, threads, ivs);
}

std::vector<std::vector<uint8_t>> EncryptTexts(std::span<const std::string> texts, const Key& key,
                                               int threads, const GivenIvs* ivs) {
  return EncryptVariableRows(texts, key, threads, ivs);
}

namespace {

// DecryptItemsVariable of `rows` (byte vectors, or VariableRows) into `out` (one element per row,
// a byte vector or a string): the checks, failures and wipes of the header's description.
template <typename Rows, typename Plain>
void DecryptVariableInto(const Rows& rows, const Key& key, int threads, std::vector<Plain>& out) {
  const auto wipe_all = [&] {
    for (Plain& plain : out) WipeBytes(plain.data(), plain.size());
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() > kEncryptionOverhead) {
      CheckPlaintextLength(rows[r].size() - kEncryptionOverhead);
    }
  }
  out.assign(rows.size(), Plain());
  if (rows.empty()) return;
  size_t failures = 0;
  try {
    const size_t ranges = (rows.size() + kVariableRowsPerRange - 1) / kVariableRowsPerRange;
    const int team = vorlix::StepTeamSize(ranges, 1, threads);
    BatchCiphers ciphers(key, team, /*encrypting=*/false);
    failures = DecryptRows(rows.size(), kVariableRowsPerRange, ciphers, team,
                           [&](RowCipher& cipher, size_t begin, size_t end) {
      size_t failed = 0;
      for (size_t r = begin; r < end; ++r) {
        const auto& row = rows[r];
        if (row.empty()) continue;
        if (row.size() < kEncryptionOverhead) {
          ++failed;
          continue;
        }
        Plain& plain = out[r];
        plain.resize(row.size() - kEncryptionOverhead);
        if (cipher.Decrypt(row.data(), plain.size(), reinterpret_cast<uint8_t*>(plain.data()))) {
          continue;
        }
        plain.clear();  // zeroed by the failed decryption
        ++failed;
      }
      return failed;
    });
  } catch (...) {
    wipe_all();
    throw;
  }
  if (failures != 0) {
    wipe_all();
    throw std::runtime_error(errors::DecryptionFailed(failures));
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> DecryptItemsVariable(
    const std::vector<std::vector<uint8_t>>& rows, const Key& key, int threads) {
  std::vector<std::vector<uint8_t>> out;
  DecryptVariableInto(rows, key, threads, out);
  return out;
}

void DecryptTextsInto(const vorlix::VariableRows& rows, const Key& key, int threads,
                      std::vector<std::string>& out) {
  DecryptVariableInto(rows, key, threads, out);
}

}  // namespace vorlix_encrypted_index::internal::cryptography
