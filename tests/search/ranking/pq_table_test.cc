#include "search/ranking/pq_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/ranking/candidate_distances.h"

namespace vorlix {
namespace {

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = value(engine);
  return v;
}

// The grouped slice distances equal the one-vector formula bit for bit, over codebook widths
// around the block of 64 and zero vectors on either side (cosine distance exactly 1).
template <typename Metric>
void ExpectSliceDistancesEqualOneByOne() {
  for (size_t d_sub : {1, 3, 8}) {
    for (size_t k : {1, 63, 64, 65, 200}) {
      SCOPED_TRACE("d_sub " + std::to_string(d_sub) + " k " + std::to_string(k));
      std::vector<float> words = Random(k * d_sub, static_cast<uint32_t>(k + d_sub));
      for (size_t e = 0; e < d_sub; ++e) words[e] = 0.0f;  // codeword 0 is zero
      std::vector<float> columns(k * d_sub);
      for (size_t c = 0; c < k; ++c) {
        for (size_t e = 0; e < d_sub; ++e) columns[e * k + c] = words[c * d_sub + e];
      }
      for (const std::vector<float>& x : {Random(d_sub, 7), std::vector<float>(d_sub, 0.0f)}) {
        std::vector<float> out(k);
        SliceDistances<Metric>(x.data(), columns.data(), d_sub, k, out.data());
        for (size_t c = 0; c < k; ++c) {
          EXPECT_EQ(out[c], ScalarDistance<Metric>(x.data(), words.data() + c * d_sub, d_sub))
              << "codeword " << c;
        }
      }
    }
  }
}

TEST(PqTableTest, SliceDistancesEqualOneCodewordAtATime) {
  ExpectSliceDistancesEqualOneByOne<SquaredEuclidean>();
  ExpectSliceDistancesEqualOneByOne<Cosine>();
}

// The lane-grouped template and the row-list entries over 32-bit and byte codes (vector gathers
// where the processor has AVX2) all equal the one-row sum bit for bit, over code widths around the transposed group of 8 and
// row counts around the lane group.
TEST(PqTableTest, TableDistancesEqualTheOneRowSum) {
  constexpr size_t kK = 256;
  constexpr size_t kRows = 40;
  for (size_t m : {1, 5, 8, 16, 19}) {
    const std::vector<float> table = Random(m * kK, static_cast<uint32_t>(m));
    std::mt19937 engine(static_cast<uint32_t>(m) + 100);
    std::vector<uint32_t> codes(kRows * m);
    for (uint32_t& c : codes) c = engine() % kK;
    const std::vector<uint8_t> bytes(codes.begin(), codes.end());
    for (size_t n : {0, 1, 7, 8, 9, 17, 31}) {
      SCOPED_TRACE("m " + std::to_string(m) + " n " + std::to_string(n));
      // Rows named out of order, as a gathered row list names them.
      std::vector<uint32_t> rows(n);
      for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>((i * 7 + 3) % kRows);
      std::vector<float> grouped(n), listed(n), listed_bytes(n);
      TableDistances(table.data(), m, kK, n,
                     [&](size_t i) { return codes.data() + rows[i] * m; }, grouped.data());
      TableDistancesOfRows(table.data(), m, kK, codes.data(), rows.data(), n, listed.data());
      TableDistancesOfRows(table.data(), m, kK, bytes.data(), rows.data(), n,
                           listed_bytes.data());
      for (size_t i = 0; i < n; ++i) {
        const uint32_t* code = codes.data() + rows[i] * m;
        float sum = 0.0f;
        for (size_t s = 0; s < m; ++s) sum += table[s * kK + code[s]];
        EXPECT_EQ(grouped[i], sum) << "row " << i;
        EXPECT_EQ(listed[i], sum) << "row " << i;
        EXPECT_EQ(listed_bytes[i], sum) << "row " << i;
      }
    }
  }
}

// With a bound (a squared-L2 table: no negative entries), a row summing below the bound gets its
// exact sum on every route, and a row of a group cut short a partial sum between the bound and its
// exact sum. Groups whose first slices hit a huge entry are cut; a group with a NaN lane never is.
TEST(PqTableTest, BoundedSumsAreExactBelowTheBound) {
  constexpr size_t kK = 16;
  constexpr size_t kRows = 45;  // five groups of eight and a tail of five
  constexpr float kHuge = 1.0e6f;
  for (size_t m : {4, 8, 16, 19}) {
    std::vector<float> table = Random(m * kK, static_cast<uint32_t>(m) + 7);
    for (float& v : table) v *= v;
    table[0] = kHuge;  // slice 0, code 0
    table[1] = std::numeric_limits<float>::quiet_NaN();  // slice 0, code 1
    std::mt19937 engine(static_cast<uint32_t>(m));
    std::vector<uint32_t> codes(kRows * m);
    for (size_t r = 0; r < kRows; ++r) {
      for (size_t s = 0; s < m; ++s) codes[r * m + s] = 2 + engine() % (kK - 2);
      // Rows 8-15 and 24-31 start at the huge entry; row 27 at the NaN one.
      if ((r >= 8 && r < 16) || (r >= 24 && r < 32)) codes[r * m] = 0;
    }
    codes[27 * m] = 1;
    const std::vector<uint8_t> bytes(codes.begin(), codes.end());
    std::vector<uint32_t> rows(kRows);
    for (size_t i = 0; i < kRows; ++i) rows[i] = static_cast<uint32_t>(i);
    std::vector<float> exact(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      float sum = 0.0f;
      for (size_t s = 0; s < m; ++s) sum += table[s * kK + codes[i * m + s]];
      exact[i] = sum;
    }
    const float bound = 1000.0f;
    std::vector<float> grouped(kRows), listed(kRows), listed_bytes(kRows);
    TableDistances(table.data(), m, kK, kRows, [&](size_t i) { return codes.data() + i * m; },
                   grouped.data(), bound);
    TableDistancesOfRows(table.data(), m, kK, codes.data(), rows.data(), kRows, listed.data(),
                         bound);
    TableDistancesOfRows(table.data(), m, kK, bytes.data(), rows.data(), kRows,
                         listed_bytes.data(), bound);
    for (const std::vector<float>* out : {&grouped, &listed, &listed_bytes}) {
      for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE("m " + std::to_string(m) + " row " + std::to_string(i));
        const float got = (*out)[i];
        if (i >= 24 && i < 32) {  // the group with a NaN lane runs to the end
          if (i == 27) {
            EXPECT_TRUE(std::isnan(got));
          } else {
            EXPECT_EQ(got, exact[i]);
          }
        } else if (exact[i] < bound) {
          EXPECT_EQ(got, exact[i]);
        } else {
          EXPECT_GE(got, bound);
          EXPECT_LE(got, exact[i]);
        }
      }
    }
    if (m > 4) {
      // Rows 8-15 were cut short after four slices (their sums are below the exact ones).
      EXPECT_LT(listed[9], exact[9]);
    }
  }
}

}  // namespace
}  // namespace vorlix
