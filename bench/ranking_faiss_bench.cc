// Candidate ranking against FAISS, on the same seeded data in the same run: 200,000 vectors of 128
// floats drawn around 1,024 centers, 1,000 queries from the same distribution, top 10.
//
// Both sides get the same coarse centroids (every n / n_lists-th vector), the same list of every
// vector (our list assignment, handed to FAISS through add_core) and the same probed lists per
// query (our coarse search, handed to FAISS through search_preassigned), so only the ranking stage
// is timed: our RankIVFFlatMetric / RankIVFSQMetric<uint8_t> / RankIVFPQMetric over the candidates
// of the probed lists against FAISS's IndexIVFFlat / IndexIVFScalarQuantizer (8 bits, no residual)
// / IndexIVFPQ (16 x 8 bits, no residual) scanning the same lists.
//  - IVFSQ: FAISS trains its per-dimension ranges; we decode with the same ranges (a code c stands
//    for vmin + (c + 0.5) vdiff / 255 on both sides).
//  - IVFPQ: FAISS trains the codebooks; we rank with the same codebooks and our own codes.
// Recall@10 is measured against exact search over all vectors. IVFFlat must reach exactly FAISS's
// recall (same lists, exact distances); the program exits with 1 when it does not. Both sides
// spread a batch over the threads by queries, FAISS as IndexIVF::search does (one slice of
// queries per thread). Runs at 1 OpenMP thread and at all of them; the program ends with the
// recalls and the time ratios ours / FAISS (below 1.0: we are faster).
//
// Flags (before the Google Benchmark ones): --vectors=N and --queries=N shrink the run (the number
// of lists follows, about 195 vectors per list).
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/quantizers.h"
#include "engine/item_batch.h"
#include "search/codebook_encoding.h"
#include "search/coarse_search.h"
#include "search/ranking/rank_ivf_flat_metric.h"
#include "search/ranking/rank_ivf_pq_metric.h"
#include "search/ranking/rank_ivf_sq_metric.h"
#include "search/scalar_quantizer.h"
#include "bench_support.h"

namespace {

using faiss_idx = faiss::Index::idx_t;

constexpr size_t kDim = 128;
constexpr size_t kCenters = 1024;
constexpr size_t kTopK = 10;
constexpr size_t kPqSlices = 16;
constexpr size_t kPqBits = 8;
constexpr size_t kPqTrain = 50'000;

size_t g_vectors = 200'000;
size_t g_queries = 1'000;

enum Kind { kFlat = 0, kSq = 1, kPq = 2 };
const char* const kKindNames[] = {"IVFFlat", "IVFSQ8", "IVFPQ16x8"};

// Everything both sides share, built once before any timing.
struct World {
  size_t n_lists = 0;
  vorlix::Array2D<float> data;
  vorlix::Array2D<float> queries;
  std::vector<vorlix::QuantizerMatrix> coarse;
  std::vector<faiss_idx> lists_of;            // list of every vector
  std::vector<std::vector<uint32_t>> lists;   // vectors of every list
  std::vector<faiss_idx> truth;               // exact top 10 per query
  faiss::IndexFlatL2 quantizer{kDim};
  std::unique_ptr<faiss::IndexIVFFlat> flat;
  std::unique_ptr<faiss::IndexIVFScalarQuantizer> sq;
  std::unique_ptr<faiss::IndexIVFPQ> pq;
  vorlix::SQQuantizer our_sq;
  vorlix::Array2D<unsigned char> sq_codes;
  std::vector<vorlix::QuantizerMatrix> pq_books;
  vorlix::Array2D<unsigned int> pq_codes;
  std::map<uint64_t, vorlix::CoarseSearchResult> coarse_results;  // by n_probes
};

vorlix::Array2D<float> Clustered(size_t n, const std::vector<float>& centers, uint32_t seed) {
  std::mt19937 engine(seed);
  return vorlix_bench::ClusteredRows(n, kDim, centers, kCenters, engine);
}

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    std::mt19937 engine(42);
    std::normal_distribution<float> center(0.0f, 10.0f);
    std::vector<float> centers(kCenters * kDim);
    for (float& c : centers) c = center(engine);
    w->data = Clustered(g_vectors, centers, 1);
    w->queries = Clustered(g_queries, centers, 2);
    const size_t n = g_vectors;

    // Coarse centroids: every (n / n_lists)-th vector.
    w->n_lists = std::clamp<size_t>(n / 195, 1, kCenters);
    w->coarse.resize(1);
    w->coarse[0].count = static_cast<int32_t>(w->n_lists);
    w->coarse[0].matrix = vorlix::Array2D<float>(w->n_lists, kDim);
    for (size_t l = 0; l < w->n_lists; ++l) {
      std::copy(w->data.row(l * (n / w->n_lists)), w->data.row(l * (n / w->n_lists)) + kDim,
                w->coarse[0].matrix.row(l));
    }
    w->quantizer.add(static_cast<faiss_idx>(w->n_lists), w->coarse[0].matrix.data());

    const vorlix::Array2D<unsigned int> assignment =
        vorlix::EncodeWithCodebooks(w->data, w->coarse, vorlix::DistanceMetric::Euclidean);
    w->lists.resize(w->n_lists);
    w->lists_of.resize(n);
    for (size_t i = 0; i < n; ++i) {
      w->lists_of[i] = assignment.data()[i];
      w->lists[assignment.data()[i]].push_back(static_cast<uint32_t>(i));
    }
    std::vector<faiss_idx> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<faiss_idx>(i);

    // Exact top 10 of every query.
    faiss::IndexFlatL2 exact(kDim);
    exact.add(static_cast<faiss_idx>(n), w->data.data());
    w->truth.resize(g_queries * kTopK);
    std::vector<float> distances(g_queries * kTopK);
    exact.search(static_cast<faiss_idx>(g_queries), w->queries.data(), kTopK, distances.data(),
                 w->truth.data());

    const auto fn = static_cast<faiss_idx>(n);
    w->flat = std::make_unique<faiss::IndexIVFFlat>(&w->quantizer, kDim, w->n_lists);
    w->flat->add_core(fn, w->data.data(), ids.data(), w->lists_of.data());

    w->sq = std::make_unique<faiss::IndexIVFScalarQuantizer>(
        &w->quantizer, kDim, w->n_lists, faiss::ScalarQuantizer::QT_8bit, faiss::METRIC_L2,
        /*encode_residual=*/false);
    w->sq->train(fn, w->data.data());
    w->sq->add_core(fn, w->data.data(), ids.data(), w->lists_of.data());
    // FAISS decodes code c as vmin + (c + 0.5) / 255 * vdiff; the same values for us.
    const std::vector<float>& trained = w->sq->sq.trained;  // vmin[d] ..., vdiff[d] ...
    for (size_t d = 0; d < kDim; ++d) {
      const float step = trained[kDim + d] / 255.0f;
      w->our_sq.min.push_back(trained[d] + 0.5f * step);
      w->our_sq.scale.push_back(step);
    }
    w->sq_codes = vorlix::Array2D<unsigned char>(n, kDim);
    vorlix::QuantizeSQ<uint8_t>(w->data, w->our_sq, w->sq_codes.view());

    w->pq = std::make_unique<faiss::IndexIVFPQ>(&w->quantizer, kDim, w->n_lists, kPqSlices,
                                                kPqBits);
    w->pq->by_residual = false;
    w->pq->train(static_cast<faiss_idx>(std::min(n, kPqTrain)), w->data.data());
    w->pq->add_core(fn, w->data.data(), ids.data(), w->lists_of.data());
    const faiss::ProductQuantizer& pq = w->pq->pq;
    for (size_t s = 0; s < kPqSlices; ++s) {
      vorlix::QuantizerMatrix book;
      book.count = static_cast<int32_t>(pq.ksub);
      book.matrix = vorlix::Array2D<float>(pq.ksub, pq.dsub);
      std::copy(pq.centroids.begin() + s * pq.ksub * pq.dsub,
                pq.centroids.begin() + (s + 1) * pq.ksub * pq.dsub, book.matrix.data());
      w->pq_books.push_back(std::move(book));
    }
    w->pq_codes =
        vorlix::EncodeWithCodebooks(w->data, w->pq_books, vorlix::DistanceMetric::Euclidean);
    return w;
  }();
  return *world;
}

const vorlix::CoarseSearchResult& Probes(uint64_t n_probes) {
  World& w = TheWorld();
  auto it = w.coarse_results.find(n_probes);
  if (it == w.coarse_results.end()) {
    it = w.coarse_results
             .emplace(n_probes,
                      vorlix::RankCentroids(w.queries, w.coarse, n_probes,
                                            vorlix::DistanceMetric::Euclidean, kTopK, {}, 0,
                                            0.0f, 0.95))
             .first;
  }
  return it->second;
}

// The candidates the engine would hand to ranking: the probed lists' items, list after list.
vorlix_encrypted_index::RetrieveNeighborsResult Candidates(Kind kind,
                                                           const vorlix::CoarseSearchResult& c) {
  World& w = TheWorld();
  size_t total = 0;
  for (uint32_t list : c.probed_centroids) total += w.lists[list].size();
  const size_t row_bytes = kind == kFlat ? kDim * sizeof(float)
                           : kind == kSq ? kDim
                                         : kPqSlices * sizeof(uint32_t);
  vorlix_encrypted_index::RetrieveNeighborsResult out;
  out.vectors = vorlix::Array2D<unsigned char>(total, row_bytes);
  out.offsets.push_back(0);
  size_t r = 0;
  for (uint32_t list : c.probed_centroids) {
    for (uint32_t id : w.lists[list]) {
      const void* src = kind == kFlat ? static_cast<const void*>(w.data.row(id))
                        : kind == kSq ? static_cast<const void*>(w.sq_codes.row(id))
                                      : static_cast<const void*>(w.pq_codes.row(id));
      std::memcpy(out.vectors.row(r++), src, row_bytes);
      out.item_id_shas.push_back(id);
    }
    out.offsets.push_back(out.item_id_shas.size());
  }
  return out;
}

double Recall(const std::vector<std::vector<uint64_t>>& found) {
  const World& w = TheWorld();
  size_t hits = 0;
  for (size_t q = 0; q < found.size(); ++q) {
    const std::set<faiss_idx> truth(w.truth.begin() + q * kTopK,
                                    w.truth.begin() + (q + 1) * kTopK);
    for (uint64_t id : found[q]) hits += truth.count(static_cast<faiss_idx>(id));
  }
  return static_cast<double>(hits) / static_cast<double>(found.size() * kTopK);
}

// Results kept for the summary, by "<kind>/<n_probes>/<side>".
std::map<std::string, double> g_recall;
std::map<std::string, std::vector<std::vector<uint64_t>>> g_found;

std::string Key(Kind kind, int64_t n_probes, const char* side) {
  return std::string(kKindNames[kind]) + "/" + std::to_string(n_probes) + "/" + side;
}

// Sets the OpenMP thread count of this thread for one benchmark (our ranking reads it).
struct Threads {
  explicit Threads(int n) : previous(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~Threads() { omp_set_num_threads(previous); }
  int previous;
};

template <Kind kKind>
void BM_Ours(benchmark::State& state) {
  World& w = TheWorld();
  const vorlix::CoarseSearchResult& coarse = Probes(static_cast<uint64_t>(state.range(0)));
  const auto candidates = Candidates(kKind, coarse);
  const Threads threads(static_cast<int>(state.range(1)));
  const std::vector<std::string> no_metadata;
  const std::vector<vorlix::ItemFields> include;
  std::vector<std::vector<uint64_t>> found;
  for (auto _ : state) {
    vorlix::RankResult r =
        kKind == kFlat ? vorlix::RankIVFFlatMetric(candidates, no_metadata, coarse,
                                                   w.queries.view(), kTopK,
                                                   vorlix::DistanceMetric::Euclidean, include)
        : kKind == kSq ? vorlix::RankIVFSQMetric<uint8_t>(candidates, no_metadata, coarse,
                                                          w.queries.view(), w.our_sq, kTopK,
                                                          vorlix::DistanceMetric::Euclidean,
                                                          include)
                       : vorlix::RankIVFPQMetric(candidates, no_metadata, coarse,
                                                 w.queries.view(), w.pq_books, kTopK,
                                                 vorlix::DistanceMetric::Euclidean, include);
    found = std::move(r.ids);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_queries));
  state.counters["recall@10"] = Recall(found);
  state.counters["candidates"] = static_cast<double>(candidates.item_id_shas.size());
  g_recall[Key(kKind, state.range(0), "ours")] = Recall(found);
  g_found[Key(kKind, state.range(0), "ours")] = found;
}

template <Kind kKind>
void BM_Faiss(benchmark::State& state) {
  World& w = TheWorld();
  const vorlix::CoarseSearchResult& coarse = Probes(static_cast<uint64_t>(state.range(0)));
  const size_t width = coarse.probes.cols();
  std::vector<faiss_idx> assign(g_queries * width);
  for (size_t q = 0; q < g_queries; ++q) {
    for (size_t j = 0; j < width; ++j) {
      assign[q * width + j] = coarse.probed_centroids[coarse.probes.row(q)[j]];
    }
  }
  const std::vector<float> coarse_distances(assign.size(), 0.0f);
  const faiss::IndexIVF* index = kKind == kFlat ? static_cast<faiss::IndexIVF*>(w.flat.get())
                                 : kKind == kSq ? static_cast<faiss::IndexIVF*>(w.sq.get())
                                                : static_cast<faiss::IndexIVF*>(w.pq.get());
  faiss::IVFSearchParameters params;
  params.nprobe = width;
  std::vector<float> distances(g_queries * kTopK);
  std::vector<faiss_idx> labels(g_queries * kTopK);
  // As IndexIVF::search does with its default parallel mode: the queries split into one slice
  // per thread, each slice scanned by search_preassigned on its thread.
  const int n_threads = static_cast<int>(state.range(1));
  const size_t slices = static_cast<size_t>(n_threads);
  for (auto _ : state) {
#pragma omp parallel for num_threads(n_threads) schedule(static)
    for (size_t t = 0; t < slices; ++t) {
      const size_t q0 = g_queries * t / slices;
      const size_t q1 = g_queries * (t + 1) / slices;
      if (q0 == q1) continue;
      index->search_preassigned(static_cast<faiss_idx>(q1 - q0), w.queries.row(q0), kTopK,
                                assign.data() + q0 * width, coarse_distances.data() + q0 * width,
                                distances.data() + q0 * kTopK, labels.data() + q0 * kTopK,
                                false, &params);
    }
    benchmark::DoNotOptimize(labels.data());
  }
  std::vector<std::vector<uint64_t>> found(g_queries);
  for (size_t q = 0; q < g_queries; ++q) {
    for (size_t i = 0; i < kTopK; ++i) {
      if (labels[q * kTopK + i] >= 0) found[q].push_back(labels[q * kTopK + i]);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_queries));
  state.counters["recall@10"] = Recall(found);
  g_recall[Key(kKind, state.range(0), "faiss")] = Recall(found);
  g_found[Key(kKind, state.range(0), "faiss")] = found;
}

const int kAllThreads = omp_get_max_threads();

void Configs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n_probes", "threads"});
  for (int64_t n_probes : {1, 8, 32}) {
    for (int threads : {1, kAllThreads}) b->Args({n_probes, threads});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK_TEMPLATE(BM_Ours, kFlat)->Apply(Configs);
BENCHMARK_TEMPLATE(BM_Faiss, kFlat)->Apply(Configs);
BENCHMARK_TEMPLATE(BM_Ours, kSq)->Apply(Configs);
BENCHMARK_TEMPLATE(BM_Faiss, kSq)->Apply(Configs);
BENCHMARK_TEMPLATE(BM_Ours, kPq)->Apply(Configs);
BENCHMARK_TEMPLATE(BM_Faiss, kPq)->Apply(Configs);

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
  // Mean time of ours / FAISS for one configuration, or -1 when either did not run.
  double Ratio(Kind kind, int64_t n_probes, int threads) const {
    const std::string args = "/n_probes:" + std::to_string(n_probes) +
                             "/threads:" + std::to_string(threads) + "/iterations:3/real_time";
    static const char* const kTemplateArgs[] = {"kFlat>", "kSq>", "kPq>"};
    const std::string kind_arg = kTemplateArgs[kind];
    const auto a = seconds_.find("BM_Ours<" + kind_arg + args);
    const auto b = seconds_.find("BM_Faiss<" + kind_arg + args);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return -1;
    return a->second / b->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Removes --vectors=N and --queries=N from the arguments.
void TakeSizeFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--vectors=", 10) == 0) {
      g_vectors = std::max<size_t>(std::strtoull(argv[i] + 10, nullptr, 10), kCenters);
    } else if (std::strncmp(argv[i], "--queries=", 10) == 0) {
      g_queries = std::max<size_t>(std::strtoull(argv[i] + 10, nullptr, 10), 2);
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
}

}  // namespace

int main(int argc, char** argv) {
  TakeSizeFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  TheWorld();  // built before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%zu vectors x %zu, %zu lists, %zu queries, top %zu; %d OpenMP threads\n",
              g_vectors, kDim, TheWorld().n_lists, g_queries, kTopK, kAllThreads);
  std::printf("%-10s %8s %12s %12s %14s %14s\n", "index", "n_probes", "recall ours",
              "recall FAISS", "time ratio 1t", "time ratio all");
  bool flat_equal = true;
  for (Kind kind : {kFlat, kSq, kPq}) {
    for (int64_t n_probes : {1, 8, 32}) {
      const auto ours = g_recall.find(Key(kind, n_probes, "ours"));
      const auto theirs = g_recall.find(Key(kind, n_probes, "faiss"));
      if (ours == g_recall.end() || theirs == g_recall.end()) continue;
      std::printf("%-10s %8lld %12.4f %12.4f %14.2f %14.2f\n", kKindNames[kind],
                  static_cast<long long>(n_probes), ours->second, theirs->second,
                  reporter.Ratio(kind, n_probes, 1), reporter.Ratio(kind, n_probes, kAllThreads));
      if (kind == kFlat && ours->second != theirs->second) flat_equal = false;
    }
  }
  // Queries whose IVFFlat top 10 differ as sets (ties at the 10th place aside, none should).
  size_t differing = 0;
  for (int64_t n_probes : {1, 8, 32}) {
    const auto ours = g_found.find(Key(kFlat, n_probes, "ours"));
    const auto theirs = g_found.find(Key(kFlat, n_probes, "faiss"));
    if (ours == g_found.end() || theirs == g_found.end()) continue;
    for (size_t q = 0; q < g_queries; ++q) {
      const std::set<uint64_t> a(ours->second[q].begin(), ours->second[q].end());
      const std::set<uint64_t> b(theirs->second[q].begin(), theirs->second[q].end());
      differing += a != b;
    }
  }
  std::printf("IVFFlat recall equal to FAISS's: %s (queries with another top 10: %zu)\n",
              flat_equal ? "yes" : "NO", differing);
  benchmark::Shutdown();
  return flat_equal ? 0 : 1;
}
