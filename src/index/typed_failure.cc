/*
 * Rethrows the exception being handled with new text, keeping only the store-unavailable and
 * out-of-memory types; every other exception becomes std::runtime_error.
 */
#include "index/typed_failure.h"

#include <stdexcept>

#include "storage/store_unavailable.h"

namespace vorlix {

void RethrowWithText(const std::string& text) {
  try {
    throw;
  } catch (const vorlix_encrypted_index::internal::backing_store::StoreUnavailableError&) {
    throw vorlix_encrypted_index::internal::backing_store::StoreUnavailableError(text);
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError(text);
  } catch (...) {
    throw std::runtime_error(text);
  }
}

}  // namespace vorlix
