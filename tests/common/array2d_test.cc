/*
 * Tests Array2D's contract: shape checks on construction, allocation sizing and alignment, and
 * overflow refusals. It also covers byte reinterpretation (ViewAs, FromBytes) and ownership on
 * moves, borrows and clones.
 */
#include "common/array2d.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace vorlix {
namespace {

TEST(Array2DTest, ConstructFromValues) {
  std::vector<float> six = {1, 2, 3, 4, 5, 6};
  Array2D<float> a(six, 3);
  EXPECT_EQ(a.rows(), 2u);
  EXPECT_EQ(a.cols(), 3u);
  EXPECT_EQ(a.row(1)[2], 6.0f);
  // Six values fit neither 4 columns nor 0 columns, and both give the same message.
  for (size_t cols : {size_t{4}, size_t{0}}) {
    try {
      Array2D<float> bad(six, cols);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Data size must be a multiple of the number of columns");
    }
  }
  Array2D<unsigned char> empty(std::vector<unsigned char>{}, 8);
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_EQ(empty.cols(), 8u);
}

TEST(Array2DTest, AllocationIsAlignedAndRoundedTo64Bytes) {
  // Byte counts round up to a multiple of 64: one float (4 bytes) needs 64, and 17 floats (68
  // bytes) need 128.
  EXPECT_EQ(internal::CheckedBlockBytes(1, 1, sizeof(float)), 64u);
  EXPECT_EQ(internal::CheckedBlockBytes(17, 1, sizeof(float)), 128u);
  Array2D<float> a;
  a.AllocateOwned(17);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
  a.AllocateOwned(0);  // a 0-element allocation succeeds and holds nothing
  EXPECT_EQ(a.data(), nullptr);
  Array2D<unsigned int> zeros(3, 5);
  // Rows-and-columns construction zero-fills the block.
  for (size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(zeros.data()[i], 0u);
}

TEST(Array2DTest, SizeOverflowThrowsBadAlloc) {
  // huge × 3 floats overflows size_t, and the multiplication must be caught as bad_alloc rather
  // than wrapping into a small block.
  const size_t huge = std::numeric_limits<size_t>::max() / 2;
  EXPECT_THROW(Array2D<float>(huge, 3), std::bad_alloc);
  EXPECT_THROW(Array2D<unsigned char>(huge, huge), std::bad_alloc);
  Array2D<float> a;
  // max/4 + 1 floats of 4 bytes each exceed size_t. The next case overflows only once the count is
  // rounded up to 64-byte blocks.
  EXPECT_THROW(a.AllocateOwned(std::numeric_limits<size_t>::max() / 4 + 1), std::bad_alloc);
  EXPECT_THROW(a.AllocateOwned(std::numeric_limits<size_t>::max() - 10), std::bad_alloc);
}

TEST(Array2DTest, ConstructFromRowsOfFloats) {
  Array2D<float> a(std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(a.rows(), 2u);
  EXPECT_EQ(a.cols(), 3u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.data()[i], i + 1.0f);

  Array2D<float> none(std::vector<std::vector<float>>{});
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.data(), nullptr);
  // Two empty rows give 2 rows of 0 columns and no allocation.
  Array2D<float> two_empty(std::vector<std::vector<float>>{{}, {}});
  EXPECT_EQ(two_empty.rows(), 2u);
  EXPECT_EQ(two_empty.cols(), 0u);
  EXPECT_EQ(two_empty.data(), nullptr);

  // One ragged case has a longer second row and one a shorter.
  for (auto ragged : {std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6, 7}},
                      std::vector<std::vector<float>>{{1, 2, 3}, {4}}}) {
    EXPECT_THROW(Array2D<float>{ragged}, std::invalid_argument);
  }
}

TEST(Array2DTest, ViewAsAndFromBytes) {
  Array2D<unsigned char> b35(3, 5), b36(3, 6), b28(2, 8), b26(2, 6);
  try {
    // A 5-byte row is not a whole number of 2-byte shorts; 6 bytes give 3, and 8 bytes give 2
    // floats.
    b35.ViewAs<unsigned short>();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Row size not compatible with target type");
  }
  auto v = b36.ViewAs<unsigned short>();
  EXPECT_EQ(v.rows, 3u);
  EXPECT_EQ(v.cols, 3u);
  auto f = b28.ViewAs<float>();
  EXPECT_EQ(f.rows, 2u);
  EXPECT_EQ(f.cols, 2u);
  // ViewAs reinterprets in place without copying.
  EXPECT_EQ(static_cast<void*>(f.data), static_cast<void*>(b28.data()));

  try {
    Array2D<float>::FromBytes(b26);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Source byte row size not compatible with target type");
  }
  float values[4] = {1.5f, -2.0f, 3.25f, 0.0f};
  std::memcpy(b28.data(), values, sizeof(values));
  Array2D<float> fl = Array2D<float>::FromBytes(b28);
  EXPECT_EQ(fl.rows(), 2u);
  EXPECT_EQ(fl.cols(), 2u);
  EXPECT_EQ(fl.row(1)[0], 3.25f);
  // FromBytes on an lvalue copies, leaving the byte array in use.
  EXPECT_NE(fl.data(), reinterpret_cast<float*>(b28.data()));
}

TEST(Array2DTest, FromBytesTakesOverAnOwnedBlockAndCopiesABorrowedOne) {
  float values[4] = {1.5f, -2.0f, 3.25f, 0.0f};
  Array2D<unsigned char> owned(2, 8);
  std::memcpy(owned.data(), values, sizeof(values));
  const unsigned char* block = owned.data();
  // Moving an owned block into FromBytes hands over the same memory and empties the source.
  Array2D<float> taken = Array2D<float>::FromBytes(std::move(owned));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(taken.data()), block);
  EXPECT_EQ(taken.rows(), 2u);
  EXPECT_EQ(taken.cols(), 2u);
  EXPECT_EQ(taken.row(1)[0], 3.25f);
  EXPECT_EQ(owned.data(), nullptr);
  EXPECT_EQ(owned.rows(), 0u);

  unsigned char bytes[16];
  std::memcpy(bytes, values, sizeof(values));
  Array2D<unsigned char> borrowed = Array2D<unsigned char>::Borrow(bytes, 2, 8);
  // A borrowed block is copied, since Array2D does not own it, yet the moved source is still
  // emptied.
  Array2D<float> copied = Array2D<float>::FromBytes(std::move(borrowed));
  EXPECT_NE(reinterpret_cast<unsigned char*>(copied.data()), bytes);
  EXPECT_EQ(copied.row(0)[1], -2.0f);
  EXPECT_EQ(borrowed.data(), nullptr);

  Array2D<unsigned char> odd(2, 6);
  EXPECT_THROW(Array2D<float>::FromBytes(std::move(odd)), std::invalid_argument);
  // A refused conversion leaves the moved-from argument intact.
  EXPECT_EQ(odd.rows(), 2u);  // unchanged by the refusal
}

TEST(Array2DTest, MoveLeavesSourceEmptyAndSharesNothing) {
  Array2D<float> a(2, 3);
  a.data()[0] = 7;
  Array2D<float> b = std::move(a);
  EXPECT_EQ(a.rows(), 0u);
  EXPECT_EQ(a.cols(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data()[0], 7);
  // Clone is a deep copy: writing to c leaves b unchanged.
  Array2D<float> c = b.Clone();
  c.data()[0] = 1;
  EXPECT_EQ(b.data()[0], 7);
}

}  // namespace
}  // namespace vorlix
