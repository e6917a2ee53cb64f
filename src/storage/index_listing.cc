#include "storage/index_listing.h"

#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index {

std::vector<std::string> ListMemoryIndexes(const vorlix::DBConfig&) {
  return internal::backing_store::ThreadSafeMemoryKeystore::ListAllConfigItems();
}

}  // namespace vorlix_encrypted_index
