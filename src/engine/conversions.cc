/*
 * Converts ingest inputs into other forms: texts and Array2D rows into byte vectors, a field list
 * into a bit mask, list ids into per-list counter values, and strings into 64-bit SHA3 hashes
 * computed across threads. Every function returns its results in input order, and only
 * CountCentroids changes an argument.
 */
#include "engine/conversions.h"

#include <stdexcept>

#include "common/shared_work.h"
#include "crypto/sha3.h"
#include "engine/engine_errors.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

std::vector<std::vector<uint8_t>> ConvertMetadataToByteVectors(const std::vector<std::string>& texts) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text.begin(), text.end());
  return out;
}

std::vector<std::vector<uint8_t>> ConvertArray2DToVectorOfVectors(
    const vorlix::Array2D<unsigned char>& rows) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(rows.rows());
  for (size_t r = 0; r < rows.rows(); ++r) out.emplace_back(rows.row(r), rows.row(r) + rows.cols());
  return out;
}

uint32_t EnumArrayToItemField(const std::vector<vorlix::ItemFields>& fields) {
  // 1|2|4|8 = 15, the same mask as selecting all three fields.
  if (fields.empty()) return 15;
  // Bit 0 is set for every selection; e.g. {VECTOR, CONTENTS} gives 1|8|4 = 13.
  uint32_t mask = 1;
  for (vorlix::ItemFields field : fields) {
    switch (field) {
      case vorlix::ItemFields::VECTOR: mask |= 8; break;
      case vorlix::ItemFields::METADATA: mask |= 2; break;
      case vorlix::ItemFields::CONTENTS: mask |= 4; break;
    }
  }
  return mask;
}

std::vector<uint32_t> CountCentroids(const std::vector<uint32_t>& list_ids,
                                     std::vector<uint32_t>& counts) {
  // Every id is checked before any counter is touched, so a throw leaves counts unchanged.
  for (uint32_t id : list_ids) {
    if (id >= counts.size()) throw std::invalid_argument(errors::CentroidIdOutOfRange(id, counts.size()));
  }
  std::vector<uint32_t> out;
  out.reserve(list_ids.size());
  // Post-increment: counts {2, 0} and ids {0, 0, 1} give {2, 3, 0} and leave counts at {4, 1}.
  for (uint32_t id : list_ids) out.push_back(counts[id]++);
  return out;
}

// Fields hashed per range of the shared step: a short field hashes in under a microsecond.
constexpr size_t kFieldsPerRange = 256;

std::vector<uint64_t> HashMetadataFields(const std::vector<std::string>& fields, int threads) {
  // Sized before the shared step, so each range writes only its own slots and nothing reallocates
  // while threads run.
  std::vector<uint64_t> out(fields.size());
  vorlix::ShareRanges(fields.size(), kFieldsPerRange, threads, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) {
      const std::string& field = fields[i];
      out[i] = cryptography::cpu::SHA3Variable64(reinterpret_cast<const uint8_t*>(field.data()),
                                                 field.size());
    }
  });
  return out;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index
