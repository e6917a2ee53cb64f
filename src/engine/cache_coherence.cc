#include "engine/cache_coherence.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "common/byte_order.h"
#include "crypto/aes_gcm.h"
#include "crypto/keyed_hash.h"
#include "engine/engine_errors.h"
#include "engine/query_tokens.h"
#include "storage/ram_cache_view.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;
using internal::backing_store::GetMapResult;
using internal::backing_store::Keystore;
using internal::backing_store::RamCacheView;

namespace {

constexpr size_t kFetchBatch = 10000;

bool AllZero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

bool SameBytes(const vorlix::Array2D<unsigned char>& a, const vorlix::Array2D<unsigned char>& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

CacheCoherence::CacheCoherence(const ClientContext& context, CounterMap& counter_map,
                               engine::ListSalts& salts, engine::cpu::EncryptedTokenCache& token_cache)
    : context_(context), counter_map_(counter_map), salts_(salts), token_cache_(token_cache) {}

// ---- Loading -----------------------------------------------------------------------------------

void CacheCoherence::Enable(bool include_metadata) {
  context_.index_store->EnableCache();
  context_.vectors_store->EnableCache();
  context_.id_store->EnableCache();
  if (include_metadata) {
    context_.metadata_store->EnableCache();
    context_.logger->info("RAM caching enabled on all keystores (including metadata)");
  } else {
    context_.logger->info(
        "RAM caching enabled on index, vectors, and id keystores (metadata cache disabled)");
  }
}

void CacheCoherence::EagerLoad() {
  vorlix::Logger& logger = *context_.logger;
  const uint64_t id = context_.index_id;
  logger.info("Eager loading data into RAM caches");
  if (context_.index_store->IsCacheEnabled()) {
    if (!context_.index_store->IsCacheLoaded(id)) {
      LoadTogether(/*replace=*/false);
    } else if (context_.id_store->IsCacheEnabled() && !context_.id_store->IsCacheLoaded(id)) {
      // The id cache unloaded on its own (a write that failed in its back-end): loaded alone, it
      // could hold id rows newer than the cached rows of their items, which a check after a
      // rebuild would then take for current (RevalidateRows). All four load together.
      LoadTogether(/*replace=*/true);
    }
  }
  // The vectors and metadata caches unloaded on their own (by a change of the row width, or a
  // write that failed in their back-end) load alone: the index cache's entry already holds for
  // them, and rows newer than the cached id rows are read again by a check (RevalidateRows).
  context_.id_store->EagerLoadCache(id);
  LoadVectorsCache(/*replace=*/false);
  if (context_.metadata_store->IsCacheEnabled()) {
    context_.metadata_store->EagerLoadCache(id);
  } else {
    logger.info("Metadata cache disabled - skipping metadata cache loading");
  }
  logger.info("Cache loading complete - ready for queries");
}

void CacheCoherence::LoadTogether(bool replace) {
  vorlix::Logger& logger = *context_.logger;
  const uint64_t id = context_.index_id;
  // The index cache's map entry says how far all four caches are complete, so they are loaded
  // together, and the entry pinned is the one read before the copy: commits made during the copy
  // are fetched by the next freshness check. Commits made before it whose postings were not
  // written yet when the copy read them are looked for too (PinLoadedMap). The removal stamp is
  // pinned like the map (a store may copy it in another form).
  //
  // Every copy is built aside and served whole; readers never see a cache being emptied or
  // filled. The row caches stop serving first: until each serves its new copy, its rows are read
  // from the back-end, whose rows are never older than the cached ones (a reader that mixed an old
  // copy of one role with a new copy of another could find an item's id row without its metadata).
  // The postings keep being served from the old copy until the new one, with the row caches
  // copied after it, replaces it.
  for (Keystore* store : {context_.id_store, context_.vectors_store, context_.metadata_store}) {
    store->ClearCacheForIndex(id);
  }
  const GetMapResult before = counter_map_.ReadBackEnd();
  const std::vector<unsigned char> stamp_before = ReadBackEndStamp();
  const Keystore::CopyFinisher finish = [&](RamCacheView& copy) {
    logger.info("Loading counter_map into cache...");
    PinLoadedMap(copy, before);
    PinStamp(copy, stamp_before);
    // The id rows before the others: a cached id row is never newer than the cached rows of its
    // item (see RevalidateRows). Each is copied after the postings, so it holds their rows.
    logger.info("Loading id cache...");
    context_.id_store->EagerLoadCache(id);
    logger.info("Loading vectors cache...");
    LoadVectorsCache(/*replace=*/false);
    if (context_.metadata_store->IsCacheEnabled()) {
      logger.info("Loading metadata cache...");
      context_.metadata_store->EagerLoadCache(id);
    }
  };
  logger.info("Loading index cache...");
  if (replace) {
    context_.index_store->ReloadCache(id, finish);
  } else {
    context_.index_store->EagerLoadCache(id, finish);
  }
}

void CacheCoherence::LoadVectorsCache(bool replace) {
  Keystore* vectors_store = context_.vectors_store;
  // A copy holds the back-end's row width even when it found no rows (Keystore::EagerLoadCache).
  if (replace) {
    vectors_store->ReloadCache(context_.index_id);
  } else {
    vectors_store->EagerLoadCache(context_.index_id);
  }
}

void CacheCoherence::Reload() {
  context_.logger->info("Reloading the RAM caches of the index");
  if (!context_.index_store->IsCacheEnabled()) return;
  LoadTogether(/*replace=*/true);
}

void CacheCoherence::RestartIndexCache() {
  if (!context_.index_store->IsCacheEnabled()) return;
  const GetMapResult before = counter_map_.ReadBackEnd();
  context_.index_store->EagerLoadCache(context_.index_id,
                                       [&](RamCacheView& copy) { PinMap(copy, before); });
}

// ---- Freshness ---------------------------------------------------------------------------------

bool CacheCoherence::CatchUp(const GetMapResult& back, const Shape& shape) {
  if (!context_.index_store->IsCacheEnabled()) return false;
  if (!context_.index_store->IsCacheLoaded(context_.index_id)) {
    EagerLoad();
    return true;
  }
  return Sync(back, shape);
}

void CacheCoherence::EnsureCurrent(const Shape& shape) {
  if (!context_.index_store->IsCacheEnabled()) return;
  if (!context_.index_store->IsCacheLoaded(context_.index_id)) {
    EagerLoad();
    return;
  }
  Sync(counter_map_.ReadBackEnd(), shape);
}

void CacheCoherence::RefreshAfterConflict(const Shape& shape) {
  if (!context_.index_store->IsCacheEnabled() ||
      !context_.index_store->IsCacheLoaded(context_.index_id)) {
    return;
  }
  try {
    Sync(counter_map_.ReadBackEnd(), shape);
  } catch (const std::exception& e) {
    context_.logger->warning(std::string("Could not refresh the RAM caches after a map conflict: ") +
                             e.what());
  }
}

bool CacheCoherence::Sync(const GetMapResult& back, const Shape& shape) {
  RamCacheView* cache = context_.index_store->cache_view();
  if (cache == nullptr) return false;
  vorlix::Logger& logger = *context_.logger;
  GetMapResult cached = cache->CachedMapEntry(context_.index_id, kCounterMapKey, kCounterMapVersionKey);
  const bool back_has = back.data.size() > 0;
  const bool cached_has = cached.data.size() > 0;
  if (!back_has && !cached_has) return false;
  if (back_has && cached_has && back.version == cached.version && SameBytes(back.data, cached.data)) {
    return false;
  }
  logger.info("Cache version: " + std::to_string(cached.version) +
              ", Persistent version: " + std::to_string(back.version));
  logger.info("Cache is stale - refreshing...");
  if (!back_has || (cached_has && back.version < cached.version)) {
    // The map was deleted or rewritten from scratch elsewhere: nothing cached can be trusted.
    Reload();
    return true;
  }
  if (DropRemovedRows()) return true;
  std::vector<uint32_t> new_counters = counter_map_.Decode(back);
  std::vector<uint32_t> old_counters;
  if (cached_has) {
    try {
      old_counters = counter_map_.Decode(cached);
    } catch (const std::exception&) {
      Reload();
      return true;
    }
  } else {
    old_counters.assign(new_counters.size(), 0);
  }
  Refresh refresh;
  if (old_counters.size() != new_counters.size() || new_counters.size() > shape.lists) {
    // Another number of lists (a fenced map has more than the index): a training rebuilt every
    // posting, or is rebuilding them.
    refresh = CatchUpWithRebuild(back, new_counters, shape);
  } else {
    for (size_t l = 0; l < new_counters.size(); ++l) {
      if (new_counters[l] < old_counters[l]) {
        Reload();
        return true;
      }
    }
    refresh = FetchNewPostings(context_.index_store->cache_view(), old_counters, new_counters, shape);
    ApplyRefresh(refresh);
  }
  if (refresh.complete) {
    PinMap(back);
  } else {
    // Some committed counters have no posting yet (a writer is still writing, or failed): the
    // entry records how far the caches are complete and can never equal the back-end's, so the
    // next check resumes from there. Its version is below every version a writer could still
    // expect, so no mirrored push can replace it.
    std::vector<uint8_t> row = counter_map_.Encode(refresh.settled);
    cache->PinMapEntry(context_.index_id, kCounterMapKey, row.data(), row.size(),
                       kCounterMapVersionKey, back.version - 1);
  }
  logger.info("Cache refresh complete");
  return true;
}

CacheCoherence::Refresh CacheCoherence::CatchUpWithRebuild(const GetMapResult& back,
                                                           const std::vector<uint32_t>& new_counters,
                                                           const Shape& shape) {
  context_.logger->info("The postings were rebuilt elsewhere - reloading the index cache");
  const uint64_t id = context_.index_id;
  // Every posting is new; the rows stay unless their items were written again (RevalidateRows).
  // The stamp applied so far is kept: the reload copies the back-end's, which may be newer.
  const std::vector<unsigned char> stamp =
      context_.index_store->cache_view()->CachedValues(id, {kRemovalStampKey}).at(0);
  // A fenced map has more lists than the index; the salts of a list do not depend on the count.
  const Shape lists{std::max(shape.lists, new_counters.size()), shape.tree_depth};
  // The new copy of the postings is completed and its rows revalidated before it replaces the old
  // one, which serves readers until then.
  Refresh refresh;
  context_.index_store->ReloadCache(id, [&](RamCacheView& copy) {
    PinMap(copy, back);
    PinStamp(copy, stamp);
    refresh = FetchNewPostings(&copy, std::vector<uint32_t>(new_counters.size(), 0), new_counters,
                               lists, /*keys_of_cached=*/true);
    RevalidateRows(refresh.item_keys);
    if (!refresh.labels.empty()) copy.CacheRows(id, refresh.labels, refresh.entries);
  });
  return refresh;
}

void CacheCoherence::RevalidateRows(const std::vector<uint64_t>& item_keys) {
  const uint64_t id = context_.index_id;
  RamCacheView* id_cache = context_.id_store->cache_view();
  // A vectors cache emptied by a change of the row size is loaded whole.
  const bool vectors_loaded = context_.vectors_store->IsCacheLoaded(id);
  if (!vectors_loaded) LoadVectorsCache(/*replace=*/false);
  if (id_cache == nullptr) {
    FetchRowsIntoCaches(item_keys, {.vectors = vectors_loaded});
    return;
  }
  // Every write of an item writes its id row last, with a fresh IV: an id row the back-end holds
  // with the bytes cached here was not written again since, and the rows cached with it (never
  // older than it) are current. The rows of the others are read again.
  //
  // Each batch runs under the id cache's write order, from the read of the stored id rows until
  // the cache holds what was read: an upsert or removal of this process meanwhile writes its id
  // row last (first for a removal), so its apply to the id cache waits until then, and its other
  // rows, read again here under their own write orders, are never undone either.
  const std::vector<uint64_t> id_keys = crypto::DeriveKeystoreKeys(item_keys, *context_.id_key);
  size_t current = 0;
  for (size_t begin = 0; begin < item_keys.size(); begin += kFetchBatch) {
    const size_t end = std::min(item_keys.size(), begin + kFetchBatch);
    const std::vector<uint64_t> batch(id_keys.begin() + begin, id_keys.begin() + end);
    std::unique_lock<std::mutex> order = context_.id_store->HoldCacheWrites(id);
    std::vector<std::vector<unsigned char>> stored =
        context_.id_store->BatchGetVariableImpl(id, batch);
    const std::vector<std::vector<unsigned char>> cached = id_cache->CachedValues(id, batch);
    std::vector<uint64_t> written, written_ids, gone_ids;
    std::vector<std::vector<unsigned char>> written_values;
    for (size_t i = 0; i < batch.size(); ++i) {
      const bool held = i < stored.size() && !stored[i].empty();
      if (held && stored[i] == cached.at(i)) {
        ++current;
        continue;
      }
      written.push_back(item_keys[begin + i]);
      if (held) {
        written_ids.push_back(batch[i]);
        written_values.push_back(std::move(stored[i]));
      } else {
        gone_ids.push_back(batch[i]);
      }
    }
    if (written.empty()) continue;
    // An item the back-end no longer lists goes first, as a removal does: it reads as absent
    // before any of its rows goes. The rows of the others are replaced in place, their id rows
    // last: a reader meanwhile finds each item, with its rows old or new.
    if (!gone_ids.empty()) id_cache->Drop(id, gone_ids);
    FetchRowsIntoCaches(written, {.ids = false, .vectors = vectors_loaded, .drop_absent = true});
    if (!written_ids.empty()) id_cache->CacheValues(id, written_ids, written_values);
  }
  context_.logger->info(std::to_string(current) + " cached items are current; " +
                        std::to_string(item_keys.size() - current) + " were written since");
}

// ---- Removals ----------------------------------------------------------------------------------

void CacheCoherence::StampRemoval() {
  // Only the stamp's uniqueness matters: the random IV of the encryption makes every row new.
  const uint8_t plain[8] = {};
  vorlix::Array2D<unsigned char> row =
      crypto::EncryptItemsFixed(plain, 1, sizeof plain, *context_.index_key, context_.threads);
  // A single value, written to the back-end only: this process's cache keeps the stamp it has
  // applied, so that removals made elsewhere before this one are still noticed here.
  context_.index_store->PushItem(context_.index_id, kRemovalStampKey, row.data(), row.size());
}

void CacheCoherence::AnnounceRemoval(const Shape& shape) {
  if (!context_.index_store->IsCacheEnabled()) return;
  counter_map_.Commit(
      shape.lists, [](std::vector<uint32_t>&, size_t) {}, [&] { RefreshAfterConflict(shape); });
}

bool CacheCoherence::DropRemovedRows() {
  const uint64_t id = context_.index_id;
  Keystore* vectors_store = context_.vectors_store;
  RamCacheView* index_cache = context_.index_store->cache_view();
  const std::vector<unsigned char> stamp = ReadBackEndStamp();
  if (index_cache->CachedValues(id, {kRemovalStampKey}).at(0) == stamp) return false;
  context_.logger->info("Items were removed elsewhere - dropping them from the RAM caches");
  if (!vectors_store->ListsKeysCheaply() || !context_.id_store->ListsKeysCheaply()) {
    // Its key listing is served by the cache once loaded, and costs a full download otherwise.
    Reload();
    return true;
  }
  // The writes of this process wait until the rows are dropped (Keystore::HoldCacheWrites), in
  // the order id, vectors, metadata: an item written again after the listings below is applied
  // to the caches after the drop, never undone by it.
  std::unique_lock<std::mutex> id_order = context_.id_store->HoldCacheWrites(id);
  std::unique_lock<std::mutex> vectors_order = vectors_store->HoldCacheWrites(id);
  std::unique_lock<std::mutex> metadata_order = context_.metadata_store->HoldCacheWrites(id);
  if (RamCacheView* vectors_cache = vectors_store->cache_view()) {
    // The cache is listed before the back-end: a row another client of this process writes
    // meanwhile reaches the back-end before the cache, so it is never taken for a removed one.
    const std::vector<unsigned long long> cached = vectors_cache->CachedKeys(id);
    const std::vector<unsigned long long> listed = vectors_store->GetAllKeys(id);
    const absl::flat_hash_set<uint64_t> stored(listed.begin(), listed.end());
    std::vector<uint64_t> removed;
    for (uint64_t key : cached) {
      if (!stored.contains(key)) removed.push_back(key);
    }
    if (!removed.empty()) {
      // The id rows first, as a removal does in the back-end: the item reads as absent before
      // any of its rows goes.
      if (RamCacheView* cache = context_.id_store->cache_view()) {
        cache->Drop(id, crypto::DeriveKeystoreKeys(removed, *context_.id_key));
      }
      vectors_cache->Drop(id, removed);
      if (RamCacheView* cache = context_.metadata_store->cache_view()) {
        cache->Drop(id, crypto::DeriveKeystoreKeys(removed, *context_.metadata_key));
      }
    }
    context_.logger->info("Dropped " + std::to_string(removed.size()) +
                          " removed items from the RAM caches");
  }
  if (RamCacheView* id_cache = context_.id_store->cache_view()) {
    // A removal that met an upsert of the same id may take the id row and leave rows the upsert
    // wrote between its deletes (Client::DeleteItemRows): the item is absent, and so it reads
    // here once its cached id row goes too. Listed in the same order as above.
    const std::vector<unsigned long long> cached = id_cache->CachedKeys(id);
    const std::vector<unsigned long long> listed = context_.id_store->GetAllKeys(id);
    const absl::flat_hash_set<uint64_t> stored(listed.begin(), listed.end());
    std::vector<uint64_t> removed;
    for (uint64_t key : cached) {
      if (!stored.contains(key)) removed.push_back(key);
    }
    if (!removed.empty()) id_cache->Drop(id, removed);
  }
  PinStamp(stamp);
  return false;
}

std::vector<unsigned char> CacheCoherence::ReadBackEndStamp() {
  vorlix::Array2D<unsigned char> stamp =
      context_.index_store->GetItem(context_.index_id, kRemovalStampKey);
  return std::vector<unsigned char>(stamp.data(), stamp.data() + stamp.size());
}

void CacheCoherence::PinStamp(const std::vector<unsigned char>& stamp) {
  if (RamCacheView* cache = context_.index_store->cache_view()) PinStamp(*cache, stamp);
}

void CacheCoherence::PinStamp(RamCacheView& cache, const std::vector<unsigned char>& stamp) {
  if (stamp.empty()) {
    cache.Drop(context_.index_id, {kRemovalStampKey});
  } else {
    cache.CacheValues(context_.index_id, {kRemovalStampKey}, {stamp});
  }
}

void CacheCoherence::PinMap(const GetMapResult& entry) {
  if (RamCacheView* cache = context_.index_store->cache_view()) PinMap(*cache, entry);
}

void CacheCoherence::PinMap(RamCacheView& cache, const GetMapResult& entry) {
  if (entry.data.size() > 0) {
    cache.PinMapEntry(context_.index_id, kCounterMapKey, entry.data.data(), entry.data.size(),
                      kCounterMapVersionKey, entry.version);
  } else {
    // The copy may have picked up a map entry written meanwhile, in the back-end's own form.
    cache.Drop(context_.index_id, {kCounterMapKey, kCounterMapVersionKey});
  }
}

void CacheCoherence::PinLoadedMap(RamCacheView& copy, const GetMapResult& before) {
  PinMap(copy, before);
  if (!shape_source_ || before.data.size() == 0) return;
  std::vector<uint32_t> counters;
  try {
    counters = counter_map_.Decode(before);
  } catch (const std::exception&) {
    return;  // the next check reloads, as it does for any map it cannot read
  }
  Shape shape = shape_source_();
  shape.lists = std::max(shape.lists, counters.size());
  // Every counter of the map read before the copy, against the postings the copy holds: those
  // written since the copy read them are added; those still not written make the entry say how
  // far the copy is complete, below every version a writer could still expect (as in Sync).
  Refresh refresh =
      FetchNewPostings(&copy, std::vector<uint32_t>(counters.size(), 0), counters, shape);
  if (!refresh.labels.empty()) copy.CacheRows(context_.index_id, refresh.labels, refresh.entries);
  if (!refresh.complete && before.version > 0) {
    const std::vector<uint8_t> row = counter_map_.Encode(refresh.settled);
    copy.PinMapEntry(context_.index_id, kCounterMapKey, row.data(), row.size(),
                     kCounterMapVersionKey, before.version - 1);
  }
}

// ---- Incremental refresh -----------------------------------------------------------------------

std::vector<uint64_t> CacheCoherence::RefreshIncremental(const std::vector<uint32_t>& old_counters,
                                                         const std::vector<uint32_t>& new_counters,
                                                         const Shape& shape) {
  Refresh refresh =
      FetchNewPostings(context_.index_store->cache_view(), old_counters, new_counters, shape);
  ApplyRefresh(refresh);
  return refresh.item_keys;
}

CacheCoherence::Refresh CacheCoherence::FetchNewPostings(RamCacheView* index_cache,
                                                         const std::vector<uint32_t>& old_counters,
                                                         const std::vector<uint32_t>& new_counters,
                                                         const Shape& shape, bool keys_of_cached) {
  vorlix::Logger& logger = *context_.logger;
  const uint64_t id = context_.index_id;
  Refresh refresh;
  refresh.settled = new_counters;
  const std::vector<engine::SaltsAndSeeds>& salts = salts_.For(shape.lists);
  std::vector<uint32_t> changed;
  for (size_t l = 0; l < new_counters.size(); ++l) {
    const uint32_t old_count = l < old_counters.size() ? old_counters[l] : 0;
    if (new_counters[l] > old_count) changed.push_back(static_cast<uint32_t>(l));
  }
  if (changed.empty()) {
    logger.info("No new items to fetch for index cache");
    return refresh;
  }
  logger.info("Found " + std::to_string(changed.size()) + " centroids with new items");
  engine::cpu::QueryTokens tokens = engine::cpu::GenerateQueryTokens(
      changed, salts, new_counters, shape.tree_depth, &token_cache_, context_.threads);

  // The labels and masks of the counters beyond the cached ones, with their list and counter.
  std::vector<uint64_t> labels, masks;
  std::vector<std::pair<uint32_t, uint32_t>> owners;
  for (size_t j = 0; j < changed.size(); ++j) {
    const uint32_t list = changed[j];
    const uint64_t got = tokens.offsets[j + 1] - tokens.offsets[j];
    if (got != new_counters[list]) {
      logger.error("Token generation mismatch: expected " + std::to_string(new_counters[list]) +
                   " tokens, got " + std::to_string(got) + " for centroid " + std::to_string(list));
      throw std::runtime_error(errors::kTokenCountMismatch);
    }
    const uint32_t first = list < old_counters.size() ? old_counters[list] : 0;
    for (uint32_t c = first; c < new_counters[list]; ++c) {
      labels.push_back(tokens.keys[tokens.offsets[j] + c]);
      masks.push_back(tokens.masks[tokens.offsets[j] + c]);
      owners.emplace_back(list, c);
    }
  }
  if (labels.empty()) {
    logger.info("No new tokens generated");
    return refresh;
  }

  // Postings the cache already holds (written through by this process) need no back-end read.
  std::vector<size_t> missing;
  if (index_cache != nullptr) {
    vorlix::Array2D<unsigned char> cached = index_cache->CachedRows(id, labels);
    for (size_t p = 0; p < labels.size(); ++p) {
      if (p >= cached.rows() || AllZero(cached.row(p), cached.cols())) {
        missing.push_back(p);
      } else if (keys_of_cached) {
        refresh.item_keys.push_back(vorlix::LoadLittleEndian64(cached.row(p)) ^ masks[p]);
      }
    }
  } else {
    for (size_t p = 0; p < labels.size(); ++p) missing.push_back(p);
  }
  logger.info("Fetching " + std::to_string(missing.size()) + " new index entries from persistent store");

  std::vector<uint64_t> found_labels;
  std::vector<unsigned char> found_entries;
  for (size_t begin = 0; begin < missing.size(); begin += kFetchBatch) {
    const size_t end = std::min(missing.size(), begin + kFetchBatch);
    std::vector<uint64_t> batch;
    batch.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) batch.push_back(labels[missing[i]]);
    vorlix::Array2D<unsigned char> entries = context_.index_store->BatchGetItemsImpl(id, batch);
    if (entries.rows() != batch.size() || entries.cols() != 8) {
      throw std::runtime_error(errors::kInvalidItemIdSize);
    }
    for (size_t i = begin; i < end; ++i) {
      const unsigned char* entry = entries.row(i - begin);
      const size_t p = missing[i];
      if (AllZero(entry, 8)) {
        // Committed but not (yet) written: the list is complete only up to here.
        auto& settled = refresh.settled[owners[p].first];
        settled = std::min(settled, owners[p].second);
        refresh.complete = false;
        continue;
      }
      found_labels.push_back(labels[p]);
      found_entries.insert(found_entries.end(), entry, entry + 8);
      refresh.item_keys.push_back(vorlix::LoadLittleEndian64(entry) ^ masks[p]);
    }
  }
  refresh.labels = std::move(found_labels);
  if (!refresh.labels.empty()) refresh.entries = vorlix::Array2D<unsigned char>(found_entries, 8);
  return refresh;
}

void CacheCoherence::ApplyRefresh(const Refresh& refresh) {
  FetchRowsIntoCaches(refresh.item_keys, {});
  RamCacheView* cache = context_.index_store->cache_view();
  if (cache != nullptr && !refresh.labels.empty()) {
    cache->CacheRows(context_.index_id, refresh.labels, refresh.entries);
  }
  context_.logger->info("Added " + std::to_string(refresh.labels.size()) + " new items to index cache");
}

void CacheCoherence::FetchRowsIntoCaches(const std::vector<uint64_t>& item_keys, RowRoles roles) {
  vorlix::Logger& logger = *context_.logger;
  const uint64_t id = context_.index_id;
  if (item_keys.empty()) {
    logger.info("No new items to refresh in vectors/id/metadata caches");
    return;
  }
  // The id rows first: a cached id row is never newer than the cached rows of its item.
  if (roles.ids && context_.id_store->cache_view() != nullptr) {
    logger.info("Refreshing id cache...");
    context_.id_store->CopyIntoCache(id, crypto::DeriveKeystoreKeys(item_keys, *context_.id_key),
                                     roles.drop_absent);
  }
  if (roles.vectors && context_.vectors_store->cache_view() != nullptr) {
    logger.info("Refreshing vectors cache with " + std::to_string(item_keys.size()) + " new items...");
    context_.vectors_store->CopyIntoCache(id, item_keys, roles.drop_absent);
  }
  if (context_.metadata_store->cache_view() != nullptr) {
    logger.info("Refreshing metadata cache...");
    context_.metadata_store->CopyIntoCache(
        id, crypto::DeriveKeystoreKeys(item_keys, *context_.metadata_key), roles.drop_absent);
  }
}

}  // namespace vorlix_encrypted_index
