#include "search/kmeans.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/interruption.h"
#include "common/parallel.h"
#include "support/log_capture.h"
#include "test_data.h"

namespace vorlix {
namespace {

using search_test::Rows;

KMeansParams Params(uint64_t m, uint64_t k, uint64_t iters, uint64_t batch = 0) {
  KMeansParams p;
  p.n_subvectors = m;
  p.n_clusters = k;
  p.max_iters = iters;
  p.batch_size = batch;
  return p;
}

// n vectors, vector i exactly centers[i % centers.size()] (one center per cluster, a row each).
// Once k-means++ has seeded a cluster, its vectors weigh exactly 0 (the seeding distance between
// equal vectors is exactly 0 for squared L2, and for cosine when they normalise exactly, as the
// centers below do), so no later seed falls in it but for a draw of exactly 0 (one in 2^32 a step).
// Clusters with a spread only make that likely: a vector of a seeded cluster weighs about
// 2 d sigma^2 (its squared distance to the seed) against the squared separation of an unseeded
// one, and some cluster gets two seeds and another none with that ratio times the sum of
// j / (k - j) over the k - 1 steps (about 25 for k = 12). For sigma 0.05 in 16-D at a separation
// of 100 that is one training in 10,000, whose codebook then misses the cluster left without a
// seed.
Array2D<float> Clusters(const std::vector<std::vector<float>>& centers, size_t n) {
  const size_t d = centers[0].size();
  Array2D<float> out(n, d);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centers[i % centers.size()];
    std::copy(c.begin(), c.end(), out.row(i));
  }
  return out;
}

double Distance(const float* a, const float* b, size_t n) {
  return std::sqrt(search_test::SquaredDistance(a, b, n));
}

// Every center has exactly one codeword within `tolerance` of it.
void ExpectRecovered(const QuantizerMatrix& book, const std::vector<std::vector<float>>& centers,
                     size_t offset, double tolerance) {
  ASSERT_EQ(static_cast<size_t>(book.count), centers.size());
  for (const auto& c : centers) {
    int near = 0;
    for (size_t j = 0; j < book.matrix.rows(); ++j) {
      if (Distance(book.matrix.row(j), c.data() + offset, book.matrix.cols()) < tolerance) ++near;
    }
    EXPECT_EQ(near, 1) << "center " << testing::PrintToString(c);
  }
}

// 12 centers on the first axes of 16-D space: one slice sees 12 distinct clusters.
std::vector<std::vector<float>> AxisCenters() {
  std::vector<std::vector<float>> centers(12, std::vector<float>(16, 0.0f));
  for (size_t i = 0; i < 12; ++i) centers[i][i] = 100.0f;
  return centers;
}

// 8 centers in 16-D whose halves are 8 distinct axes of each half: two slices of 8 dimensions
// each see 8 distinct clusters.
std::vector<std::vector<float>> HalfAxisCenters() {
  std::vector<std::vector<float>> centers(8, std::vector<float>(16, 0.0f));
  for (size_t i = 0; i < 8; ++i) {
    centers[i][i] = 100.0f;
    centers[i][8 + (3 * i) % 8] = 100.0f;
  }
  return centers;
}

TEST(KMeansTest, RecoversWellSeparatedClusters) {
  // One slice (coarse centroids) with threads to spare, and two slices with as many or fewer
  // threads, for both metric families. Cosine clusters are directions; its centroids are means of
  // the raw vectors, so they land on the centers too.
  struct Case {
    const char* name;
    DistanceMetric metric;
    uint64_t m;
    int threads;
  };
  const Case cases[] = {
      {"squared, one slice, 4 threads", DistanceMetric::SquaredEuclidean, 1, 4},
      {"euclidean, two slices, 2 threads", DistanceMetric::Euclidean, 2, 2},
      {"cosine, one slice, 4 threads", DistanceMetric::Cosine, 1, 4},
      {"cosine, two slices, 1 thread", DistanceMetric::Cosine, 2, 1},
      {"squared, two slices, 3 threads", DistanceMetric::SquaredEuclidean, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<float>> centers = c.m == 1 ? AxisCenters() : HalfAxisCenters();
    const Array2D<float> data = Clusters(centers, 6000);
    ThreadCountScope threads(c.threads);
    const auto books =
        TrainKMeansCodebooks(data, Params(c.m, centers.size(), 30, 600), c.metric);
    ASSERT_EQ(books.size(), c.m);
    const size_t g = 16 / c.m;
    for (size_t s = 0; s < c.m; ++s) {
      ASSERT_EQ(books[s].matrix.rows(), centers.size());
      ASSERT_EQ(books[s].matrix.cols(), g);
      ExpectRecovered(books[s], centers, s * g, 0.5);
    }
  }
}

TEST(KMeansTest, SeedingPlacesOneSeedInEveryWellSeparatedCluster) {
  // Weights must shrink as centroids are chosen (the vectors of a seeded cluster weigh nothing),
  // whichever vectors a step can skip: otherwise seeds would repeat within clusters. The sample
  // (all 9,000 vectors of 16 floats) is large enough for the 4-thread case to spread every
  // seeding step over 4 threads.
  const std::vector<std::vector<float>> centers = AxisCenters();
  const Array2D<float> data = Clusters(centers, 9000);
  for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Cosine}) {
    for (int n_threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(int(metric)) + " threads " + std::to_string(n_threads));
      ThreadCountScope threads(n_threads);
      const auto books = TrainKMeansCodebooks(data, Params(1, 12, 0, 3000), metric);
      ExpectRecovered(books[0], centers, 0, 0.5);
    }
  }
}

TEST(KMeansTest, ZeroIterationsReturnTheSeeds) {
  // Without iterations every codeword is one of the training slices, exactly.
  const Array2D<float> data = search_test::RandomMatrix(500, 6, 3);
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::SquaredEuclidean}) {
    const auto books = TrainKMeansCodebooks(data, Params(3, 10, 0), metric);
    ASSERT_EQ(books.size(), 3u);
    for (size_t s = 0; s < 3; ++s) {
      for (size_t j = 0; j < 10; ++j) {
        bool found = false;
        for (size_t i = 0; i < 500 && !found; ++i) {
          found = std::equal(books[s].matrix.row(j), books[s].matrix.row(j) + 2,
                             data.row(i) + 2 * s);
        }
        EXPECT_TRUE(found) << "slice " << s << " codeword " << j;
      }
    }
  }
}

TEST(KMeansTest, UpdatesAreRunningMeansOverTheWholeCall) {
  // One cluster, a batch of both vectors: after one iteration the centroid is their mean, exactly.
  const Array2D<float> pair = Rows({{2, 4}, {6, 8}});
  for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::SquaredEuclidean}) {
    const auto one = TrainKMeansCodebooks(pair, Params(1, 1, 1, 2), metric);
    EXPECT_EQ(one[0].matrix.row(0)[0], 4.0f);
    EXPECT_EQ(one[0].matrix.row(0)[1], 6.0f);
  }
  // Batches of one vector drawn from {0, 10}: counts persist across iterations, so the centroid
  // is the mean of all 1,000 draws (about 5), not the last vector drawn.
  const Array2D<float> line = Rows({{0}, {10}});
  const auto mean = TrainKMeansCodebooks(line, Params(1, 1, 1000, 1),
                                         DistanceMetric::SquaredEuclidean);
  EXPECT_GT(mean[0].matrix.row(0)[0], 3.0f);
  EXPECT_LT(mean[0].matrix.row(0)[0], 7.0f);

  // Identical vectors: every codeword equals them, up to rounding.
  const Array2D<float> same(std::vector<float>(40 * 3, 1.7f), 3);
  const auto books = TrainKMeansCodebooks(same, Params(1, 4, 20, 8), DistanceMetric::Euclidean);
  for (size_t i = 0; i < books[0].matrix.size(); ++i) {
    EXPECT_NEAR(books[0].matrix.data()[i], 1.7f, 1e-5);
  }
}

TEST(KMeansTest, WarnsThroughTheLoggerWhenTheSeedingSampleIsSmallerThanK) {
  struct Case {
    size_t n;
    uint64_t k;
    const char* warning;  // nullptr: no warning
  };
  const Case cases[] = {
      {100, 256,
       "[WARNING] Initialization sample size (100) is smaller than the number of clusters (256). "
       "KMeans++ may fail to select enough unique centroids.\n"},
      {1000, 256, nullptr},  // b = 1000, p = min(3000, 1000) = 1000
  };
  for (const Case& c : cases) {
    const Array2D<float> data = search_test::RandomMatrix(c.n, 4, 5);
    vorlix_test::SearchLogCapture log("warning");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto books = TrainKMeansCodebooks(data, Params(1, c.k, 2), DistanceMetric::Euclidean);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out + err, "");
    const std::string logged = log.Text();
    if (c.warning == nullptr) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
    }
    EXPECT_EQ(books[0].matrix.rows(), c.k);
  }
}

TEST(KMeansTest, StopsAtTheFirstStopPointAfterTheCallerAsks) {
  // One slice (everything on the calling thread) and more slices than threads (the seeding of
  // the slices spread over the threads, which must leave their slices too); the hook answers
  // true at its `stop_at`-th question, in the seeding or in the iterations.
  const Array2D<float> data = search_test::RandomMatrix(3000, 16, 8);
  struct Case {
    const char* name;
    uint64_t m, k;
    size_t stop_at;
  };
  const Case cases[] = {
      {"one slice, seeding", 1, 64, 10},
      {"one slice, iterations", 1, 8, 7 + 5},  // 7 seeding steps, then the 5th iteration
      {"16 slices, seeding", 16, 500, 1},
      {"16 slices, later", 16, 2, 16 + 3},  // up to 16 seeding steps on this thread
  };
  ThreadCountScope threads(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t asked = 0;
    KMeansParams params = Params(c.m, c.k, 1000000, 32);
    params.stop_requested = [&] { return ++asked >= c.stop_at; };
    EXPECT_THROW(TrainKMeansCodebooks(data, params, DistanceMetric::SquaredEuclidean),
                 Interrupted);
    EXPECT_EQ(asked, c.stop_at);
  }
  // Without a stop the hook is asked before every iteration and the call runs to its end; a hook
  // that throws stops training with its own exception.
  size_t asked = 0;
  KMeansParams params = Params(1, 4, 50, 32);
  params.stop_requested = [&] { return ++asked, false; };
  EXPECT_EQ(TrainKMeansCodebooks(data, params, DistanceMetric::Cosine).size(), 1u);
  EXPECT_EQ(asked, 3u + 50u);
  for (uint64_t m : {1, 16}) {
    params = Params(m, 300, 1000000, 32);
    params.stop_requested = []() -> bool { throw std::runtime_error("caller gone"); };
    EXPECT_THROW(TrainKMeansCodebooks(data, params, DistanceMetric::Cosine), std::runtime_error);
  }
}

TEST(KMeansTest, Errors) {
  const Array2D<float> data = search_test::RandomMatrix(10, 768, 1);
  struct Case {
    const char* name;
    const Array2D<float>* data;
    KMeansParams params;
    DistanceMetric metric;
    const char* message;  // nullptr: any std::invalid_argument
  };
  const Array2D<float> empty(0, 768);
  const char* kIndivisible = "Vector dimension must be divisible by the number of subvectors.";
  const Case cases[] = {
      {"768 in 7 slices", &data, Params(7, 4, 1), DistanceMetric::Euclidean, kIndivisible},
      {"no slices", &data, Params(0, 4, 1), DistanceMetric::Cosine, kIndivisible},
      {"no vectors", &empty, Params(1, 4, 1), DistanceMetric::Cosine, nullptr},
      {"no clusters", &data, Params(1, 0, 1), DistanceMetric::Euclidean, nullptr},
      {"more clusters than a count holds", &data, Params(1, 1ull << 31, 1),
       DistanceMetric::Euclidean, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TrainKMeansCodebooks(*c.data, c.params, c.metric);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  try {
    TrainKMeansCodebooks(data, Params(7, 4, 1), static_cast<DistanceMetric>(3));
    ADD_FAILURE() << "metric 3 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported distance metric.");
  }
}

}  // namespace
}  // namespace vorlix
