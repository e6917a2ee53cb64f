// The Keystore of the location S3: one role of an index kept as objects in one bucket of an
// S3-compatible object store.
//
// Object names (P = the config's prefix, H = 16 hex digits of index id + role number):
//   P + "data/" + H + "/" + hex(key)      one value written by PushItem
//   P + "slab/" + H + "/" + hex(slab id)  an immutable slab of up to 1000 entries (slab_codec.h)
//   P + "map/" + H + "/" + hex(map key)   8-byte little-endian version, then the map bytes
//   P + "tombstones/" + H                 count C (8 bytes), then C deleted keys (8 bytes each)
//   P + "config/" + name                  a config item, bytes as pushed
//   P + "conditional-write-check/" + hex   a check object of one process, deleted after use
//   P + "write-fences/" + hex(index)     the write-fence anchor of an index: its owner's token
// hex() writes exactly 16 lower-case digits, so name order is numeric order. Object names are
// percent-encoded as they are sent, so a config name holding "..", "?", "#" or "/" still names
// an object under P + "config/".
//
// Writes. A batch push de-duplicates its keys (the last value of a key wins), cuts the entries
// into slabs of 1000 and uploads them with up to 32 threads; slab ids are the wall-clock time to
// the microsecond (seconds in the high half), so a later slab sorts after an earlier one, across
// processes, restarts and hosts alike (as far as the hosts' clocks agree). Deleting keys records
// tombstones; pushing a key again lifts its tombstone.
//
// Reads. Batch reads, key listing and eager loading download every slab of the index at once and
// replay them in name order (a later slab wins), then drop tombstoned keys. GetItem looks at the
// single-value object first, then at the slabs.
//
// Maps and tombstone objects are updated by compare-and-set on the object's ETag (If-Match, or
// If-None-Match: * for a new object): safe between processes. A tombstone update reads the object
// afresh, applies its change and writes it back on that condition, reading again after a refused
// write; an emptied set is written as an object of count 0 rather than deleted. Every read that
// uses tombstones (item reads, key listing, eager loading) first asks the store whether the object
// changed (a GET with If-None-Match, answered 304 when not), so a removal by any process is seen
// by every read that starts after it returned.
//
// Servers. The first conditional write of a process to a server checks, with an object of its own
// under P + "conditional-write-check/", that the server refuses stale conditions; a server that
// ignores them is refused for every conditional write (map and tombstone updates) with
// std::runtime_error "The S3 server ignores conditional writes ...", as such writes would race
// silently. The verdict is kept for the life of the process.
//
// Failures. Bad arguments throw std::invalid_argument; failed requests throw std::runtime_error
// with the texts listed per member; a missing object is never an error. A request that got no
// answer (after the client's retries: the server is down or cannot be reached) or whose
// credentials the server refused (HTTP 401 or 403) throws StoreUnavailableError
// (storage/store_unavailable.h) with the same text instead, construction included. A failed tombstone update
// changes nothing; after 50 conflicting writes in a row it throws std::runtime_error "Failed to
// update object NAME: 50 conflicting writes by other processes in a row".
//
// Write fences (storage/write_fence.h). An anchor is claimed by compare-and-set on its ETag
// (If-Match, or If-None-Match: * when there is none). A write of the store cannot be tied to
// another object's condition, so a fenced owner's writes rely on its clock: every request that
// writes checks the time left on the owner's lease first (a slab upload per slab), and stops the
// owner before its lease can lapse; and checks it again once the reply is in, so that a request
// that took longer than the lease allows (a slow or queued server) counts as refused (FenceLost)
// though the store may keep what it wrote.
//
// Thread-safety: every member may be called from several threads at once. One mutex guards the
// tombstone state, each read of a tombstone object and each read-modify-write of one.
//
// Fork: a keystore inherited by a forked child sends its requests on connections of the child's
// own (http_client.h), never on the parent's. A keystore whose tombstone state another thread of
// the parent was using at the fork throws std::runtime_error kHeldAtFork
// (common/inheritable_mutex.h) in the child from its tombstone operations instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "common/inheritable_mutex.h"
#include "storage/keystore.h"
#include "storage/value_sizes.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_config.h"
#include "storage/s3/slab_codec.h"

namespace vorlix_encrypted_index::internal::backing_store {

class ThreadSafeMemoryKeystore;

class S3Keystore : public Keystore {
 public:
  // Parses the DBConfig's connection string (s3_config.h), takes a shared client from
  // S3ConnectionManager and checks the bucket with a HEAD request. Each failure is logged at
  // CRITICAL and thrown: std::invalid_argument "S3 connection string is required but not
  // provided"; the parser's exception (logged as "Failed to parse S3 connection string: ...");
  // the client's ("Failed to initialize S3 client: ..."); std::runtime_error "S3 connection
  // check failed for bucket 'B': ..." (the client reference is given back first).
  S3Keystore(vorlix::DBConfig& config, const BackingStoreType& type);
  ~S3Keystore() override;
  S3Keystore(const S3Keystore&) = delete;
  S3Keystore& operator=(const S3Keystore&) = delete;

  // ---- Keystore operations ---------------------------------------------------------------------
  // std::invalid_argument "No keys provided for batch insertion" or "Mismatch between number of
  // keys and batch size"; std::runtime_error "Failed to upload slabs: ..." (slabs already written
  // stay and are read; no tombstone is lifted).
  void BatchPushItemsImpl(const FencePass& pass,
                          const uint64_t& index, const std::vector<uint64_t>& keys,
                          const vorlix::Array2D<unsigned char>& rows) override;
  void BatchPushVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<unsigned char>>& values) override;
  void PushItemImpl(const FencePass& pass,
                    const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length) override;
  // std::runtime_error "Map data too small to contain version" for a stored map under 8 bytes.
  bool PushMapImpl(const FencePass& pass,
                   const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                   size_t length, const uint64_t& version_key, uint64_t expected) override;
  void BatchDeleteItemsImpl(const FencePass& pass,
                            const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) override;
  vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override;
  GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override;
  // Values whose length is not the value size read as zero rows. std::invalid_argument "Data
  // size must be a multiple of the number of columns" when the value size is 0.
  vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  // std::runtime_error "Config item not found" for a missing or empty item.
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  // The tag is the object's ETag; the conditional write is a PUT with If-Match on it (an empty
  // tag: a plain PUT). Errors as LoadConfigItem, PushConfigItem and PutObjectConditional.
  vorlix::Array2D<unsigned char> LoadConfigItemTagged(const std::string& name,
                                                      std::string* tag) override;
  bool PushConfigItemIfImpl(const FencePass& pass,
                            const std::string& name, const unsigned char* data, size_t length,
                        const std::string& tag) override;
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  // Deletes the index's slabs, single-value objects and maps (DeleteObjects, failed keys retried),
  // then its tombstones. When some object cannot be deleted the tombstones are kept and
  // std::runtime_error "Failed to delete index data from S3: ..." is thrown.
  void DeleteIndexImpl(const uint64_t& index) override;
  uint64_t GetTotalSize(const uint64_t& index) override;
  // The live keys of the slabs (single-value objects and maps are not listed); from the RAM cache
  // when it is attached and loaded.
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  // One value size for the whole keystore; the index is ignored.
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  std::vector<uint8_t> ReadWriteFence(const uint64_t& index) override;
  bool ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                       const std::vector<uint8_t>& mine) override;
  vorlix::Location GetLocation() override { return vorlix::Location::S3; }
  // Keys are listed by downloading the slabs (unless the loaded RAM cache answers).
  bool ListsKeysCheaply() const override { return false; }
  BackingStoreType GetBackingStoreType() override { return store_type_; }
  // Holds the next write of the config item `name` (HeldConfigWrite): its request (with its condition, if any)
  // is not sent, and `hold` gets a `deliver` that sends it later and returns whether the store
  // took it; then the write throws StoreUnavailableError as a request that got no answer. One
  // write only. For tests of a write that lands late.
  void hold_next_config_write_for_testing(const std::string& name, HeldConfigWrite hold) {
    std::lock_guard<std::mutex> lock(held_mutex_);
    held_config_name_ = name;
    held_config_write_ = std::move(hold);
  }

  // ---- Bulk load and listing -------------------------------------------------------------------
  // Copies into `cache`, after setting its value size, what reads of the index return: for the
  // VECTORS role the keys whose live value is a row of the value size (a value of another width
  // reads as missing and is not copied), for the other roles every live non-empty value, exactly.
  // The tombstones are read afresh from the store first, so removals by other processes are seen.
  // False, with the cache untouched, when `cache` is null or the index has no slabs; true when at
  // least one entry was copied. std::runtime_error "Failed to get slabs: ..." on a failed
  // download; what was copied before a failure stays (the caller clears it).
  bool EagerLoadAllData(const uint64_t& index, ThreadSafeMemoryKeystore* cache);
  // The index names with a config object ending in ".vvs" or ".vei", each once, sorted.
  std::vector<std::string> ListConfigItems();

  // ---- Slabs -----------------------------------------------------------------------------------
  // Every slab of the index in name order (a slab gone since the listing reads as empty).
  // std::runtime_error "Failed to download slabs: ...".
  std::vector<std::vector<unsigned char>> DownloadAllSlabs(const uint64_t& index);
  // All slabs replayed in order: the value of each key in the latest slab that holds it.
  absl::flat_hash_map<uint64_t, std::vector<unsigned char>> BuildKeyValueMap(const uint64_t& index);
  // Writes slab i under id i with up to 32 threads; every slab is tried. The first failure is
  // raised: std::runtime_error "Failed to upload slabs: " + the store's answer, or an exception
  // thrown on the way, unchanged.
  // Behind the fence gate (Keystore::BehindGate); the pass is checked before each slab.
  void UploadSlabs(const uint64_t& index, const std::vector<std::vector<unsigned char>>& slabs,
                   const std::vector<uint64_t>& slab_ids) {
    BehindGate(index, [&](const FencePass& pass) { UploadSlabs(pass, index, slabs, slab_ids); });
  }
  void UploadSlabs(const FencePass& pass, const uint64_t& index,
                   const std::vector<std::vector<unsigned char>>& slabs,
                   const std::vector<uint64_t>& slab_ids);
  // Bits 63-32: wall-clock seconds since 1970; bits 31-12: the microsecond within that second;
  // bits 11-0: a tie-break drawn once per process. Strictly increasing within the process. A slab
  // written after another one's upload returned, by any process on a machine with the same clock,
  // therefore sorts after it.
  uint64_t GenerateSlabId() const;

  // ---- Object names ----------------------------------------------------------------------------
  std::string CreateDataKey(const uint64_t& index, const uint64_t& key) const;
  std::string CreateSlabPrefix(const uint64_t& index) const;
  std::string CreateSlabKey(const uint64_t& index, uint64_t slab_id) const;
  std::string CreateMapKey(const uint64_t& index, const uint64_t& map_key) const;
  std::string CreateTombstoneKey(const uint64_t& index) const;
  std::string CreateConfigKey(const std::string& name) const;
  std::string CreateFenceKey(const uint64_t& index) const;
  // Exactly 16 lower-case hexadecimal digits.
  std::string ToHexString(uint64_t value) const;
  // Reads hexadecimal digits back; logs WARNING "Failed to parse hex string: TEXT" and returns 0
  // for anything else.
  uint64_t FromHexString(const std::string& text) const;

  static S3Config ParseConnectionString(const std::string& text) {
    return ParseS3ConnectionString(text);
  }
  static std::string UrlDecode(const std::string& text) {
    return backing_store::UrlDecode(text);
  }

  // ---- Object primitives (full object names, prefix included) ----------------------------------
  // The object's bytes; empty when there is no such object. std::runtime_error "Failed to get
  // object NAME: ..." (a body cut short is a failed transfer, retried like any other).
  std::vector<unsigned char> GetObject(const std::string& name);
  // The bytes and the ETag; both empty when there is no such object.
  std::pair<std::vector<unsigned char>, std::string> GetObjectWithETag(const std::string& name);
  // std::runtime_error "Failed to put object NAME: ...".
  void PutObject(const std::string& name, const unsigned char* data, size_t length);
  // Writes only if the object still carries `etag` (or, with an empty etag, does not exist);
  // false when the store refuses the condition or the object is gone. On success the new ETag is
  // put in `new_etag` when given (empty when the store sent none). std::runtime_error "Failed to
  // put object conditionally NAME: ..." otherwise, and the "ignores conditional writes" error
  // (header comment) for a server that does not honour the condition.
  bool PutObjectConditional(const std::string& name, const unsigned char* data, size_t length,
                            const std::string& etag, std::string* new_etag = nullptr);
  // A missing object is no error. std::runtime_error "Failed to delete object NAME: ...".
  void DeleteObject(const std::string& name);
  // False only when the store answers 404 and the bucket exists; std::runtime_error "Failed to
  // check object NAME: ..." for any other failure, "...: bucket 'B' does not exist" when the
  // bucket is gone.
  bool ObjectExists(const std::string& name);
  // Every object name starting with `prefix`, in the store's (ascending) order, across pages.
  // std::runtime_error "Failed to list objects with prefix PREFIX: ...".
  std::vector<std::string> ListObjects(const std::string& prefix);

  // ---- Tombstones ------------------------------------------------------------------------------
  // Bring the index's set up to date with the stored object (one conditional GET).
  // std::runtime_error "Failed to get object NAME: ..." when it cannot be read.
  void LoadTombstones(const uint64_t& index);
  absl::flat_hash_set<uint64_t> GetTombstones(const uint64_t& index);
  // Compare-and-set of the stored set with the keys added (removed); nothing is written when the
  // stored set already has (lacks) them all. Errors as in the header comment.
  void AddTombstones(const FencePass& pass,
                     const uint64_t& index, const std::vector<uint64_t>& keys);
  void RemoveTombstones(const FencePass& pass,
                        const uint64_t& index, const std::vector<uint64_t>& keys);

  const S3Config& config() const { return config_; }

 private:
  // The set as last read or written, and the ETag of that object (empty: no object).
  struct TombstoneState {
    absl::flat_hash_set<uint64_t> keys;
    std::string etag;
  };
  uint64_t Namespace(const uint64_t& index) const;
  // The store's failure text of an outcome; a missing bucket reads "bucket 'B' does not exist".
  std::string FailureText(const S3Outcome& outcome) const;
  // Throws `what` + FailureText(outcome): as StoreUnavailableError when no answer arrived (the
  // server cannot be reached) or the server refused the credentials (HTTP 401 or 403), as
  // std::runtime_error otherwise.
  [[noreturn]] void Fail(const std::string& what, const S3Outcome& outcome) const;
  std::string NamespaceHex(const uint64_t& index) const;
  TombstoneState& RefreshTombstonesUnlocked(const uint64_t& index);
  // Adds the keys' tombstones (`add`) or lifts them, by compare-and-set.
  void UpdateTombstones(const FencePass& pass,
                        const uint64_t& index, const std::vector<uint64_t>& keys, bool add);
  // Returns when the server honours conditional writes; throws otherwise (header comment).
  void RequireConditionalWrites();
  // The PUT of a config item, on the condition `etag` unless it is empty: false when refused.
  bool PutConfigObject(const std::string& name, const unsigned char* data, size_t length,
                       const std::string& etag);
  // Downloads every named object at once; a missing one reads as empty. Other failures throw
  // std::runtime_error `failure_prefix` + the first message.
  std::vector<std::vector<unsigned char>> DownloadObjects(const std::vector<std::string>& names,
                                                          const std::string& failure_prefix);
  // Pushes (key, value) entries as slabs; the shared body of both batch pushes.
  void PushEntries(const FencePass& pass,
                   const uint64_t& index, std::vector<SlabEntry>&& entries, size_t given);
  // Deletes every object under `prefix`; returns the first failure text (empty when none).
  std::string DeleteAllUnder(const std::string& prefix, const std::string& family);

  ValueSizes value_sizes_;
  S3Config config_;
  BackingStoreType store_type_;
  std::shared_ptr<S3Client> client_;
  vorlix::InheritableMutex tombstone_mutex_;
  absl::flat_hash_map<uint64_t, TombstoneState> tombstones_;
  std::mutex held_mutex_;
  std::string held_config_name_;
  HeldConfigWrite held_config_write_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
