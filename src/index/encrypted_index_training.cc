// EncryptedIndex::TrainIndex. Training reads every stored item, trains the new quantizers in
// memory and then rebuilds the index under a fence, so that no writer of any process loses an
// acknowledged item and none writes an item in the old form into the rebuilt index.
//
// One attempt (TrainLocked) runs these steps, one function each:
//   1. ReadyToTrain: sync with the stored state; refuse a trained IVF or IVFPQ index (the stored
//      state decides); return (WARNING) below 10,000 postings.
//   2. ReadStoredItems: every stored item as floats (a trained IVFSQ index decodes its codes with
//      its current scalar quantizer, IVFFLAT reads its floats).
//   3. ChooseListCount: n_lists (given, else from the rows read and the dimension) and the type
//      parameters are checked against the rows actually read: n_lists <= 2^31 - 1,
//      rows >= 2 x n_lists, 1 <= pq_bits <= 16, 2^pq_bits <= rows, pq_dim > 0, sq_bits 8 or 16.
//   4. TrainNewQuantizers, in memory: PQ codebooks (IVFPQ), scalar quantizer (IVFSQ), coarse
//      centroids. Up to the end of this step a stop (TrainParams::stop_requested) ends the
//      attempt with nothing changed; from the fence on it is not asked.
//   5. TrainingFence: the counter map is given a number of lists no writer holds (compare-and-set;
//      the commit check of every writer refuses to commit into it, and writers wait). Refused
//      when the configuration changed since step 1: training starts over.
//   6. SettleEarlierWriters: from the claim of the fence on, no write of a writer that committed
//      before it lands (engine/upsert_fence.h: refused by the store, or, where the writers' clocks
//      decide, after a wait of one lease at most, shorter once their postings are all stored).
//      When the counter map was committed to since the items were read (new items, or a removal:
//      removers commit too), or a committed posting was missing at the read (a writer was still
//      writing), read every stored item again (still in the old form). A writer refused meanwhile
//      writes its whole batch again after the rebuild. Removals from the fence on wait for the
//      rebuild (EncryptedIndex::Delete).
//   7. StoreNewConfiguration: store the new "<name>.vvs" (version + 1, trained). Until it is
//      stored a failure lifts the fence and leaves the index as it was. A write that reports a
//      failure is settled by reading the configuration back (for up to one lease), in a way that
//      the failed write cannot overtake by landing late (StoredAfterFailedWrite): the new one
//      stored goes on as a success, the old one lifts the fence, and one that cannot be read (or
//      is neither) hands the fence to the next client, which decides from what is stored.
//   8. SwitchToNewLists: delete the old postings, zero the fenced counters, set payload size and
//      number of lists, store the parameter item (the signal for other objects), cache the
//      quantizers.
//   9. ReingestStoredItems: every item under the new lists (rows in the new form, contents kept),
//      its commits checked against the fence (RebuildCommitCheck); where a row's width does not
//      tell the new form from the old, in bounded batches, each stored as the rewrite batch
//      (index/rebuild/training_record.h) before its rows are written. Then the fence is lifted: the map
//      gets n_lists lists and waiting writers commit.
// The fence and the commit check are guard objects: every way out of an attempt puts the commit
// check back, and lifts the fence before step 7 ends; after it, a failed attempt hands the
// rebuild to the next client (encrypted_index_rebuild.cc), which finishes it. The fence names its
// owner in the training record, whose lease the training renews while the fence is up, so that a
// training that dies leaves a fence that others take over once the lease lapses.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/memory_release.h"
#include "crypto/secret_key.h"
#include "engine/engine_errors.h"
#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "index/operation_guard.h"
#include "index/rebuild/rebuild_coordinator.h"
#include "index/stored_index_config.h"
#include "index/training_phase.h"
#include "index/train_quantizers.h"
#include "index/rebuild/writer_turns.h"
#include "search/kmeans.h"
#include "storage/server_wait.h"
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

struct EncryptedIndex::StoredItems {
  // The version of the counter map loaded last before the read: a commit after it (new items, or
  // a removal) may be missing from the items.
  uint64_t map_version = 0;
  // A posting of that map was missing before the read: its writer may have stored rows since.
  bool writes_pending = false;
  std::vector<std::string> ids;
  std::vector<std::string> metadata;
  std::vector<uint64_t> item_keys;  // of the ids, as read
  Array2D<float> vectors;
};

void EncryptedIndex::TrainIndex(const TrainParams& params) {
  // Once a wait outlasted the rebuild's lease, the rest of the call waits on no server.
  const vorlix_encrypted_index::internal::backing_store::ScopedWaitCall waits;
  bool began = false;
  RunGuarded("TrainIndex", [&] {
    // Writers of this process that waited for the last training get their turn first, before
    // this one takes the index's lock (index/rebuild/writer_turns.h).
    const WriterTurns::Training turn(cache_key_, std::chrono::seconds(errors::kBusyWaitSeconds));
    auto lock = Enter();
    Count(internal::TelemetryEventType::TRAIN, 1);
    log().info("TrainIndex");
    RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
    struct Wipe {
      EncryptedIndex* index;
      ~Wipe() {
        index->WipeQuantizers();
        // The items read and the rebuild's buffers are freed by now: their memory goes back.
        ReleaseFreedMemory();
      }
    } wipe{this};
    // The index as it stands now: one deleted before the training is not deleted during it.
    SyncWithStoredState(false);
    began = true;
    // A refusal comes only before anything is committed: another client trained or is training
    // meanwhile, and training starts over from the stored state it leaves.
    RetryWhileRefused([&] { TrainLocked(params); });
  }, &began);
}

void EncryptedIndex::TrainLocked(const TrainParams& params) {
  if (!ReadyToTrain()) return;
  log().info("Retrieving embeddings from the encrypted index for training...");
  StoredItems items = ReadStoredItems(true);
  EnterTrainingPhase(training_phase::kItemsRead);
  const uint64_t n_lists = ChooseListCount(params, items.vectors);
  std::unique_ptr<Quantizers> next = TrainNewQuantizers(params, items.vectors, n_lists);
  // The last point where stopping leaves nothing behind: a rebuild, once begun, is finished.
  if (params.stop_requested && params.stop_requested()) {
    next->Wipe();
    throw Interrupted();
  }

  TrainingRecord old_state;
  old_state.old_version = quantizer_version_;
  old_state.old_trained = trained_;
  if (trained_ && index_config_->index_type == IndexType::IVFSQ &&
      !quantizers_->sq_quantizers.empty()) {
    old_state.old_sq = quantizers_->sq_quantizers.front();
  }
  TrainingFence fence(RebuildSiteOf(), n_lists, std::move(old_state));
  try {
    EnterTrainingPhase(training_phase::kFenceUp);
    const std::vector<uint64_t> old_postings = SettleEarlierWriters(fence, items);
    StoreNewConfiguration(fence, std::move(next), n_lists);
    fence.LiftOnFailureTo(n_lists);
    try {
      EnterTrainingPhase(training_phase::kConfigurationStored);
      SwitchToNewLists(fence, old_postings);
      ReingestStoredItems(items, fence);
    } catch (const vorlix_encrypted_index::CommitRefused& e) {
      // The new configuration is stored: this attempt is not started over.
      throw std::runtime_error(e.what());
    }
    fence.Lift();
  } catch (...) {
    // Whatever failed, a training that lost its fence says so (and never starts over).
    fence.ThrowIfLost();
    throw;
  }
  EnterTrainingPhase(training_phase::kFenceLifted);
  client_->EagerLoadCaches();
  log().info("TrainIndex completed successfully");
}

bool EncryptedIndex::ReadyToTrain() {
  SyncWithStoredState(true);
  RefuseWhileRebuilding();
  const IndexType type = index_config_->index_type;
  if (trained_) {
    if (type == IndexType::IVF || type == IndexType::IVFPQ) {
      log().error(errors::kRetrainRefused);
      throw std::runtime_error(errors::kRetrainRefused);
    }
    log().info("Retraining index...");
  }
  const std::vector<uint32_t>& before = client_->get_counter_map();
  if (before.empty() || Sum(before) < errors::kMinTrainingVectors) {
    log().warning(errors::NotEnoughToTrain());
    return false;
  }
  return true;
}

EncryptedIndex::StoredItems EncryptedIndex::ReadStoredItems(bool check_postings) {
  StoredItems items;
  items.map_version = client_->counter_map_version();
  // Writers store rows before postings: with every posting stored, every committed item is.
  if (check_postings) {
    items.writes_pending =
        !client_->MissingPostings(client_->PostingLabels(client_->get_counter_map())).empty();
  }
  vorlix_encrypted_index::ItemBatch& stored = client_->RetrieveAllEmbeddings();
  // The batch is the calling thread's scratch, overwritten by its next read: taken, not copied.
  items.ids = std::move(stored.ids);
  items.metadata = std::move(stored.metadata);
  items.item_keys = std::move(stored.item_keys);
  auto& rows = std::get<Array2D<unsigned char>>(stored.payload);
  if (trained_ && index_config_->index_type == IndexType::IVFSQ) {
    log().info("Dequantizing IVFSQ embeddings for retraining...");
  }
  try {
    items.vectors = DecodePayload(std::move(rows));
  } catch (...) {
    crypto::WipeBytes(rows.data(), rows.size());
    throw;
  }
  crypto::WipeBytes(rows.data(), rows.size());
  stored.payload = Array2D<unsigned char>();
  return items;
}

uint64_t EncryptedIndex::ChooseListCount(const TrainParams& params,
                                         const Array2D<float>& vectors) {
  const IndexConfig& config = *index_config_;
  const IndexType type = config.index_type;
  const size_t n = vectors.rows();
  const size_t d = vectors.cols();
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
    if ((uint64_t{1} << config.pq_bits()) > n) {
      const std::string message = errors::TooManyCodewords(config.pq_bits(), n);
      log().error(message);
      throw std::invalid_argument(message);
    }
  }
  if (type == IndexType::IVFSQ && config.sq_bits() != 8 && config.sq_bits() != 16) {
    const std::string message = errors::InvalidSQBits(config.sq_bits());
    log().error(message);
    throw std::invalid_argument(message);
  }
  return n_lists;
}

std::unique_ptr<Quantizers> EncryptedIndex::TrainNewQuantizers(const TrainParams& params,
                                                               const Array2D<float>& vectors,
                                                               uint64_t n_lists) {
  const IndexConfig& config = *index_config_;
  const IndexType type = config.index_type;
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
    kmeans.stop_requested = params.stop_requested;
    return TrainKMeansCodebooks(vectors, kmeans, config.metric);
  };

  auto next = std::make_unique<Quantizers>();
  // A failure or a stop part way wipes what was trained so far.
  struct WipeUnlessReturned {
    Quantizers* trained;
    ~WipeUnlessReturned() {
      if (trained != nullptr) trained->Wipe();
    }
  } wipe_partial{next.get()};
  if (type == IndexType::IVFPQ) {
    next->pq_codebooks = train(config.pq_dim(), uint64_t{1} << config.pq_bits());
  } else {
    next->pq_codebooks = CloneMatrices(quantizers_->pq_codebooks);
  }
  if (type == IndexType::IVFSQ) {
    const int bits = static_cast<int>(config.sq_bits());
    log().info("Training SQ quantizer: computing per-dimension min/max scales for " +
               std::to_string(vectors.cols()) + " dimensions using " + std::to_string(bits) +
               " bits");
    next->sq_quantizers = {TrainScalarQuantizer(vectors, bits)};
    log().info("SQ quantizer training complete");
  } else {
    next->sq_quantizers = quantizers_->sq_quantizers;
  }
  next->coarse_centroids = train(1, n_lists);
  wipe_partial.trained = nullptr;
  return next;
}

std::vector<uint64_t> EncryptedIndex::SettleEarlierWriters(TrainingFence& fence,
                                                           StoredItems& items) {
  TrainingFence::Settled settled = fence.SettleEarlierWriters();
  const std::vector<uint64_t>& missing = settled.missing;
  if (!missing.empty()) {
    log().warning(std::to_string(missing.size()) +
                  " committed postings are not written; their writers write their batches again "
                  "after the rebuild");
  }
  const bool pending = items.writes_pending || !missing.empty();
  // Any commit between the read and the fence (new items, or a removal of items read), or rows a
  // writer may have stored after the read.
  if (fence.replaced_version() != items.map_version || pending) {
    log().info("Detected changes in counter map. Reading the stored items again...");
    StoredItems latest = ReadStoredItems(false);
    log().info("Retrieved " + std::to_string(latest.ids.size()) + " embeddings");
    items = std::move(latest);
  } else {
    log().info("No new embeddings detected. Re-quantizing existing embeddings without reloading...");
  }
  return std::move(settled.old_postings);
}

void EncryptedIndex::StoreNewConfiguration(TrainingFence& fence, std::unique_ptr<Quantizers> next,
                                           uint64_t n_lists) {
  IndexConfig& config = *index_config_;
  // The tag of the stored (old) configuration, in a store that keeps tags (S3: its ETag): the
  // write is made on the condition that the item still carries it, so that the write, should it
  // land late, is refused once the settle below has written the item again.
  std::string written_over;
  {
    std::vector<uint8_t> stored = client_->LoadIndexConfigTagged(&written_over);
    crypto::WipeBytes(stored);
  }
  const uint64_t old_n_lists = config.n_lists();
  const uint32_t old_version = quantizer_version_;
  const bool old_trained = trained_;
  std::unique_ptr<Quantizers> old_quantizers = std::move(quantizers_);
  quantizers_ = std::move(next);
  config.set_n_lists(n_lists);
  ++quantizer_version_;
  trained_ = true;
  auto put_old_back = [&] {
    config.set_n_lists(old_n_lists);
    quantizer_version_ = old_version;
    trained_ = old_trained;
    quantizers_->Wipe();
    quantizers_ = std::move(old_quantizers);
    stored_version_ = QuantizerCacheStamp{old_n_lists, config.dimension, old_trained, old_version};
  };
  try {
    std::vector<uint8_t> bytes = SerializeIndexConfig(index_name_, config, *quantizers_, trained_,
                                                      quantizer_version_);
    struct Wipe {
      std::vector<uint8_t>& bytes;
      ~Wipe() { crypto::WipeBytes(bytes); }
    } wipe{bytes};
    const bool taken = client_->StoreIndexConfigIf(bytes, written_over);
    // Refused: the item changed since it was read; a retry of this very write may have found it
    // written already (its first reply lost). What is stored decides, as for any failure.
    if (!taken) throw std::runtime_error("the stored configuration changed during the training");
    stored_version_ = QuantizerCacheStamp{n_lists, config.dimension, true, quantizer_version_};
  } catch (const std::exception& e) {
    // A failed write may have reached the store (its reply was lost), or may still reach it:
    // what is stored once nothing of the write can land any more decides.
    switch (StoredAfterFailedWrite(fence, old_version, old_trained, written_over)) {
      case StoredConfiguration::kNew:
        log().warning(std::string("Storing the new configuration reported a failure, but the "
                                  "store holds it; the training goes on: ") +
                      e.what());
        stored_version_ = QuantizerCacheStamp{n_lists, config.dimension, true, quantizer_version_};
        break;
      case StoredConfiguration::kOld:
        put_old_back();
        throw;
      case StoredConfiguration::kUnknown:
        // Neither lifted back nor finished here: the fence is handed to the next client, which
        // decides from the stored configuration.
        fence.LiftOnFailureTo(n_lists);
        put_old_back();
        log().error(std::string("Could not tell whether the new configuration is stored; the "
                                "rebuild is left to the next client: ") +
                    e.what());
        throw;
    }
  } catch (...) {
    fence.LiftOnFailureTo(n_lists);
    put_old_back();
    throw;
  }
  old_quantizers->Wipe();
  log().info("Incremented quantizer version to " + std::to_string(quantizer_version_));
}

// The read below must not be overtaken by the failed write landing late, or the decision taken
// from it would be undone (a trained configuration over old rows). Per store:
//   - S3: the write was a PUT on the condition If-Match `written_over` (the ETag of the old
//     configuration), and an unconditional PUT cannot be called back. When the old configuration
//     is read with that ETag still on it, it is written again on the same condition (under a
//     fresh IV: new bytes, a new ETag) and read once more: from then on the server refuses the
//     failed write wherever it is. A read of another ETag is final as it stands.
//   - PostgreSQL and Redis: the failed write gave its connection up (a write that gets an answer
//     has not failed in doubt), and the keystore ends the session of a connection it gave up
//     before it sends anything on the next one (pg_terminate_backend, waited for until gone;
//     CLIENT KILL ID), so the read comes after every part of the write has run or never will.
//   - RocksDB and the in-process stores: a write is a call into this process's own store, over
//     when it returns or throws; nothing of it is left on its way.
EncryptedIndex::StoredConfiguration EncryptedIndex::StoredAfterFailedWrite(
    const TrainingFence& fence, uint32_t old_version, bool old_trained,
    const std::string& written_over) {
  const auto lease = std::chrono::milliseconds(fence.record().lease_ms);
  const auto deadline = std::chrono::steady_clock::now() + lease;
  for (;;) {
    try {
      std::string tag;
      std::vector<uint8_t> bytes = client_->LoadIndexConfigTagged(&tag);
      struct Wipe {
        std::vector<uint8_t>& bytes;
        ~Wipe() { crypto::WipeBytes(bytes); }
      } wipe{bytes};
      StoredIndexState stored = DeserializeIndexConfig(bytes);
      stored.quantizers.Wipe();
      if (stored.trained && stored.quantizer_version == quantizer_version_) {
        return StoredConfiguration::kNew;
      }
      if (stored.trained == old_trained && stored.quantizer_version == old_version) {
        if (written_over.empty() || tag != written_over) return StoredConfiguration::kOld;
        // Taken or refused (the failed write, or another, landed meanwhile): read again.
        client_->StoreIndexConfigIf(bytes, written_over);
        continue;
      }
      return StoredConfiguration::kUnknown;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > deadline) {
        log().warning(std::string("Could not read the stored configuration back: ") + e.what());
        return StoredConfiguration::kUnknown;
      }
    }
    std::this_thread::sleep_for(lease / 10);
  }
}

void EncryptedIndex::SwitchToNewLists(TrainingFence& fence,
                                      const std::vector<uint64_t>& old_postings) {
  // The old postings go; the items are all in memory and their rows stay until rewritten.
  if (!training_phase_hook_) {
    client_->DeletePostings(old_postings);
  } else {
    const auto half = old_postings.begin() + old_postings.size() / 2;
    client_->DeletePostings(std::vector<uint64_t>(old_postings.begin(), half));
    EnterTrainingPhase(training_phase::kOldPostingsPartlyDeleted);
    client_->DeletePostings(std::vector<uint64_t>(half, old_postings.end()));
  }
  fence.ClearCounters();
  SetTrainedPayloadSize();
  client_->set_vocab_size(index_config_->n_lists());
  // Last: the signal that other objects adopt the new configuration.
  client_->StoreParameters();
  CacheQuantizers();
  EnterTrainingPhase(training_phase::kParametersStored);
}

void EncryptedIndex::ReingestStoredItems(StoredItems& items, const TrainingFence& fence) {
  log().info("Re-quantizing existing embeddings with new quantizers...");
  const TrainingRecord& record = fence.record();
  const size_t n = items.ids.size();
  // With a hook, in two halves with the hook between them.
  const size_t half = training_phase_hook_ ? n / 2 : n;
  ReingestUnderFence(items.vectors, items.ids, items.metadata, items.item_keys, 0, half, record);
  if (training_phase_hook_) {
    EnterTrainingPhase(training_phase::kReingestPartlyDone);
    ReingestUnderFence(items.vectors, items.ids, items.metadata, items.item_keys, half, n, record);
  }
  EnterTrainingPhase(training_phase::kReingested);
}

void EncryptedIndex::EnterTrainingPhase(std::string_view phase) {
  if (training_phase_hook_) training_phase_hook_(phase);
}

}  // namespace vorlix
