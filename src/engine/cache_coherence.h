// Keeps the RAM caches of one index (those of its index, vectors, id and metadata stores) no older
// than the back-end.
//
// The index cache's counter-map entry records how far the caches are complete: while it holds the
// back-end's exact map bytes and version, every posting of those counters and the rows behind it
// are cached. A load pins the map it read before its copy, once the copy holds a posting for
// every counter of it: a writer of another process may have committed counters before that read
// and still be writing their postings, and then the load pins, as a check does, the counters
// complete so far. A freshness check (Sync) compares that entry with the back-end's:
//   - equal: nothing to do (one map read per operation on an unchanged index);
//   - the back-end has no map, or an older version: the index was deleted or rebuilt elsewhere,
//     and the caches are reloaded;
//   - the removal stamps differ: rows the back-end no longer holds are dropped from the vectors,
//     id and metadata caches (a store that cannot list keys cheaply reloads the caches instead),
//     and the back-end's stamp is pinned;
//   - the list count changed (a training rebuilt every posting, or is rebuilding them under a
//     fenced map): the index cache is reloaded and every posting's item key read from it. The
//     other caches stay: every write of an item writes its id row last under a fresh IV, and a
//     cached id row is never newer than the cached rows of its item (ids are cached first), so
//     an item whose id row the back-end holds with the cached bytes has current rows. Only the
//     rows of the other items (written again since: by any writer, or in a new form by the
//     rebuild) are dropped and read again, and a vectors cache that a change of the row size
//     emptied is loaded whole. (A training removes no item; items removed meanwhile go by their
//     stamp, as above.)
//   - counters went back otherwise (the index was emptied and filled again): reload;
//   - otherwise the postings of the new counters are fetched, their rows first, then the postings;
//     the back-end's entry is pinned when every committed counter had its posting, else an entry
//     of the counters complete so far, at the back-end's version - 1 (below every version a writer
//     could still expect, so no mirrored push replaces it).
// A removal writes a fresh stamp to the back-end and advances the map's version with the counters
// unchanged, so that every process's next check drops the removed rows. (The stamp is written
// without caches too: writers compare it, see Client::AddItems.)
//
// CacheCoherence borrows the stores, keys and logger of its Client (client_context.h), the counter
// map (its stored form and commits), the list salts and the query-token cache. It reaches caches
// only through Keystore::cache_view. Store and decryption errors pass through unchanged unless a
// member says otherwise. Not thread-safe: one thread uses it at a time (the caches themselves are
// shared by every client of the process, and thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/array2d.h"
#include "engine/client_context.h"
#include "engine/counter_map.h"
#include "engine/encrypted_token_cache.h"
#include "engine/salts_and_seeds.h"
#include "storage/keystore.h"
#include "storage/ram_cache_view.h"

namespace vorlix_encrypted_index {

// Key of the removal stamp in the index store.
inline constexpr uint64_t kRemovalStampKey = 0xFFFFFFFFFFFFFFFEull;

class CacheCoherence {
 public:
  // The index parameters a refresh works with (current at the time of the call).
  struct Shape {
    size_t lists = 0;
    uint32_t tree_depth = 0;
  };

  CacheCoherence(const ClientContext& context, CounterMap& counter_map,
                 internal::encrypted_index::ListSalts& salts,
                 internal::encrypted_index::cpu::EncryptedTokenCache& token_cache);

  // Where a load finds the index's current shape (the owning client's); without it a load takes
  // the postings it copied for complete, which a writer of another process may not have finished.
  void set_shape_source(std::function<Shape()> source) { shape_source_ = std::move(source); }
  // Attaches the caches of the index, vectors and id stores, and of the metadata store when
  // `include_metadata`.
  void Enable(bool include_metadata);
  // Fills the attached caches that are not loaded. When the index cache or the id cache is not
  // loaded, the four are loaded together (LoadTogether: a cached id row is never newer than the
  // cached rows of its item); the vectors and metadata caches otherwise load alone.
  void EagerLoad();
  // Loads the four caches again (LoadTogether): readers keep the old postings until the new ones
  // are served, and read rows from the back-ends until the new row copies are.
  void Reload();
  // Brings loaded caches up to the back-end's map entry `back` (see above); loads caches that are
  // not loaded. Returns whether anything was loaded or refreshed (false without caches).
  bool CatchUp(const internal::backing_store::GetMapResult& back, const Shape& shape);
  // The same against the back-end's current entry (nothing without caches).
  void EnsureCurrent(const Shape& shape);
  // The freshness check of loaded caches against `back`; true when anything changed.
  bool Sync(const internal::backing_store::GetMapResult& back, const Shape& shape);
  // After a refused counter push: Sync of loaded caches; failures are logged at WARNING, never
  // raised.
  void RefreshAfterConflict(const Shape& shape);
  // Restarts the index cache from the (emptied) back-end with the back-end's map entry pinned;
  // the row caches stay. Nothing without an index cache.
  void RestartIndexCache();
  // Writes a fresh removal stamp to the back-end (whatever the caches). Writers read it too: an
  // upsert that finds it changed while it wrote may have met a removal of its own items.
  void StampRemoval();
  // The removal stamp as the back-end holds it (empty when none).
  std::vector<unsigned char> ReadBackEndStamp();
  // After StampRemoval: advances the counter map's version with the counters unchanged (a
  // counter-map commit, retried as CounterMap::Commit), so that every process's next check sees
  // the stamp. Nothing when the index store has no cache (no process caches it then).
  void AnnounceRemoval(const Shape& shape);
  // Copies the postings of counters old[l] to new[l] - 1 of every list that the index cache lacks
  // from the back-end into it (the rows behind them first); returns the item keys behind the
  // postings added. Throws std::runtime_error "Token generation mismatch" when the posting
  // labels of a list do not match its counter.
  std::vector<uint64_t> RefreshIncremental(const std::vector<uint32_t>& old_counters,
                                           const std::vector<uint32_t>& new_counters,
                                           const Shape& shape);

 private:
  // What a refresh found in the back-end beyond the cached counters.
  struct Refresh {
    std::vector<uint64_t> labels;            // postings the cache lacked and the back-end holds
    vorlix::Array2D<unsigned char> entries;  // their 8-byte values, one row per label
    std::vector<uint64_t> item_keys;         // the items behind them
    std::vector<uint32_t> settled;           // per list, the counter up to which postings exist
    bool complete = true;                    // every committed counter has its posting
  };

  // Finds the postings of counters old to new - 1 that `index_cache` (the index cache or a copy
  // being built; null: none) lacks, without writing to it; with `keys_of_cached`, item_keys also
  // holds the items behind the postings it has.
  Refresh FetchNewPostings(internal::backing_store::RamCacheView* index_cache,
                           const std::vector<uint32_t>& old_counters,
                           const std::vector<uint32_t>& new_counters, const Shape& shape,
                           bool keys_of_cached = false);
  // Copies the rows of the found items into the caches, then the postings into the index cache,
  // so that a cached posting always has its rows cached.
  void ApplyRefresh(const Refresh& refresh);
  // Which row caches FetchRowsIntoCaches fills (metadata always).
  struct RowRoles {
    bool ids = true;
    bool vectors = true;
    bool drop_absent = false;  // rows the back-ends lack are dropped from the caches (else kept)
  };
  // Copies the id, vectors and metadata rows of the items from the back-ends into the caches of
  // `roles`, in this order; rows the back-ends lack are skipped (or dropped). Each batch is read
  // and copied under its store's write order (Keystore::CopyIntoCache).
  void FetchRowsIntoCaches(const std::vector<uint64_t>& item_keys, RowRoles roles);
  // After a rebuild of the postings, to the back-end's entry `back` (counters `new_counters`):
  // reloads the index cache, pins `back` (the removal stamp applied stays), revalidates the rows
  // behind every posting and caches the postings found beyond the reload. Returns what the
  // refresh found (every posting's item key; `complete` as for an incremental refresh).
  Refresh CatchUpWithRebuild(const internal::backing_store::GetMapResult& back,
                             const std::vector<uint32_t>& new_counters, const Shape& shape);
  // Keeps the cached rows of the items whose id row the back-end holds with the cached bytes;
  // drops and fetches the rows of the others. Loads the vectors cache first when it is not loaded.
  void RevalidateRows(const std::vector<uint64_t>& item_keys);
  // Loads the four caches together: the id, vectors and metadata caches stop serving (their rows
  // are read from the back-ends meanwhile); a new copy of the index cache is built aside, with the
  // back-end's map entry and removal stamp as read before the copy began pinned in it; the row
  // caches load and serve their new copies; then the new index copy replaces the served one. With
  // `replace` the index cache is reloaded whether or not loaded; else nothing more happens to it
  // when it is loaded already (another object loaded it first).
  void LoadTogether(bool replace);
  // Loads the vectors cache with the back-end's row width: when it is not loaded, or with
  // `replace`, in place of the served copy.
  void LoadVectorsCache(bool replace);
  // When the back-end's removal stamp differs from the cached one: drops the cached rows whose
  // items the back-end no longer holds, or reloads every cache (returns true then), and pins the
  // back-end's stamp.
  bool DropRemovedRows();
  // Stores `stamp` as the index cache's removal stamp (exact bytes), or removes it when empty; in
  // the served copy, or in the copy `cache` being built.
  void PinStamp(const std::vector<unsigned char>& stamp);
  void PinStamp(internal::backing_store::RamCacheView& cache,
                const std::vector<unsigned char>& stamp);
  // Stores `entry` as the index cache's map entry (exact bytes and version), or removes the
  // cached entry when `entry` has no map; in the served copy or in `cache`.
  void PinMap(const internal::backing_store::GetMapResult& entry);
  void PinMap(internal::backing_store::RamCacheView& cache,
              const internal::backing_store::GetMapResult& entry);
  // A load's entry in its copy: `before` (read ahead of the copy), once the copy holds a posting
  // for each of its counters (those written since are fetched into it); the counters complete so
  // far, at `before`'s version - 1, while some are still not written. `before` as it is without
  // a shape source.
  void PinLoadedMap(internal::backing_store::RamCacheView& copy,
                    const internal::backing_store::GetMapResult& before);

  ClientContext context_;
  std::function<Shape()> shape_source_;
  CounterMap& counter_map_;
  internal::encrypted_index::ListSalts& salts_;
  internal::encrypted_index::cpu::EncryptedTokenCache& token_cache_;
};

}  // namespace vorlix_encrypted_index
