// The training record: who rebuilds an index and how far the rebuild has come, kept beside the
// fence on the counter map so that a rebuild whose trainer died or lost its store can be taken
// over by any other client.
//
// Stored form: the config item "<name>.vtr", encrypted by the engine under the index key like the
// other config items. Its plaintext is a small fixed-order byte record (little-endian, format
// byte 1 first); a record of another format or a torn one is refused by ParseTrainingRecord.
//
// Life: written by a trainer right after it raised the fence, rewritten at every stage and at
// every renewal of its lease (the renewal count goes up), and deleted after the fence is lifted.
// Only the owner of the fence writes it: the fence's compare-and-set decides who that is.
//
// Lease: the owner renews the record at least every third of its lease. Another client that sees
// neither the record nor the counter map change for a whole lease (read twice, a lease apart on
// its own clock: no clock is compared across processes) takes the fence as lapsed. A released
// record (the owner gave up after a failure it could not mend) lapses at once.
//
// The rewrite batch: the config item "<name>.vtb", encrypted like the record. A rebuild whose
// stored rows do not tell their form by their width (the old and the new form are equally wide)
// re-writes its rows in bounded batches and, before it writes a batch's rows, stores the batch's
// item keys with the vectors it writes for them, stamped with the quantizer version of the new
// configuration. Every row outside the batch is then known to be in the old form (not written
// yet) or written with its posting (done), and a row of the batch may be in either: a takeover
// re-ingests those items from the batch's vectors, never from their rows. A batch of another
// version is left over from an earlier rebuild and says nothing. Deleted with the record.
//
// Everything here is pure except the process-wide lease setting and the registry of this
// process's running trainings, both thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/quantizers.h"

namespace vorlix {

struct TrainingRecord {
  // How far the rebuild has come.
  enum class Stage : uint8_t {
    // The fence is up. The new configuration may already be stored: it is when the stored
    // quantizer version differs from `old_version`.
    kFenced = 0,
    // The new configuration is stored, the old postings are deleted and the fenced counters
    // zeroed: every posting under the fence is one of the re-ingest.
    kOldPostingsDeleted = 1,
  };

  std::array<uint8_t, 16> owner{};  // random, one per rebuild owner
  uint64_t renewals = 0;
  uint32_t lease_ms = 0;  // the owner's lease
  Stage stage = Stage::kFenced;
  bool released = false;  // the owner gave the rebuild up: no lease to wait for
  uint64_t old_lists = 0;
  uint64_t new_lists = 0;
  uint64_t fence_lists = 0;
  uint32_t old_version = 0;  // the quantizer version before the training
  bool old_trained = false;
  // The old scalar quantizer of a trained IVFSQ index: rows not yet re-ingested are its codes.
  std::optional<SQQuantizer> old_sq;
  // The counters of the old lists when the fence went up: the labels of the old postings.
  std::vector<uint32_t> old_counters;
};

// The name of the record's config item.
std::string TrainingRecordName(const std::string& index_name);

std::vector<uint8_t> SerializeTrainingRecord(const TrainingRecord& record);
// The record of `bytes`; std::nullopt for bytes that are no record of this format. Never throws.
std::optional<TrainingRecord> ParseTrainingRecord(const std::vector<uint8_t>& bytes);

// The items of a rebuild's batch of rows being re-written, with the vectors written for them.
struct RewriteBatch {
  uint32_t version = 0;  // the quantizer version of the new configuration
  size_t dimension = 0;
  std::vector<uint64_t> item_keys;
  std::vector<float> vectors;  // item_keys.size() x dimension, row-major
};

// The name of the rewrite batch's config item.
std::string RewriteBatchName(const std::string& index_name);

// The bytes of `batch` (plaintext vectors: the caller wipes them after use).
std::vector<uint8_t> SerializeRewriteBatch(const RewriteBatch& batch);
// The batch of `bytes`; std::nullopt for bytes that are no batch of this format (or whose vectors
// are not one row per key). Never throws but std::bad_alloc.
std::optional<RewriteBatch> ParseRewriteBatch(const std::vector<uint8_t>& bytes);

// The write-fence token of a rebuild owner, the bytes its claim puts into the stores' anchors:
// its owner id, then its lease in milliseconds (4 bytes, little-endian), so that a client that
// meets the fence before the owner's record is stored knows the owner's lease from the anchor.
std::vector<uint8_t> OwnerFenceToken(const std::array<uint8_t, 16>& owner,
                                     std::chrono::milliseconds lease);
// Whether an anchor names `owner` (its token begins with the owner id).
bool TokenNamesOwner(const std::vector<uint8_t>& token, const std::array<uint8_t, 16>& owner);
// The lease an owner's token carries; std::nullopt for bytes that are no owner's token (an empty
// anchor, or a token of another form). Never throws.
std::optional<std::chrono::milliseconds> LeaseOfToken(const std::vector<uint8_t>& token);

// A fresh owner id. Throws std::runtime_error when the random generator fails.
std::array<uint8_t, 16> NewTrainingOwner();

// The lease of the trainings this process starts (default 30 s). Thread-safe.
std::chrono::milliseconds TrainingLease();
// Sets the lease of the trainings this process starts from now on (at least 1 ms).
void SetTrainingLease(std::chrono::milliseconds lease);

// The owners of the trainings running in this process: a record named by one of them is alive
// whatever its lease says. Thread-safe.
void AddLiveTraining(const std::array<uint8_t, 16>& owner);
void RemoveLiveTraining(const std::array<uint8_t, 16>& owner);
bool IsLiveTraining(const std::array<uint8_t, 16>& owner);
bool AnyLiveTraining();

}  // namespace vorlix
