// EncryptedIndex reads and deletes by id: Get (with the decoding of stored codes), Delete, ListIDs
// and GetNumVectors.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "crypto/secret_key.h"
#include "index/encrypted_index.h"
#include "index/item_input.h"
#include "index/operation_errors.h"
#include "index/rebuild/writer_turns.h"
#include "index/operation_guard.h"
#include "search/scalar_quantizer.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix {

namespace crypto = vorlix_encrypted_index::internal::cryptography;

namespace {

// Overwrites the decrypted rows of the engine's per-thread read-back batch and drops them.
void WipeReadBack(vorlix_encrypted_index::ItemBatch& batch) {
  // The view spans every decrypted row, so rows * cols bytes are overwritten before the payload is
  // replaced by an empty array.
  const Array2DView<unsigned char> bytes = batch.payload_view();
  crypto::WipeBytes(bytes.data, bytes.rows * bytes.cols);
  batch.payload = Array2D<unsigned char>();
}

}  // namespace

// Trained IVFSQ rows are dequantized with the first SQ quantizer at 8 or 16 bits. Trained IVFPQ
// rows are read as one unsigned int code per subspace, and each code's codebook row is copied out.
// Every other case, whether untrained, IVF or IVFFLAT, treats the rows as raw float bytes.
Array2D<float> EncryptedIndex::DecodePayload(const Array2D<unsigned char>& rows) const {
  const IndexConfig& config = *index_config_;
  if (trained_ && config.index_type == IndexType::IVFSQ) {
    if (quantizers_->sq_quantizers.empty()) {
      log().error(errors::kNoSQQuantizers);
      throw std::runtime_error(errors::kNoSQQuantizers);
    }
    const SQQuantizer& sq = quantizers_->sq_quantizers.front();
    if (config.sq_bits() == 8) return DequantizeSQ<uint8_t>(rows.ViewAs<uint8_t>(), sq);
    if (config.sq_bits() == 16) return DequantizeSQ<uint16_t>(rows.ViewAs<uint16_t>(), sq);
    log().error("Unsupported sq_bits value: " + std::to_string(config.sq_bits()));
    throw std::invalid_argument(errors::kUnsupportedSQBits);
  }
  if (trained_ && config.index_type == IndexType::IVFPQ) {
    const std::vector<QuantizerMatrix>& codebooks = quantizers_->pq_codebooks;
    const Array2DView<unsigned int> codes = rows.ViewAs<unsigned int>();
    if (codebooks.empty() || codes.cols != codebooks.size()) {
      throw std::runtime_error(errors::kPQCodesMismatch);
    }
    // With 4 codebooks of 8 columns, a row of 4 codes becomes 32 floats. Code c in subspace s
    // copies row c of codebook s into output columns s*8 through s*8+7.
    const size_t d_sub = codebooks.front().matrix.cols();
    Array2D<float> out(codes.rows, codes.cols * d_sub);
    for (size_t r = 0; r < codes.rows; ++r) {
      for (size_t s = 0; s < codes.cols; ++s) {
        const Array2D<float>& codebook = codebooks[s].matrix;
        const unsigned int code = codes.row(r)[s];
        // Each codebook's width is checked against the first one's when it is used. A code at or
        // past its codebook's row count throws instead of reading outside the codebook.
        if (code >= codebook.rows() || codebook.cols() != d_sub) {
          throw std::runtime_error(errors::kPQCodesMismatch);
        }
        std::memcpy(out.row(r) + s * d_sub, codebook.row(code), d_sub * sizeof(float));
      }
    }
    return out;
  }
  // A row of 12 bytes decodes to 3 floats, while a row of 10 bytes throws here.
  if (rows.cols() % sizeof(float) != 0) {
    GetLogger().error(errors::kByteVectorSize);
    throw std::invalid_argument(errors::kByteVectorSize);
  }
  return Array2D<float>::FromBytes(rows);
}

// This overload sends trained SQ and PQ rows to the const-reference overload. It hands the raw
// float case to FromBytes as an rvalue.
Array2D<float> EncryptedIndex::DecodePayload(Array2D<unsigned char>&& rows) const {
  const IndexType type = index_config_->index_type;
  if (trained_ && (type == IndexType::IVFSQ || type == IndexType::IVFPQ)) {
    return DecodePayload(static_cast<const Array2D<unsigned char>&>(rows));
  }
  if (rows.cols() % sizeof(float) != 0) {
    GetLogger().error(errors::kByteVectorSize);
    throw std::invalid_argument(errors::kByteVectorSize);
  }
  return Array2D<float>::FromBytes(std::move(rows));
}

std::vector<ItemRecord> EncryptedIndex::Get(const std::vector<std::string>& ids,
                                            const std::vector<ItemFields>& fields) {
  // The lock from Enter is taken inside the guard, and GetLocked does its work while that lock is
  // held.
  return RunGuarded("Get", [&] {
    auto lock = Enter();
    return GetLocked(ids, fields);
  });
}

std::vector<ItemRecord> EncryptedIndex::GetLocked(const std::vector<std::string>& ids,
                                                  const std::vector<ItemFields>& fields) {
  log().info("Get " + std::to_string(ids.size()));
  RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
  CheckItemIds(ids, log());
  // The destructor calls WipeQuantizers on every exit from GetLocked, including exceptions, so
  // quantizers synced for decoding do not outlive the call.
  struct Wipe {
    EncryptedIndex* index;
    ~Wipe() { index->WipeQuantizers(); }
  } wipe{this};
  // Stored codes are decoded with the quantizers; the index type never changes.
  const IndexType type = index_config_->index_type;
  const bool wants_vector = fields.empty() || std::find(fields.begin(), fields.end(),
                                                        ItemFields::VECTOR) != fields.end();
  // Quantizers matter only when vectors are wanted (an empty field list means all fields) and the
  // index type stores codes. Only then are they synced and passed to the rebuild check.
  const bool quantizers =
      wants_vector && (type == IndexType::IVFSQ || type == IndexType::IVFPQ);
  SyncWithStoredState(quantizers);
  RequireNoRebuild(quantizers);
  std::vector<vorlix_encrypted_index::RetrievedItem> items = client_->RetrieveItems(ids, fields);

  // Items that carry a vector, decoded together: stored codes need the quantizers.
  std::vector<size_t> with_vector;
  // All returned vectors must share the byte width of the first non-empty one, because they are
  // decoded as one matrix. Items without a vector are skipped and get no vector in their record.
  size_t width = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].vector.empty()) continue;
    if (with_vector.empty()) width = items[i].vector.size();
    if (items[i].vector.size() != width) throw std::invalid_argument(errors::kByteVectorSize);
    with_vector.push_back(i);
  }
  Array2D<float> decoded;
  if (!with_vector.empty()) {
    Array2D<unsigned char> rows(with_vector.size(), width);
    for (size_t k = 0; k < with_vector.size(); ++k) {
      std::memcpy(rows.row(k), items[with_vector[k]].vector.data(), width);
    }
    decoded = DecodePayload(rows);
    // The copied encoded rows are wiped once decoded; only the floats in `decoded` remain.
    crypto::WipeBytes(rows.data(), rows.size());
  }

  std::vector<ItemRecord> records;
  records.reserve(items.size());
  size_t next = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    GetLogger().info("convertBytesToFloats");
    ItemRecord record;
    record.id = std::move(items[i].id);
    // with_vector is in ascending order, so the single cursor `next` pairs each decoded row with
    // its item in one pass.
    if (next < with_vector.size() && with_vector[next] == i) {
      record.vector.assign(decoded.row(next), decoded.row(next) + decoded.cols());
      ++next;
    }
    record.contents = std::move(items[i].contents);
    record.metadata = std::move(items[i].metadata);
    records.push_back(std::move(record));
  }
  Count(internal::TelemetryEventType::GET, ids.size());
  return records;
}

void EncryptedIndex::Delete(const std::vector<std::string>& ids) {
  RunGuarded("Delete", [&] {
    // The writer turn on cache_key_ is taken before the lock from Enter.
    const WriterTurns::Writer turn(cache_key_);
    auto lock = Enter();
    log().info("Deleting item");
    RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
    CheckItemIds(ids, log());
    // Ordered with trainings: a rebuild rewrites every row it read, so a removal never starts
    // while one runs, and one whose commit a rebuild refused (its rows may have been written back
    // meanwhile) is made again once the rebuild has ended. A removal committed before the fence
    // makes the training read the items again.
    RetryWhileRefused([&] {
      // Each attempt re-syncs stored state and re-checks the commit against the loaded list count.
      // A repeat after a refused commit therefore works from current state.
      SyncWithStoredState(false);
      CheckCommit(LoadedListCount());
      client_->RemoveItems(ids);
    });
    // Telemetry counts the ids requested, not the number that were actually stored.
    Count(internal::TelemetryEventType::DELETE, ids.size());
  });
}

std::vector<std::string> EncryptedIndex::ListIDs() {
  return RunGuarded("ListIDs", [&] {
    auto lock = Enter();
    log().info("Listing all item IDs");
    RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
    SyncWithStoredState(false);
    RequireNoRebuild(false);
    uint64_t total = 0;
    // The 32-bit per-list counts are summed into a uint64_t. A zero total returns early, without
    // retrieving any embeddings.
    for (uint32_t count : client_->get_counter_map()) total += count;
    if (total == 0) {
      log().info("No items in index, returning empty list");
      return std::vector<std::string>();
    }
    vorlix_encrypted_index::ItemBatch& stored = client_->RetrieveAllEmbeddings();
    // Only the ids are needed, so the batch's decrypted vectors are wiped before the ids are
    // copied out.
    WipeReadBack(stored);
    std::vector<std::string> ids = stored.ids;
    Count(internal::TelemetryEventType::GET, ids.size());
    return ids;
  });
}

// Unlike the other calls here, this runs outside RunGuarded. It only sums the per-list counters
// after syncing, without reading any items.
uint64_t EncryptedIndex::GetNumVectors() {
  auto lock = Enter();
  log().info("Getting number of vectors");
  RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
  SyncWithStoredState(false);
  uint64_t total = 0;
  for (uint32_t count : client_->get_counter_map()) total += count;
  return total;
}

}  // namespace vorlix
