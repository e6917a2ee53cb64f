// Small value types the layers hand to each other: where a keystore lives (DBConfig), what an
// index is (the IndexConfig family), which operations may use a GPU, which item fields a read
// returns and which role a keystore plays within an index. Every enumeration value is part of
// stored formats and the Python interface, and is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorlix {

enum class Location : int32_t {
  REDIS = 0,
  MEMORY = 1,
  POSTGRES = 2,
  NONE = 3,
  ROCKSDB = 4,
  THREADSAFEMEMORY = 5,
  S3 = 6,
};

// Where one keystore lives. The in-process stores ignore both strings.
struct DBConfig {
  Location location = Location::NONE;
  std::optional<std::string> table_name;
  std::optional<std::string> connection_string;

  DBConfig() = default;
  DBConfig(Location location, std::optional<std::string> table_name = std::nullopt,
           std::optional<std::string> connection_string = std::nullopt)
      : location(location),
        table_name(std::move(table_name)),
        connection_string(std::move(connection_string)) {}
};

enum class DistanceMetric : uint32_t { Cosine = 0, Euclidean = 1, SquaredEuclidean = 2 };

enum class IndexType : uint32_t { IVF = 0, IVFPQ = 1, IVFFLAT = 2, IVFSQ = 3 };

// A set of bit flags: a set bit asks for GPU execution of that kind of operation.
enum class GPUConfig : uint8_t { NONE = 0, UPSERT = 1, TRAIN = 2, QUERY = 4, ALL = 7 };

inline bool HasGPUFlag(GPUConfig config, GPUConfig flag) {
  return (static_cast<uint8_t>(config) & static_cast<uint8_t>(flag)) != 0;
}

// The item fields a read returns; an empty selection means every field.
enum class ItemFields : int32_t { VECTOR = 0, METADATA = 1, CONTENTS = 2 };

// What an index is. `dimension` 0 means not yet known (taken from the first data ingested).
// Owned uniquely by its holder; `clone` deep-copies.
class IndexConfig {
 public:
  size_t dimension = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
  IndexType index_type = IndexType::IVF;
  std::optional<std::string> embedding_model;

  virtual ~IndexConfig() = default;
  virtual size_t n_lists() const = 0;
  virtual void set_n_lists(size_t n) = 0;
  virtual size_t pq_dim() const { return 0; }
  virtual size_t pq_bits() const { return 0; }
  virtual size_t sq_bits() const { return 0; }
  virtual std::unique_ptr<IndexConfig> clone() const = 0;

  size_t get_dimension() const { return dimension; }

 protected:
  IndexConfig(size_t dimension, DistanceMetric metric, IndexType type,
              std::optional<std::string> embedding_model)
      : dimension(dimension), metric(metric), index_type(type),
        embedding_model(std::move(embedding_model)) {}
  IndexConfig(const IndexConfig&) = default;
  IndexConfig& operator=(const IndexConfig&) = default;
};

class IndexIVF : public IndexConfig {
 public:
  size_t n_lists_value;

  IndexIVF(size_t dimension, DistanceMetric metric, size_t n_lists,
           std::optional<std::string> embedding_model = std::nullopt)
      : IndexConfig(dimension, metric, IndexType::IVF, std::move(embedding_model)),
        n_lists_value(n_lists) {}
  size_t n_lists() const override { return n_lists_value; }
  void set_n_lists(size_t n) override { n_lists_value = n; }
  std::unique_ptr<IndexConfig> clone() const override { return std::make_unique<IndexIVF>(*this); }
};

class IndexIVFFlat : public IndexConfig {
 public:
  size_t n_lists_value;

  IndexIVFFlat(size_t dimension, DistanceMetric metric, size_t n_lists,
               std::optional<std::string> embedding_model = std::nullopt)
      : IndexConfig(dimension, metric, IndexType::IVFFLAT, std::move(embedding_model)),
        n_lists_value(n_lists) {}
  size_t n_lists() const override { return n_lists_value; }
  void set_n_lists(size_t n) override { n_lists_value = n; }
  std::unique_ptr<IndexConfig> clone() const override {
    return std::make_unique<IndexIVFFlat>(*this);
  }
};

class IndexIVFPQ : public IndexConfig {
 public:
  size_t n_lists_value;
  size_t pq_dim_value;
  size_t pq_bits_value;

  IndexIVFPQ(size_t dimension, DistanceMetric metric, size_t n_lists, size_t pq_dim,
             size_t pq_bits, std::optional<std::string> embedding_model = std::nullopt)
      : IndexConfig(dimension, metric, IndexType::IVFPQ, std::move(embedding_model)),
        n_lists_value(n_lists), pq_dim_value(pq_dim), pq_bits_value(pq_bits) {}
  size_t n_lists() const override { return n_lists_value; }
  void set_n_lists(size_t n) override { n_lists_value = n; }
  size_t pq_dim() const override { return pq_dim_value; }
  size_t pq_bits() const override { return pq_bits_value; }
  std::unique_ptr<IndexConfig> clone() const override {
    return std::make_unique<IndexIVFPQ>(*this);
  }
};

class IndexIVFSQ : public IndexConfig {
 public:
  size_t n_lists_value;
  size_t sq_bits_value;

  IndexIVFSQ(size_t dimension, DistanceMetric metric, size_t n_lists, size_t sq_bits,
             std::optional<std::string> embedding_model = std::nullopt)
      : IndexConfig(dimension, metric, IndexType::IVFSQ, std::move(embedding_model)),
        n_lists_value(n_lists), sq_bits_value(sq_bits) {}
  size_t n_lists() const override { return n_lists_value; }
  void set_n_lists(size_t n) override { n_lists_value = n; }
  size_t sq_bits() const override { return sq_bits_value; }
  std::unique_ptr<IndexConfig> clone() const override {
    return std::make_unique<IndexIVFSQ>(*this);
  }
};

// Pinned values: they appear in stored configurations and in the Python interface.
static_assert(static_cast<int32_t>(Location::REDIS) == 0);
static_assert(static_cast<int32_t>(Location::MEMORY) == 1);
static_assert(static_cast<int32_t>(Location::POSTGRES) == 2);
static_assert(static_cast<int32_t>(Location::NONE) == 3);
static_assert(static_cast<int32_t>(Location::ROCKSDB) == 4);
static_assert(static_cast<int32_t>(Location::THREADSAFEMEMORY) == 5);
static_assert(static_cast<int32_t>(Location::S3) == 6);
static_assert(static_cast<uint32_t>(DistanceMetric::Cosine) == 0);
static_assert(static_cast<uint32_t>(DistanceMetric::Euclidean) == 1);
static_assert(static_cast<uint32_t>(DistanceMetric::SquaredEuclidean) == 2);
static_assert(static_cast<uint32_t>(IndexType::IVF) == 0);
static_assert(static_cast<uint32_t>(IndexType::IVFPQ) == 1);
static_assert(static_cast<uint32_t>(IndexType::IVFFLAT) == 2);
static_assert(static_cast<uint32_t>(IndexType::IVFSQ) == 3);
static_assert(static_cast<uint8_t>(GPUConfig::NONE) == 0);
static_assert(static_cast<uint8_t>(GPUConfig::UPSERT) == 1);
static_assert(static_cast<uint8_t>(GPUConfig::TRAIN) == 2);
static_assert(static_cast<uint8_t>(GPUConfig::QUERY) == 4);
static_assert(static_cast<uint8_t>(GPUConfig::ALL) == 7);
static_assert(sizeof(GPUConfig) == 1);
static_assert(static_cast<int32_t>(ItemFields::VECTOR) == 0);
static_assert(static_cast<int32_t>(ItemFields::METADATA) == 1);
static_assert(static_cast<int32_t>(ItemFields::CONTENTS) == 2);

}  // namespace vorlix

namespace vorlix_encrypted_index {

// The role of a keystore within an index; every index uses six keystores, one per role.
enum class BackingStoreType : int32_t {
  INDEX = 0,
  CONFIG = 1,
  CONTENTS = 2,
  VECTORS = 3,
  METADATA = 4,
  ID = 5,
};

static_assert(static_cast<int32_t>(BackingStoreType::INDEX) == 0);
static_assert(static_cast<int32_t>(BackingStoreType::CONFIG) == 1);
static_assert(static_cast<int32_t>(BackingStoreType::CONTENTS) == 2);
static_assert(static_cast<int32_t>(BackingStoreType::VECTORS) == 3);
static_assert(static_cast<int32_t>(BackingStoreType::METADATA) == 4);
static_assert(static_cast<int32_t>(BackingStoreType::ID) == 5);

}  // namespace vorlix_encrypted_index
