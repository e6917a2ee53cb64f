// EncryptedIndex::Upsert and the trained ingest shared with training: batch checks, dimension
// detection, list assignment, payload encoding by index type, the engine write and the list
// summaries of the batch's metadata.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/engine_errors.h"
#include "filter/list_summary_store.h"
#include "filter/summary_update.h"
#include "index/encrypted_index.h"
#include "index/item_input.h"
#include "index/operation_errors.h"
#include "index/rebuild/writer_turns.h"
#include "index/operation_guard.h"
#include "index/train_quantizers.h"
#include "index/rebuild/training_record.h"
#include "index/typed_failure.h"
#include "search/codebook_encoding.h"
#include "search/scalar_quantizer.h"
#include "storage/store_unavailable.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix {

using vorlix_encrypted_index::ItemBatch;
namespace engine_errors = vorlix_encrypted_index::internal::encrypted_index::errors;

namespace {

using vorlix_encrypted_index::internal::backing_store::FenceLost;

// The inputs of a batch moved into `batch` (BuildBatch in WriteBatch), moved back for another
// attempt; the vectors too when they were moved.
void ReturnInputs(ItemBatch& batch, bool moved_vectors, Array2D<float>& vectors,
                  std::vector<std::string>& ids, std::vector<std::vector<uint8_t>>& contents,
                  std::vector<std::string>& metadata) {
  ids = std::move(batch.ids);
  if (moved_vectors) vectors = std::move(std::get<Array2D<float>>(batch.payload));
  contents = std::move(batch.contents);
  metadata = std::move(batch.metadata);
}

// The writer's fence of one upsert attempt (engine/upsert_fence.h), for the attempt's life.
class UpsertFenceScope {
 public:
  explicit UpsertFenceScope(vorlix_encrypted_index::Client& client) : client_(client) {
    client_.FenceUpsert(TrainingLease());
  }
  ~UpsertFenceScope() { client_.UnfenceUpsert(); }
  UpsertFenceScope(const UpsertFenceScope&) = delete;
  UpsertFenceScope& operator=(const UpsertFenceScope&) = delete;

 private:
  vorlix_encrypted_index::Client& client_;
};

// The rows of `keep` (ascending positions) of `m`, in a new matrix.
Array2D<float> SelectRows(const Array2D<float>& m, const std::vector<size_t>& keep) {
  Array2D<float> out(keep.size(), m.cols());
  for (size_t i = 0; i < keep.size(); ++i) {
    std::copy(m.row(keep[i]), m.row(keep[i]) + m.cols(), out.row(i));
  }
  return out;
}

template <typename T>
std::vector<T> SelectEntries(std::vector<T>& values, const std::vector<size_t>& keep) {
  if (values.empty()) return {};
  std::vector<T> out;
  out.reserve(keep.size());
  for (size_t i : keep) out.push_back(std::move(values[i]));
  return out;
}

bool HasMetadataText(const std::vector<std::string>& metadata) {
  for (const std::string& text : metadata) {
    if (!text.empty()) return true;
  }
  return false;
}

// Runs `step`; a failure is logged at CRITICAL and becomes std::runtime_error `prefix` + its text
// (an unreachable store and exhausted memory keep their types, RethrowWithText), except a refused
// commit or a write refused by a fence, which pass unchanged so that the upsert can try again.
template <typename Step>
void WithFailurePrefix(Logger& log, const char* prefix, Step step) {
  try {
    step();
  } catch (const vorlix_encrypted_index::CommitRefused&) {
    throw;
  } catch (const FenceLost&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string(prefix) + e.what();
    log.critical(message);
    RethrowWithText(message);
  }
}

// Items in the first slice of an upsert with stop points, and the least in any slice: one chunk of
// the write path, so that slicing adds few commits of the counters.
constexpr size_t kFirstUpsertSlice = 10000;

}  // namespace

void EncryptedIndex::EmplaceBytePayload(ItemBatch& batch, size_t rows, size_t cols, bool zeroed) {
  batch.payload = zeroed ? Array2D<unsigned char>(rows, cols)
                         : Array2D<unsigned char>::Uninitialized(rows, cols);
}

void EncryptedIndex::Upsert(std::vector<std::string> ids, Array2D<float>& vectors,
                            std::vector<std::vector<uint8_t>> contents,
                            std::vector<std::string> metadata,
                            const StopRequested& stop_requested) {
  RunGuarded("Upsert", [&] {
    const WriterTurns::Writer turn(cache_key_);
    auto lock = Enter();
    UpsertLocked(ids, vectors, contents, metadata, stop_requested);
  });
}

void EncryptedIndex::UpsertLocked(std::vector<std::string>& ids, Array2D<float>& vectors,
                                  std::vector<std::vector<uint8_t>>& contents,
                                  std::vector<std::string>& metadata,
                                  const StopRequested& stop_requested) {
  log().info("Upserting " + std::to_string(ids.size()) + " items.");
  RequireConnected<std::logic_error>(LogLevel::ERROR);

  std::vector<size_t> keep = FirstOfEveryId(ids);
  const bool has_duplicates = keep.size() != ids.size();
  if (has_duplicates) {
    log().warning(errors::kDuplicateIds);
    std::cerr << errors::kDuplicateIds << std::endl;
  }

  const size_t rows = vectors.rows();
  if (rows != ids.size()) {
    log().error(errors::kVectorIdMismatch);
    throw std::invalid_argument(errors::kVectorIdMismatch);
  }
  if (rows == 0) {
    log().error(errors::kEmptyBatch);
    throw std::invalid_argument(errors::kEmptyBatch);
  }
  // Checked before anything changes: a NaN or infinity would be stored and poison every
  // distance, the trainer and the scalar-quantizer ranges.
  if (!AllFinite(vectors)) {
    log().error(errors::kNonFiniteVectors);
    throw std::invalid_argument(errors::kNonFiniteVectors);
  }
  if (const size_t row = FirstOverlargeRow(vectors); row < rows) {
    const std::string message = errors::VectorNormTooLarge(row);
    log().error(message);
    throw std::invalid_argument(message);
  }
  if (!contents.empty() && contents.size() != rows) {
    log().error(errors::kContentsMismatch);
    throw std::invalid_argument(errors::kContentsMismatch);
  }
  if (!metadata.empty() && metadata.size() != rows) {
    log().error(errors::kMetadataMismatch);
    throw std::invalid_argument(errors::kMetadataMismatch);
  }
  CheckItemIds(ids, log());
  CheckItemMetadata(metadata, log());

  if (has_duplicates) {
    vectors = SelectRows(vectors, keep);
    ids = SelectEntries(ids, keep);
    contents = SelectEntries(contents, keep);
    metadata = SelectEntries(metadata, keep);
  }

  struct Wipe {
    EncryptedIndex* index;
    ~Wipe() { index->WipeQuantizers(); }
  } wipe{this};
  // Encoded for the stored configuration of the moment; a training or a new configuration stored
  // before the counters are committed refuses the commit, and the batch is encoded again.
  // A training that begins while the batch is written refuses its later writes (FenceLost): the
  // batch is written again, whole, once the rebuild is done.
  auto write = [&](std::vector<std::string>& ids, Array2D<float>& vectors,
                   std::vector<std::vector<uint8_t>>& contents,
                   std::vector<std::string>& metadata) {
    RetryWhileRefused([&] {
      SyncWithStoredState(true);
      RefuseWhileRebuilding();
      try {
        UpsertFenceScope fence(*client_);
        SettleDimension(vectors.cols());
        WithFailurePrefix(log(), errors::kIngestPrefix, [&] {
          if (trained_) {
            IngestTrained(vectors, ids, contents, metadata, false);
            return;
          }
          log().info("IngestUntrained ");
          const std::vector<uint32_t> lists(vectors.rows(), 0);
          ItemBatch batch;
          try {
            WriteBatch(batch, lists, vectors, ids, contents, metadata);
          } catch (const vorlix_encrypted_index::CommitRefused&) {
            throw;
          } catch (const FenceLost&) {
            throw;
          } catch (const std::exception& e) {
            log().critical(std::string(errors::kIngestPrefix) + e.what());
            throw;
          }
        });
      } catch (const FenceLost&) {
        log().warning(errors::kUpsertMetTraining);
        throw vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt);
      }
    });
  };
  // With a stop hook, slices of the batch are written one after the other, each a whole upsert
  // of its items, and the hook is asked between them: a stopped upsert leaves every item of the
  // batch either stored whole or not at all.
  RunInSlices(ids.size(), kFirstUpsertSlice, kFirstUpsertSlice, stop_requested,
              [&](size_t begin, size_t end) {
                if (begin == 0 && end == ids.size()) {
                  write(ids, vectors, contents, metadata);
                  return;
                }
                auto take = [&](auto& all) {
                  using Entries = std::remove_reference_t<decltype(all)>;
                  if (all.empty()) return Entries();
                  return Entries(std::make_move_iterator(all.begin() + begin),
                                 std::make_move_iterator(all.begin() + end));
                };
                std::vector<std::string> slice_ids = take(ids);
                std::vector<std::vector<uint8_t>> slice_contents = take(contents);
                std::vector<std::string> slice_metadata = take(metadata);
                auto slice_vectors = Array2D<float>::Uninitialized(end - begin, vectors.cols());
                std::copy(vectors.row(begin), vectors.row(end), slice_vectors.data());
                write(slice_ids, slice_vectors, slice_contents, slice_metadata);
              });

  Count(internal::TelemetryEventType::UPSERT, rows);
}

void EncryptedIndex::SettleDimension(size_t dimension) {
  IndexConfig& config = *index_config_;
  bool changed = false;
  if (config.dimension == 0) {
    // The first vectors size the index: a dimension its product quantizer cannot split is
    // refused before anything is stored.
    try {
      CheckQuantizerSettings(config, dimension);
    } catch (const std::invalid_argument& e) {
      log().error(e.what());
      throw;
    }
    log().info("Auto-detecting vector dimension: " + std::to_string(dimension));
    config.dimension = dimension;
    changed = true;
  } else if (dimension != config.dimension) {
    const std::string message = errors::DimensionMismatch(dimension, config.dimension);
    log().error(message);
    throw std::invalid_argument(message);
  }
  if (auto* pq = dynamic_cast<IndexIVFPQ*>(&config); pq != nullptr && pq->pq_dim_value == 0) {
    log().info("Auto-detecting PQ dimension: " + std::to_string(dimension));
    pq->pq_dim_value = dimension;
    changed = true;
  }
  if (!changed) return;
  // Until training every index type, IVF included, keeps the float vector of every item, so
  // untrained queries rank real vectors; training sets the payload of the trained form.
  const size_t payload = trained_ ? client_->payload_size() : 4 * config.dimension;
  client_->payload_size(payload);
  log().info("Updated payload size to: " + std::to_string(payload));
  StoreConfig();
}

void EncryptedIndex::WriteBatch(ItemBatch& batch, const std::vector<uint32_t>& lists,
                                Array2D<float>& vectors, std::vector<std::string>& ids,
                                std::vector<std::vector<uint8_t>>& contents,
                                std::vector<std::string>& metadata, bool reingest) {
  const bool moves_vectors = !trained_ || index_config_->index_type == IndexType::IVFFLAT;
  batch.ids = std::move(ids);
  if (moves_vectors) batch.payload = std::move(vectors);
  batch.contents = std::move(contents);
  batch.metadata = std::move(metadata);
  try {
    if (reingest) {
      client_->ReingestItems(batch, lists, index_config_->index_type != IndexType::IVFFLAT);
    } else {
      client_->AddItems(batch, lists);
    }
  } catch (const vorlix_encrypted_index::CommitRefused&) {
    // Nothing was written: the inputs go back for another attempt.
    ReturnInputs(batch, moves_vectors, vectors, ids, contents, metadata);
    throw;
  } catch (const FenceLost&) {
    // A training began: the batch is written again after the rebuild.
    if (!reingest) ReturnInputs(batch, moves_vectors, vectors, ids, contents, metadata);
    throw;
  } catch (const std::exception& e) {
    if (reingest) throw;
    RemoveFailedBatch(e);
  }
}

void EncryptedIndex::RemoveFailedBatch(const std::exception& failure) {
  // Refused before anything was written: the argument checks and the upsert GPU flag, and
  // failures before the engine changed any row (the earlier items of the ids are intact then).
  if (dynamic_cast<const std::invalid_argument*>(&failure) != nullptr ||
      std::string_view(failure.what()) == engine_errors::kCudaRequired ||
      !client_->last_batch_changed_rows()) {
    throw;
  }
  std::string cause = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr &&
                              std::string_view(failure.what()) == "std::bad_alloc"
                          ? std::string("Out of memory")
                          : std::string(failure.what());
  cause += cause.ends_with('.') ? " " : ". ";
  // A store out of reach cannot take the removal either.
  if (dynamic_cast<const vorlix_encrypted_index::internal::backing_store::StoreUnavailableError*>(
          &failure) != nullptr) {
    RethrowWithText(cause + errors::kBatchMayBePartlyStored);
  }
  std::string outcome;
  try {
    client_->RemoveLastBatch();
    outcome = errors::kBatchRemoved;
  } catch (const std::exception& removal) {
    outcome = std::string(errors::kBatchMayBePartlyStored) + errors::kBatchRemovalFailed +
              removal.what();
  }
  log().critical("Batch write failed: " + cause + outcome);
  RethrowWithText(cause + outcome);
}

void EncryptedIndex::IngestTrained(Array2D<float>& vectors, std::vector<std::string>& ids,
                                   std::vector<std::vector<uint8_t>>& contents,
                                   std::vector<std::string>& metadata, bool reingest,
                                   std::vector<uint64_t>&& item_keys) {
  log().info("IngestTrained ");
  const IndexConfig& config = *index_config_;
  const size_t n = vectors.rows();
  if (HasGPUFlag(static_cast<GPUConfig>(gpu_config_), GPUConfig::UPSERT)) {
    throw std::runtime_error(engine_errors::kCudaRequired);
  }
  const Array2D<unsigned int> codes =
      EncodeWithCodebooks(vectors, quantizers_->coarse_centroids, config.metric);

  ItemBatch batch;
  batch.item_keys = std::move(item_keys);
  switch (config.index_type) {
    case IndexType::IVF:
    case IndexType::IVFFLAT:
      break;
    case IndexType::IVFPQ: {
      EmplaceBytePayload(batch, n, 4 * quantizers_->pq_codebooks.size());
      const auto view = std::get<Array2D<unsigned char>>(batch.payload).ViewAs<unsigned int>();
      EncodeWithCodebooksInto(vectors, quantizers_->pq_codebooks, view, config.metric);
      break;
    }
    case IndexType::IVFSQ: {
      if (quantizers_->sq_quantizers.empty()) {
        log().error(errors::kNoSQQuantizers);
        throw std::runtime_error(errors::kNoSQQuantizers);
      }
      const SQQuantizer& sq = quantizers_->sq_quantizers.front();
      const size_t d = vectors.cols();
      // QuantizeSQ writes every code of every row, or throws and the batch is dropped: the
      // payload need not be cleared first (for 10,000 rows that is a megabyte on the calling
      // thread).
      if (config.sq_bits() == 8) {
        EmplaceBytePayload(batch, n, d, /*zeroed=*/false);
        const auto view = std::get<Array2D<unsigned char>>(batch.payload).ViewAs<uint8_t>();
        QuantizeSQ<uint8_t>(vectors, sq, view);
      } else if (config.sq_bits() == 16) {
        EmplaceBytePayload(batch, n, 2 * d, /*zeroed=*/false);
        const auto view = std::get<Array2D<unsigned char>>(batch.payload).ViewAs<uint16_t>();
        QuantizeSQ<uint16_t>(vectors, sq, view);
      } else {
        log().error("Unsupported sq_bits value: " + std::to_string(config.sq_bits()));
        throw std::invalid_argument(errors::kUnsupportedSQBits);
      }
      break;
    }
    default:
      log().error(errors::kUnsupportedQuantizationType);
      throw std::invalid_argument(errors::kUnsupportedQuantizationType);
  }

  if (codes.rows() * codes.cols() != ids.size()) {
    log().error(errors::kQuantizedCountMismatch);
    throw std::invalid_argument(errors::kQuantizedCountMismatch);
  }
  std::vector<uint32_t> lists(codes.data(), codes.data() + codes.size());
  // A list beyond the counter map would make the engine refuse the batch deep inside the write;
  // centroids and counter map disagree only when the stored state is inconsistent.
  const size_t n_lists = client_->vocab_size();
  for (uint32_t list : lists) {
    if (list >= n_lists) {
      const std::string message = errors::ListIdOutOfRange(list, n_lists);
      log().error(message);
      throw std::runtime_error(message);
    }
  }

  WithFailurePrefix(log(), errors::kIngestPrefix, [&] {
    WriteBatch(batch, lists, vectors, ids, contents, metadata, reingest);
  });
  if (HasMetadataText(batch.metadata)) {
    try {
      WithFailurePrefix(log(), errors::kMetadataUpdatePrefix, [&] {
        EngineListSummaryStore<vorlix_encrypted_index::Client> summaries(*client_);
        UpdateListSummaries(batch.metadata, lists, summaries, log());
      });
    } catch (const FenceLost&) {
      if (!reingest) {
        ReturnInputs(batch, config.index_type == IndexType::IVFFLAT, vectors, ids, contents,
                     metadata);
      }
      throw;
    }
  }
}

}  // namespace vorlix
