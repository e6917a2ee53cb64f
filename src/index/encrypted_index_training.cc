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
//      failure is settled by reading the configuration back (for up to one lease): the new one
//      stored goes on as a success, the old one lifts the fence, and one that cannot be read (or
//      is neither) hands the fence to the next client, which decides from what is stored.
//   8. SwitchToNewLists: delete the old postings, zero the fenced counters, set payload size and
//      number of lists, store the parameter item (the signal for other objects), cache the
//      quantizers.
//   9. ReingestStoredItems: every item under the new lists (rows in the new form, contents kept),
//      its commits checked against the fence (RebuildCommitCheck); where a row's width does not
//      tell the new form from the old, in bounded batches, each stored as the rewrite batch
//      (index/training_record.h) before its rows are written. Then the fence is lifted: the map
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
#include "index/rebuild_guards.h"
#include "index/stored_index_config.h"
#include "index/training_phase.h"
#include "index/train_quantizers.h"
#include "index/writer_turns.h"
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

// Raised on construction by a compare-and-set of the counter map: the map gets a number of lists
// no writer holds (more than the old and the new), so that every writer's commit check refuses
// until the rebuild is done. Throws vorlix_encrypted_index::CommitRefused (kStoredConfigChanged),
// raising nothing, when the stored map has another number of lists than this object or the
// stored configuration changed (another client trained or is training). Right after the fence
// its owner writes the training record (index/training_record.h) and renews its lease until the
// fence is lifted; a record that cannot be written lifts the fence again and passes the error on.
// Lifted by Lift, which also deletes the record. Otherwise, on destruction: before the new
// configuration is stored (LiftOnFailureTo not called) the map is cut back to the old number of
// lists, tried again until the store takes it for up to one lease while the record still names
// this owner; after it, the rebuild is left to the next client, which finishes it: the record is
// marked released. What cannot be written is logged at ERROR and left to lapse with the lease.
class EncryptedIndex::TrainingFence {
 public:
  TrainingFence(EncryptedIndex& index, uint64_t n_lists)
      : index_(index),
        old_lists_(index.client_->vocab_size()),
        lists_(std::max<size_t>(old_lists_, n_lists) + 1),
        lift_to_(old_lists_),
        owner_(index, TrainingRecord{}) {
    // The anchors as they are before the fence: the claim after it is refused when another
    // client claimed them meanwhile (it took the rebuild over while this one was held up).
    const std::vector<std::vector<uint8_t>> anchors = index_.client_->ReadWriteFences();
    // No other client can see the fence before the map that carries it is sent, right after the
    // edit of the attempt that stores it: the lease counts from that edit (a pause before it,
    // while others wrote freely and the map moved on, costs this owner nothing).
    std::chrono::steady_clock::time_point raising;
    index_.client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t stored_lists) {
      if (stored_lists != old_lists_ || !index_.client_->ParametersUnchanged()) {
        throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
      }
      raising = std::chrono::steady_clock::now();
      fenced_.assign(counters.begin(), counters.begin() + old_lists_);
      replaced_version_ = index_.client_->counter_map_version();
      counters.resize(lists_, 0);
    });
    raised_ = true;
    owner_.CountLeaseFrom(raising);
    TrainingRecord record = owner_.record();
    record.old_lists = old_lists_;
    record.new_lists = n_lists;
    record.fence_lists = lists_;
    record.old_version = index_.quantizer_version_;
    record.old_trained = index_.trained_;
    if (index_.trained_ && index_.index_config_->index_type == IndexType::IVFSQ &&
        !index_.quantizers_->sq_quantizers.empty()) {
      record.old_sq = index_.quantizers_->sq_quantizers.front();
    }
    record.old_counters = fenced_;
    bool claimed = false;
    try {
      index_.EnterTrainingPhase(training_phase::kFenceRaised);
      claimed = owner_.ClaimFence(anchors);
      if (!claimed) owner_.MarkLost();
      owner_.ThrowIfLost();
      owner_.Store(std::move(record));
    } catch (...) {
      owner_.ThrowIfLost();
      // Not claimed: no write of this owner can pass; the lease lapses (the record is absent).
      if (claimed) LiftBack();
      throw;
    }
  }

  ~TrainingFence() {
    // A fence lost to another client is that client's: nothing more is written.
    if (!raised_ || owner_.lost()) return;
    if (lift_to_ == old_lists_) {
      LiftBack();
      return;
    }
    // The new configuration is stored: the old postings may be gone. The next client that meets
    // the fence finishes the rebuild from the stored rows.
    std::string failure;
    if (RetryForOneLease([&] { owner_.Release(); }, failure)) {
      index_.log().error(kLeftToFinish);
    } else {
      index_.log().error(std::string(kLeftToLapse) + failure);
    }
  }

  TrainingFence(const TrainingFence&) = delete;
  TrainingFence& operator=(const TrainingFence&) = delete;

  // The counters of the old lists when the fence went up, and the version of the map it replaced.
  const std::vector<uint32_t>& fenced() const { return fenced_; }
  uint64_t replaced_version() const { return replaced_version_; }
  // The number of lists of the fenced map.
  size_t lists() const { return lists_; }
  // The training record of the rebuild (its owner and lease aside, as stored).
  const TrainingRecord& record() const { return owner_.record(); }
  // When the fence was lost to another client: logs and throws std::runtime_error
  // errors::TrainingLostFence (the training ends without writing anything more).
  void ThrowIfLost() {
    owner_.FindOutIfLost();
    owner_.ThrowIfLost();
  }
  // From now on the fence is lifted to `lists` lists (the new configuration is stored).
  void LiftOnFailureTo(size_t lists) { lift_to_ = lists; }
  // Zeroes every counter of the fenced map, then records that the old postings are gone.
  void ClearCounters() {
    index_.client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t stored_lists) {
      RequireFenced(stored_lists);
      counters.assign(lists_, 0);
    });
    owner_.Store(TrainingRecord::Stage::kOldPostingsDeleted);
  }
  // Lifts the fence now and deletes the record. A failure passes on and leaves the fence up (the
  // destructor acts as on any failure).
  void Lift() {
    Resize(lift_to_);
    raised_ = false;
    try {
      owner_.Remove();
    } catch (const std::exception& e) {
      // A record without its fence is ignored by everyone.
      index_.log().warning(std::string("Could not delete the training record: ") + e.what());
    }
  }

 private:
  static constexpr char kPuttingBack[] =
      "The rebuild failed; putting the index back once the store answers again: ";
  static constexpr char kReleaseFailed[] =
      "Could not release the counter map after a failed rebuild; writers take the fence over "
      "once its lease lapses: ";
  static constexpr char kLeftToFinish[] =
      "The rebuild failed after the new configuration was stored; the next call of any client "
      "finishes it";
  static constexpr char kLeftToLapse[] =
      "The rebuild failed after the new configuration was stored and could not be handed over; "
      "the next call of any client finishes it once its lease lapses: ";

  // Cuts the map back to the old lists (the old postings are intact), tried for one lease.
  void LiftBack() {
    std::string failure;
    const bool lifted = RetryForOneLease(
        [&] {
          if (raised_) {
            if (!index_.client_->KeepsConfigItems() || owner_.StillOwned()) Resize(old_lists_);
            raised_ = false;
          }
          owner_.Remove();
        },
        failure);
    if (!lifted) {
      owner_.StopRenewing();
      index_.log().error(std::string(kReleaseFailed) + failure);
    }
  }

  // Runs `attempt` until it returns, again every tenth of the lease for one lease, so that a
  // store that comes back meanwhile (a restarted server) gets the index back at once rather than
  // after the lease. The first failure is logged at WARNING; false (with the last failure's text
  // in `failure`) when no attempt succeeded.
  bool RetryForOneLease(const std::function<void()>& attempt, std::string& failure) {
    const auto deadline = std::chrono::steady_clock::now() + owner_.lease();
    for (bool first = true;; first = false) {
      try {
        attempt();
        return true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (owner_.lost()) return false;  // nothing of this owner can be written any more
      if (first) index_.log().warning(std::string(kPuttingBack) + failure);
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(owner_.lease() / 10);
    }
  }

  void Resize(size_t lists) {
    index_.client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t stored_lists) {
      RequireFenced(stored_lists);
      counters.resize(lists);
    });
  }

  // Every change this owner makes to the map is a compare-and-set on the stored map (its
  // version) that also requires the map to be still fenced: a map with another number of lists
  // was lifted (or fenced anew) by a client that took the rebuild over, and a write of this owner
  // over it would put the fence back up (or lift another's) after the rebuild ended. This holds
  // where only the owner's clock stops its other writes: a request that passed that check before
  // a pause, or a check that let it through, still meets the map's version and number of lists.
  void RequireFenced(size_t stored_lists) {
    if (stored_lists == lists_) return;
    owner_.MarkLost();
    throw vorlix_encrypted_index::internal::backing_store::FenceLost(
        vorlix_encrypted_index::internal::backing_store::kFenceLost);
  }

  EncryptedIndex& index_;
  const size_t old_lists_;
  const size_t lists_;
  size_t lift_to_;
  RebuildOwner owner_;
  std::vector<uint32_t> fenced_;
  uint64_t replaced_version_ = 0;
  bool raised_ = false;
};

void EncryptedIndex::TrainIndex(const TrainParams& params) {
  // Once a wait outlasted the rebuild's lease, the rest of the call waits on no server.
  const vorlix_encrypted_index::internal::backing_store::ScopedWaitCall waits;
  bool began = false;
  RunGuarded("TrainIndex", [&] {
    // Writers of this process that waited for the last training get their turn first, before
    // this one takes the index's lock (index/writer_turns.h).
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

  TrainingFence fence(*this, n_lists);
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

std::vector<uint64_t> EncryptedIndex::SettleEarlierWriters(const TrainingFence& fence,
                                                           StoredItems& items) {
  std::vector<uint64_t> old_postings = client_->PostingLabels(fence.fenced());
  // Writers that committed before the fence write their rows, then their postings. Stores that
  // check the fence refuse their writes from the claim on; elsewhere their clocks stop them
  // within one lease of the fence.
  std::vector<uint64_t> missing;
  if (client_->StoresCheckWriteFence()) {
    missing = client_->MissingPostings(old_postings);
  } else {
    const auto lease = std::chrono::milliseconds(fence.record().lease_ms);
    missing = WaitForPostings(old_postings, std::chrono::steady_clock::now() + lease);
  }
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
  return old_postings;
}

void EncryptedIndex::StoreNewConfiguration(TrainingFence& fence, std::unique_ptr<Quantizers> next,
                                           uint64_t n_lists) {
  IndexConfig& config = *index_config_;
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
    StoreConfigItem();
  } catch (const std::exception& e) {
    // A failed write may have reached the store (its reply was lost): what is stored decides.
    switch (StoredAfterFailedWrite(fence, old_version, old_trained)) {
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

EncryptedIndex::StoredConfiguration EncryptedIndex::StoredAfterFailedWrite(
    const TrainingFence& fence, uint32_t old_version, bool old_trained) {
  const auto lease = std::chrono::milliseconds(fence.record().lease_ms);
  const auto deadline = std::chrono::steady_clock::now() + lease;
  for (;;) {
    try {
      std::vector<uint8_t> bytes = client_->LoadIndexConfig();
      StoredIndexState stored;
      try {
        stored = DeserializeIndexConfig(bytes);
      } catch (...) {
        crypto::WipeBytes(bytes);
        throw;
      }
      crypto::WipeBytes(bytes);
      stored.quantizers.Wipe();
      if (stored.trained && stored.quantizer_version == quantizer_version_) {
        return StoredConfiguration::kNew;
      }
      if (stored.trained == old_trained && stored.quantizer_version == old_version) {
        return StoredConfiguration::kOld;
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

std::vector<uint64_t> EncryptedIndex::WaitForPostings(
    const std::vector<uint64_t>& labels, std::chrono::steady_clock::time_point deadline) {
  std::vector<uint64_t> missing = client_->MissingPostings(labels);
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    missing = client_->MissingPostings(missing);
  }
  return missing;
}

}  // namespace vorlix
