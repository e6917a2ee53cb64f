#include "search/distance_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/column_view.h"
#include "search/selection.h"
#include "test_data.h"

namespace vorlix {
namespace {

using search_test::CosineDistance;
using search_test::RandomMatrix;
using search_test::SquaredDistance;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every kernel as a pairwise function of X (d x m) and Y (d x n), giving n x m. The one-to-many
// kernels are applied per column of X (q = x_j, M = Y).
struct Kernel {
  std::string name;
  std::function<arma::fmat(const arma::fmat&, const arma::fmat&)> run;
  bool cosine;
  bool clamped;
};

arma::fmat PerColumn(const arma::fmat& X, const arma::fmat& Y,
                     arma::fvec (*one)(const arma::fmat&, const arma::fvec&)) {
  // Plain pointer copies: the library's column accessors are not defined on 0-row matrices.
  arma::fmat out(Y.n_cols, X.n_cols);
  for (size_t j = 0; j < X.n_cols; ++j) {
    arma::fvec q(X.n_rows, arma::fill::zeros);
    if (X.n_rows != 0) std::copy(X.colptr(j), X.colptr(j) + X.n_rows, q.memptr());
    const arma::fvec d = one(Y, q);
    if (d.n_elem != 0) std::copy(d.begin(), d.end(), out.colptr(j));
  }
  return out;
}

std::vector<Kernel> AllKernels() {
  return {
      {"SquaredL2DistanceMatrix", SquaredL2DistanceMatrix, false, false},
      {"CosineDistanceMatrix", CosineDistanceMatrix, true, false},
      {"SquaredL2DistanceMatrixWithNorms",
       [](const arma::fmat& X, const arma::fmat& Y) {
         return SquaredL2DistanceMatrixWithNorms(X, Y, internal::ColumnSquaredNorms(Y).t());
       },
       false, true},
      {"ClampedCosineDistanceMatrix", ClampedCosineDistanceMatrix, true, true},
      {"SquaredL2Distances",
       [](const arma::fmat& X, const arma::fmat& Y) { return PerColumn(X, Y, SquaredL2Distances); },
       false, true},
      {"CosineDistances",
       [](const arma::fmat& X, const arma::fmat& Y) { return PerColumn(X, Y, CosineDistances); },
       true, true},
  };
}

TEST(DistanceKernelsTest, MatchReferenceDistancesWithPairwiseLayout) {
  // 5 vectors of X against 3 of Y: the result is 3 x 5, entry (i, j) for y_i and x_j.
  const Array2D<float> xs = RandomMatrix(5, 7, 1);
  const Array2D<float> ys = RandomMatrix(3, 7, 2);
  const arma::fmat X = ColumnView(xs), Y = ColumnView(ys);
  for (const Kernel& kernel : AllKernels()) {
    SCOPED_TRACE(kernel.name);
    const arma::fmat D = kernel.run(X, Y);
    ASSERT_EQ(D.n_rows, 3u);
    ASSERT_EQ(D.n_cols, 5u);
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < 5; ++j) {
        const double expected = kernel.cosine ? CosineDistance(ys.row(i), xs.row(j), 7)
                                              : SquaredDistance(ys.row(i), xs.row(j), 7);
        EXPECT_NEAR(D(i, j), expected, 1e-5) << i << "," << j;
      }
    }
  }
}

TEST(DistanceKernelsTest, ClampedKernelsAreTheUnclampedValuesClamped) {
  // Self-distances and opposite vectors sit on the clamping edges (0 and 2); the clamped kernels
  // must give exactly the clamped unclamped values, never below 0 and never above 2.
  Array2D<float> xs = RandomMatrix(64, 33, 3, -100, 100);
  Array2D<float> ys(128, 33);
  for (size_t r = 0; r < 64; ++r) {
    for (size_t c = 0; c < 33; ++c) {
      ys.row(r)[c] = xs.row(r)[c];
      ys.row(64 + r)[c] = -xs.row(r)[c];
    }
  }
  const arma::fmat X = ColumnView(xs), Y = ColumnView(ys);
  const arma::fvec norms = internal::ColumnSquaredNorms(Y).t();
  const arma::fmat sq = SquaredL2DistanceMatrix(X, Y);
  const arma::fmat sq_clamped = SquaredL2DistanceMatrixWithNorms(X, Y, norms);
  const arma::fmat cos = CosineDistanceMatrix(X, Y);
  const arma::fmat cos_clamped = ClampedCosineDistanceMatrix(X, Y);
  for (size_t e = 0; e < sq.n_elem; ++e) {
    EXPECT_EQ(sq_clamped[e], internal::ClampAtZero(sq[e]));
    EXPECT_EQ(cos_clamped[e], internal::ClampToCosineRange(cos[e]));
    EXPECT_GE(sq_clamped[e], 0.0f);
    EXPECT_LE(cos_clamped[e], 2.0f);
  }
  for (size_t r = 0; r < 64; ++r) {
    EXPECT_NEAR(cos_clamped(64 + r, r), 2.0f, 1e-6);  // opposite
    EXPECT_NEAR(cos_clamped(r, r), 0.0f, 1e-6);       // itself
    EXPECT_GE(SquaredL2Distances(Y, arma::fvec(X.col(r)))[r], 0.0f);
  }
}

TEST(DistanceKernelsTest, ZeroVectorHasCosineDistanceOneToEverything) {
  const Array2D<float> xs = search_test::Rows({{0, 0, 0}, {1, 2, 3}});
  const Array2D<float> ys = search_test::Rows({{0, 0, 0}, {-4, 5, 6}, {0, 0, 0}});
  const arma::fmat X = ColumnView(xs), Y = ColumnView(ys);
  for (const Kernel& kernel : AllKernels()) {
    if (!kernel.cosine) continue;
    SCOPED_TRACE(kernel.name);
    const arma::fmat D = kernel.run(X, Y);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(D(i, 0), 1.0f);  // zero query
    EXPECT_EQ(D(0, 1), 1.0f);                                 // zero set member
    EXPECT_EQ(D(2, 1), 1.0f);
  }
}

TEST(DistanceKernelsTest, NaNOperandsFollowEachKernelsClamping) {
  const Array2D<float> xs = search_test::Rows({{1, kNaN}, {1, 2}});
  const Array2D<float> ys = search_test::Rows({{3, 4}, {5, 6}});
  const arma::fmat X = ColumnView(xs), Y = ColumnView(ys);
  for (const Kernel& kernel : AllKernels()) {
    SCOPED_TRACE(kernel.name);
    const arma::fmat D = kernel.run(X, Y);
    for (size_t i = 0; i < 2; ++i) {
      // Clamped squared kernels report 0 for NaN; every other kernel passes NaN on.
      if (!kernel.cosine && kernel.clamped) {
        EXPECT_EQ(D(i, 0), 0.0f);
      } else {
        EXPECT_TRUE(std::isnan(D(i, 0)));
      }
      EXPECT_FALSE(std::isnan(D(i, 1)));
    }
  }
}

TEST(DistanceKernelsTest, EmptySetsAndZeroDimension) {
  for (const Kernel& kernel : AllKernels()) {
    SCOPED_TRACE(kernel.name);
    const arma::fmat none_x = kernel.run(arma::fmat(4, 0), arma::fmat(4, 3));
    EXPECT_EQ(none_x.n_rows, 3u);
    EXPECT_EQ(none_x.n_cols, 0u);
    const arma::fmat none_y = kernel.run(arma::fmat(4, 2), arma::fmat(4, 0));
    EXPECT_EQ(none_y.n_rows, 0u);
    EXPECT_EQ(none_y.n_cols, 2u);
    const arma::fmat zero_dim = kernel.run(arma::fmat(0, 2), arma::fmat(0, 3));
    ASSERT_EQ(zero_dim.n_rows, 3u);
    ASSERT_EQ(zero_dim.n_cols, 2u);
    for (float v : zero_dim) EXPECT_EQ(v, kernel.cosine ? 1.0f : 0.0f);
  }
}

TEST(DistanceKernelsTest, MismatchedOperandsRaiseTheLibrarysLogicError) {
  const arma::fmat X(4, 2, arma::fill::ones), Y(5, 3, arma::fill::ones);
  for (const Kernel& kernel : AllKernels()) {
    SCOPED_TRACE(kernel.name);
    EXPECT_THROW(kernel.run(X, Y), std::logic_error);
  }
  EXPECT_THROW(SquaredL2DistanceMatrixWithNorms(X, arma::fmat(4, 3), arma::fvec(2)),
               std::logic_error);
}


// The assignment kernels give, bit for bit, NearestIndex over the columns of the matrix kernel
// they stand for: integer data puts many exact ties between codewords (and duplicate codewords),
// a NaN and a zero vector among the inputs and codewords, a reused scratch smaller or larger than
// the products, and widths that leave a tail after the eight lanes, below, between and above the
// groups of 32 distances that the AVX2 copy scans at a time.
TEST(DistanceKernelsTest, AssignmentKernelsMatchTheNearestOfTheMatrixKernels) {
  struct Assign {
    std::string name;
    std::function<arma::fmat(const arma::fmat&, const arma::fmat&)> matrix;
    std::function<void(const arma::fmat&, const arma::fmat&, uint32_t*, arma::fmat&)> nearest;
  };
  const std::vector<Assign> kernels = {
      {"SquaredL2DistanceMatrix", SquaredL2DistanceMatrix,
       [](const arma::fmat& X, const arma::fmat& Y, uint32_t* out, arma::fmat& scratch) {
         NearestSquaredL2(X, Y, internal::ColumnSquaredNorms(Y).memptr(), false, out, scratch);
       }},
      {"SquaredL2DistanceMatrixWithNorms",
       [](const arma::fmat& X, const arma::fmat& Y) {
         return SquaredL2DistanceMatrixWithNorms(X, Y, internal::ColumnSquaredNorms(Y).t());
       },
       [](const arma::fmat& X, const arma::fmat& Y, uint32_t* out, arma::fmat& scratch) {
         NearestSquaredL2(X, Y, internal::ColumnSquaredNorms(Y).memptr(), true, out, scratch);
       }},
      {"CosineDistanceMatrix", CosineDistanceMatrix,
       [](const arma::fmat& X, const arma::fmat& Y, uint32_t* out, arma::fmat& scratch) {
         NearestCosine(X, internal::NormalisedColumns(Y), false, out, scratch);
       }},
      {"ClampedCosineDistanceMatrix", ClampedCosineDistanceMatrix,
       [](const arma::fmat& X, const arma::fmat& Y, uint32_t* out, arma::fmat& scratch) {
         NearestCosine(X, internal::NormalisedColumns(Y), true, out, scratch);
       }},
  };
  arma::fmat scratch;
  for (const size_t k : {1, 7, 8, 19, 43, 64, 300}) {
    for (const size_t d : {3, 8}) {
      Array2D<float> xs = search_test::IntegerMatrix(37, d, 11 + static_cast<uint32_t>(k), 3);
      Array2D<float> ys = search_test::IntegerMatrix(k, d, 5 + static_cast<uint32_t>(d), 2);
      if (k > 4) std::copy(ys.row(1), ys.row(1) + d, ys.row(k - 1));  // a duplicate codeword
      if (k > 2) std::fill(ys.row(2), ys.row(2) + d, 0.0f);
      xs.row(3)[0] = kNaN;
      std::fill(xs.row(4), xs.row(4) + d, 0.0f);
      const arma::fmat X = ColumnView(xs), Y = ColumnView(ys);
      for (const Assign& kernel : kernels) {
        SCOPED_TRACE(kernel.name + " k " + std::to_string(k) + " d " + std::to_string(d));
        const arma::fmat D = kernel.matrix(X, Y);
        std::vector<uint32_t> got(X.n_cols, 99);
        kernel.nearest(X, Y, got.data(), scratch);
        for (size_t j = 0; j < X.n_cols; ++j) {
          EXPECT_EQ(got[j], NearestIndex(D.colptr(j), k)) << "column " << j;
        }
      }
    }
  }
  uint32_t none = 99;
  NearestSquaredL2(arma::fmat(3, 1, arma::fill::ones), arma::fmat(3, 0), nullptr, true, &none,
                   scratch);
  EXPECT_EQ(none, 0u);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whatever copy the processor runs (the AVX2 one, where it has AVX2), the values are the portable
// loop's to the bit: on lengths around the eight lanes, on rows taken several at a time,
// and on values whose sums depend on the order (wide exponents, infinities, NaN, subnormals).
TEST(DistanceKernelsTest, NormsAndDotsHaveThePortableBitsOnEveryCopy) {
  std::mt19937 engine(41);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  const float specials[] = {std::numeric_limits<float>::infinity(), kNaN, 1e-41f, -0.0f, 3e38f};
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 36, 128, 131}) {
    for (size_t count : {1, 3, 4, 5, 9}) {
      const size_t stride = n + 3;
      std::vector<float> rows(count * stride + 1), other(n + 1);
      for (float& x : rows) x = std::ldexp(mantissa(engine), exponent(engine));
      for (float& x : other) x = std::ldexp(mantissa(engine), exponent(engine));
      if (n > 2 && count > 2) rows[2 * stride + n / 2] = specials[n % 5];
      std::vector<float> norms(count, -1.0f);
      internal::SquaredNorms(rows.data(), count, stride, n, norms.data());
      for (size_t r = 0; r < count; ++r) {
        const float* row = rows.data() + r * stride;
        SCOPED_TRACE("n " + std::to_string(n) + " row " + std::to_string(r));
        const float norm = internal::portable::Dot(row, row, n);
        EXPECT_TRUE(SameBits(internal::SquaredNorm(row, n), norm));
        EXPECT_TRUE(SameBits(norms[r], norm));
        EXPECT_TRUE(SameBits(internal::Dot(row, other.data(), n),
                             internal::portable::Dot(row, other.data(), n)));
      }
    }
  }
}

}  // namespace
}  // namespace vorlix
