/*
 * Keeps an encrypted index's items, maps, tombstones, config items and write fences as objects in
 * one S3 bucket, under names built from the location's prefix, a family folder and fixed-width hex
 * numbers. Batch writes are packed into slabs of up to 1000 entries with fresh time-ordered ids;
 * reads list and download every slab of the index, replay them into one key-value map and hide
 * keys found in the index's tombstone object. Tombstones, maps and fences change by
 * read-modify-write with ETag-conditional puts, which first need a per-server probe showing that
 * the server refuses stale conditions. Most writes take a FencePass that is checked before and
 * after their requests. Failures with no answer or refused credentials throw
 * StoreUnavailableError, other failures std::runtime_error, while not-found reads come back empty.
 */
#include "storage/s3/s3_keystore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/blocking_calls.h"
#include "common/byte_order.h"
#include "common/logger.h"
#include "storage/s3/s3_connection_manager.h"
#include "storage/store_unavailable.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

// Most entries packed into one slab object; 2500 unique keys become three slabs holding 1000, 1000
// and 500 entries.
constexpr size_t kSlabEntries = 1000;
// Thread limit handed to RunBlockingCalls when UploadSlabs sends the slabs of one push.
constexpr size_t kMaxUploadThreads = 32;
// Names per DeleteObjects request in DeleteAllUnder; 2500 names go out as chunks of 1000, 1000 and
// 500.
constexpr size_t kDeleteChunk = 1000;
// Rounds per chunk in DeleteAllUnder; each round after the first resends only the names that
// failed in the round before.
constexpr int kDeleteAttempts = 3;
// Read-modify-writes of a tombstone object before giving up against other writers.
constexpr int kTombstoneAttempts = 50;

constexpr const char* kNoBatchKeys = "No keys provided for batch insertion";
constexpr const char* kBatchMismatch = "Mismatch between number of keys and batch size";
constexpr const char* kNoRetrievalKeys = "No keys provided for batch retrieval";
constexpr const char* kMapTooSmall = "Map data too small to contain version";
constexpr const char* kGetSlabs = "Failed to get slabs: ";
constexpr const char* kIgnoresConditionalWrites =
    "The S3 server ignores conditional writes (If-Match / If-None-Match), so processes that "
    "change one index at the same time could undo each other's changes; use a server that "
    "refuses stale conditional writes";

// Callers treat the empty Array2D returned for empty bytes as not found.
vorlix::Array2D<unsigned char> OneRow(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return {};
  return vorlix::Array2D<unsigned char>(bytes, bytes.size());
}

// Roles whose values may be cached as fixed-width rows; EagerLoadAllData uses this with the stored
// width.
bool IsFixedRowRole(BackingStoreType role) {
  return role == BackingStoreType::INDEX || role == BackingStoreType::VECTORS;
}

// No answer came (the server is down or cannot be reached: curl's own failure after the client's
// retries), or the server refused the credentials: no call can succeed until that changes.
bool Unusable(const S3Outcome& outcome) {
  // Every other failed status, such as 404, 412 or a 5xx, is left to the caller as an ordinary
  // failure.
  return outcome.http_status == 0 || outcome.http_status == 401 || outcome.http_status == 403;
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------

S3Keystore::S3Keystore(vorlix::DBConfig& config, const BackingStoreType& type)
    : store_type_(type) {
  // Fails before any client is taken from the shared manager, so nothing has to be released.
  if (!config.connection_string) {
    GetLogger().critical("S3 connection string is required but not provided");
    throw std::invalid_argument("S3 connection string is required but not provided");
  }
  try {
    // Parse errors are logged and rethrown unchanged, so the caller sees the parser's own
    // exception type.
    config_ = ParseS3ConnectionString(*config.connection_string);
  } catch (const std::exception& e) {
    GetLogger().critical(std::string("Failed to parse S3 connection string: ") + e.what());
    throw;
  }
  try {
    // The client is shared through the process-wide S3ConnectionManager; each successful GetClient
    // here is matched by one ReleaseClient, in the destructor or in the failed bucket check below.
    client_ = S3ConnectionManager::Instance().GetClient(config_);
  } catch (const std::exception& e) {
    GetLogger().critical(std::string("Failed to initialize S3 client: ") + e.what());
    throw;
  }
  // One HEAD of the bucket shows that the server answers, accepts the credentials and has the
  // bucket before the keystore is used.
  S3Outcome check = client_->HeadBucket(config_.bucket);
  if (!check.success) {
    // A HEAD answer has no body: its 404 is the bucket's own.
    if (check.http_status == 404) check.error_code = "NoSuchBucket";
    std::string message =
        "S3 connection check failed for bucket '" + config_.bucket + "': " + FailureText(check);
    GetLogger().critical(message);
    // The client is released here because a throwing constructor never runs the destructor.
    S3ConnectionManager::Instance().ReleaseClient(config_.GetCacheKey());
    client_.reset();
    // No answer, 401 or 403 throw StoreUnavailableError; a missing bucket and every other failure
    // throw std::runtime_error with the same text.
    if (Unusable(check)) throw StoreUnavailableError(message);
    throw std::runtime_error(message);
  }
  GetLogger().info("S3Keystore initialized for bucket: " + config_.bucket);
}

// Returns this keystore's hold on the shared client under the same cache key it was taken with.
S3Keystore::~S3Keystore() {
  if (client_) {
    S3ConnectionManager::Instance().ReleaseClient(config_.GetCacheKey());
    client_.reset();
  }
}

// ---- Names -----------------------------------------------------------------------------------

std::string S3Keystore::ToHexString(uint64_t value) const {
  // Sixteen digits plus the NUL that snprintf writes; 255 becomes 00000000000000ff, so names in
  // one family sort as their numbers do.
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return std::string(text, 16);
}

// Accepts one to sixteen hex digits, so the value fits in 64 bits and stoull gets only valid
// input; anything else, such as "xyz" or seventeen digits, is logged and read as 0.
uint64_t S3Keystore::FromHexString(const std::string& text) const {
  bool valid = !text.empty() && text.size() <= 16 &&
               std::all_of(text.begin(), text.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!valid) {
    GetLogger().warning("Failed to parse hex string: " + text);
    return 0;
  }
  return std::stoull(text, nullptr, 16);
}

// Mixes the store's role into the index number through hashed_index_name; data, slab, map and
// tombstone names all use this value rather than the raw index.
uint64_t S3Keystore::Namespace(const uint64_t& index) const {
  return hashed_index_name(index, store_type_);
}

std::string S3Keystore::NamespaceHex(const uint64_t& index) const {
  return ToHexString(Namespace(index));
}

// Single-item objects written by PushItemImpl and read first by GetItem.
std::string S3Keystore::CreateDataKey(const uint64_t& index, const uint64_t& key) const {
  return config_.prefix + "data/" + NamespaceHex(index) + "/" + ToHexString(key);
}

// The folder listed by DownloadAllSlabs, GetAllKeys and EagerLoadAllData and emptied by
// DeleteIndexImpl.
std::string S3Keystore::CreateSlabPrefix(const uint64_t& index) const {
  return config_.prefix + "slab/" + NamespaceHex(index) + "/";
}

std::string S3Keystore::CreateSlabKey(const uint64_t& index, uint64_t slab_id) const {
  return CreateSlabPrefix(index) + ToHexString(slab_id);
}

// One object per map key, holding an 8-byte version followed by the map's bytes.
std::string S3Keystore::CreateMapKey(const uint64_t& index, const uint64_t& map_key) const {
  return config_.prefix + "map/" + NamespaceHex(index) + "/" + ToHexString(map_key);
}

// One object per index namespace, holding the whole set of deleted keys.
std::string S3Keystore::CreateTombstoneKey(const uint64_t& index) const {
  return config_.prefix + "tombstones/" + NamespaceHex(index);
}

// Unlike the other families this uses the raw index number, not the role-hashed namespace, so
// keystores of different roles on one prefix name the same fence object for an index.
std::string S3Keystore::CreateFenceKey(const uint64_t& index) const {
  return config_.prefix + "write-fences/" + ToHexString(index);
}

// The name is used as given, so a config item's object name is its name under the config folder.
std::string S3Keystore::CreateConfigKey(const std::string& name) const {
  return config_.prefix + "config/" + name;
}

// Id layout: the high 32 bits are Unix seconds modulo 2^32, the next 20 bits the microsecond
// within the second (below 1000000, so it fits), the low 12 bits the tie-break; 1.000002 s after
// the epoch gives (1 << 32) | (2 << 12) | tie_break. Listings return names in ascending order, so
// slabs replay roughly oldest first.
uint64_t S3Keystore::GenerateSlabId() const {
  // Separates processes that take an id in the same microsecond.
  static const uint64_t tie_break = [] {
    // Computed once per process: random bits XORed with the pid and masked to 12 bits, a value
    // from 0 to 4095.
    std::random_device device("/dev/urandom");
    return static_cast<uint64_t>((device() ^ static_cast<unsigned>(::getpid())) & 0xFFFu);
  }();
  // Shared by every keystore in the process, so ids stay increasing across instances too.
  static std::atomic<uint64_t> last_id{0};
  const uint64_t micros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const uint64_t seconds = (micros / 1000000) & 0xFFFFFFFFull;
  const uint64_t candidate = (seconds << 32) | ((micros % 1000000) << 12) | tie_break;
  // Strictly increasing within the process, also when the clock is stepped back or two ids fall
  // into one microsecond.
  uint64_t previous = last_id.load();
  uint64_t id;
  do {
    // When another thread changed last_id first, compare_exchange_weak reloads previous and the
    // max is taken again; previous 100 with candidate 90 gives 101.
    id = std::max(candidate, previous + 1);
  } while (!last_id.compare_exchange_weak(previous, id));
  return id;
}

// ---- Object primitives -----------------------------------------------------------------------

std::vector<unsigned char> S3Keystore::GetObject(const std::string& name) {
  // Drops the ETag; an absent object reads as an empty vector, like a stored empty object.
  return GetObjectWithETag(name).first;
}

std::pair<std::vector<unsigned char>, std::string> S3Keystore::GetObjectWithETag(
    const std::string& name) {
  S3Outcome outcome = client_->GetObject(config_.bucket, name);
  if (!outcome.success) {
    // A 404 gives an empty body and an empty ETag; any other failure throws through Fail.
    if (outcome.IsNotFound()) return {};
    Fail("Failed to get object " + name + ": ", outcome);
  }
  return {std::move(outcome.body), std::move(outcome.etag)};
}

void S3Keystore::PutObject(const std::string& name, const unsigned char* data, size_t length) {
  // Unconditional: a concurrent write of the same name is overwritten.
  S3Outcome outcome = client_->PutObject(config_.bucket, name, data, length);
  if (!outcome.success) {
    Fail("Failed to put object " + name + ": ", outcome);
  }
}

// An empty etag asks for create-only (If-None-Match), otherwise the put must match that ETag
// (If-Match); returns true with the new ETag stored when asked, false when the condition fails,
// and throws on other failures.
bool S3Keystore::PutObjectConditional(const std::string& name, const unsigned char* data,
                                      size_t length, const std::string& etag,
                                      std::string* new_etag) {
  // Throws before any write when the server is known or found to ignore conditions.
  RequireConditionalWrites();
  S3Outcome outcome = client_->PutObject(config_.bucket, name, data, length, etag, etag.empty());
  if (outcome.success) {
    if (new_etag != nullptr) *new_etag = std::move(outcome.etag);
    return true;
  }
  // With If-Match, a 404 means the object was deleted since it was read: the condition fails.
  if (outcome.IsConditionFailed() || (!etag.empty() && outcome.IsNotFound())) return false;
  // Fail throws on both of its paths, so nothing is returned past here.
  Fail("Failed to put object conditionally " + name + ": ", outcome);
}

namespace {

// What each server (client cache key) did with the check below, once it could tell.
vorlix::InheritableMutex conditional_writes_mutex;
// Shared by all keystores in the process and guarded by conditional_writes_mutex; a probe that
// throws records nothing, so a later call probes again.
absl::flat_hash_map<std::string, bool> conditional_writes_honoured;

}  // namespace

void S3Keystore::RequireConditionalWrites() {
  // The verdict is looked up by client cache key; two threads that find none both run the probe,
  // and the later one's result is stored.
  const std::string server = config_.GetCacheKey();
  {
    std::lock_guard<vorlix::InheritableMutex> lock(conditional_writes_mutex);
    auto it = conditional_writes_honoured.find(server);
    if (it != conditional_writes_honoured.end()) {
      if (it->second) return;
      throw std::runtime_error(kIgnoresConditionalWrites);
    }
  }
  // A fresh object of this process: created only if absent, then both conditions must be
  // refused. A server that ignores them overwrites it instead.
  std::random_device device("/dev/urandom");
  // Two random 32-bit draws name the probe object, so probes from other processes use their own
  // objects.
  const uint64_t tag = (static_cast<uint64_t>(device()) << 32) | device();
  const std::string name = config_.prefix + "conditional-write-check/" + ToHexString(tag);
  const unsigned char byte = 0;
  auto check = [&](const std::string& if_match, bool if_none_match) {
    S3Outcome outcome = client_->PutObject(config_.bucket, name, &byte, 1, if_match, if_none_match);
    // A failed condition is an answer the probe wants; any other failure ends the probe through
    // Fail.
    if (!outcome.success && !outcome.IsConditionFailed()) {
      Fail("Failed to check conditional writes with object " + name + ": ", outcome);
    }
    return outcome.success;
  };
  bool honoured;
  try {
    // The object is new, so a create-only put must pass; a refusal leaves the server unjudged and
    // throws.
    if (!check({}, true)) {
      throw std::runtime_error("Failed to check conditional writes with object " + name +
                               ": a new object was refused");
    }
    // A second create-only put and an If-Match put with the fixed ETag shown must both be refused;
    // && stops at the first put that passes, leaving honoured false.
    honoured = !check({}, true) && !check("\"00000000000000000000000000000000\"", false);
  } catch (...) {
    // The probe object is removed on every exit, and this delete's own outcome is not checked.
    client_->DeleteObject(config_.bucket, name);
    throw;
  }
  client_->DeleteObject(config_.bucket, name);
  {
    std::lock_guard<vorlix::InheritableMutex> lock(conditional_writes_mutex);
    // Stored only once the probe gave an answer, whichever it was.
    conditional_writes_honoured[server] = honoured;
  }
  if (!honoured) {
    GetLogger().error(kIgnoresConditionalWrites);
    throw std::runtime_error(kIgnoresConditionalWrites);
  }
}

void S3Keystore::DeleteObject(const std::string& name) {
  // Deleting an absent object counts as done, so repeated deletes do not fail.
  S3Outcome outcome = client_->DeleteObject(config_.bucket, name);
  if (!outcome.success && !outcome.IsNotFound()) {
    Fail("Failed to delete object " + name + ": ", outcome);
  }
}

bool S3Keystore::ObjectExists(const std::string& name) {
  // A 404 alone cannot show whether the object or the bucket is missing.
  S3Outcome outcome = client_->HeadObject(config_.bucket, name);
  if (outcome.success) return true;
  if (outcome.http_status == 404) {
    // A HEAD answer has no body to tell a missing object from a missing bucket: ask the bucket.
    S3Outcome bucket = client_->HeadBucket(config_.bucket);
    if (bucket.success) return false;
    if (bucket.http_status == 404) bucket.error_code = "NoSuchBucket";
    outcome = std::move(bucket);
  }
  // Any failure other than a confirmed missing object throws, also when the bucket check itself
  // fails.
  Fail("Failed to check object " + name + ": ", outcome);
}

std::string S3Keystore::FailureText(const S3Outcome& outcome) const {
  // Names the bucket for a missing bucket; otherwise the store's own message is used.
  if (outcome.error_code == "NoSuchBucket") return "bucket '" + config_.bucket + "' does not exist";
  return outcome.message;
}

void S3Keystore::Fail(const std::string& what, const S3Outcome& outcome) const {
  const std::string text = what + FailureText(outcome);
  // Same split as the constructor: no answer, 401 or 403 give StoreUnavailableError.
  if (Unusable(outcome)) throw StoreUnavailableError(text);
  throw std::runtime_error(text);
}

// Follows continuation tokens until a page is not truncated, or a truncated page gives no token;
// names keep their prefix and the order the pages give.
std::vector<std::string> S3Keystore::ListObjects(const std::string& prefix) {
  std::vector<std::string> names;
  std::string token;
  do {
    ListObjectsPage page;
    S3Outcome outcome = client_->ListObjectsV2(config_.bucket, prefix, token, &page);
    if (!outcome.success) {
      Fail("Failed to list objects with prefix " + prefix + ": ", outcome);
    }
    for (auto& key : page.keys) names.push_back(std::move(key));
    token = page.truncated ? page.next_continuation_token : std::string();
  } while (!token.empty());
  return names;
}

// ---- Tombstones ------------------------------------------------------------------------------

namespace {

// Layout: an 8-byte little-endian count, then each key as 8 little-endian bytes in the set's
// iteration order; two keys give 24 bytes.
std::vector<unsigned char> EncodeTombstones(const absl::flat_hash_set<uint64_t>& keys) {
  std::vector<unsigned char> bytes(8 + 8 * keys.size());
  vorlix::StoreLittleEndian64(keys.size(), bytes.data());
  size_t offset = 8;
  for (uint64_t key : keys) {
    vorlix::StoreLittleEndian64(key, bytes.data() + offset);
    offset += 8;
  }
  return bytes;
}

// A count that promises more keys than the object holds reads as no tombstones.
absl::flat_hash_set<uint64_t> DecodeTombstones(const std::vector<unsigned char>& bytes) {
  // Fewer than 8 bytes, including an empty object, read as no tombstones.
  absl::flat_hash_set<uint64_t> keys;
  if (bytes.size() < 8) return keys;
  const uint64_t count = vorlix::LoadLittleEndian64(bytes.data());
  // Compared by division so a huge count cannot overflow; 20 bytes hold at most (20 - 8) / 8 = 1
  // key, so a count of 2 gives an empty set. Bytes past the counted keys are ignored.
  if (count > (bytes.size() - 8) / 8) return keys;
  keys.reserve(count);
  for (uint64_t i = 0; i < count; ++i) keys.insert(vorlix::LoadLittleEndian64(bytes.data() + 8 + 8 * i));
  return keys;
}

// The fence checked again once a write's reply is in. The owner's clock lets a request go only
// while the lease has time left, but the request may land later than that (a slow or queued
// server): after a lease another client may have read the stored items for a rebuild, without
// this write. So a write whose reply came once the fence no longer holds does not count: it is
// refused (FenceLost) though the store may keep it, as a write refused between two requests
// leaves the earlier ones. A writer then writes its batch again after the rebuild, replacing
// what it wrote; an owner has lost its rebuild.
void CheckAfterReply(const FencePass& pass) { pass.Check(); }

// Pause before the next read-modify-write after another process changed the object first: short,
// growing and random, so that writers that collided do not collide again in step.
void PauseAfterConflict(int attempt) {
  // One generator per thread, seeded once, so drawing needs no lock.
  thread_local std::minstd_rand rng(std::random_device{}());
  // Attempt 0 waits under 1 ms, attempt 3 under 8 ms; from attempt 6 on the ceiling stays at 64
  // ms.
  const int ceiling_ms = 1 << std::min(attempt, 6);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (ceiling_ms * 1000)));
}

}  // namespace

// Caller must hold tombstone_mutex_; brings the cached state for the index up to date with a GET
// conditioned on its stored ETag and returns a reference into tombstones_.
S3Keystore::TombstoneState& S3Keystore::RefreshTombstonesUnlocked(const uint64_t& index) {
  TombstoneState& state = tombstones_[index];
  const std::string name = CreateTombstoneKey(index);
  // Unchanged since the last read: the store answers 304 and sends nothing.
  S3Outcome outcome = client_->GetObject(config_.bucket, name, state.etag);
  if (outcome.IsNotModified()) return state;
  if (outcome.success) {
    state.keys = DecodeTombstones(outcome.body);
    state.etag = std::move(outcome.etag);
    GetLogger().info("Loaded " + std::to_string(state.keys.size()) + " tombstones from S3");
  } else if (outcome.IsNotFound()) {
    // A missing object means no tombstones; the ETag is cleared so the next write is create-only.
    state.keys.clear();
    state.etag.clear();
  } else {
    // The cached state is left as it was when the read fails.
    Fail("Failed to get object " + name + ": ", outcome);
  }
  return state;
}

void S3Keystore::LoadTombstones(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(tombstone_mutex_);
  RefreshTombstonesUnlocked(index);
}

absl::flat_hash_set<uint64_t> S3Keystore::GetTombstones(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(tombstone_mutex_);
  // Returns a copy, so callers can test keys after the lock is released.
  return RefreshTombstonesUnlocked(index).keys;
}

void S3Keystore::UpdateTombstones(const FencePass& pass,
                                  const uint64_t& index, const std::vector<uint64_t>& keys,
                                  bool add) {
  std::lock_guard<vorlix::InheritableMutex> lock(tombstone_mutex_);
  const std::string name = CreateTombstoneKey(index);
  // Each round rereads the object, applies the change to a copy and writes it conditioned on the
  // ETag just read; losing to another writer retries from the fresh copy.
  for (int attempt = 0;; ++attempt) {
    TombstoneState& state = RefreshTombstonesUnlocked(index);
    absl::flat_hash_set<uint64_t> next = state.keys;
    bool changed = false;
    for (uint64_t key : keys) changed |= add ? next.insert(key).second : next.erase(key) > 0;
    // Nothing to change, because every key was already present (add) or absent (remove): no write
    // and no fence check.
    if (!changed) return;
    // An emptied set is written, not deleted: a delete cannot be made conditional everywhere, and
    // an unconditional one would drop removals another process made since the read.
    std::vector<unsigned char> bytes = EncodeTombstones(next);
    std::string etag;
    // Checked again right before the write, after the read: an owner held up during the read
    // (paused past its lease while another client took its rebuild over) writes nothing.
    pass.Check();
    if (PutObjectConditional(name, bytes.data(), bytes.size(), state.etag, &etag)) {
      // The cache takes the written set only after the store accepted it.
      state.keys = std::move(next);
      state.etag = std::move(etag);  // without one, the next read is a full one
      GetLogger().info("Saved " + std::to_string(state.keys.size()) + " tombstones to S3");
      CheckAfterReply(pass);
      return;
    }
    // After 50 refused writes the call throws; pauses come only between rounds.
    if (attempt + 1 >= kTombstoneAttempts) {
      throw std::runtime_error("Failed to update object " + name + ": " +
                               std::to_string(kTombstoneAttempts) +
                               " conflicting writes by other processes in a row");
    }
    PauseAfterConflict(attempt);
  }
}

void S3Keystore::AddTombstones(const FencePass& pass,
                               const uint64_t& index, const std::vector<uint64_t>& keys) {
  // Used by deletes: the keys stay hidden from every read until a later push lifts them.
  UpdateTombstones(pass, index, keys, /*add=*/true);
}

void S3Keystore::RemoveTombstones(const FencePass& pass,
                                  const uint64_t& index, const std::vector<uint64_t>& keys) {
  // Used by pushes once the new values are stored.
  UpdateTombstones(pass, index, keys, /*add=*/false);
}

// ---- Slabs -----------------------------------------------------------------------------------

void S3Keystore::UploadSlabs(const FencePass& pass, const uint64_t& index,
                             const std::vector<std::vector<unsigned char>>& slabs,
                             const std::vector<uint64_t>& slab_ids) {
  // No slabs means no request and no fence check.
  if (slabs.empty()) return;
  // Each slab needs its own id, as the two vectors are read by the same position.
  if (slab_ids.size() != slabs.size()) {
    throw std::invalid_argument("Mismatch between number of slabs and slab ids");
  }
  // A failure the store answers becomes the text below; an exception thrown on the way passes
  // unchanged.
  vorlix::RunBlockingCalls(slabs.size(), kMaxUploadThreads, [&](size_t i) {
    // The fence is checked before each upload and again once its reply is in.
    pass.Check();
    S3Outcome outcome = client_->PutObject(config_.bucket, CreateSlabKey(index, slab_ids[i]),
                                           slabs[i].data(), slabs[i].size());
    if (!outcome.success) {
      Fail("Failed to upload slabs: ", outcome);
    }
    CheckAfterReply(pass);
  });
}

std::vector<std::vector<unsigned char>> S3Keystore::DownloadObjects(
    const std::vector<std::string>& names, const std::string& failure_prefix) {
  // Results keep the order of names; a missing object leaves an empty vector in its slot.
  std::vector<std::vector<unsigned char>> objects(names.size());
  if (names.empty()) return objects;
  std::vector<S3Outcome> outcomes = client_->GetObjects(config_.bucket, names);
  const S3Outcome* failure = nullptr;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].success) {
      objects[i] = std::move(outcomes[i].body);
    } else if (!outcomes[i].IsNotFound() && failure == nullptr) {
      failure = &outcomes[i];  // a slab deleted since the listing reads as empty
    }
  }
  // The first failure other than not-found throws only after every outcome has been looked at.
  if (failure != nullptr) Fail(failure_prefix, *failure);
  return objects;
}

std::vector<std::vector<unsigned char>> S3Keystore::DownloadAllSlabs(const uint64_t& index) {
  std::vector<std::string> names = ListObjects(CreateSlabPrefix(index));
  GetLogger().info("DownloadAllSlabs: Listed " + std::to_string(names.size()) + " slabs");
  // Slabs come back in listing order, which BuildKeyValueMap and EagerLoadAllData replay.
  return DownloadObjects(names, "Failed to download slabs: ");
}

absl::flat_hash_map<uint64_t, std::vector<unsigned char>> S3Keystore::BuildKeyValueMap(
    const uint64_t& index) {
  absl::flat_hash_map<uint64_t, std::vector<unsigned char>> map;
  for (const auto& slab : DownloadAllSlabs(index)) {
    // Empty bodies, such as slabs deleted after the listing, add nothing.
    if (slab.empty()) continue;
    std::vector<uint64_t> keys;
    std::vector<std::vector<unsigned char>> values;
    UnpackVariableSlab(slab, keys, values);
    // When two slabs hold a key the later one in listing order wins, normally the newer write;
    // tombstones are not applied here, callers filter them.
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = std::move(values[i]);
  }
  return map;
}

// ---- Writes ----------------------------------------------------------------------------------

void S3Keystore::PushEntries(const FencePass& pass,
                             const uint64_t& index, std::vector<SlabEntry>&& entries,
                             size_t given) {
  // The last value given for a key wins; keys keep the order of their first appearance.
  absl::flat_hash_map<uint64_t, size_t> position;
  // Keys [5, 7, 5] with values a, b, c give unique entries 5:c and 7:b, in that order.
  position.reserve(entries.size());
  std::vector<SlabEntry> unique;
  unique.reserve(entries.size());
  for (const SlabEntry& entry : entries) {
    auto [it, inserted] = position.try_emplace(entry.key, unique.size());
    if (inserted) {
      unique.push_back(entry);
    } else {
      unique[it->second] = entry;
    }
  }
  const size_t n = unique.size();
  // Ceiling division: 2500 entries give (2500 + 999) / 1000 = 3 slabs; n is never 0 here since
  // callers reject empty batches.
  const size_t slab_count = (n + kSlabEntries - 1) / kSlabEntries;
  GetLogger().info("Pushing " + std::to_string(n) + " unique items in " +
                   std::to_string(slab_count) + " slabs to S3 (from " + std::to_string(given) +
                   " total)");
  std::vector<std::vector<unsigned char>> slabs;
  std::vector<uint64_t> ids;
  slabs.reserve(slab_count);
  ids.reserve(slab_count);
  for (size_t first = 0; first < n; first += kSlabEntries) {
    // Each slab gets a fresh id, so a push never overwrites an earlier slab.
    slabs.push_back(PackSlab(unique.data() + first, std::min(kSlabEntries, n - first)));
    ids.push_back(GenerateSlabId());
  }
  // Slabs are stored before tombstones are lifted, so a key deleted earlier stays hidden until its
  // new value is in the store.
  UploadSlabs(pass, index, slabs, ids);
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = unique[i].key;
  // Without this an earlier delete of the same key would keep hiding the value just pushed.
  RemoveTombstones(pass, index, keys);
  GetLogger().info("Items successfully pushed to S3 in " + std::to_string(slab_count) + " slabs");
}

void S3Keystore::BatchPushItemsImpl(const FencePass& pass,
                                    const uint64_t& index, const std::vector<uint64_t>& keys,
                                    const vorlix::Array2D<unsigned char>& rows) {
  // An empty batch is refused before any request.
  if (keys.empty()) {
    GetLogger().error(kNoBatchKeys);
    throw std::invalid_argument(kNoBatchKeys);
  }
  // Rows and keys are paired by position, so their counts must match.
  if (rows.rows() != keys.size()) {
    GetLogger().error(kBatchMismatch);
    throw std::invalid_argument(kBatchMismatch);
  }
  std::vector<SlabEntry> entries(keys.size());
  // Each SlabEntry points into the caller's rows, so they must stay alive for the whole push.
  for (size_t i = 0; i < keys.size(); ++i) entries[i] = SlabEntry{keys[i], rows.row(i), rows.cols()};
  PushEntries(pass, index, std::move(entries), keys.size());
}

void S3Keystore::BatchPushVariableImpl(const FencePass& pass,
                                       const uint64_t& index, const std::vector<uint64_t>& keys,
                                       const std::vector<std::vector<unsigned char>>& values) {
  if (keys.empty()) {
    GetLogger().error(kNoBatchKeys);
    throw std::invalid_argument(kNoBatchKeys);
  }
  if (values.size() != keys.size()) {
    GetLogger().error(kBatchMismatch);
    throw std::invalid_argument(kBatchMismatch);
  }
  std::vector<SlabEntry> entries(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Entries point into the caller's vectors rather than copying them.
    entries[i] = SlabEntry{keys[i], values[i].data(), values[i].size()};
  }
  PushEntries(pass, index, std::move(entries), keys.size());
}

void S3Keystore::PushItemImpl(const FencePass& pass,
                              const uint64_t& index, const uint64_t& key, const unsigned char* data,
                          size_t length) {
  GetLogger().info("Pushing item to S3 with key: " + std::to_string(key));
  // A single item is its own object under data/, not a slab; GetItem reads it before looking in
  // slabs.
  PutObject(CreateDataKey(index, key), data, length);
  // The reply is checked against the fence before the tombstone is lifted.
  CheckAfterReply(pass);
  RemoveTombstones(pass, index, {key});
  GetLogger().info("Item successfully pushed to S3");
}

bool S3Keystore::PushMapImpl(const FencePass& pass, const uint64_t& index, const uint64_t& map_key,
                             const unsigned char* data, size_t length, const uint64_t&,
                             uint64_t expected) {
  // Stored map objects are an 8-byte little-endian version and then the data. With stored version
  // 4 and expected 4 this writes version 5 conditioned on the ETag read; with expected 3 it
  // returns false without writing.
  GetLogger().info("Pushing map. Expected version: " + std::to_string(expected));
  const std::string name = CreateMapKey(index, map_key);
  auto [bytes, etag] = GetObjectWithETag(name);
  // An absent or empty object counts as version 0, so only expected 0 writes it; the ETag is
  // cleared so that write is create-only.
  if (bytes.empty()) {
    if (expected != 0) {
      GetLogger().warning("Map doesn't exist but expected version " + std::to_string(expected));
      return false;
    }
    etag.clear();
  } else {
    // Fewer than 8 bytes cannot hold a version and throws rather than counting as a conflict.
    if (bytes.size() < 8) throw std::runtime_error(kMapTooSmall);
    uint64_t current = vorlix::LoadLittleEndian64(bytes.data());
    if (current != expected) {
      GetLogger().warning("Version mismatch: expected " + std::to_string(expected) + ", got " +
                          std::to_string(current));
      return false;
    }
  }
  std::vector<unsigned char> object(8 + length);
  vorlix::StoreLittleEndian64(expected + 1, object.data());
  if (length > 0) std::memcpy(object.data() + 8, data, length);
  pass.Check();
  // The conditional put refuses a write when another writer changed the object between the read
  // and here, even to the same version.
  if (!PutObjectConditional(name, object.data(), object.size(), etag)) {
    GetLogger().warning("Map push failed due to version conflict");
    return false;
  }
  GetLogger().info("Map and version successfully pushed to S3");
  return true;
}

void S3Keystore::BatchDeleteItemsImpl(const FencePass& pass,
                                      const uint64_t& index, const std::vector<uint64_t>& keys) {
  // An empty batch only logs; deletes here add tombstones and leave slab contents as they are.
  if (keys.empty()) {
    GetLogger().warning("No keys provided for batch deletion");
    return;
  }
  GetLogger().info("BatchDeleteItems: Adding " + std::to_string(keys.size()) + " tombstones");
  AddTombstones(pass, index, keys);
}

void S3Keystore::DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) {
  GetLogger().info("Deleting item from S3 with key: " + std::to_string(key));
  // Removes the item's own object, absent or not, and tombstones the key, which also hides any
  // copy in a slab.
  DeleteObject(CreateDataKey(index, key));
  AddTombstones(pass, index, {key});
  GetLogger().info("Item successfully deleted from S3");
}

// ---- Reads -----------------------------------------------------------------------------------

vorlix::Array2D<unsigned char> S3Keystore::GetItem(const uint64_t& index, const uint64_t& key) {
  GetLogger().info("Getting item from S3");
  // Tombstones are checked first, so a deleted key reads empty even while an object or slab still
  // holds it.
  if (GetTombstones(index).contains(key)) {
    GetLogger().info("Key is tombstoned, returning empty");
    return {};
  }
  // The per-item object is tried before the slabs; only when it is absent or empty does the full
  // slab scan run.
  std::vector<unsigned char> direct = GetObject(CreateDataKey(index, key));
  if (!direct.empty()) {
    GetLogger().info("Item found in S3 (direct path)");
    return OneRow(direct);
  }
  // Reads the tombstones again and downloads every slab of the index for this one key.
  auto values = BatchGetVariableImpl(index, {key});
  if (values.empty() || values[0].empty()) {
    GetLogger().warning("Key not found in S3");
    return {};
  }
  GetLogger().info("Item found in S3 (slab)");
  return OneRow(values[0]);
}

GetMapResult S3Keystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                    const uint64_t&) {
  GetLogger().info("Getting map and version from S3");
  std::vector<unsigned char> bytes = GetObject(CreateMapKey(index, map_key));
  GetMapResult result;
  // An absent or empty map returns the default result.
  if (bytes.empty()) {
    GetLogger().warning("Map not found in S3");
    return result;
  }
  if (bytes.size() < 8) throw std::runtime_error(kMapTooSmall);
  result.version = vorlix::LoadLittleEndian64(bytes.data());
  // A map holding only its version keeps the default data.
  if (bytes.size() > 8) {
    result.data = vorlix::Array2D<unsigned char>(
        std::vector<unsigned char>(bytes.begin() + 8, bytes.end()), bytes.size() - 8);
  }
  GetLogger().info("Map and version retrieved from S3");
  return result;
}

vorlix::Array2D<unsigned char> S3Keystore::BatchGetItemsImpl(const uint64_t& index,
                                                             const std::vector<uint64_t>& keys) {
  if (keys.empty()) {
    GetLogger().warning(kNoRetrievalKeys);
    return {};
  }
  // The width comes from SetValueSizeImpl for this index; 0 throws before any download.
  const size_t width = value_sizes_.Get(index);
  if (width == 0) {
    throw std::invalid_argument("Data size must be a multiple of the number of columns");
  }
  auto tombstones = GetTombstones(index);
  // Rows of tombstoned, missing or wrong-width keys are left as the Array2D was made; under width
  // 16 a 12-byte value is skipped.
  vorlix::Array2D<unsigned char> rows(keys.size(), width);
  // Every call downloads all slabs of the index, however few keys are asked for.
  auto map = BuildKeyValueMap(index);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (tombstones.contains(keys[i])) continue;
    auto it = map.find(keys[i]);
    if (it == map.end() || it->second.size() != width) continue;
    std::memcpy(rows.row(i), it->second.data(), width);
  }
  return rows;
}

std::vector<std::vector<unsigned char>> S3Keystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  if (keys.empty()) {
    GetLogger().warning(kNoRetrievalKeys);
    return {};
  }
  auto tombstones = GetTombstones(index);
  auto map = BuildKeyValueMap(index);
  std::vector<std::vector<unsigned char>> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (tombstones.contains(keys[i])) continue;
    auto it = map.find(keys[i]);
    // Missing or tombstoned keys leave an empty vector at their position; found values are copied
    // out of the map.
    if (it != map.end()) values[i] = it->second;
  }
  return values;
}

// ---- Config items ----------------------------------------------------------------------------

void S3Keystore::PushConfigItemImpl(const FencePass& /*pass*/,
                                    const std::string& name, const unsigned char* data,
                                size_t length) {
  GetLogger().info("Pushing config item to S3");
  // An empty tag makes PutConfigObject write unconditionally.
  PutConfigObject(CreateConfigKey(name), data, length, {});
  GetLogger().info("Config item successfully pushed to S3");
}

bool S3Keystore::PushConfigItemIfImpl(const FencePass& /*pass*/,
                                      const std::string& name, const unsigned char* data,
                                  size_t length, const std::string& tag) {
  GetLogger().info("Pushing config item to S3");
  // A non-empty tag must match the stored ETag; an empty one writes unconditionally, as
  // PushConfigItemImpl does.
  if (!PutConfigObject(CreateConfigKey(name), data, length, tag)) {
    GetLogger().info("Config item changed since it was read; not pushed to S3");
    return false;
  }
  GetLogger().info("Config item successfully pushed to S3");
  return true;
}

bool S3Keystore::PutConfigObject(const std::string& name, const unsigned char* data,
                                 size_t length, const std::string& etag) {
  HeldConfigWrite hold;
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    // A write held for this config name is taken out under held_mutex_, so only one call consumes
    // it.
    if (name == CreateConfigKey(held_config_name_)) {
      hold = std::move(held_config_write_);
      held_config_write_ = nullptr;
    }
  }
  if (hold) {
    // A conditional held write still requires a server that honours conditions.
    if (!etag.empty()) RequireConditionalWrites();
    std::shared_ptr<S3Client> client = client_;
    const std::string bucket = config_.bucket;
    auto bytes = std::make_shared<std::vector<unsigned char>>(data, data + length);
    // The held callback gets a closure that can do the real put later; it owns copies of the
    // client handle, bucket, name, bytes and tag, so it needs neither this keystore nor the
    // caller's buffer.
    hold([client, bucket, name, bytes, etag] {
      return client->PutObject(bucket, name, bytes->data(), bytes->size(), etag, false).success;
    });
    // The caller is told the write got no answer, while the closure may still store it.
    throw StoreUnavailableError("Failed to put object " + name +
                                ": no answer from the server (a write held for a test)");
  }
  // Without a tag the write is unconditional and reported as stored.
  if (etag.empty()) {
    PutObject(name, data, length);
    return true;
  }
  return PutObjectConditional(name, data, length, etag);
}

vorlix::Array2D<unsigned char> S3Keystore::LoadConfigItem(const std::string& name) {
  // Discards the ETag; a missing item still throws.
  std::string tag;
  return LoadConfigItemTagged(name, &tag);
}

vorlix::Array2D<unsigned char> S3Keystore::LoadConfigItemTagged(const std::string& name,
                                                                std::string* tag) {
  GetLogger().info("Loading config item from S3");
  auto [bytes, etag] = GetObjectWithETag(CreateConfigKey(name));
  // A missing or empty config object throws instead of returning empty.
  if (bytes.empty()) {
    GetLogger().warning("Config item not found in S3");
    throw std::runtime_error("Config item not found");
  }
  GetLogger().info("Config item found in S3");
  *tag = std::move(etag);
  return OneRow(bytes);
}

bool S3Keystore::ConfigItemExists(const std::string& name) {
  // Uses HEAD, so a missing bucket throws instead of reading as absent.
  return ObjectExists(CreateConfigKey(name));
}

void S3Keystore::DeleteConfigItemImpl(const FencePass& /*pass*/, const std::string& name) {
  GetLogger().info("Deleting config item from S3: " + name);
  DeleteObject(CreateConfigKey(name));
  GetLogger().info("Config item successfully deleted from S3");
}

// ---- Write fences --------------------------------------------------------------------------------

std::vector<uint8_t> S3Keystore::ReadWriteFence(const uint64_t& index) {
  // An absent fence reads as empty bytes.
  std::vector<unsigned char> bytes = GetObject(CreateFenceKey(index));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool S3Keystore::ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                                 const std::vector<uint8_t>& mine) {
  // An empty token would be indistinguishable from an absent fence.
  if (mine.empty()) throw std::invalid_argument("A write fence token must not be empty");
  const std::string name = CreateFenceKey(index);
  auto [bytes, etag] = GetObjectWithETag(name);
  const std::vector<uint8_t> stored(bytes.begin(), bytes.end());
  // Claiming again with the token already stored succeeds without a write.
  if (stored == mine) return true;
  if (stored != expected) return false;
  if (stored.empty()) etag.clear();
  // Compare-and-set: with expected empty and no object, mine is written create-only; false means
  // another claim got there between the read and this write.
  return PutObjectConditional(name, mine.data(), mine.size(), etag);
}

std::vector<std::string> S3Keystore::ListConfigItems() {
  const std::string prefix = config_.prefix + "config/";
  std::set<std::string> names;
  for (const auto& name : ListObjects(prefix)) {
    // Skips names outside the prefix and the bare folder name itself.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    // config/abc.vei gives abc, a bare .vei of four characters is skipped, and std::set keeps abc
    // once when both abc.vvs and abc.vei exist, returning names sorted.
    if (rest.size() > 4 && (rest.ends_with(".vvs") || rest.ends_with(".vei"))) {
      names.insert(rest.substr(0, rest.size() - 4));
    }
  }
  return {names.begin(), names.end()};
}

// ---- Index-wide operations -------------------------------------------------------------------

std::string S3Keystore::DeleteAllUnder(const std::string& prefix, const std::string& family) {
  // Returns the first error text of a chunk that could not be fully deleted, or empty when all
  // went; an unreachable server or refused credentials throw instead.
  std::vector<std::string> names = ListObjects(prefix);
  if (names.empty()) return {};
  if (family == "slab") GetLogger().info("Deleting " + std::to_string(names.size()) + " slabs");
  std::string first_error;
  for (size_t first = 0; first < names.size(); first += kDeleteChunk) {
    std::vector<std::string> chunk(names.begin() + first,
                                   names.begin() + std::min(names.size(), first + kDeleteChunk));
    std::string error;
    for (int attempt = 0; attempt < kDeleteAttempts && !chunk.empty(); ++attempt) {
      std::vector<DeleteObjectsFailure> failures;
      S3Outcome outcome = client_->DeleteObjects(config_.bucket, chunk, &failures);
      if (!outcome.success) {
        // The client retried what may pass; an unreachable server or refused credentials stay.
        if (Unusable(outcome)) Fail("Failed to delete index data from S3: ", outcome);
        error = FailureText(outcome);
        // A failed request keeps the whole chunk and its text as the error.
        continue;  // the whole chunk again
      }
      std::vector<std::string> again;
      error.clear();
      for (const auto& failure : failures) {
        // A key already gone counts as deleted.
        if (failure.code == "NoSuchKey") continue;  // already gone
        again.push_back(failure.key);
        if (error.empty()) {
          error = failure.key + ": " + (failure.message.empty() ? failure.code : failure.message);
        }
      }
      // Only keys that failed go to the next round; when none did, the loop ends.
      chunk.swap(again);
    }
    if (!chunk.empty()) {
      GetLogger().warning("Failed to delete some " + family + " objects: " + error);
      if (first_error.empty()) first_error = error;
    }
  }
  return first_error;
}

void S3Keystore::DeleteIndexImpl(const uint64_t& index) {
  GetLogger().info("Deleting index data from S3");
  const std::string ns = NamespaceHex(index);
  // All three families are tried before any error is reported; the slab error comes first, then
  // data, then map.
  std::string error = DeleteAllUnder(CreateSlabPrefix(index), "slab");
  std::string data_error = DeleteAllUnder(config_.prefix + "data/" + ns + "/", "data");
  std::string map_error = DeleteAllUnder(config_.prefix + "map/" + ns + "/", "map");
  if (error.empty()) error = data_error;
  if (error.empty()) error = map_error;
  if (!error.empty()) {
    // The tombstones stay: they still hide deleted keys of the slabs that are left.
    throw std::runtime_error("Failed to delete index data from S3: " + error);
  }
  {
    // Under the same lock as tombstone reads and updates, the stored object and the cached state
    // are both removed.
    std::lock_guard<vorlix::InheritableMutex> lock(tombstone_mutex_);
    DeleteObject(CreateTombstoneKey(index));
    tombstones_.erase(index);
  }
  GetLogger().info("Index data successfully deleted from S3");
}

std::vector<unsigned long long> S3Keystore::GetAllKeys(const uint64_t& index) {
  // When CacheCopy gives a cached copy, it answers without touching the store.
  if (const auto copy = CacheCopy(index)) return copy->GetAllKeys(index);
  auto tombstones = GetTombstones(index);
  std::vector<std::string> names = ListObjects(CreateSlabPrefix(index));
  if (names.empty()) return {};
  GetLogger().info("Loading keys from " + std::to_string(names.size()) + " slabs");
  std::vector<unsigned long long> keys;
  absl::flat_hash_set<uint64_t> seen;
  // Each key appears once, in first-seen order across slabs, whatever its value.
  for (const auto& slab : DownloadObjects(names, kGetSlabs)) {
    if (slab.empty()) continue;
    std::vector<uint64_t> slab_keys;
    std::vector<std::vector<unsigned char>> values;
    UnpackVariableSlab(slab, slab_keys, values);
    for (uint64_t key : slab_keys) {
      if (seen.insert(key).second) keys.push_back(key);
    }
  }
  if (!tombstones.empty()) {
    size_t before = keys.size();
    std::erase_if(keys, [&](unsigned long long key) { return tombstones.contains(key); });
    GetLogger().info("Filtered " + std::to_string(before - keys.size()) + " tombstoned keys");
  }
  return keys;
}

// Counts what GetAllKeys returns, which downloads every slab unless a cached copy answers.
uint64_t S3Keystore::GetTotalSize(const uint64_t& index) { return GetAllKeys(index).size(); }

// The width lives only in memory, per index, in value_sizes_.
void S3Keystore::SetValueSizeImpl(const uint64_t& index, size_t size) { value_sizes_.Set(index, size); }

size_t S3Keystore::GetValueSizeImpl(const uint64_t& index) const { return value_sizes_.Get(index); }

bool S3Keystore::EagerLoadAllData(const uint64_t& index, ThreadSafeMemoryKeystore* cache) {
  // Returns false without loading when there is no cache or no slab; true only when at least one
  // row or value was cached.
  if (cache == nullptr) return false;
  auto tombstones = GetTombstones(index);
  std::vector<std::string> names = ListObjects(CreateSlabPrefix(index));
  if (names.empty()) return false;
  auto slabs = DownloadObjects(names, kGetSlabs);
  const size_t width = value_sizes_.Get(index);
  // The cache gets the width even when it is 0.
  cache->SetValueSizeImpl(index, width);
  // The copy holds what a read of the store returns, as the other stores' loads copy it: rows of
  // the vectors role only at the row width (a value of another width reads as missing), exact
  // values of the other roles (values of the row width as rows: the same bytes). The slabs are
  // replayed in order, so a later slab's value that reads as missing takes out an earlier one.
  const bool rows_only = store_type_ == BackingStoreType::VECTORS;
  // With width 0 no value is cached as a row.
  const bool rows_first = IsFixedRowRole(store_type_) && width > 0;
  bool pushed = false;
  for (const auto& slab : slabs) {
    if (slab.empty()) continue;
    std::vector<uint64_t> keys;
    std::vector<std::vector<unsigned char>> values;
    UnpackVariableSlab(slab, keys, values);
    std::vector<size_t> row_entries;
    std::vector<uint64_t> row_keys, value_keys, missing;
    std::vector<std::vector<unsigned char>> exact;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (tombstones.contains(keys[i])) continue;
      // VECTORS with width 16: a 16-byte value is a row and a 12-byte value drops the key; INDEX
      // with width 16: the 12-byte value is cached exactly; VECTORS with width 0: every key is
      // dropped.
      if (rows_first && values[i].size() == width) {
        row_entries.push_back(i);
        row_keys.push_back(keys[i]);
      } else if (!rows_only && !values[i].empty()) {
        value_keys.push_back(keys[i]);
        exact.push_back(std::move(values[i]));
      } else {
        missing.push_back(keys[i]);
      }
    }
    if (!row_keys.empty()) {
      vorlix::Array2D<unsigned char> rows(row_keys.size(), width);
      for (size_t r = 0; r < row_entries.size(); ++r) {
        std::memcpy(rows.row(r), values[row_entries[r]].data(), width);
      }
      cache->CacheRows(index, row_keys, rows);
    }
    if (!value_keys.empty()) cache->CacheValues(index, value_keys, exact);
    // Drop removes what an earlier slab may have cached for these keys, so the copy matches a read
    // of the store.
    if (!missing.empty()) cache->Drop(index, missing);
    // Dropped keys alone do not count as loaded data.
    pushed = pushed || !row_keys.empty() || !value_keys.empty();
  }
  return pushed;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
