#include "python/connected_index.h"

#include <stdexcept>

#include "index/operation_errors.h"

namespace vorlix::python {

std::unique_ptr<IndexConfig> ConnectedConfig(const EncryptedIndex& index) {
  std::unique_ptr<IndexConfig> config = index.index_config();
  if (!config) throw std::runtime_error(errors::kNotConnected);
  return config;
}

void RequireConnected(const EncryptedIndex& index) { ConnectedConfig(index); }

bool IsConnected(const EncryptedIndex& index) { return index.index_config() != nullptr; }

}  // namespace vorlix::python
