// The quantizer blob: section offsets and alignment, chunking and the encrypted record layout.
#include "index/quantizer_blob.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/aes_gcm.h"
#include "crypto/secret_key.h"

namespace vorlix {
namespace {

namespace crypto = vorlix_encrypted_index::internal::cryptography;

// Builds a count-tagged matrix whose rows x cols values run base, base+1, … in row-major order,
// with cols per row.
QuantizerMatrix Matrix(int32_t count, size_t rows, size_t cols, float base) {
  std::vector<float> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = base + static_cast<float>(i);
  return QuantizerMatrix{count, Array2D<float>(values, cols)};
}

// Reads 4 bytes at any offset through memcpy in host byte order, so unaligned section fields can
// be checked.
uint32_t U32At(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}
float FloatAt(const std::vector<uint8_t>& b, size_t offset) {
  float v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

TEST(QuantizerBlobTest, SectionOffsetsAndAlignment) {
  Quantizers q;
  q.coarse_centroids.push_back(Matrix(3, 3, 5, 100));  // values 64..124
  q.pq_codebooks.push_back(Matrix(4, 4, 2, 200));      // header 124, values 192..224
  q.pq_codebooks.push_back(Matrix(4, 4, 2, 300));      // header 224, values 256..288
  q.sq_quantizers.push_back(SQQuantizer{8, {-1, -2, -3}, {0.5f, 0.25f, 0.125f}});  // at 288
  const auto blob = SerializeQuantizerBlob(q);
  // Each matrix section is a 12-byte header (count, rows, cols), zero padding to the next 64-byte
  // boundary, then its floats. The scalar section after them is 8 header bytes plus 3 min and 3
  // scale floats, 24 bytes. So the blob ends at 288 + 8 + 24 = 320.
  ASSERT_EQ(blob.size(), 288u + 8u + 24u);

  // Blob header: section counts, 1 centroid matrix, 2 codebooks and 1 scalar quantizer.
  EXPECT_EQ(U32At(blob, 0), 1u);
  EXPECT_EQ(U32At(blob, 4), 2u);
  EXPECT_EQ(U32At(blob, 8), 1u);
  struct Section {
    size_t header, values;
    uint32_t count, rows, cols;
    float first;
  };
  const Section sections[] = {{12, 64, 3, 3, 5, 100}, {124, 192, 4, 4, 2, 200}, {224, 256, 4, 4, 2, 300}};
  for (const auto& s : sections) {
    SCOPED_TRACE(s.header);
    EXPECT_EQ(U32At(blob, s.header), s.count);
    EXPECT_EQ(U32At(blob, s.header + 4), s.rows);
    EXPECT_EQ(U32At(blob, s.header + 8), s.cols);
    // Every byte between the end of a header and the aligned values must be zero.
    for (size_t p = s.header + 12; p < s.values; ++p) EXPECT_EQ(blob[p], 0) << p;
    EXPECT_EQ(FloatAt(blob, s.values), s.first);
    // The last value sits at values + 4(n-1), e.g. 64 + 4 x 14 = 120 holds 100 + 14 = 114.
    EXPECT_EQ(FloatAt(blob, s.values + 4 * (s.rows * s.cols - 1)), s.first + s.rows * s.cols - 1);
  }
  // The scalar section is not aligned. It holds 8 and the length 3, then mins at 296..307 and
  // scales at 308..319.
  EXPECT_EQ(U32At(blob, 288), 8u);
  EXPECT_EQ(U32At(blob, 292), 3u);
  EXPECT_EQ(FloatAt(blob, 296), -1.0f);
  EXPECT_EQ(FloatAt(blob, 304), -3.0f);
  EXPECT_EQ(FloatAt(blob, 308), 0.5f);
  EXPECT_EQ(FloatAt(blob, 316), 0.125f);

  // Read back: matrices are 64-byte aligned views into the backing block, SQ values are copies.
  const crypto::SecretKey key = crypto::SecretKey::Random();
  const auto sealed = EncryptQuantizerBlob(std::vector<uint8_t>(blob), key);
  auto read = ParseQuantizerBlob(DecryptQuantizerBlob(sealed, key), sealed.plaintext_size);
  ASSERT_EQ(read->pq_codebooks.size(), 2u);
  const auto* block = read->backing_block.data();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  const auto& second = read->pq_codebooks[1].matrix;
  // The second codebook lies at offset 256 in the backing block, the same offset as in the blob.
  // It borrows that memory (no owner), and row 3, column 1 holds 300 + 3 x 2 + 1 = 307.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(second.data()) - block, 256);
  EXPECT_EQ(second.owner(), nullptr);
  EXPECT_EQ(second.row(3)[1], 307.0f);
  EXPECT_EQ(read->coarse_centroids[0].count, 3);
  EXPECT_EQ(read->sq_quantizers[0].scale, (std::vector<float>{0.5f, 0.25f, 0.125f}));
}

TEST(QuantizerBlobTest, UntrainedQuantizersAreThreeZeroCountsInOneRecord) {
  const auto blob = SerializeQuantizerBlob(Quantizers{});
  // With nothing trained, the blob is only its three zero counts.
  EXPECT_EQ(blob, std::vector<uint8_t>(12, 0));
  const crypto::SecretKey key = crypto::SecretKey::Random();
  const auto sealed = EncryptQuantizerBlob(std::vector<uint8_t>(blob), key);
  EXPECT_EQ(sealed.chunk_count, 1u);
  EXPECT_EQ(sealed.plaintext_size, 12u);
  EXPECT_EQ(sealed.records.rows(), 1u);
  // 65564 bytes per record: 12-byte IV, 65536 bytes of ciphertext and a 16-byte tag. A 12-byte
  // blob still fills one whole record.
  EXPECT_EQ(sealed.records.cols(), 65564u);
  auto read = ParseQuantizerBlob(DecryptQuantizerBlob(sealed, key), sealed.plaintext_size);
  EXPECT_TRUE(read->coarse_centroids.empty());
  EXPECT_TRUE(read->pq_codebooks.empty());
  EXPECT_TRUE(read->sq_quantizers.empty());
}

// Chunk count is size / 65536 rounded up: 65536 bytes fit one chunk, 65537 need two.
TEST(QuantizerBlobTest, ChunksArePaddedIndependentGcmRecords) {
  const crypto::SecretKey key = crypto::SecretKey::Random();
  const std::pair<size_t, size_t> sizes[] = {{1, 1},      {65535, 1},  {65536, 1},
                                             {65537, 2},  {131072, 2}, {131073, 3}};
  for (const auto& [size, chunks] : sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> blob(size);
    // A varying byte pattern, so a byte moved to the wrong place in the round trip shows up.
    for (size_t i = 0; i < size; ++i) blob[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto sealed = EncryptQuantizerBlob(std::vector<uint8_t>(blob), key);
    ASSERT_EQ(sealed.chunk_count, chunks);
    EXPECT_EQ(sealed.plaintext_size, size);
    ASSERT_EQ(sealed.records.rows(), chunks);

    // Record i = IV (12) | ciphertext of chunk i (65,536) | tag (16): the crypto layer's row format.
    for (size_t i = 0; i < chunks; ++i) {
      // Each record is decrypted alone, as one fixed-width item, to show chunks do not depend on
      // each other.
      const auto chunk = crypto::DecryptItemsFixed(sealed.records.row(i), 1, 65564, key);
      ASSERT_EQ(chunk.cols(), 65536u);
      for (size_t b = 0; b < 65536; ++b) {
        const size_t at = i * 65536 + b;
        ASSERT_EQ(chunk.data()[b], at < size ? blob[at] : 0) << at;  // zero padding at the end
      }
    }
    if (chunks > 1) {  // fresh IV per chunk
      // The first 12 bytes of each record are its IV, and the first two records must not share
      // one.
      EXPECT_NE(std::memcmp(sealed.records.row(0), sealed.records.row(1), 12), 0);
    }
    const auto block = DecryptQuantizerBlob(sealed, key);
    // Decryption returns whole chunks, padding included, so only the first size bytes are compared
    // with the original.
    EXPECT_EQ(block.size(), chunks * 65536);
    EXPECT_EQ(std::memcmp(block.data(), blob.data(), size), 0);
  }
}

TEST(QuantizerBlobTest, RefusesAnotherKeyDamageAndTruncation) {
  Quantizers q;
  q.coarse_centroids.push_back(Matrix(2, 2, 4, 1));
  const crypto::SecretKey key = crypto::SecretKey::Random();
  const auto sealed = EncryptQuantizerBlob(SerializeQuantizerBlob(q), key);

  EXPECT_THROW(DecryptQuantizerBlob(sealed, crypto::SecretKey::Random()), std::runtime_error);
  // 65563 is the last byte of the 65564-byte record, inside the tag.
  for (size_t offset : {size_t{0}, size_t{12}, size_t{40000}, size_t{65563}}) {  // IV, data, tag
    // Each damaged copy is cloned, so flipping a bit never touches sealed, which the later cases
    // reuse.
    EncryptedQuantizerBlob damaged{sealed.records.Clone(), sealed.plaintext_size, sealed.chunk_count};
    damaged.records.data()[offset] ^= 1;
    EXPECT_THROW(DecryptQuantizerBlob(damaged, key), std::runtime_error) << offset;
  }
  // A record whose first 16 bytes were zeroed is damaged too, never an absent row.
  EncryptedQuantizerBlob zeroed{sealed.records.Clone(), sealed.plaintext_size, sealed.chunk_count};
  std::memset(zeroed.records.data(), 0, 16);
  EXPECT_THROW(DecryptQuantizerBlob(zeroed, key), std::runtime_error);

  // Sections that run past the blob are refused.
  const auto blob = SerializeQuantizerBlob(q);
  // The block is a full zero-filled chunk holding the blob, so only the declared size limits the
  // parse. Sizes 0 and 11 cut the count header, 23 cuts the first matrix header (12..24), and 95
  // cuts its 32 value bytes (64..96).
  for (size_t size : {size_t{0}, size_t{11}, size_t{12 + 11}, size_t{64 + 31}}) {
    Array2D<unsigned char> block(1, 65536);
    std::memcpy(block.data(), blob.data(), blob.size());
    EXPECT_THROW(ParseQuantizerBlob(std::move(block), size), std::runtime_error) << size;
  }
}

TEST(QuantizerBlobTest, RefusesQuantizersTheBlobCannotHold) {
  Quantizers mismatched;
  // Two mins against one scale is refused before anything is written.
  mismatched.sq_quantizers.push_back(SQQuantizer{8, {1, 2}, {1}});
  EXPECT_THROW(SerializeQuantizerBlob(mismatched), std::invalid_argument);
  static float one_value = 0;
  Quantizers wide;
  // A zero-row borrowed view needs no data, yet its 2^32 columns cannot fit the 32-bit cols field,
  // so serialization throws length_error.
  wide.pq_codebooks.push_back({1, Array2D<float>::Borrow(&one_value, 0, size_t{1} << 32)});
  EXPECT_THROW(SerializeQuantizerBlob(wide), std::length_error);
}

}  // namespace
}  // namespace vorlix
