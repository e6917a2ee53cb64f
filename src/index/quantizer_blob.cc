/*
 * Turns quantizers into a flat host-order blob and back, and encrypts or decrypts that blob in
 * fixed-size chunks. The blob holds three 32-bit list counts, then each coarse and PQ matrix as
 * count, rows and cols, zero padding to a 64-byte offset, and the floats, then each SQ quantizer
 * as bits, length, min and scale. Parsing leaves matrix values in the decrypted block and borrows
 * them; the block then becomes the result's backing_block. Decryption yields whole chunks, so the
 * parser takes the plaintext length separately.
 */
#include "index/quantizer_blob.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/parallel.h"
#include "crypto/aes_gcm.h"
#include "index/index_errors.h"

namespace vorlix {
namespace {

namespace crypto = vorlix_encrypted_index::internal::cryptography;

// One encrypted record per chunk, which is the shape DecryptQuantizerBlob checks for.
static_assert(kQuantizerCacheRecordSize == kQuantizerCacheChunkSize + crypto::kEncryptionOverhead);

constexpr char kMalformedBlob[] = "Malformed quantizer blob";

// Counts and dimensions are stored as 32-bit fields, so larger values are refused instead of
// truncated.
uint32_t Narrow(size_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error(errors::kQuantizersTooLargeForCache);
  }
  return static_cast<uint32_t>(value);
}

// Rounds up to a multiple of 64, for example 70 becomes 128 and 64 stays 64.
size_t AlignUp64(size_t offset) { return (offset + 63) & ~size_t{63}; }

// Exact length of the blob of `q` (sizes already checked to fit 32 bits).
size_t BlobSize(const Quantizers& q) {
  // 12 bytes for the three counts. One 2x3 matrix adds AlignUp64(12 + 12) = 64, then 24 bytes of
  // floats, for 88.
  size_t size = 12;
  auto matrices = [&size](const std::vector<QuantizerMatrix>& list) {
    for (const auto& m : list) size = AlignUp64(size + 12) + m.matrix.size() * sizeof(float);
  };
  matrices(q.coarse_centroids);
  matrices(q.pq_codebooks);
  for (const auto& sq : q.sq_quantizers) size += 8 + 2 * sq.min.size() * sizeof(float);
  return size;
}

// Writes into a buffer reserved once, padded to whole chunks, so that no reallocation leaves a
// copy of the plaintext behind in released memory.
class BlobWriter {
 public:
  // Reserving whole chunks lets EncryptQuantizerBlob's zero padding fit into this capacity.
  // BlobSize matches the bytes written exactly.
  explicit BlobWriter(size_t size) {
    out_.reserve((size + kQuantizerCacheChunkSize - 1) / kQuantizerCacheChunkSize *
                 kQuantizerCacheChunkSize);
  }

  void U32(uint32_t v) { Bytes(&v, 4); }
  void I32(int32_t v) { Bytes(&v, 4); }
  void Floats(const float* values, size_t n) {
    if (n != 0) Bytes(values, n * sizeof(float));
  }
  // Offsets count from the blob start, so this 64-byte boundary matches the reader's SkipTo64 on a
  // block that starts 64-byte aligned.
  void PadTo64() { out_.resize(AlignUp64(out_.size()), 0); }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  // Host order is little-endian on every supported platform (checked below).
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<uint8_t> out_;
};

static_assert(std::endian::native == std::endian::little, "the blob is written in host order");

class BlobReader {
 public:
  BlobReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t U32() {
    uint32_t v;
    std::memcpy(&v, Take(4), 4);
    return v;
  }
  int32_t I32() {
    int32_t v;
    std::memcpy(&v, Take(4), 4);
    return v;
  }
  // Pointer to n floats at the current offset.
  const uint8_t* Floats(size_t n) {
    // Dividing the remaining bytes avoids overflow in n * sizeof(float) for a damaged 32-bit
    // count.
    if (n > (size_ - offset_) / sizeof(float)) throw std::runtime_error(kMalformedBlob);
    return Take(n * sizeof(float));
  }
  void SkipTo64() {
    const size_t next = AlignUp64(offset_);
    if (next > size_) throw std::runtime_error(kMalformedBlob);
    offset_ = next;
  }

 private:
  const uint8_t* Take(size_t n) {
    // offset_ never passes size_, so comparing against the remainder cannot wrap.
    if (n > size_ - offset_) throw std::runtime_error(kMalformedBlob);
    const uint8_t* p = data_ + offset_;
    offset_ += n;
    return p;
  }
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

void WriteMatrices(BlobWriter& w, const std::vector<QuantizerMatrix>& list) {
  for (const auto& m : list) {
    w.I32(m.count);
    w.U32(Narrow(m.matrix.rows()));
    w.U32(Narrow(m.matrix.cols()));
    w.PadTo64();
    w.Floats(m.matrix.data(), m.matrix.size());
  }
}

void ReadMatrices(BlobReader& r, uint32_t n, uint8_t* block, std::vector<QuantizerMatrix>& out) {
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    QuantizerMatrix m;
    m.count = r.I32();
    const size_t rows = r.U32();
    const size_t cols = r.U32();
    r.SkipTo64();
    // rows and cols are 32-bit, so the product fits in size_t.
    const uint8_t* values = r.Floats(rows * cols);
    // The block is writable and 64-byte aligned; the values start on a 64-byte boundary of it.
    float* p = reinterpret_cast<float*>(block + (values - block));
    // The matrix borrows memory inside the block, so the block must outlive it; ParseQuantizerBlob
    // keeps it in backing_block. An empty matrix gets a null pointer.
    m.matrix = Array2D<float>::Borrow(rows * cols != 0 ? p : nullptr, rows, cols);
    out.push_back(std::move(m));
  }
}

}  // namespace

std::vector<uint8_t> SerializeQuantizerBlob(const Quantizers& quantizers) {
  // Every size is checked before the writer exists, so a refusal throws before any plaintext copy
  // is made.
  Narrow(quantizers.coarse_centroids.size());
  Narrow(quantizers.pq_codebooks.size());
  Narrow(quantizers.sq_quantizers.size());
  for (const auto* list : {&quantizers.coarse_centroids, &quantizers.pq_codebooks}) {
    for (const auto& m : *list) {
      Narrow(m.matrix.rows());
      Narrow(m.matrix.cols());
    }
  }
  for (const auto& sq : quantizers.sq_quantizers) {
    // Only min's length is stored, so scale must be exactly as long.
    if (sq.scale.size() != sq.min.size()) throw std::invalid_argument(errors::kSQLengthMismatch);
    Narrow(sq.min.size());
  }
  BlobWriter w(BlobSize(quantizers));
  w.U32(Narrow(quantizers.coarse_centroids.size()));
  w.U32(Narrow(quantizers.pq_codebooks.size()));
  w.U32(Narrow(quantizers.sq_quantizers.size()));
  WriteMatrices(w, quantizers.coarse_centroids);
  WriteMatrices(w, quantizers.pq_codebooks);
  for (const auto& sq : quantizers.sq_quantizers) {
    w.I32(sq.bits);
    w.U32(Narrow(sq.min.size()));
    w.Floats(sq.min.data(), sq.min.size());
    w.Floats(sq.scale.data(), sq.scale.size());
  }
  return w.Take();
}

std::unique_ptr<Quantizers> ParseQuantizerBlob(Array2D<unsigned char> block, size_t size) {
  // The block holds decrypted plaintext, so it is wiped before any refusal.
  if (size > block.size()) {
    crypto::WipeBytes(block.data(), block.size());
    throw std::runtime_error(kMalformedBlob);
  }
  auto q = std::make_unique<Quantizers>();
  try {
    BlobReader r(block.data(), size);
    const uint32_t n_coarse = r.U32();
    const uint32_t n_pq = r.U32();
    const uint32_t n_sq = r.U32();
    ReadMatrices(r, n_coarse, block.data(), q->coarse_centroids);
    ReadMatrices(r, n_pq, block.data(), q->pq_codebooks);
    for (uint32_t i = 0; i < n_sq; ++i) {
      SQQuantizer sq;
      sq.bits = r.I32();
      const uint32_t n = r.U32();
      sq.min.resize(n);
      sq.scale.resize(n);
      if (n != 0) {
        std::memcpy(sq.min.data(), r.Floats(n), n * sizeof(float));
        std::memcpy(sq.scale.data(), r.Floats(n), n * sizeof(float));
      } else {
        r.Floats(0);
      }
      q->sq_quantizers.push_back(std::move(sq));
    }
  } catch (...) {
    q->Wipe();
    crypto::WipeBytes(block.data(), block.size());
    throw;
  }
  // Done only on success, so q owns the memory its borrowed matrices point into.
  q->backing_block = std::move(block);
  return q;
}

EncryptedQuantizerBlob EncryptQuantizerBlob(std::vector<uint8_t>&& blob, const crypto::Key& key) {
  // Wipes the plaintext on every exit, including when encryption throws.
  struct WipeOnExit {
    std::vector<uint8_t>& bytes;
    ~WipeOnExit() { crypto::WipeBytes(bytes); }
  } wipe{blob};
  EncryptedQuantizerBlob out;
  out.plaintext_size = blob.size();
  // Rounds up: a blob one byte longer than a chunk needs 2 chunks.
  out.chunk_count = (blob.size() + kQuantizerCacheChunkSize - 1) / kQuantizerCacheChunkSize;
  // An empty blob gives no records, and DecryptQuantizerBlob refuses a chunk_count of 0 as
  // malformed.
  if (out.chunk_count == 0) return out;
  // The zero padding lies past plaintext_size, the length the parser is given.
  blob.resize(out.chunk_count * kQuantizerCacheChunkSize, 0);
  out.records = crypto::EncryptItemsFixed(blob.data(), out.chunk_count, kQuantizerCacheChunkSize,
                                          key, vorlix::TeamSize(out.chunk_count, 1));
  return out;
}

Array2D<unsigned char> DecryptQuantizerBlob(const EncryptedQuantizerBlob& blob,
                                            const crypto::Key& key) {
  const size_t n = blob.chunk_count;
  // A wrong chunk count or record shape is refused before any decryption.
  if (n == 0 || blob.records.rows() != n || blob.records.cols() != kQuantizerCacheRecordSize) {
    throw std::runtime_error(kMalformedBlob);
  }
  // The row decryption of the crypto layer passes over rows whose first 16 bytes are zero (absent
  // rows of a store); a cache record is never absent, so such a record is a damaged one.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* row = blob.records.row(i);
    bool zero = true;
    for (size_t b = 0; b < 16 && zero; ++b) zero = row[b] == 0;
    if (zero) throw std::runtime_error(kMalformedBlob);
  }
  // Every byte is written by the decryption (no record is absent), or wiped when it fails.
  auto block = Array2D<unsigned char>::Uninitialized(1, n * kQuantizerCacheChunkSize);
  crypto::DecryptItemsFixedInto(blob.records.data(), n, kQuantizerCacheRecordSize, key,
                                block.data(), kQuantizerCacheChunkSize, vorlix::TeamSize(n, 1));
  // The block holds n whole chunks including padding, so it can be longer than the plaintext.
  return block;
}

}  // namespace vorlix
