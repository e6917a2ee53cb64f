#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/secret_key.h"
#include "engine/client.h"
#include "index/rebuild/rebuild_coordinator.h"

namespace vorlix {

namespace crypto = vorlix_encrypted_index::internal::cryptography;

namespace {

// What a call saw of a fence, enough to tell whether anything changed since: the record's
// owner, stage and renewal count (never its plaintext quantizer), the map's version and the
// stores' anchors.
struct FenceSight {
  bool record_stored = false;
  bool record_parsed = false;
  std::array<uint8_t, 16> owner{};
  uint64_t renewals = 0;
  TrainingRecord::Stage stage = TrainingRecord::Stage::kFenced;
  bool released = false;
  uint64_t fence_lists = 0;
  size_t record_size = 0;
  uint64_t map_version = 0;
  std::vector<std::vector<uint8_t>> anchors;

  bool operator==(const FenceSight&) const = default;
};

// The sighting of a fence of one index in this process: what was seen, and the earliest time by
// which a read that saw it had ended. The owner wrote nothing between that time and the start
// of a later read that sees the same.
struct Sighting {
  FenceSight seen;
  std::chrono::steady_clock::time_point since;
};

// The sightings of every index of this process, by QuantizerCacheKey (store and index id).
class Sightings {
 public:
  static Sightings& Instance() {
    static auto* sightings = new Sightings();
    return *sightings;
  }
  // Records `seen` (read between `read_start` and `read_end`) and returns how long the same has
  // been seen, from the end of the earliest read that saw it to `read_start` (zero when it is
  // new, or the read overlaps it).
  std::chrono::steady_clock::duration Add(const QuantizerCacheKey& key, const FenceSight& seen,
                                          std::chrono::steady_clock::time_point read_start,
                                          std::chrono::steady_clock::time_point read_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = by_index_.try_emplace(Name(key), Sighting{seen, read_end});
    if (!added && !(it->second.seen == seen)) it->second = Sighting{seen, read_end};
    const auto held = read_start - it->second.since;
    return held > std::chrono::steady_clock::duration::zero() ? held
                                                              : std::chrono::steady_clock::duration::zero();
  }
  // Forgets the sighting of `key` (the fence was lifted, or is being taken over).
  void Forget(const QuantizerCacheKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    by_index_.erase(Name(key));
  }

 private:
  static std::string Name(const QuantizerCacheKey& key) {
    return key.store + '\0' + std::to_string(key.index_id);
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Sighting> by_index_;
};

// The stores' anchors name `owner`: each holds its token, or the store keeps no anchors (empty).
bool AnchorsName(const std::vector<std::vector<uint8_t>>& anchors,
                 const std::array<uint8_t, 16>& owner) {
  return std::all_of(anchors.begin(), anchors.end(), [&](const std::vector<uint8_t>& anchor) {
    return anchor.empty() || TokenNamesOwner(anchor, owner);
  });
}

}  // namespace

LapseWatch::Look LapseWatch::LookAt(const RebuildSite& site, const QuantizerCacheKey& key,
                                    const std::function<bool()>& fenced) {
  vorlix_encrypted_index::Client& client = *site.client;
  Look look;
  const auto read_start = std::chrono::steady_clock::now();
  // The anchors first: a client that takes the rebuild over claims them before it writes its
  // record, so anchors read before the record never name an owner newer than the record's.
  look.anchors = client.ReadWriteFences();
  std::vector<uint8_t> bytes = client.LoadConfigIfPresent(TrainingRecordName(site.index_name));
  client.LoadMap();
  const auto read_end = std::chrono::steady_clock::now();
  if (!fenced()) {
    crypto::WipeBytes(bytes);
    Sightings::Instance().Forget(key);
    return look;
  }
  look.map_version = client.counter_map_version();
  look.record = ParseTrainingRecord(bytes);
  FenceSight seen;
  seen.record_stored = !bytes.empty();
  seen.record_size = bytes.size();
  crypto::WipeBytes(bytes);
  if (look.record) {
    seen.record_parsed = true;
    seen.owner = look.record->owner;
    seen.renewals = look.record->renewals;
    seen.stage = look.record->stage;
    seen.released = look.record->released;
    seen.fence_lists = look.record->fence_lists;
  }
  seen.map_version = look.map_version;
  seen.anchors = look.anchors;
  std::optional<TrainingRecord>& record = look.record;
  // A record of another fence (left by an earlier rebuild) says nothing about this one.
  if (record && record->fence_lists != client.get_counter_map().size()) record.reset();
  // A released record is taken over at once while the stores' anchors still name its owner: a
  // client that took it over first has claimed them (and then rewrites the record). In a store
  // this process alone holds, no other client can be rebuilding it: a fence is taken over at
  // once when no training of this process runs (however slow one is, it is never taken from
  // it). Elsewhere, after a lease without change.
  const bool one_process = client.OneProcessAtATime();
  look.released = record && record->released && AnchorsName(look.anchors, record->owner);
  look.verdict = Verdict::kWait;
  if ((record && IsLiveTraining(record->owner)) ||
      (!look.released && one_process && AnyLiveTraining())) {
    Sightings::Instance().Forget(key);
    return look;
  }
  // The owner's lease, not this client's: from its record, else from the token it claimed the
  // anchors with (its claim precedes its record); before its claim it cannot write, and its claim
  // fails once another client claimed from the same anchors, so this client's own lease serves.
  std::optional<std::chrono::milliseconds> owner_lease;
  if (record) owner_lease = std::chrono::milliseconds(record->lease_ms);
  for (const std::vector<uint8_t>& anchor : look.anchors) {
    if (!owner_lease) owner_lease = LeaseOfToken(anchor);
  }
  const auto lease = owner_lease.value_or(TrainingLease());
  const bool lapsed = look.released || one_process ||
                      Sightings::Instance().Add(key, seen, read_start, read_end) >= lease;
  if (lapsed) look.verdict = Verdict::kTakeOver;
  return look;
}

void LapseWatch::Forget(const QuantizerCacheKey& key) { Sightings::Instance().Forget(key); }

}  // namespace vorlix
