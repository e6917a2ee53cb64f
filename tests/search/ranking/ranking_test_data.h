// Builders and reference rankings shared by the ranking tests: candidate batches list by list,
// coarse results from explicit probe rows, brute-force top-k over the same (decoded) vectors,
// and a capture of the search logger.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/logger.h"
#include "engine/item_batch.h"
#include "search/coarse_search.h"
#include "search/ranking/rank_result.h"

namespace vorlix::ranking_test {

// rank() run with `threads` as the thread count of the shared steps (the OpenMP setting of the
// calling thread), the setting restored afterwards.
template <typename Rank>
auto WithThreads(int threads, Rank&& rank) {
  struct Restore {
    int before;
    ~Restore() { omp_set_num_threads(before); }
  } restore{omp_get_max_threads()};
  omp_set_num_threads(threads);
  return rank();
}

using Candidates = vorlix_encrypted_index::RetrieveNeighborsResult;

constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                       DistanceMetric::SquaredEuclidean};

inline const char* MetricName(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::Euclidean: return "Euclidean";
    default: return "SquaredEuclidean";
  }
}

// Builds a candidate batch list by list: every row is `row_bytes` bytes.
class CandidateBuilder {
 public:
  explicit CandidateBuilder(size_t row_bytes) : row_bytes_(row_bytes) {}

  // Starts the next probed list (its position is the number of lists started before).
  CandidateBuilder& List() {
    if (offsets_.empty()) offsets_.push_back(0);
    offsets_.push_back(keys_.size());
    return *this;
  }
  CandidateBuilder& Add(uint64_t key, const void* row, bool present = true) {
    keys_.push_back(key);
    const auto* bytes = static_cast<const unsigned char*>(row);
    bytes_.insert(bytes_.end(), bytes, bytes + row_bytes_);
    present_.push_back(present ? 1 : 0);
    offsets_.back() = keys_.size();
    return *this;
  }
  template <typename T>
  CandidateBuilder& AddRow(uint64_t key, const std::vector<T>& row, bool present = true) {
    EXPECT_EQ(row.size() * sizeof(T), row_bytes_);
    return Add(key, row.data(), present);
  }

  // The batch; `with_presence` false leaves `present` empty (every row present).
  Candidates Build(bool with_presence = true) const {
    Candidates c;
    c.item_id_shas = keys_;
    c.offsets = offsets_.empty() ? std::vector<uint64_t>{0} : offsets_;
    c.vectors = Array2D<unsigned char>(keys_.size(), row_bytes_);
    if (!bytes_.empty()) std::memcpy(c.vectors.data(), bytes_.data(), bytes_.size());
    if (with_presence) c.present = present_;
    return c;
  }

 private:
  size_t row_bytes_;
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> offsets_;
  std::vector<unsigned char> bytes_;
  std::vector<uint8_t> present_;
};

// An independent copy of a batch (the payload array itself is move-only).
inline Candidates Clone(const Candidates& c) {
  Candidates out;
  out.item_id_shas = c.item_id_shas;
  out.offsets = c.offsets;
  out.vectors = c.vectors.Clone();
  out.present = c.present;
  out.row_summaries = c.row_summaries;
  return out;
}

// Number of present rows.
inline size_t PresentRows(const Candidates& c) {
  return c.present.empty() ? c.item_id_shas.size()
                           : static_cast<size_t>(std::count(c.present.begin(), c.present.end(), 1));
}

// A coarse result whose probes are `rows` (all of one width), with optional distances.
inline CoarseSearchResult Coarse(const std::vector<std::vector<unsigned>>& rows,
                                 const std::vector<std::vector<float>>& distances = {}) {
  CoarseSearchResult c;
  c.n_queries = rows.size();
  const size_t width = rows.empty() ? 0 : rows[0].size();
  c.probes = Array2D<unsigned int>(rows.size(), width);
  for (size_t q = 0; q < rows.size(); ++q) {
    std::copy(rows[q].begin(), rows[q].end(), c.probes.row(q));
  }
  if (!distances.empty()) {
    c.centroid_distances = Array2D<float>(rows.size(), width);
    for (size_t q = 0; q < rows.size(); ++q) {
      std::copy(distances[q].begin(), distances[q].end(), c.centroid_distances.row(q));
    }
  }
  return c;
}

// Every query probes positions 0 .. n_lists - 1.
inline CoarseSearchResult AllLists(size_t n_queries, size_t n_lists) {
  std::vector<unsigned> row(n_lists);
  for (size_t j = 0; j < n_lists; ++j) row[j] = static_cast<unsigned>(j);
  return Coarse(std::vector<std::vector<unsigned>>(n_queries, row));
}

inline double ReferenceDistance(const float* q, const float* x, size_t d, DistanceMetric metric) {
  double dot = 0, qq = 0, xx = 0, l2 = 0;
  for (size_t i = 0; i < d; ++i) {
    dot += double(q[i]) * x[i];
    qq += double(q[i]) * q[i];
    xx += double(x[i]) * x[i];
    l2 += (double(q[i]) - x[i]) * (double(q[i]) - x[i]);
  }
  switch (metric) {
    case DistanceMetric::Cosine: {
      const double w = std::sqrt(qq) * std::sqrt(xx);
      return w == 0 ? 1.0 : 1.0 - dot / w;
    }
    case DistanceMetric::Euclidean: return std::sqrt(l2);
    default: return l2;
  }
}

// Checks query q of `result` against brute force: `reference(row)` is the reported distance of
// candidate row `row` to query q. The result must hold min(top_k, distinct present keys of the
// probed lists) distinct keys, each from a present row of a probed list, each with its reference
// distance (within tol), nearest first, and no candidate left out may be nearer (beyond tol) than
// the farthest one kept.
inline void ExpectBruteForceTopK(const RankResult& result, size_t q, const Candidates& c,
                                 const std::vector<unsigned>& probe_row, uint32_t top_k,
                                 const std::function<double(uint32_t)>& reference,
                                 double tol = 1e-4) {
  std::map<uint64_t, double> best;  // key -> its reference distance
  for (unsigned p : probe_row) {
    for (uint64_t r = c.offsets[p]; r < c.offsets[p + 1]; ++r) {
      if (!c.present.empty() && c.present[r] == 0) continue;
      const double d = reference(static_cast<uint32_t>(r));
      auto it = best.find(c.item_id_shas[r]);
      if (it == best.end()) best[c.item_id_shas[r]] = d;
    }
  }
  const size_t expected = std::min<size_t>(top_k, best.size());
  ASSERT_EQ(result.counts[q], expected) << "query " << q;
  ASSERT_EQ(result.ids[q].size(), expected);
  ASSERT_EQ(result.distances[q].size(), expected);
  std::set<uint64_t> seen;
  double farthest = -1e300;
  for (size_t i = 0; i < expected; ++i) {
    const uint64_t key = result.ids[q][i];
    ASSERT_TRUE(seen.insert(key).second) << "key " << key << " twice in query " << q;
    auto it = best.find(key);
    ASSERT_NE(it, best.end()) << "key " << key << " is not a present candidate of query " << q;
    EXPECT_NEAR(result.distances[q][i], it->second, tol * std::max(1.0, std::fabs(it->second)))
        << "query " << q << " result " << i;
    if (i > 0) {
      EXPECT_LE(result.distances[q][i - 1], result.distances[q][i]);
    }
    farthest = std::max(farthest, it->second);
  }
  for (const auto& [key, d] : best) {
    if (seen.count(key) == 0) {
      EXPECT_GE(d, farthest - tol * std::max(1.0, std::fabs(farthest)))
          << "key " << key << " left out of query " << q;
    }
  }
}

// Captures the lines of vorlix::GetLogger() (search mathematics) for the life of the object.
class SearchLogCapture {
 public:
  SearchLogCapture() {
    static int counter = 0;
    path_ = ::testing::TempDir() + "ranking_log_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++) + ".log";
    std::remove(path_.c_str());
    logger_.configure("info", true, path_);
    previous_ = vorlix::s_logger.exchange(&logger_);
  }
  ~SearchLogCapture() {
    vorlix::s_logger.store(previous_);
    std::remove(path_.c_str());
  }
  SearchLogCapture(const SearchLogCapture&) = delete;
  SearchLogCapture& operator=(const SearchLogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Number of lines that contain `needle`.
  size_t Count(const std::string& needle) const {
    std::istringstream in(Text());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::string path_;
  vorlix::Logger logger_;
  vorlix::Logger* previous_ = nullptr;
};

}  // namespace vorlix::ranking_test
