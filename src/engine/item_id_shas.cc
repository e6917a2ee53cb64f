#include "engine/item_id_shas.h"

#include <stdexcept>
#include <string>

#include "common/byte_order.h"
#include "common/logger.h"
#include "common/shared_work.h"
#include "engine/engine_errors.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

namespace {

// Postings one thread of a step reads at a time.
constexpr size_t kRowsPerRange = 16384;

}  // namespace

std::vector<uint64_t> DecryptItemIdSHAs(const vorlix::Array2D<unsigned char>& encrypted_item_id_SHAs,
                                        const std::vector<uint64_t>& value_hashes) {
  const auto& rows = encrypted_item_id_SHAs;
  if (rows.cols() != 8) {
    GetLogger().error(std::string(errors::kInvalidItemIdSize) + "\nExpected: 8\nActual: " +
                      std::to_string(rows.cols()));
    throw std::invalid_argument(errors::kInvalidItemIdSize);
  }
  if (value_hashes.size() < rows.rows()) {
    GetLogger().error(std::string(errors::kValueHashesMismatchLog) + "\nExpected at least: " +
                      std::to_string(rows.rows()) + "\nActual: " +
                      std::to_string(value_hashes.size()));
    throw std::invalid_argument(errors::kValueHashesTooFew);
  }
  std::vector<uint64_t> item_keys(rows.rows());
  // The postings of a batch of queries can be every posting of the index: a shared step.
  vorlix::ShareRanges(rows.rows(), kRowsPerRange, 0, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) {
      item_keys[i] = vorlix::LoadLittleEndian64(rows.row(i)) ^ value_hashes[i];
    }
  });
  return item_keys;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index
