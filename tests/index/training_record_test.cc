// The rewrite batch's stored form: what is written reads back exactly, and bytes that are no
// batch (torn, of another format, counts beyond the bytes) read as none rather than as a batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "index/rebuild/training_record.h"

namespace vorlix_test {
namespace {

using vorlix::ParseRewriteBatch;
using vorlix::RewriteBatch;
using vorlix::SerializeRewriteBatch;

// Three keys of dimension 3 need nine floats; they include infinity, negative zero, NaN and a
// value near the bottom of the normal float range, so the round trip has to keep exact bit
// patterns.
RewriteBatch SomeBatch() {
  RewriteBatch b;
  b.version = 7;
  b.dimension = 3;
  b.item_keys = {1, 0xFFFFFFFFFFFFFFFFull, 42};
  b.vectors = {0.5f, -1.25f, 3e-38f, std::numeric_limits<float>::infinity(), -0.f, 1e30f,
               2.f, std::nanf(""), -7.5f};
  return b;
}

TEST(RewriteBatch, ReadsBackBitForBit) {
  const RewriteBatch b = SomeBatch();
  const std::optional<RewriteBatch> back = ParseRewriteBatch(SerializeRewriteBatch(b));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, b.version);
  EXPECT_EQ(back->dimension, b.dimension);
  EXPECT_EQ(back->item_keys, b.item_keys);
  ASSERT_EQ(back->vectors.size(), b.vectors.size());
  // Compares raw bytes, four per float, because EXPECT_EQ on floats would reject NaN against
  // itself and accept -0.f as 0.
  EXPECT_EQ(std::memcmp(back->vectors.data(), b.vectors.data(), 4 * b.vectors.size()), 0);

  // A batch with a dimension but no keys and no vectors is still a valid batch: it must parse
  // back, not read as none.
  RewriteBatch empty;
  empty.version = 2;
  empty.dimension = 5;
  const std::optional<RewriteBatch> none = ParseRewriteBatch(SerializeRewriteBatch(empty));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->item_keys.empty());
}

TEST(RewriteBatch, RefusesBytesThatAreNoBatch) {
  const std::vector<uint8_t> good = SerializeRewriteBatch(SomeBatch());
  // Offsets: format byte 0, version 1-4, dimension 5-12, key count 13-20, keys, floats.
  auto with = [&](size_t at, uint64_t value, size_t width) {
    std::vector<uint8_t> bytes = good;
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
  };
  // The header takes 21 bytes, so 30 bytes cut off inside the 24 bytes of keys. A count of 2^30
  // keys needs far more bytes than are present. A dimension of 2^62 times 3 rows does not fit in
  // 64 bits. Dimension 0 with three keys is refused. Dimension 4 asks for 12 floats where 9 are
  // stored.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"another format", with(0, 2, 1)},
      {"torn in the floats", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"torn in the keys", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
      {"a byte beyond", [&] {
         // One extra zero byte after a complete batch: the stored length has to match exactly, not
         // merely be long enough.
         std::vector<uint8_t> b = good;
         b.push_back(0);
         return b;
       }()},
      {"more keys than bytes", with(13, 1u << 30, 8)},
      {"rows x dimension overflowing", with(5, uint64_t{1} << 62, 8)},
      {"keys without a dimension", with(5, 0, 8)},
      {"another dimension", with(5, 4, 8)},
  };
  for (const auto& c : cases) {
    // Tags each failing expectation with the case's name, since every case runs through the same
    // line.
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ParseRewriteBatch(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace vorlix_test
