// The flat form of an index's quantizers held by the quantizer cache, and its chunked encryption.
//
// Blob (plaintext; integers and floats little-endian; offsets from the first byte):
//   0   uint32 n_coarse   number of coarse-centroid matrix sections
//   4   uint32 n_pq       number of product-quantizer codebook sections
//   8   uint32 n_sq       number of scalar-quantizer sections
//   12  the sections, each directly after the previous one: n_coarse matrix sections, n_pq matrix
//       sections, n_sq scalar-quantizer sections.
// Matrix section at offset h: int32 count, uint32 rows, uint32 cols, zero bytes up to the next
//   multiple of 64 at or after h + 12 (so the values of every matrix start 64-byte aligned
//   relative to the blob), then rows x cols float32 values row after row.
// Scalar-quantizer section: int32 bits, uint32 n, n float32 min values, n float32 scale values.
//
// Encryption: the blob is cut into chunks of kQuantizerCacheChunkSize bytes, the last one padded
// with zeros; chunk i becomes record i of kQuantizerCacheRecordSize bytes: a fresh 12-byte IV,
// the AES-256-GCM ciphertext of the chunk, the 16-byte tag (no additional authenticated data).
//
// All functions are reentrant and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/array2d.h"
#include "common/quantizers.h"
#include "crypto/secret_key.h"

namespace vorlix {

inline constexpr size_t kQuantizerCacheChunkSize = 65536;
inline constexpr size_t kQuantizerCacheRecordSize = kQuantizerCacheChunkSize + 28;

// The encrypted records of one blob.
struct EncryptedQuantizerBlob {
  // chunk_count rows of kQuantizerCacheRecordSize bytes (0 x 0 for no chunks).
  Array2D<unsigned char> records;
  uint64_t plaintext_size = 0;  // blob length before padding
  uint64_t chunk_count = 0;     // ceil(plaintext_size / kQuantizerCacheChunkSize)
};

// The blob of `quantizers`. Throws std::length_error (errors::kQuantizersTooLargeForCache) when a
// count, a row or column count or a number of scalar-quantizer values exceeds 32 bits, and
// std::invalid_argument (errors::kSQLengthMismatch) for a scalar quantizer whose min and scale
// differ in length. The result
// holds plaintext: the caller wipes it (EncryptQuantizerBlob does).
std::vector<uint8_t> SerializeQuantizerBlob(const Quantizers& quantizers);

// Rebuilds quantizers from the first `size` bytes of `block` (one row, 64-byte aligned, as
// DecryptQuantizerBlob returns it). The result takes over the block as its backing_block; its
// matrices are views into it (empty owner handle) and its scalar quantizers own copies.
// Throws std::runtime_error "Malformed quantizer blob" when a section runs past `size` or the
// block; the block is then wiped and released.
std::unique_ptr<Quantizers> ParseQuantizerBlob(Array2D<unsigned char> block, size_t size);

// Encrypts a blob under `key`. The blob is padded in place and wiped before the function returns,
// also on failure. An empty blob gives no records.
// Throws std::runtime_error "Encryption failed for <n> items" (logged at ERROR by the crypto layer)
// when random IVs or the cipher fail.
EncryptedQuantizerBlob EncryptQuantizerBlob(std::vector<uint8_t>&& blob,
                                            const vorlix_encrypted_index::internal::cryptography::Key& key);

// Decrypts every record of `blob` into one block of chunk_count x kQuantizerCacheChunkSize bytes
// (one row, 64-byte aligned), in parallel over the chunks. Nothing is logged.
// Throws std::runtime_error when any record fails its tag check (another key, an altered byte) or
// the records do not match chunk_count; no plaintext is left behind then.
Array2D<unsigned char> DecryptQuantizerBlob(
    const EncryptedQuantizerBlob& blob, const vorlix_encrypted_index::internal::cryptography::Key& key);

}  // namespace vorlix
