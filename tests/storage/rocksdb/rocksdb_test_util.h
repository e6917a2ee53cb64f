// Helpers shared by the RocksDB keystore tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/logger.h"
#include "storage/rocksdb/rocksdb_keystore.h"

namespace vorlix_test {

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::RocksDBKeystore;

inline std::unique_ptr<RocksDBKeystore> OpenStore(const std::string& data_dir,
                                                  BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::ROCKSDB, std::nullopt, data_dir);
  return std::make_unique<RocksDBKeystore>(config, role);
}

// Lets INFO and WARNING lines through for the life of the object.
class VerboseLog {
 public:
  VerboseLog() { vorlix::Logger::default_logger().configure("info", false); }
  ~VerboseLog() { vorlix::Logger::default_logger().Reset(); }
};

// A row whose bytes depend on its key and position, so that a row under the wrong key shows.
inline std::vector<unsigned char> PatternRow(uint64_t key, size_t width) {
  std::vector<unsigned char> row(width);
  for (size_t j = 0; j < width; ++j) row[j] = static_cast<unsigned char>(key * 131 + j * 7 + 1);
  return row;
}

inline vorlix::Array2D<unsigned char> PatternRows(const std::vector<uint64_t>& keys, size_t width) {
  vorlix::Array2D<unsigned char> rows(keys.size(), width);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto row = PatternRow(keys[i], width);
    std::copy(row.begin(), row.end(), rows.row(i));
  }
  return rows;
}

inline std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
  std::vector<unsigned char> out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

inline std::vector<unsigned char> Counter(uint64_t value) {
  std::vector<unsigned char> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
  return out;
}

inline uint64_t CounterValue(const vorlix::Array2D<unsigned char>& data) {
  uint64_t v = 0;
  for (size_t i = data.size(); i-- > 0;) v = (v << 8) | data.data()[i];
  return v;
}

}  // namespace vorlix_test
