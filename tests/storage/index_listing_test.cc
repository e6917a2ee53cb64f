#include "storage/index_listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index {
namespace {

using internal::backing_store::ThreadSafeMemoryKeystore;

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(MemoryIndexListingTest, ListsStoredConfigurationsOfTheProcessForAnyLocation) {
  vorlix::DBConfig memory(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore store(memory, BackingStoreType::CONFIG);
  const unsigned char byte = 1;
  for (const char* name : {"listed_one.vvs", "listed_only_engine.vei", ".vvs", "listed_two.vvs"}) {
    store.PushConfigItem(name, &byte, 1);
  }
  const std::vector<vorlix::DBConfig> configs = {
      memory, vorlix::DBConfig(vorlix::Location::ROCKSDB, std::nullopt, "/nowhere")};
  for (const auto& config : configs) {
    auto names = ListMemoryIndexes(config);
    EXPECT_TRUE(Has(names, "listed_one"));
    EXPECT_TRUE(Has(names, "listed_two"));
    EXPECT_FALSE(Has(names, "listed_only_engine"));
    EXPECT_FALSE(Has(names, ""));
  }
  for (const char* name : {"listed_one.vvs", "listed_only_engine.vei", ".vvs", "listed_two.vvs"}) {
    store.DeleteConfigItem(name);
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index
