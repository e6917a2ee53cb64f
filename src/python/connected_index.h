// The state check every EncryptedIndex binding makes first: after delete_index the native index
// holds no configuration and no engine client, and every method raises one RuntimeError instead
// of reaching into the released state. Each function is called with the interpreter lock held and
// releases it while it waits for the index (an operation of another thread under way, a store).
#pragma once

#include <memory>

#include "common/config.h"
#include "index/encrypted_index.h"

namespace vorlix::python {

// A copy of the index's configuration as stored (it reads the stores). Throws std::runtime_error
// errors::kNotConnected once the index was deleted, and the errors of reading the stored state.
std::unique_ptr<IndexConfig> ConnectedConfig(EncryptedIndex& index);

// Throws std::runtime_error errors::kNotConnected once the index was deleted. Reads no store.
void RequireConnected(const EncryptedIndex& index);

// True while the index has not been deleted. Reads no store.
bool IsConnected(const EncryptedIndex& index);

}  // namespace vorlix::python
