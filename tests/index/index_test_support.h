// Helpers of the index tests: storage sites (the thread-safe in-process store, or RocksDB in a
// temporary directory), clients over them, grouped and clustered test data, and brute-force
// nearest neighbours to measure recall against.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/logger.h"
#include "engine/client.h"
#include "index/client.h"
#include "index/encrypted_index.h"
#include "support/temp_dir.h"

namespace vorlix_test {

enum class StoreKind { kThreadSafeMemory, kRocksDB };

inline const char* StoreName(StoreKind kind) {
  return kind == StoreKind::kThreadSafeMemory ? "ThreadSafeMemory" : "RocksDB";
}

// The three locations a client is built from; a RocksDB site owns its data directory.
struct Site {
  std::unique_ptr<TempDir> dir;
  vorlix::DBConfig index, config, items;
};

inline Site MakeSite(StoreKind kind) {
  Site site;
  if (kind == StoreKind::kThreadSafeMemory) {
    site.index = site.config = site.items = vorlix::DBConfig(vorlix::Location::THREADSAFEMEMORY);
  } else {
    site.dir = std::make_unique<TempDir>();
    site.index = site.config = site.items =
        vorlix::DBConfig(vorlix::Location::ROCKSDB, std::nullopt, site.dir->str());
  }
  return site;
}

// A logger for indexes whose lines nobody reads. It lives as long as the process: the layers keep
// pointing at the logger of the last index built.
inline vorlix::Logger& QuietIndexLogger() {
  static vorlix::Logger* logger = [] {
    auto* l = new vorlix::Logger();
    l->configure("critical", false);
    return l;
  }();
  return *logger;
}

inline std::unique_ptr<vorlix::Client> MakeClient(const Site& site, int32_t threads = 2,
                                                  uint8_t gpu = 0) {
  return std::make_unique<vorlix::Client>("test-api-key", site.index, site.config, site.items,
                                          threads, gpu);
}

inline std::string UniqueName(const std::string& prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return prefix + "-" + std::to_string(rng() % 1000000000);
}

inline std::array<uint8_t, 32> IndexKey(uint8_t seed) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 37 + i + 1);
  return key;
}

// An index configuration of `type` with dimension 0 (taken from the first upsert) and one list.
inline std::unique_ptr<vorlix::IndexConfig> ConfigOf(vorlix::IndexType type,
                                                     vorlix::DistanceMetric metric) {
  switch (type) {
    case vorlix::IndexType::IVF:
      return std::make_unique<vorlix::IndexIVF>(0, metric, 1, std::string());
    case vorlix::IndexType::IVFFLAT:
      return std::make_unique<vorlix::IndexIVFFlat>(0, metric, 1, std::string());
    case vorlix::IndexType::IVFPQ:
      return std::make_unique<vorlix::IndexIVFPQ>(0, metric, 1, 8, 8, std::string());
    case vorlix::IndexType::IVFSQ:
      return std::make_unique<vorlix::IndexIVFSQ>(0, metric, 1, 16, std::string());
  }
  return nullptr;
}

inline std::vector<std::string> Ids(const std::string& prefix, size_t n, size_t first = 0) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(first + i));
  return ids;
}

// Rows [begin, end) of row-major `values` (dim floats per row) as a new matrix.
inline vorlix::Array2D<float> Rows(const std::vector<float>& values, size_t dim, size_t begin,
                                   size_t end) {
  return vorlix::Array2D<float>(
      std::vector<float>(values.begin() + begin * dim, values.begin() + end * dim), dim);
}

inline vorlix::Array2D<float> OneRow(const std::vector<float>& row) {
  return vorlix::Array2D<float>(row, row.size());
}

// Two-level clustered data: `groups` far-apart groups, each of `clusters` tight clusters of
// `per_cluster` points. Items are stored interleaved (item i belongs to group i % groups), so
// that every list mixes the order in which its items arrive.
struct Clustered {
  size_t dim = 0;
  std::vector<float> values;  // row-major, one row per item
  std::vector<int> group;
  std::vector<int> cluster;  // global cluster number

  size_t size() const { return group.size(); }
  std::vector<float> row(size_t i) const {
    return std::vector<float>(values.begin() + i * dim, values.begin() + (i + 1) * dim);
  }
  // A vector near a stored item, for items written later: row i * stride (mod the size) with
  // coordinate i mod dim moved by 0.002 * (1 + i mod steps).
  std::vector<float> Near(size_t i, size_t stride, size_t steps) const {
    std::vector<float> v = row(i * stride % size());
    v[i % v.size()] += 0.002f * static_cast<float>(1 + i % steps);
    return v;
  }
  std::string Metadata(size_t i) const {
    return "{\"group\":\"g" + std::to_string(group[i]) + "\",\"cluster\":" +
           std::to_string(cluster[i]) + "}";
  }
};

inline Clustered MakeClustered(size_t groups, size_t clusters, size_t per_cluster, size_t dim,
                               uint32_t seed) {
  std::mt19937 rng(seed);
  // Small magnitudes keep float distances of near neighbours exact enough to rank.
  std::uniform_real_distribution<float> group_center(-2.f, 2.f);
  std::uniform_real_distribution<float> cluster_offset(-0.05f, 0.05f);
  std::normal_distribution<float> noise(0.f, 0.005f);
  std::vector<std::vector<float>> centers;
  for (size_t g = 0; g < groups; ++g) {
    std::vector<float> gc(dim);
    for (float& v : gc) v = group_center(rng);
    for (size_t c = 0; c < clusters; ++c) {
      std::vector<float> cc(gc);
      for (float& v : cc) v += cluster_offset(rng);
      centers.push_back(cc);
    }
  }
  Clustered data;
  data.dim = dim;
  const size_t n = groups * clusters * per_cluster;
  for (size_t i = 0; i < n; ++i) {
    const size_t g = i % groups;
    const size_t c = (i / groups) % clusters;
    const size_t global = g * clusters + c;
    for (size_t d = 0; d < dim; ++d) data.values.push_back(centers[global][d] + noise(rng));
    data.group.push_back(static_cast<int>(g));
    data.cluster.push_back(static_cast<int>(global));
  }
  return data;
}

inline double Distance(const float* a, const float* b, size_t dim, vorlix::DistanceMetric metric) {
  double dot = 0, na = 0, nb = 0, sq = 0;
  for (size_t d = 0; d < dim; ++d) {
    dot += double(a[d]) * b[d];
    na += double(a[d]) * a[d];
    nb += double(b[d]) * b[d];
    sq += (double(a[d]) - b[d]) * (double(a[d]) - b[d]);
  }
  switch (metric) {
    case vorlix::DistanceMetric::Cosine:
      return (na == 0 || nb == 0) ? 1.0 : 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
    case vorlix::DistanceMetric::Euclidean:
      return std::sqrt(sq);
    case vorlix::DistanceMetric::SquaredEuclidean:
      return sq;
  }
  return 0;
}

// How far from 0 a float computation may put the distance of `v` to itself. Rankers take
// distances from norms and dot products (|q|^2 + |x|^2 - 2 q.x), whose float rounding grows with
// the squared norm and the dimension and differs between BLAS kernels; a Euclidean distance is the
// square root of that error.
inline double SelfDistanceBound(const std::vector<float>& v, vorlix::DistanceMetric metric) {
  double squared_norm = 0;
  for (float x : v) squared_norm += double(x) * x;
  const double squared_error =
      4.0 * double(v.size()) * std::numeric_limits<float>::epsilon() * squared_norm + 1e-6;
  switch (metric) {
    case vorlix::DistanceMetric::Cosine:
      return 4.0 * double(v.size()) * std::numeric_limits<float>::epsilon() + 1e-6;
    case vorlix::DistanceMetric::Euclidean:
      return std::sqrt(squared_error);
    case vorlix::DistanceMetric::SquaredEuclidean:
      return squared_error;
  }
  return 0;
}

// Positions of the k items nearest to `query` (exact, by brute force).
inline std::vector<size_t> BruteForce(const Clustered& data, const std::vector<float>& query,
                                      size_t k, vorlix::DistanceMetric metric) {
  std::vector<std::pair<double, size_t>> all;
  for (size_t i = 0; i < data.size(); ++i) {
    all.emplace_back(Distance(query.data(), data.values.data() + i * data.dim, data.dim, metric),
                     i);
  }
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<size_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

// Where an index lives, as texts a child process can be given: kind "rocksdb" (where: its
// directory), "postgres" (where: a table name prefix; connection: a libpq connection string),
// "redis" (where: a key prefix; connection: the keystore's connection text) or "s3" (connection:
// an s3:// location).
struct Where {
  std::string kind, where, connection;
};

// The index, configuration and contents locations of `at`.
inline std::vector<vorlix::DBConfig> Locations(const Where& at) {
  if (at.kind == "postgres") {
    return {vorlix::DBConfig(vorlix::Location::POSTGRES, at.where, at.connection),
            vorlix::DBConfig(vorlix::Location::POSTGRES, at.where + "_config", at.connection),
            vorlix::DBConfig(vorlix::Location::POSTGRES, at.where + "_items", at.connection)};
  }
  const vorlix::DBConfig c =
      at.kind == "rocksdb" ? vorlix::DBConfig(vorlix::Location::ROCKSDB, std::nullopt, at.where)
      : at.kind == "redis" ? vorlix::DBConfig(vorlix::Location::REDIS, at.where, at.connection)
                           : vorlix::DBConfig(vorlix::Location::S3, std::nullopt, at.connection);
  return {c, c, c};
}

// A client of two threads over the locations of `at`.
inline std::unique_ptr<vorlix::Client> ClientAt(const Where& at) {
  const std::vector<vorlix::DBConfig> l = Locations(at);
  return std::make_unique<vorlix::Client>("test-api-key", l[0], l[1], l[2], 2, 0);
}

// A client and one new index over a fresh site. Members are destroyed index first.
struct OpenIndex {
  Site site;
  std::unique_ptr<vorlix::Client> client;
  std::unique_ptr<vorlix::EncryptedIndex> index;
  std::string name;
  std::array<uint8_t, 32> key{};
};

inline OpenIndex NewIndex(vorlix::IndexType type,
                          vorlix::DistanceMetric metric = vorlix::DistanceMetric::Euclidean,
                          StoreKind kind = StoreKind::kThreadSafeMemory, uint8_t gpu = 0,
                          int32_t threads = 2, const vorlix::IndexConfig* given = nullptr) {
  OpenIndex open;
  open.site = MakeSite(kind);
  open.client = MakeClient(open.site, threads, gpu);
  open.name = UniqueName("index");
  open.key = IndexKey(9);
  auto config = ConfigOf(type, metric);
  open.index = open.client->CreateIndex(open.name, open.key, given ? *given : *config,
                                        std::nullopt, &QuietIndexLogger());
  return open;
}

// Upserts items [first, first + n) of `data` as "item<i>", with metadata and, when asked for,
// contents "contents of item<i>", in batches of 5,000.
inline std::vector<uint8_t> ItemContents(const std::string& id) {
  const std::string text = "contents of " + id;
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void UpsertItems(vorlix::EncryptedIndex& index, const Clustered& data, size_t first,
                        size_t n, bool contents = true) {
  for (size_t begin = first; begin < first + n; begin += 5000) {
    const size_t end = std::min(first + n, begin + 5000);
    std::vector<std::string> ids = Ids("item", end - begin, begin);
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::string> metadata;
    for (size_t i = begin; i < end; ++i) {
      if (contents) bytes.push_back(ItemContents(ids[i - begin]));
      metadata.push_back(data.Metadata(i));
    }
    vorlix::Array2D<float> rows = Rows(data.values, data.dim, begin, end);
    index.Upsert(ids, rows, bytes, metadata);
  }
}

// Upserts "new<first>".."new<first + n - 1>": item i with the vector `vector_of(i)` (of `dim`
// floats), its ItemContents and the metadata {"new":true}.
inline void UpsertNewItems(vorlix::EncryptedIndex& index, size_t first, size_t n, size_t dim,
                           const std::function<std::vector<float>(size_t)>& vector_of) {
  std::vector<std::string> ids = Ids("new", n, first);
  std::vector<float> values;
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = first; i < first + n; ++i) {
    const std::vector<float> v = vector_of(i);
    values.insert(values.end(), v.begin(), v.end());
    contents.push_back(ItemContents(ids[i - first]));
  }
  vorlix::Array2D<float> rows(values, dim);
  index.Upsert(ids, rows, contents, std::vector<std::string>(n, "{\"new\":true}"));
}

inline vorlix::QueryResult QueryVector(vorlix::EncryptedIndex& index, const std::vector<float>& v,
                                       uint64_t top_k, uint64_t n_probes = 0,
                                       const std::string& filter = "") {
  vorlix::QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.filters = filter;
  vorlix::Array2D<float> q = OneRow(v);
  return index.Query(q, params);
}

inline vorlix::TrainParams QuickTraining(uint64_t n_lists) {
  vorlix::TrainParams params;
  params.n_lists = n_lists;
  params.max_iters = 5;
  return params;
}

// Whether `thrown` carries exactly `text` (as what()).
#define EXPECT_THROW_TEXT(statement, type, text)                   \
  do {                                                             \
    try {                                                          \
      statement;                                                   \
      ADD_FAILURE() << "no exception: " #statement;                \
    } catch (const type& e) {                                      \
      EXPECT_EQ(std::string(e.what()), std::string(text));         \
    } catch (const std::exception& e) {                            \
      ADD_FAILURE() << "other exception: " << e.what();            \
    }                                                              \
  } while (0)

}  // namespace vorlix_test
