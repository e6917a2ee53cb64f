// k-means training and list assignment against FAISS, on the same seeded data in the same run:
// 200,000 vectors of 128 floats drawn around 1,024 centers.
//
//  - Training: 1,024 clusters, the same iterations, and the same number of vectors per iteration
//    (our mini-batch size is FAISS's training sample: max_points_per_centroid = batch / k).
//  - Assignment: every vector's nearest of 1,024 centroids (our single-codebook encoding against
//    IndexFlatL2::search with k = 1).
//
// FAISS runs twice: with BLAS pinned to one thread (as it would inside our process, which pins
// BLAS at load) and with BLAS threaded over all cores (its usual stand-alone setting). Both sides
// use every OpenMP thread. The program ends with the ratios ours / FAISS (below 1.0: we are
// faster).
#include <benchmark/benchmark.h>
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/codebook_encoding.h"
#include "search/kmeans.h"
#include "bench_support.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

constexpr size_t kVectors = 200'000;
constexpr size_t kDim = 128;
constexpr size_t kClusters = 1024;
constexpr int kIterations = 20;
constexpr size_t kBatch = 16'384;

const vorlix::Array2D<float>& Data() {
  static const vorlix::Array2D<float> data = [] {
    std::mt19937 engine(42);
    std::normal_distribution<float> center(0.0f, 10.0f);
    std::vector<float> centers(kClusters * kDim);
    for (float& c : centers) c = center(engine);
    return vorlix_bench::ClusteredRows(kVectors, kDim, centers, kClusters, engine);
  }();
  return data;
}

// The first kClusters vectors serve as centroids for the assignment benchmarks.
std::vector<vorlix::QuantizerMatrix> Centroids() {
  std::vector<vorlix::QuantizerMatrix> list(1);
  list[0].count = kClusters;
  list[0].matrix = vorlix::Array2D<float>(kClusters, kDim);
  std::copy(Data().data(), Data().data() + kClusters * kDim, list[0].matrix.data());
  return list;
}

// Sets BLAS threads for one FAISS benchmark and pins BLAS back to one thread afterwards.
struct BlasThreads {
  explicit BlasThreads(int n) { openblas_set_num_threads(n); }
  ~BlasThreads() { openblas_set_num_threads(1); }
};

void BM_OurKMeans(benchmark::State& state) {
  vorlix::KMeansParams params;
  params.n_subvectors = 1;
  params.n_clusters = kClusters;
  params.max_iters = kIterations;
  params.batch_size = kBatch;
  for (auto _ : state) {
    auto books = vorlix::TrainKMeansCodebooks(Data(), params, vorlix::DistanceMetric::Euclidean);
    benchmark::DoNotOptimize(books);
  }
}

void BM_FaissKMeans(benchmark::State& state) {
  BlasThreads blas(static_cast<int>(state.range(0)));
  faiss::ClusteringParameters cp;
  cp.niter = kIterations;
  cp.max_points_per_centroid = static_cast<int>(kBatch / kClusters);
  cp.seed = 1234;
  for (auto _ : state) {
    faiss::Clustering clustering(kDim, kClusters, cp);
    faiss::IndexFlatL2 index(kDim);
    clustering.train(kVectors, Data().data(), index);
    benchmark::DoNotOptimize(clustering.centroids.data());
  }
}

void BM_OurAssignment(benchmark::State& state) {
  const auto centroids = Centroids();
  for (auto _ : state) {
    auto codes = vorlix::EncodeWithCodebooks(Data(), centroids, vorlix::DistanceMetric::Euclidean);
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

void BM_FaissAssignment(benchmark::State& state) {
  BlasThreads blas(static_cast<int>(state.range(0)));
  const auto centroids = Centroids();
  faiss::IndexFlatL2 index(kDim);
  index.add(kClusters, centroids[0].matrix.data());
  std::vector<float> distances(kVectors);
  std::vector<faiss::Index::idx_t> labels(kVectors);
  for (auto _ : state) {
    index.search(kVectors, Data().data(), 1, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  state.SetItemsProcessed(state.iterations() * kVectors);
}

const int kThreads = omp_get_max_threads();

BENCHMARK(BM_OurKMeans)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FaissKMeans)->Arg(1)->Arg(kThreads)->ArgName("blas_threads")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OurAssignment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FaissAssignment)->Arg(1)->Arg(kThreads)->ArgName("blas_threads")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Console output plus the mean real time of every run, by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
      }
    }
  }
  void PrintRatio(const char* label, const std::string& ours, const std::string& theirs) const {
    const auto a = seconds_.find(ours), b = seconds_.find(theirs);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    std::printf("%-58s %6.2f\n", label, a->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Data();  // generated before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string all = "blas_threads:" + std::to_string(kThreads);
  std::printf("\nRatios ours / FAISS (time; below 1.0 means ours is faster), %d OpenMP threads\n",
              kThreads);
  reporter.PrintRatio("k-means training vs FAISS, BLAS pinned to 1 thread",
                      "BM_OurKMeans/iterations:2/real_time",
                      "BM_FaissKMeans/blas_threads:1/iterations:2/real_time");
  reporter.PrintRatio("k-means training vs FAISS, BLAS threaded",
                      "BM_OurKMeans/iterations:2/real_time",
                      "BM_FaissKMeans/" + all + "/iterations:2/real_time");
  reporter.PrintRatio("list assignment vs IndexFlatL2 k=1, BLAS pinned to 1 thread",
                      "BM_OurAssignment/iterations:3/real_time",
                      "BM_FaissAssignment/blas_threads:1/iterations:3/real_time");
  reporter.PrintRatio("list assignment vs IndexFlatL2 k=1, BLAS threaded",
                      "BM_OurAssignment/iterations:3/real_time",
                      "BM_FaissAssignment/" + all + "/iterations:3/real_time");
  benchmark::Shutdown();
  return 0;
}
