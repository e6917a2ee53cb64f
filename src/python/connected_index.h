// The state check every EncryptedIndex binding makes first: after delete_index the native index
// holds no configuration and no engine client, and every method raises one RuntimeError instead
// of reaching into the released state.
#pragma once

#include <memory>

#include "common/config.h"
#include "index/encrypted_index.h"

namespace vorlix::python {

// A copy of the index's configuration. Throws std::runtime_error errors::kNotConnected once the
// index was deleted.
std::unique_ptr<IndexConfig> ConnectedConfig(const EncryptedIndex& index);

// Throws std::runtime_error errors::kNotConnected once the index was deleted.
void RequireConnected(const EncryptedIndex& index);

// True while the index has not been deleted.
bool IsConnected(const EncryptedIndex& index);

}  // namespace vorlix::python
