// The user-facing handle of one open index. An EncryptedIndex owns the index's configuration, its
// 32-byte key, the plaintext quantizers of the operation under way and one core engine client,
// which borrows the six keystores of the vorlix::Client that made the index (that client must
// outlive the index). Only vorlix::Client makes EncryptedIndex objects.
//
// Stored state besides the engine's own: the config item "<name>.vvs", the index configuration
// with its trained quantizers, trained flag and quantizer version (index/stored_index_config.h).
// It is the truth shared by every process and object that opens the index: every operation first
// brings the object up to date with it (SyncWithStoredState), takes the quantizers from the
// process-wide quantizer cache (index/quantizer_cache.h) or, on a miss, from that item, and
// overwrites its plaintext copy with zeros before it returns.
//
// Several writers: an upsert encodes its batch for the configuration stored when it starts and
// commits its counters only while that configuration is still the stored one and no training is
// rebuilding the index; otherwise it waits and encodes again. A training rebuilds the index
// behind a fence on the counter map. An upsert that committed before the fence writes its rows
// behind a writer's fence (engine/upsert_fence.h): its writes land before the rebuild reads the
// stored items, or are refused, and the upsert then waits for the rebuild and writes its batch
// again in the new form. So no acknowledged item is lost to a concurrent training, and no item
// reaches a trained index in an outdated form, whichever process or object wrote it.
//
// Life: connected from construction until DeleteIndex; afterwards every data operation fails
// with errors::kNotConnected. A deletion is final for every object of every process (see
// DeleteIndex): once an operation finds its index deleted, or deleted and made again (the stored
// parameter item is missing or of another incarnation, engine/client.h), it throws
// std::runtime_error errors::IndexDoesNotExist, whatever failure it met, and so does every later
// operation of the object; the object then stores nothing more, when it is released either.
// Untrained (every item in list 0 with its float vector, searched
// exhaustively) until TrainIndex stores trained quantizers.
//
// Errors: std::invalid_argument for bad arguments, std::runtime_error for failed operations
// (texts in index/operation_errors.h); engine and store errors pass through. Every public
// operation except GetNumVectors and the descriptions runs inside the public-operation guard
// (index/operation_guard.h) with its own label: a failure is reported to telemetry and standard
// error and rethrown unchanged.
//
// Threads: every public member may be called from any thread. A per-index mutex serialises the
// operations of one object (the Python binding releases the interpreter lock around long calls),
// and each operation first applies the client's OpenMP thread count to the calling thread. Index
// objects of the same index meet only in the stores, the quantizer cache and telemetry, which
// synchronise themselves.
//
// Fork: a forked child may use an object it inherited unless another thread was inside one of the
// object's operations at the fork; there every member that takes the lock throws
// std::runtime_error kHeldAtFork (common/inheritable_mutex.h), and the destructor leaves the
// engine client alone (it may be half-changed).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/array2d.h"
#include "common/parallel.h"
#include "common/config.h"
#include "common/inheritable_mutex.h"
#include "common/interruption.h"
#include "common/logger.h"
#include "common/quantizers.h"
#include "crypto/secret_key.h"
#include "engine/client.h"
#include "filter/list_pre_filter.h"
#include "index/index_records.h"
#include "index/operation_guard.h"
#include "index/quantizer_cache.h"
#include "index/training_phase.h"
#include "index/rebuild/rebuild_coordinator.h"
#include "storage/store_unavailable.h"

namespace vorlix {

namespace internal {
class TelemetryAggregator;
enum class TelemetryEventType : int32_t;
}  // namespace internal

class EncryptedIndex {
 public:
  // Creates a new index (guard label "EncryptedIndex"). `record` is the engine's construction
  // record (keystores, threads, GPU bits, one list, payload of 4 x dimension bytes); `config` is
  // cloned. `cache_store` identifies the config store for the quantizer cache
  // (ConfigStoreIdentity). A null `logger` means the process default logger.
  // Throws std::invalid_argument "Index name cannot be an empty string." / "n_lists cannot be
  // 0."; the engine's std::runtime_error "Index name <name> already exists"; store errors.
  EncryptedIndex(const std::string& index_name, const std::array<uint8_t, 32>& index_key,
                 const IndexConfig& config, vorlix_encrypted_index::NewIndexConfig& record,
                 const std::string& cache_store, Logger* logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);

  // Opens a stored index (guard label "EncryptedIndex"): the engine's parameter item, the counter
  // map and the stored index configuration. The OpenMP thread count is the record's CPU thread
  // count. A trained index whose counter map has another number of lists than its configuration
  // is brought in line. Throws the engine's errors ("Encrypted payload size too small" for a
  // missing index, "Decryption failed for 1 items" for a wrong key) and those of reading the
  // stored configuration.
  EncryptedIndex(const std::string& index_name, const std::array<uint8_t, 32>& index_key,
                 vorlix_encrypted_index::ExistingIndexConfig& record,
                 const std::string& cache_store, Logger* logger,
                 std::shared_ptr<internal::TelemetryAggregator> telemetry);

  // Releases the engine client (which stores the counter map once more) and wipes what is left of
  // the plaintext quantizers. Never throws.
  ~EncryptedIndex();

  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;

  // Adds items or replaces items of the same ids (guard label "Upsert"). `vectors` holds one row
  // per id; `contents` and `metadata` are empty or hold one entry per id. Of repeated ids only the
  // first item is stored (WARNING and a standard-error line). The first upsert into an index of
  // dimension 0 fixes the dimension (and pq_dim 0 of IVFPQ) and stores the configuration. The
  // float block of `vectors` may be moved out (the caller's matrix is then empty).
  // Throws, before anything is written:
  //   std::logic_error kNotConnected;
  //   std::invalid_argument: rows != ids, no rows, a NaN or infinite value, a dimension other than
  //     the index's, contents or metadata counts other than the rows, an id that is not UTF-8 or
  //     metadata that filters could not read back (item_input.h);
  // and std::runtime_error "Error ingesting: " + cause when encoding or the write fails (a write
  // failure may leave part of the batch stored). While another client's training rebuilds the
  // index the upsert waits; after errors::kBusyWaitSeconds it gives up with std::runtime_error
  // errors::kIndexBusy, having written nothing. A training that begins while the batch is
  // written refuses its later writes; the upsert then waits for the rebuild as above and writes
  // the whole batch again in the form the training stored.
  // `stop_requested`, when given, is asked on the calling thread between slices of the batch
  // (common/interruption.h), each slice an upsert of its own: an answer of true stops the upsert
  // with vorlix::Interrupted, the items of the slices written stored whole and the others absent.
  // With slices, the failures above that come after the checks (a write, kIndexBusy) concern the
  // slice under way: the slices before it stay stored.
  void Upsert(std::vector<std::string> ids, Array2D<float>& vectors,
              std::vector<std::vector<uint8_t>> contents, std::vector<std::string> metadata,
              const StopRequested& stop_requested = {});

  // The nearest items of every query row (guard label "Query"). Results hold no empty and no
  // repeated ids, and top_k of them whenever the probed lists hold that many stored items (rows
  // without an id row are passed over, search/ranking/named_ranking.h). With a filter, only items whose metadata match are returned, except that a
  // trained IVF index is filtered by list summaries alone.
  // Throws std::invalid_argument for no rows, NaN or infinite values, another dimension or a bad
  // filter (the whole filter is checked, filter_language.h, before anything is read);
  // std::runtime_error kNotConnected, kDimensionUnset, the CUDA-absent text for the GPU
  // query flag, and the errors of the engine and the search mathematics.
  QueryResult Query(const Array2D<float>& queries, const QueryParams& params);

  // The stored items of `ids` (guard label "Get"), in request order; ids with nothing stored in
  // the selected fields (all fields for an empty selection) are left out. `vector` is the stored
  // vector, decoded from its codes for a trained IVFSQ or IVFPQ index. Throws
  // std::invalid_argument for an id that is not UTF-8 (nothing is read).
  std::vector<ItemRecord> Get(const std::vector<std::string>& ids,
                              const std::vector<ItemFields>& fields);

  // Removes the items (guard label "Delete"); their postings stay and queries skip them. Waits
  // while another client's training rebuilds the index, like Upsert, so that the rebuild never
  // writes a removed item back. Throws std::invalid_argument for an id that is not UTF-8 (nothing
  // is removed) and std::runtime_error kIndexBusy when the training did not end within
  // errors::kBusyWaitSeconds.
  void Delete(const std::vector<std::string>& ids);

  // The ids of every stored item, in the id store's order (guard label "ListIDs").
  //
  // Query, Get and ListIDs while a training rebuilds the index throw std::runtime_error
  // kIndexRebuilding at once. A rebuild whose trainer stopped is finished or undone by such a
  // read as by a writer (AwaitOrTakeOverRebuild), once its lease has lapsed: readers are refused
  // for about one lease after a trainer died, counted from the first call of the process that
  // met its fence.
  std::vector<std::string> ListIDs();

  // The number of postings ever written (deleted and replaced items included). Not guarded.
  uint64_t GetNumVectors();

  // The thread count every call applies to its parallel steps (the client's `cpu_threads`; 0:
  // the calling thread's own OpenMP setting). Fixed when the index is made.
  int cpu_threads() const { return cpu_threads_; }

  // Trains the index (guard label "TrainIndex"); see index/encrypted_index_training.cc for the
  // steps. Returns without change when fewer than 10,000 postings were written. Whether the index
  // is trained (IVF and IVFPQ train once) is decided by the stored state. Items other writers add
  // while training runs are kept: what writers that committed before the rebuild stored before it
  // read the items is re-ingested with the others, their later writes are refused and their
  // upserts write their batches again after it (engine/upsert_fence.h), and later writers wait
  // for the rebuild to end. Throws
  // std::invalid_argument for fewer than 2 x n_lists stored items, n_lists beyond 2^31 - 1,
  // pq_bits outside 1..16, pq_dim 0 and sq_bits other than 8 or 16; std::runtime_error
  // kNotConnected, kRetrainRefused (IVF, IVFPQ), the CUDA-absent text for the GPU train flag and
  // kIndexBusy when another client's training did not end within errors::kBusyWaitSeconds.
  // A failure before the new configuration is stored leaves the index as it was; a failure after
  // it leaves the rebuild to the next call (upsert, delete, query, get, list_ids or training) of
  // any client, which finishes it (so does one that meets the fence of a training that died,
  // once its lease lapsed).
  void TrainIndex(const TrainParams& params);

  // Deletes every stored trace of the index and leaves the object not connected (guard label
  // "DeleteIndex"). A failing engine deletion keeps the connection, so it may be tried again.
  //
  // The rule that makes a deletion final where other objects and processes share the stores
  // (config items kept): the parameter item is the index's existence mark, and every write of
  // the index depends on it. A counter commit (the step every batch, removal and training fence
  // passes before it writes rows or postings) checks in its compare-and-set attempt that the mark
  // is the one its object read; a training stores nothing before its fence is up. The deletion
  //   1. waits for a rebuild under way to end, like a writer (errors::kIndexBusy after
  //      errors::kBusyWaitSeconds, nothing deleted);
  //   2. deletes the mark, then commits the counter map unchanged (a new version): a commit that
  //      passed its check before the mark went is either in that map or refused by the version.
  //      A fence raised in between is waited for until it is lifted or lapses (neither its
  //      training record nor the map changes for a lease), and the mark deleted again, since its
  //      training may store it anew;
  //   3. waits (up to one lease) for the postings of every counter of that map,
  //      which writers write after their rows, so that no batch of another object is still
  //      writing rows;
  //   4. deletes every row of every store, the configuration last.
  // Not waited for: the list summaries a batch merges after its postings, and the removal stamp
  // a removal writes before its refused commit. One of those that lands after step 4 is deleted
  // when the name is made again (the engine deletes what it finds left behind), unless it lands
  // after that too.
  // A made-again index draws a new incarnation, which no object of the deleted one accepts.
  // An index another object deleted first is deleted again (whatever is left of it goes); one
  // made again since throws errors::IndexDoesNotExist and is left alone.
  void DeleteIndex();

  // Descriptions of the index. Each answers from the stored state: it first brings the object up
  // to date (SyncWithStoredState), so it tells what another object or process trained or fixed,
  // and throws the errors of that sync (an index deleted elsewhere: errors::IndexDoesNotExist).
  // Once this object deleted the index they read nothing: not trained, an empty name,
  // the last version and a null configuration. Not guarded; they wait for an operation of this
  // object that is under way.
  bool is_trained();
  std::string index_name();
  // The quantizer version of the trained state (0 before the first training).
  uint32_t quantizer_version();
  // A copy of the configuration; null once the index was deleted.
  std::unique_ptr<IndexConfig> index_config();
  // Whether DeleteIndex has not run on this object; reads no store.
  bool connected() const;

  // Test seam: `hook` runs on the training thread at each phase of TrainIndex named in
  // index/training_phase.h, with the index lock held (it must not call this object); an empty
  // function removes it. The hook may block (the training waits there, its fence up from
  // kFenceUp on), throw (the training fails as on a store error at that point, and its guards
  // put the counter map and the commit check back; the exception passes unchanged, a
  // vorlix_encrypted_index::CommitRefused from kConfigurationStored on as std::runtime_error), or
  // end the process there. Set it before the training starts, not while one runs.
  void set_training_phase_hook_for_testing(TrainingPhaseHook hook) {
    training_phase_hook_ = std::move(hook);
  }
  // Test seam: `hook` runs in every upsert right after its counters are committed, before any
  // row is written (Client::set_counters_committed_hook_for_testing); it may block. An empty
  // function removes it. Set it while no upsert runs.
  void set_upsert_committed_hook_for_testing(std::function<void()> hook) {
    client_->set_counters_committed_hook_for_testing(std::move(hook));
  }
  // Test seam: `hook` runs in place of the pause before each re-read of items or query results
  // found with rows of two writes (Client::set_mixed_item_reread_hook_for_testing).
  void set_mixed_item_reread_hook_for_testing(std::function<void()> hook) {
    client_->set_mixed_item_reread_hook_for_testing(std::move(hook));
  }
  // Test seam: the phase hook for training_phase::kItemsRead alone (right after training has read
  // the stored items); it replaces a phase hook set before.
  void set_training_read_hook_for_testing(std::function<void()> hook) {
    if (!hook) return set_training_phase_hook_for_testing(nullptr);
    set_training_phase_hook_for_testing([hook = std::move(hook)](std::string_view phase) {
      if (phase == training_phase::kItemsRead) hook();
    });
  }

 private:
  // A public call's hold on the index: its lock, and `cpu_threads` applied to the calling
  // thread's OpenMP setting until the call ends (the caller's own setting is put back then).
  struct Entered {
    std::unique_lock<InheritableMutex> lock;
    ThreadCountScope threads;
  };
  // Takes the per-index lock and applies the OpenMP thread count to the calling thread. Throws
  // std::runtime_error kHeldAtFork in a forked child that inherited the lock held.
  Entered Enter() const;
  // Enter, then SyncWithStoredState (without quantizers) while connected: for the descriptions.
  Entered EnterSynced();
  // RunPublicOperation for the operations on the index's data: a failure (other than of the
  // arguments, an interruption or an unreachable store) is checked with ThrowIfDeleted before it passes on, as a training's once
  // `*training_began` is set (the index was found stored when the training began).
  template <typename Body>
  decltype(auto) RunGuarded(const char* label, Body&& body, const bool* training_began = nullptr) {
    return RunPublicOperation(label, telemetry_.get(), [&]() -> decltype(auto) {
      try {
        return std::forward<Body>(body)();
      } catch (const std::invalid_argument&) {
        throw;
      } catch (const Interrupted&) {
        throw;
      } catch (const vorlix_encrypted_index::internal::backing_store::StoreUnavailableError&) {
        throw;  // the store cannot tell either
      } catch (const std::exception&) {
        auto lock = Enter();
        ThrowIfDeleted(training_began != nullptr && *training_began);
        throw;
      }
    });
  }
  // When the index of this connected object was deleted (or deleted and made again) by another
  // object or process: remembers it (every later call and the destructor see it) and throws
  // std::runtime_error errors::IndexDoesNotExist, or errors::DeletedDuringTraining for a
  // `training`. Otherwise, and when the store cannot tell, returns. Lock held.
  void ThrowIfDeleted(bool training);
  // Steps 1 to 3 of DeleteIndex (see there); lock held.
  void WithdrawFromOthers();
  Logger& log() const { return *logger_; }
  // Adds `amount` to a telemetry counter (saturating); nothing without an aggregator.
  void Count(internal::TelemetryEventType type, uint64_t amount) const;
  // Throws `E` with kNotConnected, logged at `level`, when there is no engine client.
  template <typename E>
  void RequireConnected(LogLevel level) const;

  // ---- The stored state ---------------------------------------------------------------------
  // The one entry point that brings this object up to date with the stored state of its index;
  // every public operation that reads or writes, and every description (is_trained,
  // index_config, ...), calls it first, with the lock held. Other
  // objects and processes change that state: a training stores new quantizers, a first upsert
  // fixes the dimension. Afterwards:
  //   - trained flag, quantizer version, configuration (n_lists, dimension, type parameters) and
  //     the engine's payload size, vectors value size and number of lists are those stored. The
  //     check costs one small read, the engine's parameter item "<name>.vei": every writer of the
  //     stored configuration "<name>.vvs" stores the parameter item after it, and each store
  //     changes its bytes, so unchanged bytes mean the configuration held is the stored one.
  //     Changed bytes: the engine adopts the parameter item and "<name>.vvs" is read and adopted;
  //     a trained configuration gives the engine its n_lists (nothing is written).
  //   - the engine holds the stored counter map (its RAM caches brought up to date).
  //   - with `quantizers`: `quantizers_` holds the stored quantizers, from the process-wide cache
  //     when its entry carries the stored version just confirmed (`stored_version_`), else read
  //     from "<name>.vvs" and cached.
  // Over a MEMORY config store (it keeps no config items) the object's own state is the state.
  // An index deleted elsewhere (its parameter item is gone) throws std::runtime_error
  // errors::IndexDoesNotExist, whatever the store; otherwise the stores' and engine's errors and
  // those of DeserializeIndexConfig for an unreadable stored configuration.
  void SyncWithStoredState(bool quantizers);
  // The body of SyncWithStoredState, without the check for an index deleted elsewhere.
  void SyncWithStoredStateUnchecked(bool quantizers);
  // Replaces name, configuration, quantizers, trained flag and version by a stored record, and
  // gives the engine the number of lists of a trained configuration.
  void AdoptStoredConfig(const std::vector<uint8_t>& bytes);
  // The commit check of this object's counter commits (engine set_commit_check): refuses
  // (vorlix_encrypted_index::CommitRefused) a commit when the stored configuration changed since
  // the last sync or the stored counter map holds another number of lists than the engine (a
  // training is rebuilding the index).
  void CheckCommit(size_t stored_lists);
  // The number of lists of the counter map as last loaded, in the form CheckCommit takes (0 when
  // none is stored; a stored map shorter than the engine's lists reads as padded to them).
  size_t LoadedListCount() const;
  // Replaces `quantizers_` by the cached ones of `stored_version_`; false (nothing changed) on a
  // miss.
  bool LoadQuantizersFromCache();
  void CacheQuantizers();
  // Overwrites the plaintext quantizers with zeros and releases the pre-filtered copy.
  void WipeQuantizers();
  // Serialises the current state and stores it as "<name>.vvs" (StoreConfigItem), then stores
  // the engine's parameter item again, the signal that other objects re-read it (StoreConfig).
  void StoreConfigItem();
  void StoreConfig();
  // Runs `attempt` until no commit of it is refused: a refusal (another client is training, or
  // just changed the stored configuration) waits a little and tries again, up to
  // errors::kBusyWaitSeconds. A refusal because of a rebuild calls AwaitOrTakeOverRebuild, so a
  // rebuild whose trainer stopped is finished or undone by this call; a takeover that fails ends
  // the call with its error (AwaitOrTakeOverRebuild). At the end of the wait: errors::kIndexBusy
  // (a training that renews its lease is still running).
  void RetryWhileRefused(const std::function<void()>& attempt);

  // ---- Rebuilds of other clients (index/encrypted_index_rebuild.cc; lock held) --------------
  // Whether the counter map as last loaded carries a fence (more lists than any configuration
  // holds): a training is rebuilding the index, or stopped while doing so.
  bool RebuildUnderway() const;
  // Throws vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt) while
  // RebuildUnderway: for writers, before they encode anything for a configuration that may be
  // about to change.
  void RefuseWhileRebuilding() const;
  // For readers, after SyncWithStoredState(`quantizers`): returns at once without a fence. With
  // one, calls AwaitOrTakeOverRebuild, so that a rebuild whose trainer stopped is finished or
  // undone by a reader as by a writer, and syncs again; throws std::runtime_error
  // errors::kIndexRebuilding while the fence is still up (a training is running, or its lease
  // has not lapsed yet). A failed takeover throws as AwaitOrTakeOverRebuild does.
  void RequireNoRebuild(bool quantizers);
  // The one place where a call that met a fence waits for it (index/rebuild/rebuild_coordinator.h,
  // LapseWatch): reads the stores' anchors, the training record and the counter map and returns
  // at once (the caller waits a little and tries again, or a reader refuses) unless the fence has
  // lapsed: its owner released it; or, in a store that this process alone holds
  // (Client::OneProcessAtATime), no training of this process runs; elsewhere neither the record,
  // the map nor the anchors changed for a whole lease of the owner (its record's, else the one its
  // anchor token carries, else this process's TrainingLease). That last is measured once per
  // index in the process: every call of every object of the index that meets the fence (readers,
  // writers, trainings) adds to one sighting, so that a lapse already measured is not waited
  // for again. A lapsed fence is taken over (TakeOverRebuild): before the new configuration was
  // stored the rebuild is rolled back, after it rolled forward. A takeover that fails is logged
  // at ERROR and thrown as errors::RebuildTakeOverFailed(cause) (RethrowWithText: an unreachable
  // store keeps its type); the stores' errors of reading the record and the map pass unchanged.
  // Thread-safe against calls of other objects of the index (the sighting has its own lock).
  void AwaitOrTakeOverRebuild();
  // What the rebuild coordination (index/rebuild/rebuild_coordinator.h) needs of this object:
  // its engine client, name, log and training phase hook.
  RebuildSite RebuildSiteOf();
  // Rolls a rebuild forward under `owner` from its record's stage: the old postings go, the
  // engine gets the new parameters, every stored item without a posting under the fence is
  // re-ingested from its stored row (decoded by the old configuration), or from the rewrite
  // batch when it is one of the batch's items (LoadRewriteBatch), and the fence is lifted to the
  // new lists. The stored configuration must be the new one (synced).
  void FinishRebuild(RebuildOwner& owner);
  // Sets the engine's payload size of the trained form of the configuration.
  void SetTrainedPayloadSize();
  // The width of a stored row in the old form of the rebuild of `record`: floats, or codes of its
  // old scalar quantizer.
  size_t OldRowWidth(const TrainingRecord& record) const;
  // Whether a stored row's width fails to tell its form in the rebuild of `record` (the engine's
  // payload size set to the new form): the new rows are as wide as the old ones, or have no
  // width (IVF), which reads like no row. IVFFLAT rows have one form: false.
  bool RowFormUnknownByWidth(const TrainingRecord& record) const;
  // Re-ingests items [begin, end) of `vectors` (one row per id; metadata and item keys one per id
  // or empty) under the new lists of the rebuild of `record`, their commits checked against its
  // fence (RebuildCommitCheck) and their contents kept. When RowFormUnknownByWidth, in batches of
  // a bounded size, each stored as the rewrite batch ("<name>.vtb", index/rebuild/training_record.h)
  // before its rows are written; the item keys must then be one per id (std::logic_error). The
  // inputs may be consumed. Failures pass on as IngestTrained's.
  void ReingestUnderFence(Array2D<float>& vectors, std::vector<std::string>& ids,
                          std::vector<std::string>& metadata, std::vector<uint64_t>& item_keys,
                          size_t begin, size_t end, const TrainingRecord& record);
  // Stores the rewrite batch of the items of `item_keys` with their vectors `rows`, stamped with
  // the current quantizer version. Store errors pass on.
  void StoreRewriteBatch(const std::vector<uint64_t>& item_keys, const Array2D<float>& rows);
  // The rewrite batch stored for the current (new) configuration; std::nullopt when none is
  // stored, or the one stored is of another rebuild. Store and decryption errors pass on.
  std::optional<RewriteBatch> LoadRewriteBatch();

  // ---- Operation bodies (lock held) -----------------------------------------------------------
  // Checks the batch's dimension against the configuration; on first use fixes it (and pq_dim 0
  // of IVFPQ), sets the engine's payload size and stores the configuration.
  void SettleDimension(size_t dimension);
  void UpsertLocked(std::vector<std::string>& ids, Array2D<float>& vectors,
                    std::vector<std::vector<uint8_t>>& contents,
                    std::vector<std::string>& metadata, const StopRequested& stop_requested);
  // Assigns lists with the trained quantizers, encodes the payload by index type, writes the
  // batch and merges its metadata into the list summaries. The write is AddItems, or for
  // `reingest` (training: the items are stored in the old form) the engine's ReingestItems, which
  // keeps their contents. Failures become std::runtime_error "Error ingesting: " / "Error
  // updating metadata: " + cause.
  // A refused commit (vorlix_encrypted_index::CommitRefused) passes unchanged, with the inputs
  // given back as they were; so does a write refused by the upsert's fence (FenceLost).
  // `item_keys`, when not empty, holds the item key of every id (read back with them) and moves
  // into the batch like the other inputs.
  void IngestTrained(Array2D<float>& vectors, std::vector<std::string>& ids,
                     std::vector<std::vector<uint8_t>>& contents,
                     std::vector<std::string>& metadata, bool reingest,
                     std::vector<uint64_t>&& item_keys = {});
  // AddItems (ReingestItems for `reingest`) of `batch`, built from the inputs by moving; on a
  // refused commit, or an upsert's write refused by its fence (FenceLost, not for `reingest`), the
  // inputs are moved back and the refusal passes on. A failed AddItems never
  // leaves part of the batch behind unannounced: see RemoveFailedBatch.
  void WriteBatch(vorlix_encrypted_index::ItemBatch& batch, const std::vector<uint32_t>& lists,
                  Array2D<float>& vectors, std::vector<std::string>& ids,
                  std::vector<std::vector<uint8_t>>& contents,
                  std::vector<std::string>& metadata, bool reingest = false);
  // After AddItems of `ids` failed with `failure` (the exception being handled): a failure of
  // the argument checks or the GPU flag, or any failure before the engine changed a row
  // (Client::last_batch_changed_rows), wrote nothing and is rethrown as it is. Otherwise the
  // engine may have stored some chunks of the batch, and the stored rows of the batch's ids
  // are removed again (Client::RemoveLastBatch: together with the earlier items of those ids,
  // whose rows the write had begun to replace, but never an item that another write of its id
  // stored meanwhile), so that the failure's text can end "Nothing of this batch is
  // stored: ..."; when the store is out of reach, or the removal fails, it ends "Part of this
  // batch may be stored; ..." instead. Rethrown with RethrowWithText (an unreachable store and
  // exhausted memory keep their types).
  [[noreturn]] void RemoveFailedBatch(const std::exception& failure);
  // The results of a slice of queries. A result whose rows, as read, are of more than one write of
  // its id (two upserts of it under way) is no result; when there were such, the slice is read
  // again after the engine's pause (Client::AwaitMixedItems), and once those re-reads are spent
  // they are left out (WARNING): each result is an item whole as one write stored it.
  QueryResult Retrieve(const Array2D<float>& queries, const QueryParams& params,
                       const nlohmann::json& filter);
  // One read of Retrieve; `mixed` gets the number of results left out as mixed.
  QueryResult RetrieveOnce(const Array2D<float>& queries, const QueryParams& params,
                           const nlohmann::json& filter, size_t& mixed);
  std::vector<ItemRecord> GetLocked(const std::vector<std::string>& ids,
                                    const std::vector<ItemFields>& fields);
  // One attempt of TrainIndex (see index/encrypted_index_training.cc); throws
  // vorlix_encrypted_index::CommitRefused, before anything is committed, when another client
  // changed the configuration or is training.
  void TrainLocked(const TrainParams& params);

  // ---- Training steps (index/encrypted_index_training.cc; lock held) -------------------------
  // The stored items as float rows, their ids, metadata and item keys.
  struct StoredItems;
  // Syncs with the stored state (quantizers included) and decides whether to train: throws
  // std::runtime_error kRetrainRefused for a trained IVF or IVFPQ index; false (WARNING
  // NotEnoughToTrain) when fewer than 10,000 postings were written.
  bool ReadyToTrain();
  // Every stored item, decoded to float rows by the current configuration, with the version of the
  // counter map loaded last before the read and, with `check_postings`, whether a posting of those
  // counters was missing before the read (a writer still writing). Wipes the stored rows.
  StoredItems ReadStoredItems(bool check_postings);
  // The number of lists (given, else from the rows and their width), checked with the type
  // parameters against the rows actually read; throws std::invalid_argument (TooManyLists,
  // kTooFewForLists, kZeroPQDim, InvalidPQBits, InvalidSQBits) or std::runtime_error
  // kStoredRowWidth. Nothing is changed.
  uint64_t ChooseListCount(const TrainParams& params, const Array2D<float>& vectors);
  // The new quantizers, trained in memory from `vectors` (the object's own are left as they are):
  // coarse centroids of `n_lists` lists, PQ codebooks (IVFPQ) or scalar quantizer (IVFSQ), the
  // others copied. Throws the CUDA-absent text when the GPU train flag is set.
  std::unique_ptr<Quantizers> TrainNewQuantizers(const TrainParams& params,
                                                 const Array2D<float>& vectors, uint64_t n_lists);
  // Behind the raised and claimed fence: where a store goes by the writers' clocks, waits until
  // the writers that committed before the fence have written their postings or their lease is
  // over (TrainingFence::SettleEarlierWriters); then, when items may have been stored since `items` were read (the
  // fence replaced another version of the counter map, or a committed posting was missing at the
  // read or is missing now), reads every stored item into `items` again. Earlier writers write
  // nothing after that (engine/upsert_fence.h). Returns the labels of the old postings (those of
  // the fenced counters).
  std::vector<uint64_t> SettleEarlierWriters(TrainingFence& fence, StoredItems& items);
  // Adopts `next`, `n_lists`, the trained flag and the next quantizer version, and stores them as
  // "<name>.vvs". A failed write is settled by reading the stored configuration back
  // (StoredAfterFailedWrite): the new one stored returns as a success; otherwise the object's
  // previous state is put back and the failure passes on, and when the stored configuration is
  // not known to be the old one the fence is handed to the next client (LiftOnFailureTo).
  void StoreNewConfiguration(TrainingFence& fence, std::unique_ptr<Quantizers> next,
                             uint64_t n_lists);
  // Which configuration the store holds after a failed write of the new one.
  enum class StoredConfiguration { kOld, kNew, kUnknown };
  // Reads "<name>.vvs" back, again every tenth of the fence's lease for up to one lease while the
  // read fails: kNew when it holds this object's (new) quantizer version, kOld when it holds
  // `old_version` and `old_trained`, kUnknown for anything else or no read within the lease. The
  // answer is final: the failed write, conditional on the tag `written_over` (empty in a store
  // that keeps no tags), cannot land after it (see the source for each store).
  StoredConfiguration StoredAfterFailedWrite(const TrainingFence& fence, uint32_t old_version,
                                             bool old_trained, const std::string& written_over);
  // Deletes the old postings, zeroes the fenced counters, sets the engine's payload size and
  // number of lists, stores the parameter item and caches the quantizers.
  void SwitchToNewLists(TrainingFence& fence, const std::vector<uint64_t>& old_postings);
  // Re-ingests `items` under the new lists (their contents kept), committing into the fenced map.
  void ReingestStoredItems(StoredItems& items, const TrainingFence& fence);
  // Runs the phase hook, when one is set, with `phase`.
  void EnterTrainingPhase(std::string_view phase);
  // The stored payload rows of a trained IVFSQ or IVFPQ index (or float rows) as float vectors.
  Array2D<float> DecodePayload(const Array2D<unsigned char>& rows) const;
  // The same, taking over the block of float rows instead of copying it (`rows` is left empty
  // then); codes are decoded as above and `rows` is left as it was, for the caller to wipe.
  Array2D<float> DecodePayload(Array2D<unsigned char>&& rows) const;

  // Replaces the batch's payload by a rows x cols byte matrix: zero-filled, or with unspecified
  // bytes where the caller overwrites every byte before the batch is read (`zeroed` false).
  static void EmplaceBytePayload(vorlix_encrypted_index::ItemBatch& batch, size_t rows,
                                 size_t cols, bool zeroed = true);

  int32_t cpu_threads_ = 0;
  uint8_t gpu_config_ = 0;
  std::string index_name_;
  std::unique_ptr<IndexConfig> index_config_;
  vorlix_encrypted_index::internal::cryptography::SecretKey index_key_;
  std::unique_ptr<Quantizers> quantizers_;
  FilteredQuantizers filtered_quantizers_;
  bool trained_ = false;
  uint32_t quantizer_version_ = 0;
  // The version of the stored configuration this object holds, as last read or stored.
  QuantizerCacheStamp stored_version_;
  std::unique_ptr<vorlix_encrypted_index::Client> client_;
  Logger* logger_;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
  QuantizerCacheKey cache_key_;
  mutable InheritableMutex mutex_;
  TrainingPhaseHook training_phase_hook_;
  // Another object or process deleted the index (ThrowIfDeleted found it).
  bool gone_ = false;
};

}  // namespace vorlix
