// A store whose disk is full.
#pragma once

#include <stdexcept>

namespace vorlix_encrypted_index::internal::backing_store {

// A write was refused because the store's disk has no room for it. The text carries the
// system's own words for it ("No space left on device"). Nothing of the write is stored, and
// retrying at once cannot help: callers that retry other failures give up on this one. Writes
// work again once the disk has room.
class StoreFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
