#include "storage/s3/slab_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/s3/preallocated_stream_buf.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

TEST(SlabCodecTest, RoundTripAndLayout) {
  std::vector<uint64_t> keys = {0x0102030405060708ull, 7, 0xFFFFFFFFFFFFFFFFull};
  std::vector<std::vector<unsigned char>> values = {{0xAA, 0xBB}, {}, {1, 2, 3}};
  auto slab = PackVariableSlab(keys, values, 0, 3);
  ASSERT_EQ(slab.size(), 4u + 12 * 3 + 5);
  // Count, then key and length little-endian, then the values back to back.
  EXPECT_EQ(std::vector<unsigned char>(slab.begin(), slab.begin() + 16),
            (std::vector<unsigned char>{3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0}));
  EXPECT_EQ(std::vector<unsigned char>(slab.end() - 5, slab.end()),
            (std::vector<unsigned char>{0xAA, 0xBB, 1, 2, 3}));

  std::vector<uint64_t> got_keys = {99};
  std::vector<std::vector<unsigned char>> got_values = {{9}};
  slab.push_back(0xEE);  // bytes after the value section are ignored
  UnpackVariableSlab(slab, got_keys, got_values);
  EXPECT_EQ(got_keys, (std::vector<uint64_t>{99, keys[0], keys[1], keys[2]}));
  EXPECT_EQ(got_values[1], values[0]);
  EXPECT_TRUE(got_values[2].empty());
  EXPECT_EQ(got_values[3], values[2]);

  auto middle = PackVariableSlab(keys, values, 1, 2);
  std::vector<uint64_t> k;
  std::vector<std::vector<unsigned char>> v;
  UnpackVariableSlab(middle, k, v);
  EXPECT_EQ(k, (std::vector<uint64_t>{7, 0xFFFFFFFFFFFFFFFFull}));
  EXPECT_THROW(PackVariableSlab(keys, values, 2, 2), std::out_of_range);
}

TEST(SlabCodecTest, MalformedSlabsFailAndChangeNothing) {
  std::vector<unsigned char> two_entries_short(4 + 20, 0);
  two_entries_short[0] = 2;
  std::vector<uint64_t> one_key = {5};
  std::vector<std::vector<unsigned char>> one_value = {std::vector<unsigned char>(10, 1)};
  auto truncated_data = PackVariableSlab(one_key, one_value, 0, 1);
  truncated_data.pop_back();
  std::vector<unsigned char> huge_count = {0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    std::vector<unsigned char> slab;
    const char* message;
  } cases[] = {
      {{1, 2, 3}, "Invalid variable slab data: too small for header"},
      {two_entries_short,
       "Invalid variable slab data: truncated index section (expected 24 bytes for 2 entries)"},
      {huge_count,
       "Invalid variable slab data: truncated index section (expected 51539607540 bytes for "
       "4294967295 entries)"},
      {truncated_data, "Invalid variable slab data: truncated data section (expected 10 bytes)"},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> keys = {1};
    std::vector<std::vector<unsigned char>> values = {{1}};
    try {
      UnpackVariableSlab(c.slab, keys, values);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(values.size(), 1u);
  }
}

TEST(PreallocatedStreamBufTest, ReadsInPlaceAndSeeksOnlyWithinTheView) {
  const unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  PreallocatedStreamBuf buf(bytes, sizeof(bytes));
  char out[4];
  EXPECT_EQ(buf.sgetn(out, 4), 4);
  EXPECT_EQ(out[3], 3);
  using std::ios_base;
  struct Case {
    std::streamoff off;
    ios_base::seekdir dir;
    std::streamoff expected;
  } cases[] = {
      {0, ios_base::end, 10}, {1, ios_base::end, -1},  {-11, ios_base::cur, -1},
      {-10, ios_base::cur, 0}, {3, ios_base::beg, 3},  {-1, ios_base::beg, -1},
      {7, ios_base::cur, 10},  {1, ios_base::cur, -1}, {-10, ios_base::end, 0},
      {INT64_MAX, ios_base::beg, -1}, {INT64_MIN, ios_base::end, -1},
  };
  buf.pubseekoff(10, ios_base::beg);
  for (const auto& c : cases) {
    std::streamoff before = buf.pubseekoff(0, ios_base::cur);
    std::streamoff got = buf.pubseekoff(c.off, c.dir);
    EXPECT_EQ(got, c.expected) << c.off << " from " << c.dir << " at " << before;
    if (got == -1) {
      EXPECT_EQ(buf.pubseekoff(0, ios_base::cur), before);  // unchanged
    }
  }
  EXPECT_EQ(buf.pubseekpos(2), std::streampos(2));
  EXPECT_EQ(buf.sgetc(), 2);
  EXPECT_EQ(buf.pubseekoff(0, ios_base::end), std::streampos(10));
  EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());

  PreallocatedStreamBuf nothing(nullptr, 0);
  EXPECT_EQ(nothing.pubseekoff(0, ios_base::beg), std::streampos(std::streamoff(-1)));
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
