// The per-list counter map of one index: the counters (the number of postings committed per list)
// and the version of the stored map entry they were read with.
//
// Stored form: a map entry of the index store under kCounterMapKey (version under
// kCounterMapVersionKey), the counters as little-endian uint32 in list order encrypted as one
// AES-256-GCM row under the index key. The entry changes only by compare-and-set of its version,
// so a commit never overwrites a commit it has not seen.
//
// Lost replies: a push whose connection dropped after the server committed it reaches the caller
// as a failure, or, when the store repeats it on a new connection (store_unavailable.h), as a
// refusal (its own commit moved the version). Store tells such a push from a refused one by
// reading the map back, with the help of the replacement record:
//   - Every map row carries a fresh random IV, and a version is committed once with one row
//     (compare-and-set from the version before it), so "version w held the row with IV x" is a
//     fact that never changes while the map lives.
//   - Before it pushes over version w (w >= 1), a writer stores that fact in the record slot of w:
//     key kReplacedRowKey + w % kReplacedRowSlots, the value w (8 bytes, little-endian) and the
//     12-byte IV of the row it read at w, encrypted under the index key as one AES-256-GCM row
//     (48 bytes). Every writer that pushes over w writes the same plaintext,
//     so racing writers cannot disagree, and a slot is only overwritten for version
//     w + kReplacedRowSlots (or a later one of the same slot).
//   - A push of row r over version v whose outcome is not known reads the map back, at version s:
//     s = v + 1 with row r means it was committed; s <= v, or s = v + 1 with another row, means it
//     was not. s >= v + 2 means some writer pushed over v + 1 and, before that push, wrote the
//     slot of v + 1: when the slot names version v + 1, the push was committed exactly when the
//     slot's IV is r's. A read-back that fails leaves the outcome open until the next attempt of
//     the commit, which reads again before anything else.
// So a commit is never applied twice and its counters are never taken without postings, with
// two exceptions, where the push counts as refused (WARNING) and its counters stay taken without
// postings (a later training waits for them): kReplacedRowSlots or more commits landed between
// the lost push and its read-back (the slot names a later version), or a writer that does not
// write the record pushed over v + 1 (the slot names no version v + 1). A deleted map (DeleteIndex)
// starts its versions again at 1 and takes its record slots with it.
//
// A CounterMap borrows the index store, the index key, the thread count and the logger of its
// Client (client_context.h) and holds the counters it last read. It never touches a RAM cache
// itself, except that a push recognised as committed after a lost reply is mirrored into the cache
// as PushMap mirrors an accepted one: what must happen to the caches after a refused push is the
// caller's `after_refusal`.
// Not thread-safe: one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/client_context.h"
#include "storage/keystore.h"

namespace vorlix_encrypted_index {

// Map key and version key of the counter map in the index store.
inline constexpr uint64_t kCounterMapKey = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t kCounterMapVersionKey = 42;
// The replacement record (Lost replies above): kReplacedRowSlots keys from kReplacedRowKey on.
inline constexpr uint64_t kReplacedRowKey = 0xFFFFFFFFFFFFE000ull;
inline constexpr uint64_t kReplacedRowSlots = 4096;

class CounterMap {
 public:
  // Edits the counters of one commit attempt: `counters` are the stored ones (padded to the
  // number of lists), `stored_lists` what Adopt returned for them. It may resize them, or throw
  // to give the commit up.
  using Edit = std::function<void(std::vector<uint32_t>& counters, size_t stored_lists)>;
  // The check run by every attempt of a batch commit with the stored list count (0: no map
  // stored); it may throw to give the commit up.
  using CommitCheck = std::function<void(size_t stored_lists)>;
  // Sleeps before the next attempt and returns the milliseconds slept.
  using BackOff = std::function<int()>;

  explicit CounterMap(const ClientContext& context);

  // ---- Stored form -----------------------------------------------------------------------------
  // The map row of `counters`: encrypted under the index key with a fresh IV.
  std::vector<uint8_t> Encode(const std::vector<uint32_t>& counters) const;
  // The counters of a stored entry; empty for an entry without a map. A row whose first 16 bytes
  // are zero is corrupt: std::runtime_error "Stored counter map is corrupted" (logged at ERROR).
  // Decryption errors pass through.
  std::vector<uint32_t> Decode(const internal::backing_store::GetMapResult& entry) const;
  // The map entry as the back-end (not its RAM cache) holds it. Store errors pass through.
  internal::backing_store::GetMapResult ReadBackEnd() const;

  // ---- Counters held -----------------------------------------------------------------------------
  // Takes the counters and version of `entry`: no map gives `lists` zero counters and version 0
  // (WARNING); a shorter map is padded with zeros to `lists` (WARNING), a longer one kept. Returns
  // the list count the map was stored with (`lists` when there is none). Throws like Decode,
  // leaving the counters held unchanged.
  size_t Adopt(const internal::backing_store::GetMapResult& entry, size_t lists);
  // Compare-and-set of the counters held with the adopted version as the expected one (mirrored
  // into the cache on success), after the replacement record of the adopted version; returns
  // whether the store committed it, a push whose reply was lost included (see Lost replies above).
  // A failed record write throws before the push. Afterwards the counters held are zero and wiped() is
  // true. Empty counters: std::invalid_argument. A failed push that is not found stored throws
  // its failure and leaves the counters as they were.
  bool Store();
  // Sets `lists` zero counters of a map not stored yet, to be stored like any others.
  void Start(size_t lists);
  // Sets `lists` zero counters that must never be stored (wiped() becomes true).
  void Wipe(size_t lists);
  // The stored list count of a map adopted with `loaded` lists (0 when none was stored).
  size_t StoredListCount(size_t loaded) const { return version_ == 0 ? 0 : loaded; }

  const std::vector<uint32_t>& counters() const { return counters_; }
  uint64_t version() const { return version_; }
  // Whether the counters held were wiped by Store or Wipe: storing them could only overwrite live
  // counters.
  bool wiped() const { return wiped_; }

  // ---- Commits ---------------------------------------------------------------------------------
  // The compare-and-set loop: each attempt reads the back-end map, adopts it padded to `lists`,
  // lets `edit` change the counters and pushes them. A refused push backs off and runs
  // `after_refusal` (which must not throw) before the next attempt. A failed read or push is
  // logged at WARNING and retried after the back-off; StoreUnavailableError, StoreFullError and
  // std::invalid_argument pass at once, as does any failure of Adopt or `edit`. After
  // errors::kMapAttempts attempts: ERROR naming the last cause, then std::runtime_error
  // "Failed to update map in 100 retries.".
  void Commit(size_t lists, const Edit& edit, const std::function<void()>& after_refusal);
  // Commits a batch: returns, per item in batch order, the list's next counter value (the
  // counters pushed are advanced by the batch's items). Every attempt runs the commit check
  // first, with the stored list count. List ids must be below the number of counters adopted.
  std::vector<uint32_t> CommitBatch(const std::vector<uint32_t>& list_ids, size_t lists,
                                    const std::function<void()>& after_refusal);
  // Commits a map of `lists` lists: the stored counters when the stored map has that many lists,
  // else zeros.
  void Resize(size_t lists, const std::function<void()>& after_refusal);

  // The check of CommitBatch (an empty function checks nothing).
  void set_commit_check(CommitCheck check) { commit_check_ = std::move(check); }
  // Replaces the back-off between attempts (default: sleeps 30 to 70 ms, drawn by a per-thread
  // generator).
  void set_back_off(BackOff back_off) { back_off_ = std::move(back_off); }

 private:
  // Stores the replacement record of the adopted version (none for version 0).
  void RecordReplacedRow();
  // Whether the back-end committed `row` pushed over version `expected`, read back after a
  // refused or failed push (a failed read answers false).
  bool HoldsOwnRow(const std::vector<uint8_t>& row, uint64_t expected);
  // Whether `entry`, the back-end's map, shows that `row` (not empty) pushed by this object over
  // version `expected` was committed (Lost replies above; reads the replacement record when the
  // map moved on past it, whose store errors pass): then mirrors it into the cache, forgets the
  // unconfirmed row and returns true.
  bool IsOwnCommit(const internal::backing_store::GetMapResult& entry,
                   const std::vector<uint8_t>& row, uint64_t expected);

  ClientContext context_;
  // The row of the last push that was refused or failed without being found stored.
  std::vector<uint8_t> unconfirmed_;
  uint64_t unconfirmed_expected_ = 0;
  // The IV of the row adopted with version_ (empty for version 0).
  std::vector<uint8_t> adopted_iv_;
  std::vector<uint32_t> counters_;
  uint64_t version_ = 0;
  bool wiped_ = false;
  CommitCheck commit_check_;
  BackOff back_off_;
};

}  // namespace vorlix_encrypted_index
