/*
 * Guards each binding against a deleted index, releasing the interpreter lock only while it reads
 * the native index.
 */
#include "python/connected_index.h"

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "index/operation_errors.h"
#include "python/released_gil.h"

namespace py = pybind11;

namespace vorlix::python {

std::unique_ptr<IndexConfig> ConnectedConfig(EncryptedIndex& index) {
  std::unique_ptr<IndexConfig> config;
  {
    ReleasedGil unlocked;
    config = index.index_config();
  }
  // Raised after the closing brace took the lock back; a null configuration means the index was
  // deleted.
  if (!config) throw std::runtime_error(errors::kNotConnected);
  return config;
}

void RequireConnected(const EncryptedIndex& index) {
  if (!IsConnected(index)) throw std::runtime_error(errors::kNotConnected);
}

bool IsConnected(const EncryptedIndex& index) {
  ReleasedGil unlocked;
  return index.connected();
}

}  // namespace vorlix::python
