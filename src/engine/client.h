// The core engine object of one open index. A Client owns everything secret about the index (its
// 32-byte key, six keys derived from it, the per-list counter map, the list salts and seeds, the
// query-token cache) and borrows the six keystores of the index, one per BackingStoreType role,
// and a logger.
//
// Stored state of an index (all keyed by the index id in every store):
//   - config items "<name>.vei" (the engine parameter table, engine/index_parameters.fbs) and
//     "<name>.vvs" (the caller's opaque index configuration), each one AES-256-GCM row under the
//     index key;
//   - the counter map: a map entry of the index store (map key kCounterMapKey, version key
//     kCounterMapVersionKey), the counters as little-endian uint32 in list order encrypted as one
//     row under the index key, updated only by compare-and-set of its version;
//   - per item: a posting in the index store (label -> item key XOR mask), an encrypted payload
//     row in the vectors store (fixed rows of payload_size + 28 bytes), encrypted metadata, id and,
//     when given, contents;
//   - per metadata field: an encrypted list summary in the index store;
//   - the removal stamp: an encrypted row under kRemovalStampKey in the index store (Removals).
//
// RAM caches. Persistent stores of the index, vectors, id and metadata roles get the process-wide
// RAM caches of their back-end. The index store's cached counter-map entry records how far the
// caches are complete: while it holds the back-end's exact map bytes and version, every posting
// of those counters and the rows behind it are cached. Every read of the counter map (LoadMap and
// the reads built on it) compares that entry with the back-end's and brings the caches up to date
// first when they differ, so a reader never serves data older than the last committed write of
// any process. Writers put a batch's rows before its postings, so a cached posting always has its
// rows behind it.
//
// Removals. Removing items leaves the counters as they are, so a remover also writes a fresh
// removal stamp (new random bytes each time) to the back-end and then advances the counter map's
// version by compare-and-set with the counters unchanged. A reader whose cached map entry differs
// from the back-end's compares the stamps too; when they differ it drops from its vectors, id and
// metadata caches every row that the back-end no longer holds (a store that lists keys only by
// downloading its data reloads the caches instead) and keeps the back-end's stamp. An
// operation that starts after a removal returned therefore never serves a removed item,
// whichever process removed it, while an unchanged index still costs one map read per operation.
//
// The Client is the one entry point of the index layer; it owns the keys and parameters and hands
// the work to its parts, each with its own contract: the counter map (engine/counter_map.h), the
// coherence of the RAM caches (engine/cache_coherence.h) and the ingest pipeline
// (engine/ingest_pipeline.h). The parts borrow what they need (engine/client_context.h) and never
// call back into the Client.
//
// Errors: std::invalid_argument for bad arguments, std::runtime_error for failed operations;
// store and decryption errors pass through unchanged. No operation leaves a rejected batch
// half-applied: every check that depends only on the arguments runs before the first write.
//
// Threads: a Client takes no lock; one thread uses it at a time. Bulk work runs in shared steps
// (common/parallel.h) with the client's CPU thread count. Construction also sets the OpenMP
// thread count, which the steps read, to that count (for the constructing thread) and points the
// core logger at this client's logger: the client constructed last wins both.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/logger.h"
#include "crypto/secret_key.h"
#include "engine/cache_coherence.h"
#include "engine/client_context.h"
#include "engine/counter_map.h"
#include "engine/encrypted_token_cache.h"
#include "engine/ingest_centroids.h"
#include "engine/ingest_pipeline.h"
#include "engine/item_write_tag.h"
#include "engine/item_batch.h"
#include "engine/salts_and_seeds.h"
#include "engine/upsert_fence.h"
#include "storage/keystore.h"

namespace vorlix_encrypted_index {

using internal::backing_store::Keystore;

// The map key and version key of the counter map (kCounterMapKey, kCounterMapVersionKey) are in
// engine/counter_map.h, the key of the removal stamp (kRemovalStampKey) in engine/cache_coherence.h.
// Engine format version written by new indexes.
inline constexpr char kEngineFormatVersion[] = "0.16.0";

// What a new index is built from. The keystores are borrowed and must outlive the Client.
struct NewIndexConfig {
  std::string index_name;
  std::array<uint8_t, 32> index_key{};
  Keystore* index_store = nullptr;
  Keystore* config_store = nullptr;
  Keystore* contents_store = nullptr;
  Keystore* vectors_store = nullptr;
  Keystore* metadata_store = nullptr;
  Keystore* id_store = nullptr;
  std::optional<int32_t> cpu_threads;  // absent: 1
  std::optional<uint8_t> gpu_config;   // vorlix::GPUConfig bits; absent: 0
  int32_t tree_depth = 32;
  int32_t vocab_size = 1;
  size_t payload_size = 0;
};

// What a stored index is opened from; the other parameters come from its parameter table.
struct ExistingIndexConfig {
  std::string index_name;
  std::array<uint8_t, 32> index_key{};
  Keystore* index_store = nullptr;
  Keystore* config_store = nullptr;
  Keystore* contents_store = nullptr;
  Keystore* vectors_store = nullptr;
  Keystore* metadata_store = nullptr;
  Keystore* id_store = nullptr;
  std::optional<int32_t> cpu_threads;
  std::optional<uint8_t> gpu_config;
};

// A counter commit refused by the commit check (set_commit_check): the configuration the batch
// was prepared for is no longer the stored one. Nothing of the batch was written.
class CommitRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  // ---- Construction ----------------------------------------------------------------------------
  // Creates a new index: refuses a name whose parameter item exists (std::runtime_error
  // "Index name <name> already exists", logged at ERROR; not checked when the index store is
  // MEMORY), deletes what an earlier index of the name and key left behind (LeftBehind; WARNING),
  // draws the incarnation, stores the parameter table, derives the keys, attaches and fills the RAM caches and
  // sets the vectors value size to payload_size + 28. The counter map is not stored yet.
  // Throws std::invalid_argument for a missing keystore or a negative depth or list count.
  Client(NewIndexConfig& config, vorlix::Logger& logger);
  // The same with the process default logger, which is afterwards reset to ERROR on the console.
  explicit Client(NewIndexConfig& config);
  // Opens a stored index: reads its parameter table (a missing item: std::runtime_error
  // "Encrypted payload size too small"; a wrong key: "Decryption failed for 1 items"), derives
  // the keys, attaches and fills the RAM caches (bringing caches left by earlier clients of the
  // process up to date) and loads the counter map.
  Client(ExistingIndexConfig& config, vorlix::Logger& logger);
  explicit Client(ExistingIndexConfig& config);
  // Stores the counter map once more when the counters held are live (loaded from a stored map,
  // advanced by a push that raised, or started by this client for the index it created); never
  // after a successful or refused push left them wiped, never when they were loaded while no map
  // was stored (that would make a map no commit made), and never after a full DeleteIndex or
  // ForgetIndex. Never throws: a failure is logged at WARNING.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- RAM caches --------------------------------------------------------------------------------
  // Attaches the caches of the index, vectors and id stores, and of the metadata store when
  // `include_metadata`. The config and contents stores never get one.
  void EnableCaches(bool include_metadata);
  // Fills the attached caches of this index that are not loaded. When the index store's cache is
  // (re)loaded, the vectors, id and metadata caches are reloaded with it and the cached counter
  // map is the back-end's entry as read before the copy began.
  void EagerLoadCaches();
  // Replaces the attached caches of this index, all four together, with fresh copies of the
  // back-ends: after a rebuild this process took over, whose caches may hold rows that another
  // process wrote again before the fence (the rebuild deleted their postings, so no freshness
  // check can find them).
  void ReloadCaches();

  // ---- Config items ------------------------------------------------------------------------------
  // Encrypts `bytes` (not empty, else std::invalid_argument "Data size must be a multiple of the
  // number of columns") under the index key and stores them as the named config item.
  void StoreConfig(const std::string& name, const std::vector<uint8_t>& bytes);
  // The decrypted config item. Missing: std::runtime_error "Encrypted payload size too small".
  std::vector<uint8_t> LoadConfig(const std::string& name);
  // The same for the "<name>.vvs" item.
  void StoreIndexConfig(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> LoadIndexConfig();
  // LoadIndexConfig, with the store's tag of the stored version in `tag`
  // (Keystore::LoadConfigItemTagged; empty in a store that keeps none).
  std::vector<uint8_t> LoadIndexConfigTagged(std::string* tag);
  // StoreIndexConfig, taken by the store only while the stored item still carries `tag`
  // (Keystore::PushConfigItemIf): false when refused. Each write encrypts under a fresh IV, so a
  // write of the same configuration again gives the item a new tag.
  bool StoreIndexConfigIf(const std::vector<uint8_t>& bytes, const std::string& tag);
  // The parameter table of this client's fields.
  std::vector<uint8_t> SerializeIndexConfig() const;
  // Reads a parameter table into this client's fields and sets the vectors value size. Throws
  // std::invalid_argument "Could not deserialize index config: buffer is empty" and
  // std::runtime_error "Could not deserialize index config: buffer is invalid" (both logged at
  // ERROR). A table without a version string gives an empty version.
  void DeserializeIndexConfig(const std::vector<uint8_t>& bytes);

  // ---- Counter map -------------------------------------------------------------------------------
  // Loads the counters and version from the back-end (bringing the RAM caches up to date first
  // when they are behind it). No map: WARNING, vocab_size zero counters, version 0. A stored map
  // with fewer lists than vocab_size is padded with zero counters (WARNING); a longer one is kept.
  // A map row whose first 16 bytes are zero is corrupt: std::runtime_error
  // "Stored counter map is corrupted".
  void LoadMap();
  // Compare-and-set of the counters with the loaded version as the expected one; mirrored into
  // the cache on success. Returns whether the store accepted it. Afterwards (true or false) the
  // counters held are zero. Empty counters: std::invalid_argument.
  bool StoreMap();
  // Drops the counters held (as last loaded, padded to vocab_size, or as edited by a commit the
  // store refused) so that nothing stores them any more, the final store on destruction
  // included; get_counter_map() reads zeros until the next LoadMap or commit adopts the stored
  // map again. For a rebuild owner that lost its fence: it writes nothing more, not even later.
  void DiscardHeldCounters();
  // Makes the salts and seeds match vocab_size.
  void GetSaltsAndSeeds();
  // Computes the six derived keys from the index key and name.
  void DeriveKeys();

  // ---- Ingest ------------------------------------------------------------------------------------
  // Upserts a batch: list_ids[i] is the list of item i. Rejected before any write, with
  // std::invalid_argument (std::runtime_error for the GPU flag): the upsert GPU flag; a list-id
  // count, payload row count (when payload_size is not 0), payload row width, metadata count or
  // contents count (when not empty) other than the number of ids; a list id not below
  // vocab_size. Then commits the lists' counters, deletes the stored rows of ids already
  // present (the id row first), writes contents, and writes payload rows and metadata, then ids,
  // then the postings, in chunks of 10,000 items. An empty payload stores 28-byte rows (WARNING).
  //
  // Items and removals of one id at once: an item is listed, read and found only through its id
  // row, which an upsert writes after every other row of the item and a removal deletes before
  // them (RemoveItems). When the removal stamp changed while the batch was written, a removal may
  // have taken rows of it: items found without a row they were written with are removed in full.
  // So after any interleaving of an upsert and a removal of one id, the item is whole or absent.
  // A removal whose last id delete comes after a whole upsert leaves that upsert's other rows
  // without an id row: no call lists or returns them, a query ranks on past them, and the next
  // upsert or removal of the id deletes them.
  //
  // Two upserts of one id at once (any clients, any processes): the item ends exactly as one of
  // them wrote it, the one whose id row was stored last. Every row of a write carries the IV it
  // was encrypted under (fresh and random per row), which AddItems records (WrittenIvs). Once the
  // batch is written, it reads back from the back-ends the rows of every item whose stored id row
  // is still its own, and writes again in full (as an upsert of those items, up to 16 times)
  // those of which some row is not its own or is missing: another write of the id replaced or
  // removed it between this write's row writes. An upsert whose id row was replaced leaves the
  // item to the later write, which checks it the same way after its own id row is stored.
  void AddItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids);
  // After AddItems failed having changed rows (last_batch_changed_rows): removes what that batch
  // left of its items, in full as RemoveItems does (together with the earlier items of its ids,
  // whose rows the write had begun to replace), except items whose stored id row another write
  // stored meanwhile: those are that write's and are kept. Store failures and CommitRefused pass
  // on as from RemoveItems.
  void RemoveLastBatch();
  // Whether the last AddItems got as far as changing stored rows (deleting the earlier rows of
  // its ids or writing its own). False after one that failed before: its checks, the counter
  // commit or the key derivation; nothing of the index was changed then but counters.
  bool last_batch_changed_rows() const { return last_batch_changed_rows_; }
  // Replaces every posting (and list summary) of the index by postings of this batch, whose rows
  // are already stored. Same checks as AddItems, before anything is deleted.
  void RebuildIndex(ItemBatch& batch, const std::vector<uint32_t>& list_ids);
  // Deletes the items' id rows, then their vectors, metadata and contents rows, writes a fresh
  // removal stamp and deletes the id rows once more (see AddItems); postings and counters stay,
  // and a query reports the removed items as absent. Then the counter map's version advances
  // (a commit of no items, UpdateMap), so that the RAM caches of every process notice the removal
  // (Removals above). That commit runs the commit check like AddItems: a CommitRefused it throws
  // comes after the rows were deleted, and the caller removes them again once the commit check
  // allows it (a rebuild under way may have written them back meanwhile).
  void RemoveItems(const std::vector<std::string>& ids);
  // Stores one encrypted buffer per field (a field written again is replaced). Field and buffer
  // counts must match (std::invalid_argument).
  void AddCentroidMetadata(const std::vector<std::string>& fields,
                           const std::vector<std::vector<uint8_t>>& buffers);
  // Commits the counters of a batch: per item, in batch order, the list's next counter value.
  // Reads the back-end map before every compare-and-set; a refused push backs off 30 to 70 ms
  // (per-thread generator) and tries again, up to 100 attempts, then logs the last cause at ERROR
  // and throws std::runtime_error "Failed to update map in 100 retries.". Argument and decryption
  // failures are not retried, nor is a store whose server is out of reach (its
  // StoreUnavailableError passes unchanged).
  std::vector<uint32_t> UpdateMap(std::vector<uint32_t> list_ids);
  // Deletes the stored rows (id, vectors, metadata, contents, in this order) of the ids whose
  // vectors row exists. Empty `contents_keys`: those of the deleted items are derived here.
  void CheckAndRemoveDuplicates(const std::vector<std::string>& ids,
                                const std::vector<uint64_t>& item_keys,
                                const std::vector<uint64_t>& metadata_keys,
                                const std::vector<uint64_t>& id_keys,
                                const std::vector<uint64_t>& contents_keys);
  // The list-id and payload-row count rules (std::invalid_argument, logged at ERROR).
  void ValidateInputSizes(const ItemBatch& batch, const std::vector<uint32_t>& list_ids);
  // Encrypts and writes a batch in chunks of 10,000: per chunk the vectors and metadata rows
  // concurrently (one thread per store), then the id rows, then the postings. The
  // writes run on background threads while the calling thread's team computes the postings (by
  // `make_postings`, during the first chunk's row writes) and encrypts the next chunk, and a
  // chunk's postings are written beside the next chunk's rows (with stores that spread a write
  // over every thread, the thread-safe in-process store: the postings are computed first and a
  // chunk's postings written right after its rows); each store takes its batches in the order of
  // the chunks. A failure (a write, `make_postings`, an encryption) is raised once every write
  // started beside it has ended, and no later write is started; rows stored without their
  // postings stay unreachable.
  void UpdateIndexes(const std::vector<uint64_t>& item_keys,
                     const std::vector<uint64_t>& metadata_keys,
                     const std::vector<uint64_t>& id_keys, ItemBatch& batch,
                     const std::function<internal::encrypted_index::EncryptedTokens(int team)>&
                         make_postings);
  // The rows of one chunk, encrypted for their stores.
  using ChunkRows = IngestChunk;
  // Encrypts items [begin, end) of the batch for their stores, on the client's team.
  ChunkRows EncryptChunk(const std::vector<uint64_t>& item_keys,
                         const std::vector<uint64_t>& metadata_keys,
                         const std::vector<uint64_t>& id_keys, const ItemBatch& batch,
                         size_t begin, size_t end, int team);
  // Writes the vectors and metadata rows of a chunk at once, then (when both succeeded) its id
  // rows; raises the first failure.
  void WriteChunkRows(ChunkRows& chunk);
  // Writes postings only, in chunks of 10,000.
  void UpdateIndexBackingStore(const internal::encrypted_index::EncryptedTokens& postings);
  // Encrypts the batch's contents and writes them under the given keys (nothing when none).
  void HandleContents(std::vector<uint64_t> contents_keys, ItemBatch& batch);
  // The postings of items at the given counters, on a team of `team` threads (0: the client's
  // thread count); the upsert GPU flag raises the CUDA error.
  internal::encrypted_index::EncryptedTokens DispatchIngestCentroids(
      const std::vector<uint64_t>& item_keys, std::vector<uint32_t> list_ids,
      const std::vector<uint32_t>& counters, int team = 0);

  // ---- Retrieval -----------------------------------------------------------------------------
  // The candidates of the probed lists (the counter map is loaded first). Every counter value of a
  // probed list yields a candidate; result.present tells whether its stored row was found.
  // Throws std::runtime_error for the query GPU flag, and "Encrypted payload size too small"
  // when the vectors value size is below 28. With a `summary`, result.row_summaries holds its value
  // of every row when the rows were decrypted in pieces by several readers at once (a store that
  // reads concurrently, without a cache in front); otherwise it is left empty.
  void RetrieveNeighbors(const std::vector<uint32_t>& list_ids, RetrieveNeighborsResult& result,
                         const RowSummary& summary = nullptr);
  // One metadata text / id per item key, empty where nothing is stored. No keys: `out` unchanged.
  // With `ivs`, the IV of each metadata row read (12 bytes per key, zero where none) goes there.
  void RetrieveItemMetadata(const std::vector<uint64_t>& item_keys, std::vector<std::string>& out,
                            std::vector<uint8_t>* ivs = nullptr);
  void RetrieveItemIDs(const std::vector<uint64_t>& item_keys, std::vector<std::string>& out);
  // The selected fields (all for an empty selection) of each stored id, in request order, each
  // item exactly as one write stored it: every row of it is read, whatever the selection, and an
  // item whose rows are of two writes of its id is read again (ReadWholeItemRows). Ids without an
  // id row (not stored, or being removed), still mixed after the re-reads, or whose selected
  // fields are all empty are left out.
  std::vector<RetrievedItem> RetrieveItems(const std::vector<std::string>& ids,
                                           const std::vector<vorlix::ItemFields>& fields);
  // Names query results and tells which are whole. `keys`: the results' item keys; `vector_ivs`:
  // the IV of the vectors row each was ranked with (RetrieveNeighborsResult::vector_ivs, 12 bytes
  // per key); `metadata_ivs`: the IV of the metadata row a filter read for each (12 bytes per key),
  // or null, to read the metadata here into `metadata`. `names` gets one id per key: empty for an
  // item without an id row and for one whose rows as read are of more than one write of its id
  // (engine/item_write_tag.h), whose metadata text is emptied too. Returns how many were mixed.
  // Store and decryption errors pass through as RetrieveItemIDs raises them.
  size_t NameQueryResults(const std::vector<uint64_t>& keys, const std::vector<uint8_t>& vector_ivs,
                          const std::vector<uint8_t>* metadata_ivs,
                          std::vector<std::string>* metadata, std::vector<std::string>& names);
  // Waits before re-read number `round` (from 0) of items a read found mixed: a pause that
  // doubles each round, or the test hook in its place. Returns false, at once, once
  // kMixedItemRereads re-reads are spent: the caller then leaves the mixed items out as absent.
  bool AwaitMixedItems(int round);
  // One decrypted summary buffer per field, empty for a field never written. Read from the
  // back-end: summaries are read-modify-written by every writer of the index.
  std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(const std::vector<std::string>& fields);
  // Every stored item (ids, payload rows, metadata) in the id store's key order, in a batch owned
  // by the calling thread and overwritten by its next call. Without `rows` the payload is left
  // empty (the rows are not read). With `past_caches` every row is read from the back-ends, as
  // RetrieveRawPayloadRows reads: for a rebuild taken over, whose old postings are gone, so that
  // the freshness check of this process's caches could not find the items that another process
  // wrote again before the fence.
  ItemBatch& RetrieveAllEmbeddings(bool rows = true, bool past_caches = false);
  // The decrypted payload rows of `item_keys` as the back-end holds them, each of its own width
  // (rows written for another payload size included); an empty row where nothing is stored.
  // Read past the RAM cache. Decryption failures throw like DecryptItemsVariable.
  std::vector<std::vector<uint8_t>> RetrieveRawPayloadRows(const std::vector<uint64_t>& item_keys);

  // ---- Maintenance ---------------------------------------------------------------------------
  // Deletes the index's postings, map, summaries, vectors, metadata and ids (and their cached
  // copies); `full` also deletes contents and both config items (std::runtime_error
  // "Failed to delete index config for <name>" / "Failed to delete VVS config for <name>" when one
  // survives), otherwise the parameter table is stored again.
  void DeleteIndex(bool full);
  // Sets payload_size, the vectors value size to n + 28 (a change retires the cached rows of the
  // old width, Keystore::SetValueSize) and stores the parameter table again. The current size: nothing.
  void payload_size(size_t n);
  // Sets vocab_size and stores a counter map of n lists: the stored counters when the stored map
  // has n lists, else n zeros (compare-and-set, retried like UpdateMap); rebuilds the salts.
  void ResizeVocabulary(size_t n);
  // Brings the RAM caches of this index up to the back-end; true when anything was refreshed.
  bool RefreshCaches();
  // Copies the postings of counters old[l] to new[l] - 1 of every list that the index cache lacks
  // from the back-end into it (the rows behind them first) and returns the item keys behind the
  // postings it added.
  std::vector<uint64_t> RefreshIndexCacheIncremental(const std::vector<uint32_t>& old_counters,
                                                     const std::vector<uint32_t>& new_counters);
  // Drops the vectors cache's copy of this index.
  void ClearVectorsCache();
  // Sets index_value_size to 8 and stores the parameter table again (the argument is not used).
  void StoreIndexValueSizeToConfig(const size_t& size);

  // ---- Coordination of writers of one index ------------------------------------------------------
  // The index layer keeps several clients (in this and other processes) on one stored
  // configuration. The stored parameter item is its change signal: each store of it draws a new
  // IV, so its stored bytes change with every store and only then. The counter map is the one
  // value writers change atomically; its stored list count tells which configuration the
  // postings being committed belong to.

  // Whether the stored parameter item still holds the bytes this client last read or stored.
  // Always true over a MEMORY config store (it keeps no config items). Throws the config store's
  // errors (a missing item: std::runtime_error "Encrypted payload size too small").
  bool ParametersUnchanged();
  // Reads the stored parameter item; when its bytes differ from those last read or stored and it
  // is of this client's incarnation (else std::runtime_error errors::kIndexReplaced, nothing
  // adopted), adopts it (tree depth, number of lists, payload size, vectors value size; a
  // changed payload size retires the cached rows of the old width) and returns true.
  // Nothing over a MEMORY config store. Throws like ParametersUnchanged and
  // DeserializeIndexConfig.
  bool ReloadParameters();
  // Stores the parameter table of this client's fields again (a new change signal).
  void StoreParameters();
  // Sets the number of lists without storing anything (the stored map is sized by its trainer).
  void set_vocab_size(size_t n);
  // The decrypted config item `name`; no bytes when it is not stored (always over a config store
  // that keeps no config items). Decryption errors pass through.
  std::vector<uint8_t> LoadConfigIfPresent(const std::string& name);
  // Deletes the config item `name` (nothing when absent or when config items are not kept).
  void DeleteConfig(const std::string& name);
  // Whether config items are kept, so that other objects and processes can see them.
  bool KeepsConfigItems() const { return config_store_->KeepsConfigItems(); }
  // Incarnations. Every index draws 16 random bytes when it is made (CreateNewIndex) and keeps
  // them in its parameter table; a client holds those of the index it made or opened. An index
  // deleted and made again under the same name and key has other bytes, so that a client of the
  // deleted one never takes the new one for its own (indexes made before incarnations existed
  // hold none, which no new index matches either). A parameter table stored by a version that
  // keeps no incarnation says nothing about it, and is taken as this client's index.
  //
  // Whether the stored parameter item is this client's index: stored, readable under the index
  // key and of this client's incarnation. False once the index was deleted, or deleted and made
  // again, by any object or process. Always true over a config store that keeps no config items.
  // Throws the config store's errors.
  bool IsSameIndex();
  // Deletes the parameter item, the mark of the index's existence, first of everything a full
  // deletion removes: from then on every commit check, every ReloadParameters and every
  // IsSameIndex of any client of the index fails. Store errors pass on.
  void WithdrawParameters() { DeleteConfig(ParameterItemName()); }
  // Makes this client store nothing more from its destructor (the index is another's now, or
  // gone). Never throws.
  void ForgetIndex() noexcept { deleted_in_full_ = true; }
  // Whether the destructor would store the counter map (see ~Client).
  bool StoresMapOnRelease() const {
    return !deleted_in_full_ && !counters_->wiped() && (counters_->version() != 0 || created_here_);
  }
  // Whether the parameter item of the index is stored: false once the index was deleted (by any
  // object or process). Always true over a config store that keeps no config items. Throws the
  // config store's errors.
  bool ParametersStored() {
    return !config_store_->KeepsConfigItems() ||
           config_store_->ConfigItemExists(ParameterItemName());
  }
  // Whether the index store is held by one process at a time (an embedded database): no other
  // process can be using the index while this one has it open.
  bool OneProcessAtATime() const { return index_store_->OneProcessAtATime(); }

  // ---- Write fence of a rebuild (storage/write_fence.h) -----------------------------------------
  // The anchors of the index in the client's keystores, in a fixed order (one per keystore
  // object). Store errors pass on.
  std::vector<std::vector<uint8_t>> ReadWriteFences();
  // Claims the anchor of every keystore, in the order of ReadWriteFences, from `expected` (what
  // it returned) to `fence`'s token, and registers `fence` on every keystore: from then on every
  // write of the client to the index, and every config item write, is refused with
  // backing_store::FenceLost once the fence is lost. False, with nothing registered, when an
  // anchor holds another token (another client claimed it first). Store errors pass on.
  bool ClaimWriteFence(const std::vector<std::vector<uint8_t>>& expected,
                       const std::shared_ptr<internal::backing_store::WriteFence>& fence);
  // Unregisters the fence of every keystore. Never throws (a store that cannot reset its session
  // settings is logged at WARNING).
  void DropWriteFence() noexcept;

  // Called by every attempt of the counter commit of AddItems, RebuildIndex and RemoveItems, after
  // the stored map was read and before the compare-and-set, with the number of lists of the
  // stored map (0: no map stored). It may throw CommitRefused, which ends the call before anything
  // of the batch is written (RemoveItems: after its rows were deleted). An empty function checks
  // nothing.
  void set_commit_check(std::function<void(size_t stored_lists)> check);
  // Compare-and-set of the counter map, retried like UpdateMap: each attempt reads the stored map
  // into `counters` (padded to vocab_size) and `change` edits them (it may resize them, or throw
  // CommitRefused to give up). `stored_lists` is 0 when no map is stored.
  void CommitCounters(
      const std::function<void(std::vector<uint32_t>& counters, size_t stored_lists)>& change);
  // The labels of the postings of counters 0 to counters[l] - 1 of every list l.
  std::vector<uint64_t> PostingLabels(const std::vector<uint32_t>& counters);
  // The labels among `labels` whose postings the back-end does not hold: committed by a writer
  // that has not written them (yet).
  std::vector<uint64_t> MissingPostings(const std::vector<uint64_t>& labels);
  // Deletes the postings of `labels` (back-end and cache).
  void DeletePostings(const std::vector<uint64_t>& labels);
  // Ingests items that are stored already under new lists: commits their counters (with the
  // commit check) and writes their postings, and with `rows` their vectors, metadata and id rows
  // in the batch's form. Unlike AddItems it neither looks for nor deletes stored rows of the ids,
  // so their contents stay. Same checks as AddItems, before anything is written. The batch's
  // item_keys, when it holds one per id, stand for ItemKeys(batch.ids).
  void ReingestItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids, bool rows);
  // Test seam: `hook` runs after each chunk's rows of a batch write are stored and before its
  // postings are written (IngestPipeline::set_rows_stored_hook_for_testing); empty removes it.
  void set_rows_stored_hook_for_testing(std::function<void()> hook) {
    ingest_->set_rows_stored_hook_for_testing(std::move(hook));
  }
  // Test seam: `hook` runs in AddItems right after its counters are committed, before any row is
  // written or deleted; it may block. Empty removes it. Set it while no AddItems runs.
  void set_counters_committed_hook_for_testing(std::function<void()> hook) {
    counters_committed_hook_ = std::move(hook);
  }
  // Test seam: `hook` runs in place of the pause before each re-read of items a read found mixed
  // (ReadWholeItemRows); it may let a stopped writer go on. Empty restores the pauses. Set it
  // while no read runs.
  void set_mixed_item_reread_hook_for_testing(std::function<void()> hook) {
    mixed_item_reread_hook_ = std::move(hook);
  }

  // ---- The write fence of an upsert (engine/upsert_fence.h) -------------------------------------
  // Fences every later write of this client to the index as a writer's, against a training that
  // begins after the stored state this client read last (its map and parameter item), for a lease
  // of `lease` where the writer's clock decides. Throws FenceLost, with nothing fenced, when the
  // stored state shows a training begun since; store errors pass on. Not for a client that holds a
  // rebuild's fence (ClaimWriteFence). Nothing for stores whose data is this client's alone.
  void FenceUpsert(std::chrono::milliseconds lease);
  // Takes the fence of FenceUpsert off again. Never throws.
  void UnfenceUpsert() noexcept;
  // Whether every keystore of the index refuses a fenced write itself (Keystore::ChecksWriteFence),
  // so that a trainer need not wait for earlier writers' clocks.
  bool StoresCheckWriteFence() const;

  // ---- Accessors -------------------------------------------------------------------------------
  uint32_t tree_depth() const { return static_cast<uint32_t>(tree_depth_); }
  uint32_t vocab_size() const { return static_cast<uint32_t>(vocab_size_); }
  size_t payload_size() const { return payload_size_; }
  int32_t cpu_threads() const { return static_cast<int32_t>(cpu_threads_); }
  bool gpu_accelerated() const { return gpu_config_ != 0; }
  std::string index_name() const { return index_name_; }
  size_t index_value_size() const { return index_value_size_; }
  const std::vector<uint32_t>& get_counter_map() const { return counters_->counters(); }
  // The version of the counter map held: as loaded, or as read by the current attempt of a commit
  // (inside its edit). Every commit of any process advances the stored version.
  uint64_t counter_map_version() const { return counters_->version(); }
  std::string version() const { return version_; }
  // Loads the counter map and returns the sum of its counters.
  uint64_t num_vectors();

 private:
  // Fills the fields every construction shares and builds the parts (no store is touched).
  void Init(const std::string& name, const std::array<uint8_t, 32>& key,
            const std::array<Keystore*, 6>& stores, std::optional<int32_t> cpu_threads,
            std::optional<uint8_t> gpu_config);
  void CreateNewIndex(const NewIndexConfig& config);
  // Whether the index store holds a counter map or any row of the index, or the id store a row:
  // what a deletion that did not end (or an index of this name and key whose parameter item was
  // lost) left behind. Store errors pass on.
  bool LeftBehind();
  // Deletes the index's rows of the index, vectors, metadata and id stores (and their cached
  // copies), side by side; every deletion ends before the first failure, in role order, is raised.
  void DeleteRowStores();
  // The incarnation of a plaintext parameter table (empty when it holds none). The table must
  // be readable (VerifyIndexParametersBuffer); an unreadable one gives std::nullopt.
  static std::optional<std::vector<uint8_t>> IncarnationOf(const std::vector<uint8_t>& table);
  void OpenExistingIndex();

  // Threads of the parallel steps (0: the calling thread's setting).
  int threads() const { return cpu_threads_ > 0 ? static_cast<int>(cpu_threads_) : 0; }
  std::string ParameterItemName() const { return index_name_ + ".vei"; }
  std::string ConfigItemName() const { return index_name_ + ".vvs"; }
  // The parameters a cache refresh works with, as they are now.
  CacheCoherence::Shape CurrentShape() const {
    return {static_cast<size_t>(vocab_size_), tree_depth()};
  }
  // What a refused counter push does: brings the caches up to the back-end.
  // The keys of an item's rows in the four row stores, per item.
  struct ItemRowKeys {
    std::vector<uint64_t> items, metadata, ids, contents;
  };
  // The item keys of `ids` and the keys of their rows; the contents keys only `with_contents`
  // (else `contents` is empty).
  ItemRowKeys RowKeysOf(const std::vector<std::string>& ids, bool with_contents = true) const;
  // The contents-row keys of items.
  std::vector<uint64_t> ContentsKeys(const std::vector<uint64_t>& item_keys) const;
  // The row deletions and the removal stamp of RemoveItems over the rows of `keys`; the caller
  // then advances the counter map's version.
  void DeleteItemRows(const ItemRowKeys& keys);
  // Removes the items of a batch just written that the back-end holds without their vectors or
  // metadata row (or contents row, `with_contents`): a removal took them while they were written.
  void RemoveTornItems(const ItemRowKeys& keys, bool with_contents);
  // One write of a checked batch (see AddItems): counter commit, removal of the ids' stored rows,
  // contents, rows and postings, with the IVs of its rows recorded in `ivs`.
  void WriteItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids,
                  const ItemRowKeys& keys, WrittenIvs& ivs);
  // Positions of the items of a write (`keys`, `ivs`) whose id row the back-end holds as that
  // write stored it, but some other row not (another write's, or missing; a contents row where
  // the batch had none, `with_contents` false).
  std::vector<size_t> ItemsOvertaken(const ItemRowKeys& keys, const WrittenIvs& ivs,
                                     bool with_contents);
  // Writes again the items of `batch` that other writes overtook (ItemsOvertaken), until none is.
  void SettleOvertakenItems(const ItemBatch& batch, const std::vector<uint32_t>& list_ids,
                            bool with_contents);
  // Whether `row` is an id row that the last AddItems stored for its item `i`.
  bool WroteIdRow(size_t i, const std::vector<unsigned char>& row) const;

  std::function<void()> AfterRefusal() {
    return [this] { caches_->RefreshAfterConflict(CurrentShape()); };
  }
  // The freshness check of the read paths that do not load the counter map.
  void EnsureCachesCurrent() { caches_->EnsureCurrent(CurrentShape()); }

  // Every argument-only check of a batch (see AddItems).
  void CheckBatch(const ItemBatch& batch, const std::vector<uint32_t>& list_ids);
  std::vector<uint64_t> ItemKeys(const std::vector<std::string>& ids) const;

  // The stored rows of items, one entry per item key in each member (empty / a zero row where
  // nothing is stored).
  struct StoredItemRows {
    vorlix::Array2D<unsigned char> vectors;
    std::vector<std::vector<unsigned char>> metadata, contents, ids;
    // What the rows of item `i` show (engine/item_write_tag.h).
    ItemReading Reading(size_t i) const;
    // Makes item `i` absent (its rows cleared).
    void Drop(size_t i);
  };
  // The four rows of each item, through the RAM caches or (`from_back_ends`) straight from the
  // back-ends; the id rows are read last. Store errors pass through; a vectors read of another
  // row count throws kRowCountMismatch.
  StoredItemRows ReadItemRows(const std::vector<uint64_t>& item_keys, bool from_back_ends);
  // ReadItemRows, with items whose rows are of more than one write (mixed: two writes of the id
  // still under way) read again from the back-ends, after a pause that doubles each time, up to
  // kMixedItemRereads times, until the later write has settled them. An item still mixed then (a
  // writer that stopped for good between its rows) is returned absent, with a WARNING: whole or
  // absent, never a mix. Whole and untagged items are returned as read.
  StoredItemRows ReadWholeItemRows(const std::vector<uint64_t>& item_keys);

  // Reads and decrypts the values of `store` under keys derived from the item keys with `key`.
  // With `ivs`, the IV of each row read (12 bytes per key, zero where none) goes there.
  void RetrieveTextsByItemKeys(Keystore* store, const internal::cryptography::Key& key,
                               const std::vector<uint64_t>& item_keys,
                               std::vector<std::string>& out, std::vector<uint8_t>* ivs = nullptr);

  uint64_t tree_depth_ = 0;
  uint64_t vocab_size_ = 0;
  int64_t cpu_threads_ = 1;
  uint8_t gpu_config_ = 0;
  uint64_t payload_size_ = 0;
  std::unique_ptr<internal::encrypted_index::cpu::EncryptedTokenCache> token_cache_;
  internal::cryptography::SecretKey index_key_;
  internal::cryptography::SecretKey name_key_;
  internal::cryptography::SecretKey contents_key_;
  internal::cryptography::SecretKey vectors_key_;
  internal::cryptography::SecretKey metadata_key_;
  internal::cryptography::SecretKey centroid_metadata_key_;
  internal::cryptography::SecretKey id_key_;
  uint64_t index_value_size_ = 8;
  std::string index_name_;
  uint64_t index_id_ = 0;
  Keystore* index_store_;
  Keystore* config_store_;
  Keystore* contents_store_;
  Keystore* vectors_store_;
  Keystore* metadata_store_;
  Keystore* id_store_;
  std::string version_;
  vorlix::Logger& logger_;
  internal::encrypted_index::ListSalts salts_;
  // The parts, built by Init over this client's keys and stores.
  std::unique_ptr<CounterMap> counters_;
  std::unique_ptr<CacheCoherence> caches_;
  std::unique_ptr<IngestPipeline> ingest_;
  std::unique_ptr<UpsertFence> upsert_fence_;
  std::function<void()> counters_committed_hook_;
  std::function<void()> mixed_item_reread_hook_;
  // DeleteIndex(true) or ForgetIndex ran: nothing of the index may be stored again by the
  // destructor.
  bool deleted_in_full_ = false;
  // This client made the index: its counters started without a stored map (CounterMap::Start).
  bool created_here_ = false;
  // The incarnation of the index (IsSameIndex); empty for an index made before they existed.
  std::vector<uint8_t> incarnation_;
  bool last_batch_changed_rows_ = false;
  // The keys and row IVs of the last AddItems, and of its writes again of overtaken items (at
  // `positions` of its batch, ascending).
  ItemRowKeys last_keys_;
  WrittenIvs last_ivs_;
  struct Rewrite {
    std::vector<size_t> positions;
    ItemRowKeys keys;
    WrittenIvs ivs;
  };
  std::deque<Rewrite> last_rewrites_;
  // The stored parameter item as last read or stored by this client (ciphertext).
  std::vector<uint8_t> parameters_seen_;
};

}  // namespace vorlix_encrypted_index
