/*
 * Opens the data directory's config database read-only for one call and lists the index names it
 * holds. A scan of the keys under "config:" collects the names of ".vei" items and of ".vvs" items
 * into two sets. A name is listed only when it is in both sets and both of its items are then
 * found by point reads. Walking a std::set yields the names in ascending byte order, each once.
 */
#include "storage/rocksdb/rocksdb_index_listing.h"

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include "storage/rocksdb/rocksdb_keystore.h"

namespace vorlix_encrypted_index {

namespace {

constexpr char kConfigPrefix[] = "config:";
constexpr char kEngineSuffix[] = ".vei";
constexpr char kIndexSuffix[] = ".vvs";
// Both suffixes are this many bytes long; EndsWith and the trimming below rely on it.
constexpr size_t kSuffixBytes = 4;

// True only for a path that does not exist; any other status failure throws
// std::filesystem::filesystem_error.
bool Missing(const std::filesystem::path& path) {
  auto type = std::filesystem::status(path).type();  // throws on errors other than "not found"
  return type == std::filesystem::file_type::none || type == std::filesystem::file_type::not_found;
}

bool EndsWith(const std::string& text, const char* suffix) {
  // The strict ">" refuses a name that is only the suffix, such as "config:.vei", which would
  // leave an empty index name.
  return text.size() > kSuffixBytes &&
         text.compare(text.size() - kSuffixBytes, kSuffixBytes, suffix) == 0;
}

}  // namespace

std::vector<std::string> ListRocksDBIndexes(const vorlix::DBConfig& config) {
  const std::string path = internal::backing_store::RocksDBDataDirectory(config) + "/" +
                           internal::backing_store::RocksDBRoleDirectory(BackingStoreType::CONFIG);
  // Without CURRENT there is no database to open, so nothing is opened or created.
  if (Missing(path) || Missing(path + "/CURRENT")) return {};

  rocksdb::Options options;  // create_if_missing stays false
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, path, &raw, false);
  if (!status.ok()) throw std::runtime_error("Failed to open RocksDB: " + status.ToString());
  std::unique_ptr<rocksdb::DB> db(raw);

  std::set<std::string> engine_items, index_configs;
  {
    const std::string prefix = kConfigPrefix;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(prefix); it->Valid(); it->Next()) {
      std::string key = it->key().ToString();
      // Keys come back in sorted order, so the first key without the prefix ends the scan.
      if (key.compare(0, prefix.size(), prefix) != 0) break;
      std::string name = key.substr(prefix.size());
      if (EndsWith(name, kEngineSuffix)) {
        engine_items.insert(name.substr(0, name.size() - kSuffixBytes));
      } else if (EndsWith(name, kIndexSuffix)) {
        index_configs.insert(name.substr(0, name.size() - kSuffixBytes));
      }
    }
    if (!it->status().ok()) {
      throw std::runtime_error("Failed to list RocksDB indexes: " + it->status().ToString());
    }
  }

  // Present when readable; a read error other than NotFound is an error, not an absent index.
  auto present = [&](const std::string& key) {
    std::string value;
    rocksdb::Status read = db->Get(rocksdb::ReadOptions(), key, &value);
    if (read.IsNotFound()) return false;
    if (!read.ok()) throw std::runtime_error("Failed to list RocksDB indexes: " + read.ToString());
    return true;
  };
  std::vector<std::string> names;
  for (const std::string& name : engine_items) {
    // A name with only one of the two items is skipped.
    if (index_configs.count(name) == 0) continue;
    if (present(kConfigPrefix + name + kEngineSuffix) &&
        present(kConfigPrefix + name + kIndexSuffix)) {
      names.push_back(name);
    }
  }
  return names;  // the database closes as `db` goes out of scope
}

}  // namespace vorlix_encrypted_index
