#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/client.h"
#include "index/operation_errors.h"
#include "index/rebuild/rebuild_coordinator.h"
#include "storage/write_fence.h"

namespace vorlix {

namespace backing_store = vorlix_encrypted_index::internal::backing_store;

void TakeOverRebuild(const RebuildSite& site, const LapseWatch::Look& look,
                     const TakeoverSteps& steps) {
  vorlix_encrypted_index::Client& client = *site.client;
  const TrainingRecord* seen = look.record ? &*look.record : nullptr;
  // The fence first: once it is claimed, the stopped owner writes nothing more (its stores refuse
  // it, or its own clock stopped it), so what is read from here on is what stays. The claim is
  // made from the anchors that were watched lapse: of several clients that found the same owner
  // lapsed, one takes the rebuild, and none takes it from a client that took it over meanwhile.
  RebuildOwner owner(site, seen != nullptr ? *seen : TrainingRecord{});
  if (!owner.ClaimFence(look.anchors)) {
    throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
  }
  // The map again, now that the fence is claimed: when it moved since it was seen, the look is
  // stale (its trainer finished meanwhile, or another client of this process took the rebuild
  // over first, in a store with no anchors to claim): nothing is written, the caller looks again.
  client.LoadMap();
  if (client.counter_map_version() != look.map_version) {
    throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
  }
  // The record as the former owner left it (it may have moved on since it was seen), then this
  // owner's at once, so that no other client takes the rebuild for released or lapsed meanwhile.
  const std::optional<TrainingRecord> latest =
      ParseTrainingRecord(client.LoadConfigIfPresent(TrainingRecordName(site.index_name)));
  const bool of_this_fence = latest && latest->fence_lists == client.get_counter_map().size();
  const TrainingRecord* record = of_this_fence ? &*latest : seen;
  TrainingRecord mine;
  if (record != nullptr) mine = *record;
  owner.Store(std::move(mine));
  const bool stored_new = steps.adopt_stored(record);
  // Every change of the takeover starts with a compare-and-set at the version seen: of several
  // clients that found the fence lapsed, one goes on.
  const size_t fence_lists = client.get_counter_map().size();
  auto claim = [&](const std::function<void(std::vector<uint32_t>&)>& edit) {
    try {
      owner.EditFencedMap(fence_lists, [&](std::vector<uint32_t>& counters) {
        if (client.counter_map_version() != look.map_version) {
          throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
        }
        edit(counters);
      });
    } catch (const backing_store::FenceLost&) {
      // The map is no longer fenced as it was seen: another client ended this rebuild before
      // this one changed anything of it. Not a failure of this call: the caller looks again.
      throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
    }
  };
  if (!stored_new) {
    // The stored configuration is the old one and the old postings are intact: lift the fence.
    const size_t old_lists = record != nullptr ? record->old_lists : client.vocab_size();
    claim([&](std::vector<uint32_t>& counters) { counters.resize(old_lists); });
    site.log->warning("Rolled back the rebuild of a training that stopped before storing its "
                      "configuration");
    owner.Remove();
    return;
  }
  claim([](std::vector<uint32_t>&) {});
  try {
    owner.Store(*record);
    steps.finish(owner);
  } catch (...) {
    owner.FindOutIfLost();
    try {
      owner.Release();
    } catch (...) {
      // Left to lapse.
    }
    owner.ThrowIfLost();
    throw;
  }
  try {
    owner.Remove();
  } catch (const std::exception& e) {
    site.log->warning(std::string("Could not delete the training record: ") + e.what());
  }
  site.log->warning("Finished the rebuild of a training that stopped after storing its "
                    "configuration");
  if (steps.finished) steps.finished();
}

}  // namespace vorlix
