/*
 * Tests EncodeWithCodebooks, which allocates an n x m code array, and EncodeWithCodebooksInto,
 * which writes the same codes into a caller's view. Each vector is cut into m equal slices, and
 * slice b gets the index of its nearest codeword in codebook b. Ties go to the lower index, and
 * NaN distances never beat a finite one. Arguments are checked before any code is written, in a
 * fixed order, and a codebook of count 0 leaves its column alone.
 */
#include "search/codebook_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_data.h"

namespace vorlix {
namespace {

using search_test::Codebook;
using search_test::IntegerMatrix;
using search_test::OneCodebook;
using search_test::RandomMatrix;
using search_test::Rows;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The fill value of output memory, used to detect whether anything was written.
constexpr unsigned kSentinel = 0xDEADBEEFu;

// Reference codes in double precision; `slack` accepts any codeword within that much of the
// minimum (cosine distances are not exact in single precision), 0 demands the exact argmin with
// ties to the lower index.
void ExpectBruteForce(const Array2D<float>& vectors, const std::vector<QuantizerMatrix>& books,
                      const unsigned* codes, size_t stride, bool cosine, double slack) {
  const size_t m = books.size();
  // Each codebook covers an equal slice of cols / m dimensions.
  const size_t d_sub = vectors.cols() / m;
  for (size_t r = 0; r < vectors.rows(); ++r) {
    for (size_t b = 0; b < m; ++b) {
      const float* slice = vectors.row(r) + b * d_sub;
      auto distance = [&](size_t j) {
        const float* c = books[b].matrix.row(j);
        return cosine ? search_test::CosineDistance(slice, c, d_sub)
                      : search_test::SquaredDistance(slice, c, d_sub);
      };
      // The strict comparison keeps the first minimum, which gives the lower-index tie rule, and
      // only the first `count` codewords are searched.
      size_t best = 0;
      for (size_t j = 1; j < static_cast<size_t>(books[b].count); ++j) {
        if (distance(j) < distance(best)) best = j;
      }
      const unsigned code = codes[r * stride + b];
      if (slack == 0) {
        ASSERT_EQ(code, best) << "vector " << r << " codebook " << b;
      } else {
        // Under cosine any codeword within `slack` of the reference minimum is accepted.
        ASSERT_LE(distance(code), distance(best) + slack) << "vector " << r << " codebook " << b;
      }
    }
  }
}

// Four codebooks with 16, 7, 1 and 33 codewords give uneven counts, and the single-codeword book
// forces code 0. With d_sub 3 the vectors have 12 columns.
std::vector<QuantizerMatrix> MixedCodebooks(size_t d_sub, bool integers) {
  std::vector<QuantizerMatrix> books;
  uint32_t seed = 100;
  for (size_t count : {16u, 7u, 1u, 33u}) {
    books.push_back(Codebook(integers ? IntegerMatrix(count, d_sub, seed++, 2)
                                      : RandomMatrix(count, d_sub, seed++)));
  }
  return books;
}

TEST(CodebookEncodingTest, EqualsBruteForceArgmin) {
  // 2,500 vectors: blocks of 1,000, 1,000 and 500. Small integers keep squared distances exact, so
  // the squared-L2 codes must be the exact argmin with ties (frequent here) to the lower index.
  const Array2D<float> ints = IntegerMatrix(2500, 12, 1, 2);
  const Array2D<float> reals = RandomMatrix(2500, 12, 2);
  struct Case {
    const char* name;
    const Array2D<float>* vectors;
    std::vector<QuantizerMatrix> books;
    DistanceMetric metric;
    double slack;
  };
  // Euclidean has to match the exact argmin too: the square root keeps both order and ties of the
  // exact integer squared distances.
  Case cases[] = {
      {"pq squared", &ints, MixedCodebooks(3, true), DistanceMetric::SquaredEuclidean, 0},
      {"pq euclidean", &ints, MixedCodebooks(3, true), DistanceMetric::Euclidean, 0},
      {"pq cosine", &reals, MixedCodebooks(3, false), DistanceMetric::Cosine, 1e-6},
      {"lists squared", &ints, OneCodebook(IntegerMatrix(50, 12, 3, 2)),
       DistanceMetric::SquaredEuclidean, 0},
      {"lists cosine", &reals, OneCodebook(RandomMatrix(50, 12, 4)), DistanceMetric::Cosine, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array2D<unsigned int> codes = EncodeWithCodebooks(*c.vectors, c.books, c.metric);
    ASSERT_EQ(codes.rows(), 2500u);
    // One code per codebook per vector.
    ASSERT_EQ(codes.cols(), c.books.size());
    ExpectBruteForce(*c.vectors, c.books, codes.data(), codes.cols(),
                     c.metric == DistanceMetric::Cosine, c.slack);
    // The view form writes the same codes.
    Array2D<unsigned int> into(2500, c.books.size());
    EncodeWithCodebooksInto(*c.vectors, c.books, into.view(), c.metric);
    // The view form must produce the same codes, element for element.
    EXPECT_TRUE(std::equal(codes.data(), codes.data() + codes.size(), into.data()));
  }
}

TEST(CodebookEncodingTest, TiesAndDegenerateSlices) {
  // Codewords (1, 0) and (-1, 0) are equidistant from (0, 5) and from (0, 0): the lower index
  // wins, under every metric. A NaN slice measures NaN everywhere and gets 0; codeword 0, which
  // measures NaN to everything, never wins over a finite distance.
  const auto books = OneCodebook(Rows({{kNaN, 0}, {1, 0}, {-1, 0}, {0, -1}}));
  // Tracing squared distance: (0,5) is 26 from both (1,0) and (-1,0), so 1 wins; (NaN,1) is NaN
  // everywhere, so 0; (0,0) is 1 from codewords 1 to 3, so 1; (-3,0.1) is nearest (-1,0), so 2.
  // Cosine gives the same order.
  const Array2D<float> vectors = Rows({{0, 5}, {kNaN, 1}, {0, 0}, {-3, 0.1f}});
  struct Case {
    DistanceMetric metric;
    std::vector<unsigned> expected;
  };
  const Case cases[] = {{DistanceMetric::SquaredEuclidean, {1, 0, 1, 2}},
                        {DistanceMetric::Euclidean, {1, 0, 1, 2}},
                        {DistanceMetric::Cosine, {1, 0, 1, 2}}};
  for (const Case& c : cases) {
    const Array2D<unsigned int> codes = EncodeWithCodebooks(vectors, books, c.metric);
    EXPECT_EQ(std::vector<unsigned>(codes.data(), codes.data() + 4), c.expected)
        << int(c.metric);
  }
  // With finite codewords, a zero vector under cosine gets code 0 in every codebook.
  const Array2D<unsigned int> zero =
      EncodeWithCodebooks(Array2D<float>(3, 12), MixedCodebooks(3, false), DistanceMetric::Cosine);
  // Every cosine distance from a zero vector is equal, so the lowest index wins in each codebook.
  for (size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero.data()[i], 0u);
}

TEST(CodebookEncodingTest, EmptyShapesAndEmptyCodebooks) {
  const auto books = MixedCodebooks(3, false);
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
    // No vectors: 0 x m without a block; the view form accepts 0 x m and writes nothing.
    const Array2D<unsigned int> none = EncodeWithCodebooks(Array2D<float>(0, 12), books, metric);
    EXPECT_EQ(none.rows(), 0u);
    EXPECT_EQ(none.cols(), 4u);
    // No rows means no storage is allocated.
    EXPECT_EQ(none.data(), nullptr);
    // A null view of 0 x 4 is the correct shape here and must be accepted.
    EXPECT_NO_THROW(EncodeWithCodebooksInto(Array2D<float>(0, 12), books,
                                            Array2DView<unsigned int>{nullptr, 0, 4}, metric));
    // No codebooks and no dimension: n x 0 without a block.
    const Array2D<unsigned int> no_books = EncodeWithCodebooks(Array2D<float>(5, 0), {}, metric);
    EXPECT_EQ(no_books.rows(), 5u);
    EXPECT_EQ(no_books.cols(), 0u);
    EXPECT_EQ(no_books.data(), nullptr);
  }

  // A codebook of count 0 writes nothing: 0 in the new array, the old value in a view.
  std::vector<QuantizerMatrix> with_empty = MixedCodebooks(3, false);
  // Codebook 1 claims no codewords, so column 1 gets nothing to choose from.
  with_empty[1].count = 0;
  const Array2D<float> vectors = RandomMatrix(1200, 12, 7);
  const Array2D<unsigned int> codes =
      EncodeWithCodebooks(vectors, with_empty, DistanceMetric::SquaredEuclidean);
  Array2D<unsigned int> into(1200, 4);
  std::fill(into.data(), into.data() + into.size(), kSentinel);
  // The template form takes the metric as a type argument instead of a runtime value.
  EncodeWithCodebooksInto<SquaredEuclidean>(vectors, with_empty, into.view());
  for (size_t r = 0; r < 1200; ++r) {
    EXPECT_EQ(codes.row(r)[1], 0u);
    // The view keeps its sentinel in column 1, while column 3 is still encoded as usual.
    EXPECT_EQ(into.row(r)[1], kSentinel);
    EXPECT_EQ(into.row(r)[3], codes.row(r)[3]);
  }
}

TEST(CodebookEncodingTest, RejectedArgumentsWriteNothing) {
  const Array2D<float> vectors = RandomMatrix(4, 12, 9);
  const auto books = MixedCodebooks(3, false);
  auto too_short = MixedCodebooks(3, false);
  // Claims two codewords where the matrix holds one row.
  too_short[2].count = 2;  // one row only
  auto too_wide = MixedCodebooks(3, false);
  // Four columns where the 12-dimensional vectors split into slices of 3.
  too_wide[0].matrix = RandomMatrix(16, 4, 10);
  struct Case {
    const char* name;
    const Array2D<float>* vectors;
    const std::vector<QuantizerMatrix>* books;
    size_t view_rows, view_cols;
    DistanceMetric metric;
    // Without an expected text, only the exception type is checked.
    const char* message;  // nullptr: any std::invalid_argument
    bool runtime_error;
    bool view_only = false;  // a wrong view: the allocating form has none to get wrong
  };
  const Array2D<float> ten = RandomMatrix(4, 10, 11);
  const Array2D<float> zero_dim(4, 0);
  std::vector<QuantizerMatrix> three;
  for (uint32_t seed = 1; seed <= 3; ++seed) three.push_back(Codebook(RandomMatrix(2, 3, seed)));
  const std::vector<QuantizerMatrix> none;
  const std::vector<QuantizerMatrix> zero_width = OneCodebook(Array2D<float>(3, 0));
  const char* kIndivisible = "Vector dimension must be divisible by the number of subvectors.";
  // The order of checks is fixed by pairs of faults: a bad metric beats an indivisible dimension,
  // and an indivisible dimension beats a wrong view. No codebooks for a 12-dimensional vector
  // counts as indivisible, and dimension 0 is refused even with a matching zero-width codebook.
  const Case cases[] = {
      {"metric first", &ten, &three, 0, 0, static_cast<DistanceMetric>(3),
       "Unsupported distance metric.", true},
      {"indivisible before the view", &ten, &three, 0, 0, DistanceMetric::Cosine, kIndivisible,
       false},
      {"no codebooks for a dimension", &vectors, &none, 4, 0, DistanceMetric::Cosine, kIndivisible,
       false},
      {"view one column wider", &vectors, &books, 4, 5, DistanceMetric::Euclidean,
       "Output view dimensions do not match expected dimensions", false, true},
      {"view one row taller", &vectors, &books, 5, 4, DistanceMetric::Euclidean,
       "Output view dimensions do not match expected dimensions", false, true},
      {"dimension 0", &zero_dim, &zero_width, 4, 1, DistanceMetric::Euclidean, nullptr, false},
      {"codebook shorter than its count", &vectors, &too_short, 4, 4, DistanceMetric::Euclidean,
       nullptr, false},
      {"codebook of the wrong width", &vectors, &too_wide, 4, 4, DistanceMetric::Cosine, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> memory(64, kSentinel);
    // The view points at 64 sentinel words, so any write by the view form shows up in memory.
    const Array2DView<unsigned int> view{memory.data(), c.view_rows, c.view_cols};
    // Form 0 is the allocating call and form 1 the view call; both must reject the case.
    for (int form = 0; form < 2; ++form) {
      if (form == 0 && c.view_only) continue;
      try {
        if (form == 0) {
          EncodeWithCodebooks(*c.vectors, *c.books, c.metric);
        } else {
          EncodeWithCodebooksInto(*c.vectors, *c.books, view, c.metric);
        }
        ADD_FAILURE() << "accepted, form " << form;
      } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(c.runtime_error);
        if (c.message != nullptr) {
          EXPECT_STREQ(e.what(), c.message);
        }
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(c.runtime_error);
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    // No rejected call may touch the output memory.
    for (unsigned v : memory) ASSERT_EQ(v, kSentinel);
  }
}

TEST(CodebookEncodingTest, ViewMismatchLogLineKeepsItsPeriod) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(EncodeWithCodebooksInto(RandomMatrix(2, 4, 1), OneCodebook(RandomMatrix(3, 4, 2)),
                                       Array2DView<unsigned int>{nullptr, 2, 2},
                                       DistanceMetric::Cosine),
               std::invalid_argument);
  const std::string log = testing::internal::GetCapturedStderr();
  // The thrown message carries no final period, while the stderr line must end with one.
  EXPECT_NE(log.find("[ERROR] Output view dimensions do not match expected dimensions.\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vorlix
