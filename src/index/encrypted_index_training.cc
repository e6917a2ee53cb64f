// EncryptedIndex::TrainIndex. Training reads every stored item, trains the new quantizers in
// memory and then rebuilds the index under a fence, so that no writer of any process loses an
// acknowledged item and none writes an item in the old form into the rebuilt index.
//
// Steps:
//   1. count the call; sync with the stored state; refuse a trained IVF or IVFPQ index (the
//      stored state decides); return (WARNING) below 10,000 postings; keep the counter map.
//   2. read every stored item as floats (a trained IVFSQ index decodes its codes with its
//      current scalar quantizer, IVFFLAT reads its floats).
//   3. n_lists (given, else from the rows read and the dimension) and the type parameters are
//      checked against the rows actually read: n_lists <= 2^31 - 1, rows >= 2 x n_lists,
//      1 <= pq_bits <= 16, pq_dim > 0, sq_bits 8 or 16.
//   4. train, in memory: PQ codebooks (IVFPQ), scalar quantizer (IVFSQ), coarse centroids.
//   5. fence: the counter map is given a number of lists no writer holds (compare-and-set; the
//      commit check of every writer refuses to commit into it, and writers wait). Refused when
//      the configuration changed since step 1: training starts over.
//   6. wait until the writers that committed before the fence have written their postings; when
//      the counters differ from step 1, read every stored item again (still in the old form).
//   7. store the new "<name>.vvs" (version + 1, trained); a failure here lifts the fence and
//      leaves the index as it was.
//   8. delete the old postings, zero the fenced counters, set payload size and number of lists,
//      store the parameter item (the signal for other objects), cache the quantizers.
//   9. re-ingest every item under the new lists (rows in the new form, contents kept), then lift
//      the fence: the map gets n_lists lists and waiting writers commit.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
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
  std::vector<uint64_t> item_keys;  // of the ids, as read
  Array2D<float> vectors;
};

void EncryptedIndex::TrainIndex(const TrainParams& params) {
  RunPublicOperation("TrainIndex", telemetry_.get(), [&] {
    auto lock = Enter();
    Count(internal::TelemetryEventType::TRAIN, 1);
    log().info("TrainIndex");
    RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
    struct Wipe {
      EncryptedIndex* index;
      ~Wipe() { index->WipeQuantizers(); }
    } wipe{this};
    // A refusal comes only before anything is committed: another client trained or is training
    // meanwhile, and training starts over from the stored state it leaves.
    RetryWhileRefused([&] { TrainLocked(params); });
  });
}

void EncryptedIndex::TrainLocked(const TrainParams& params) {
  SyncWithStoredState(true);
  IndexConfig& config = *index_config_;
  const IndexType type = config.index_type;
  if (trained_) {
    if (type == IndexType::IVF || type == IndexType::IVFPQ) {
      log().error(errors::kRetrainRefused);
      throw std::runtime_error(errors::kRetrainRefused);
    }
    log().info("Retraining index...");
  }

  const std::vector<uint32_t> before = client_->get_counter_map();
  if (before.empty() || Sum(before) < errors::kMinTrainingVectors) {
    log().warning(errors::NotEnoughToTrain());
    return;
  }

  auto read_items = [&] {
    vorlix_encrypted_index::ItemBatch& stored = client_->RetrieveAllEmbeddings();
    StoredItems items;
    // The batch is the calling thread's scratch, overwritten by its next read: taken, not copied.
    items.ids = std::move(stored.ids);
    items.metadata = std::move(stored.metadata);
    items.item_keys = std::move(stored.item_keys);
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

  // Fence: a counter map of another number of lists than any writer holds, so that no writer
  // commits postings until the rebuild is done (their commit check refuses). Refused itself when
  // another client changed the configuration or is training.
  const size_t old_lists = client_->vocab_size();
  const size_t fence_lists = std::max<size_t>(old_lists, n_lists) + 1;
  std::vector<uint32_t> fenced;
  client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t stored_lists) {
    if (stored_lists != old_lists || !client_->ParametersUnchanged()) {
      throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
    }
    fenced.assign(counters.begin(), counters.begin() + old_lists);
    counters.resize(fence_lists, 0);
  });
  auto release_fence = [&](size_t lists) {
    client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t) { counters.resize(lists); });
  };

  std::unique_ptr<Quantizers> old_quantizers;
  std::vector<uint64_t> old_postings;
  const uint64_t old_n_lists = config.n_lists();
  const uint32_t old_version = quantizer_version_;
  const bool old_trained = trained_;
  try {
    old_postings = client_->PostingLabels(fenced);
    // Writers that committed before the fence write their rows, then their postings.
    WaitForPostings(old_postings);
    if (fenced != before) {
      log().info("Detected changes in counter map. Reading the stored items again...");
      StoredItems latest = read_items();
      log().info("Retrieved " + std::to_string(latest.ids.size()) + " embeddings");
      items = std::move(latest);
    } else {
      log().info(
          "No new embeddings detected. Re-quantizing existing embeddings without reloading...");
    }
    // The new configuration. Until it is stored a failure leaves the index as it was.
    old_quantizers = std::move(quantizers_);
    quantizers_ = std::move(next);
    config.set_n_lists(n_lists);
    ++quantizer_version_;
    trained_ = true;
    StoreConfigItem();
  } catch (...) {
    if (old_quantizers) {
      config.set_n_lists(old_n_lists);
      quantizer_version_ = old_version;
      trained_ = old_trained;
      quantizers_->Wipe();
      quantizers_ = std::move(old_quantizers);
      stored_version_ = QuantizerCacheStamp{old_n_lists, config.dimension, old_trained, old_version};
    }
    release_fence(old_lists);
    throw;
  }
  old_quantizers->Wipe();
  old_quantizers.reset();
  log().info("Incremented quantizer version to " + std::to_string(quantizer_version_));

  try {
    // The old postings go; the items are all in memory and their rows stay until rewritten.
    client_->DeletePostings(old_postings);
    client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t) {
      counters.assign(fence_lists, 0);
    });
    if (type == IndexType::IVFSQ) {
      client_->payload_size(config.sq_bits() / 8 * config.dimension);
    } else if (type == IndexType::IVFPQ) {
      client_->payload_size(4 * config.pq_dim());
    } else if (type == IndexType::IVF) {
      client_->payload_size(0);
    }
    client_->set_vocab_size(n_lists);
    // Last: the signal that other objects adopt the new configuration.
    client_->StoreParameters();
    CacheQuantizers();

    log().info("Re-quantizing existing embeddings with new quantizers...");
    client_->set_commit_check([fence_lists](size_t stored_lists) {
      if (stored_lists != fence_lists) {
        throw vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt);
      }
    });
    std::vector<std::vector<uint8_t>> no_contents;
    IngestTrained(items.vectors, items.ids, no_contents, items.metadata, true,
                  std::move(items.item_keys));
    client_->set_commit_check([this](size_t stored_lists) { CheckCommit(stored_lists); });
    release_fence(n_lists);
  } catch (const std::exception& e) {
    client_->set_commit_check([this](size_t stored_lists) { CheckCommit(stored_lists); });
    // Writers must not wait for a rebuild that will not finish.
    try {
      release_fence(n_lists);
    } catch (const std::exception& release) {
      log().error(std::string("Could not release the counter map after a failed rebuild: ") +
                  release.what());
    }
    if (dynamic_cast<const vorlix_encrypted_index::CommitRefused*>(&e) != nullptr) {
      throw std::runtime_error(e.what());
    }
    throw;
  }
  client_->EagerLoadCaches();
  log().info("TrainIndex completed successfully");
}

void EncryptedIndex::WaitForPostings(const std::vector<uint64_t>& labels) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(errors::kWriterWaitSeconds);
  std::vector<uint64_t> missing = client_->MissingPostings(labels);
  while (!missing.empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      log().warning(std::to_string(missing.size()) +
                    " committed postings were never written; their items are not re-ingested");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    missing = client_->MissingPostings(missing);
  }
}

}  // namespace vorlix
