// EncryptedIndex::TrainIndex. Training reads every stored item, trains the new quantizers in
// memory, reads the items again when another writer added some meanwhile, and only then commits:
// the new configuration is stored, the counter map resized and every item re-ingested once under
// the new lists (contents stay where they are: the rebuild never deletes them).
//
// Steps:
//   1. count the call; refuse a trained IVF or IVFPQ index; return (WARNING) below 10,000
//      postings; keep the counter map (before).
//   2. read every stored item as floats (a trained IVFSQ index dequantises its codes with its
//      current scalar quantizer).
//   3. n_lists (given, else from the rows read and the dimension) and the type parameters are
//      checked against the rows actually read: n_lists <= 2^31 - 1, rows >= 2 x n_lists,
//      1 <= pq_bits <= 16, pq_dim > 0, sq_bits 8 or 16.
//   4. train, in memory: PQ codebooks (IVFPQ), scalar quantizer (IVFSQ), coarse centroids.
//   5. load the counter map again; when it differs from `before`, read every stored item again
//      (still in the old format) and re-ingest that set instead.
//   6. commit: configuration, quantizers, version + 1 and trained flag are stored as the new
//      "<name>.vvs" item (a failure here leaves the index as it was), then the payload size,
//      the quantizer cache, the counter map size, and the rebuild of every posting.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "crypto/secret_key.h"
#include "engine/engine_errors.h"
#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "index/operation_guard.h"
#include "index/train_quantizers.h"
#include "search/kmeans.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix {

namespace crypto = vorlix_encrypted_index::internal::cryptography;
namespace engine_errors = vorlix_encrypted_index::internal::encrypted_index::errors;

namespace {

uint64_t Sum(const std::vector<uint32_t>& values) {
  uint64_t total = 0;
  for (uint32_t v : values) total += v;
  return total;
}

std::vector<QuantizerMatrix> CloneMatrices(const std::vector<QuantizerMatrix>& source) {
  std::vector<QuantizerMatrix> out;
  for (const QuantizerMatrix& m : source) out.push_back(QuantizerMatrix{m.count, m.matrix.Clone()});
  return out;
}

}  // namespace

// What training reads back: the stored items as float rows.
struct StoredItems {
  std::vector<std::string> ids;
  std::vector<std::string> metadata;
  Array2D<float> vectors;
};

void EncryptedIndex::TrainIndex(const TrainParams& params) {
  RunPublicOperation("TrainIndex", telemetry_.get(), [&] {
    auto lock = Enter();
    TrainLocked(params);
  });
}

void EncryptedIndex::TrainLocked(const TrainParams& params) {
  Count(internal::TelemetryEventType::TRAIN, 1);
  log().info("TrainIndex");
  RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
  IndexConfig& config = *index_config_;
  const IndexType type = config.index_type;
  if (trained_) {
    if (type == IndexType::IVF || type == IndexType::IVFPQ) {
      log().error(errors::kRetrainRefused);
      throw std::runtime_error(errors::kRetrainRefused);
    }
    log().info("Retraining index...");
  }

  client_->LoadMap();
  const std::vector<uint32_t> before = client_->get_counter_map();
  if (before.empty() || Sum(before) < errors::kMinTrainingVectors) {
    log().warning(errors::NotEnoughToTrain());
    return;
  }

  struct Wipe {
    EncryptedIndex* index;
    ~Wipe() { index->WipeQuantizers(); }
  } wipe{this};
  // A trained index needs its current quantizers to read its stored codes.
  if (trained_) ObtainQuantizers();

  auto read_items = [&] {
    vorlix_encrypted_index::ItemBatch& stored = client_->RetrieveAllEmbeddings();
    StoredItems items;
    items.ids = stored.ids;
    items.metadata = stored.metadata;
    auto& rows = std::get<Array2D<unsigned char>>(stored.payload);
    if (trained_ && type == IndexType::IVFSQ) {
      log().info("Dequantizing IVFSQ embeddings for retraining...");
    }
    try {
      items.vectors = DecodePayload(rows);
    } catch (...) {
      crypto::WipeBytes(rows.data(), rows.size());
      throw;
    }
    crypto::WipeBytes(rows.data(), rows.size());
    stored.payload = Array2D<unsigned char>();
    return items;
  };

  log().info("Retrieving embeddings from the encrypted index for training...");
  StoredItems items = read_items();
  if (training_read_hook_) training_read_hook_();
  const size_t n = items.vectors.rows();
  const size_t d = items.vectors.cols();

  uint64_t n_lists = params.n_lists;
  if (n_lists != 0) {
    log().info("Using provided n_lists: " + std::to_string(n_lists));
  } else {
    n_lists = AutomaticListCount(n, d);
    log().info("Auto-calculated n_lists: " + std::to_string(n_lists) + " for " +
               std::to_string(n) + " vectors, dimension=" + std::to_string(d) + " (~" +
               std::to_string(n / n_lists) + " vectors/list)");
  }
  if (n_lists > errors::kMaxLists) {
    const std::string message = errors::TooManyLists(n_lists);
    log().error(message);
    throw std::invalid_argument(message);
  }
  // Against the items actually read: postings of deleted or replaced items count in the counter
  // map but hold no vector.
  if (n < 2 * n_lists) {
    log().error(errors::kTooFewForLists);
    throw std::invalid_argument(errors::kTooFewForLists);
  }
  if (d != config.dimension) {
    log().error(errors::kStoredRowWidth);
    throw std::runtime_error(errors::kStoredRowWidth);
  }
  if (type == IndexType::IVFPQ) {
    if (config.pq_dim() == 0) {
      log().error(errors::kZeroPQDim);
      throw std::invalid_argument(errors::kZeroPQDim);
    }
    if (config.pq_bits() < 1 || config.pq_bits() > errors::kMaxPQBits) {
      const std::string message = errors::InvalidPQBits(config.pq_bits());
      log().error(message);
      throw std::invalid_argument(message);
    }
  }
  if (type == IndexType::IVFSQ && config.sq_bits() != 8 && config.sq_bits() != 16) {
    const std::string message = errors::InvalidSQBits(config.sq_bits());
    log().error(message);
    throw std::invalid_argument(message);
  }

  const uint64_t batch_size =
      params.batch_size != 0 ? params.batch_size : (n_lists < 1024 ? 8192 : 16384);
  log().info("Training quantizers...");
  log().info("TrainQuantizers");
  auto train = [&](uint64_t subvectors, uint64_t clusters) {
    if (HasGPUFlag(static_cast<GPUConfig>(gpu_config_), GPUConfig::TRAIN)) {
      throw std::runtime_error(engine_errors::kCudaRequired);
    }
    KMeansParams kmeans;
    kmeans.n_subvectors = subvectors;
    kmeans.n_clusters = clusters;
    kmeans.option = 0;
    kmeans.max_iters = params.max_iters;
    kmeans.batch_size = batch_size;
    kmeans.tolerance = params.tolerance;
    return TrainKMeansCodebooks(items.vectors, kmeans, config.metric);
  };

  auto next = std::make_unique<Quantizers>();
  if (type == IndexType::IVFPQ) {
    next->pq_codebooks = train(config.pq_dim(), uint64_t{1} << config.pq_bits());
  } else {
    next->pq_codebooks = CloneMatrices(quantizers_->pq_codebooks);
  }
  if (type == IndexType::IVFSQ) {
    const int bits = static_cast<int>(config.sq_bits());
    log().info("Training SQ quantizer: computing per-dimension min/max scales for " +
               std::to_string(d) + " dimensions using " + std::to_string(bits) + " bits");
    next->sq_quantizers = {TrainScalarQuantizer(items.vectors, bits)};
    log().info("SQ quantizer training complete");
  } else {
    next->sq_quantizers = quantizers_->sq_quantizers;
  }
  next->coarse_centroids = train(1, n_lists);

  // Items another writer added while the items were read are in the store, in the old format,
  // until the rebuild below: read them now, before anything is destroyed.
  client_->LoadMap();
  if (client_->get_counter_map() != before) {
    log().info("Detected changes in counter map. Reading the stored items again...");
    StoredItems latest = read_items();
    log().info("Retrieved " + std::to_string(latest.ids.size()) + " embeddings");
    items.ids = std::move(latest.ids);
    items.metadata = std::move(latest.metadata);
    items.vectors = std::move(latest.vectors);
  } else {
    log().info(
        "No new embeddings detected. Re-quantizing existing embeddings without reloading...");
  }

  // Commit. Until the configuration is stored a failure leaves the index as it was.
  const uint64_t old_lists = config.n_lists();
  const uint32_t old_version = quantizer_version_;
  const bool old_trained = trained_;
  std::unique_ptr<Quantizers> old_quantizers = std::move(quantizers_);
  quantizers_ = std::move(next);
  config.set_n_lists(n_lists);
  ++quantizer_version_;
  trained_ = true;
  try {
    StoreConfig();
  } catch (...) {
    config.set_n_lists(old_lists);
    quantizer_version_ = old_version;
    trained_ = old_trained;
    quantizers_->Wipe();
    quantizers_ = std::move(old_quantizers);
    throw;
  }
  old_quantizers->Wipe();
  old_quantizers.reset();
  log().info("Incremented quantizer version to " + std::to_string(quantizer_version_));

  if (type == IndexType::IVFSQ) {
    client_->payload_size(config.sq_bits() / 8 * config.dimension);
  } else if (type == IndexType::IVFPQ) {
    client_->payload_size(4 * config.pq_dim());
  } else if (type == IndexType::IVF) {
    client_->payload_size(0);
  }
  CacheQuantizers();
  client_->ResizeVocabulary(n_lists);
  log().info("Re-quantizing existing embeddings with new quantizers...");
  IngestTrained(items.vectors, std::move(items.ids), {}, std::move(items.metadata), true);
  client_->EagerLoadCaches();
  log().info("TrainIndex completed successfully");
}

}  // namespace vorlix
