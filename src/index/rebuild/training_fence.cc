#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "engine/client.h"
#include "engine/engine_errors.h"
#include "index/operation_errors.h"
#include "index/rebuild/rebuild_coordinator.h"
#include "index/training_phase.h"

namespace vorlix {

namespace {

constexpr char kPuttingBack[] =
    "The rebuild failed; putting the index back once the store answers again: ";
constexpr char kReleaseFailed[] =
    "Could not release the counter map after a failed rebuild; writers take the fence over "
    "once its lease lapses: ";
constexpr char kLeftToFinish[] =
    "The rebuild failed after the new configuration was stored; the next call of any client "
    "finishes it";
constexpr char kLeftToLapse[] =
    "The rebuild failed after the new configuration was stored and could not be handed over; "
    "the next call of any client finishes it once its lease lapses: ";

}  // namespace

TrainingFence::TrainingFence(const RebuildSite& site, uint64_t n_lists, TrainingRecord old_state)
    : site_(site),
      old_lists_(site.client->vocab_size()),
      lists_(std::max<size_t>(old_lists_, n_lists) + 1),
      lift_to_(old_lists_),
      owner_(site, TrainingRecord{}) {
  vorlix_encrypted_index::Client& client = *site_.client;
  // The anchors as they are before the fence: the claim after it is refused when another
  // client claimed them meanwhile (it took the rebuild over while this one was held up).
  const std::vector<std::vector<uint8_t>> anchors = client.ReadWriteFences();
  // No other client can see the fence before the map that carries it is sent, right after the
  // edit of the attempt that stores it: the lease counts from that edit (a pause before it,
  // while others wrote freely and the map moved on, costs this owner nothing).
  std::chrono::steady_clock::time_point raising;
  client.CommitCounters([&](std::vector<uint32_t>& counters, size_t stored_lists) {
    if (stored_lists != old_lists_ || !client.ParametersUnchanged()) {
      throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
    }
    raising = std::chrono::steady_clock::now();
    fenced_.assign(counters.begin(), counters.begin() + old_lists_);
    replaced_version_ = client.counter_map_version();
    counters.resize(lists_, 0);
  });
  raised_ = true;
  owner_.CountLeaseFrom(raising);
  TrainingRecord record = owner_.record();
  record.old_lists = old_lists_;
  record.new_lists = n_lists;
  record.fence_lists = lists_;
  record.old_version = old_state.old_version;
  record.old_trained = old_state.old_trained;
  record.old_sq = std::move(old_state.old_sq);
  record.old_counters = fenced_;
  bool claimed = false;
  try {
    site_.EnterPhase(training_phase::kFenceRaised);
    claimed = owner_.ClaimFence(anchors);
    if (!claimed) owner_.MarkLost();
    owner_.ThrowIfLost();
    owner_.Store(std::move(record));
  } catch (...) {
    owner_.ThrowIfLost();
    // Not claimed: no write of this owner can pass; the lease lapses (the record is absent).
    if (claimed) LiftBack();
    throw;
  }
}

TrainingFence::~TrainingFence() {
  // A fence lost to another client is that client's: nothing more is written.
  if (!raised_ || owner_.lost()) return;
  if (lift_to_ == old_lists_) {
    LiftBack();
    return;
  }
  // The new configuration is stored: the old postings may be gone. The next client that meets
  // the fence finishes the rebuild from the stored rows.
  std::string failure;
  if (RetryForOneLease([&] { owner_.Release(); }, failure)) {
    site_.log->error(kLeftToFinish);
  } else {
    site_.log->error(std::string(kLeftToLapse) + failure);
  }
}

TrainingFence::Settled TrainingFence::SettleEarlierWriters() {
  vorlix_encrypted_index::Client& client = *site_.client;
  Settled settled;
  settled.old_postings = client.PostingLabels(fenced_);
  // Writers that committed before the fence write their rows, then their postings. Stores that
  // check the fence refuse their writes from the claim on; elsewhere their clocks stop them
  // within one lease of the fence.
  if (client.StoresCheckWriteFence()) {
    settled.missing = client.MissingPostings(settled.old_postings);
    return settled;
  }
  settled.missing = WaitForPostings(client, settled.old_postings,
                                    std::chrono::steady_clock::now() + owner_.lease());
  return settled;
}

std::vector<uint64_t> WaitForPostings(vorlix_encrypted_index::Client& client,
                                      const std::vector<uint64_t>& labels,
                                      std::chrono::steady_clock::time_point deadline) {
  std::vector<uint64_t> missing = client.MissingPostings(labels);
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    missing = client.MissingPostings(missing);
  }
  return missing;
}

void TrainingFence::ThrowIfLost() {
  owner_.FindOutIfLost();
  owner_.ThrowIfLost();
}

void TrainingFence::ClearCounters() {
  owner_.EditFencedMap(lists_, [&](std::vector<uint32_t>& counters) { counters.assign(lists_, 0); });
  owner_.Store(TrainingRecord::Stage::kOldPostingsDeleted);
}

void TrainingFence::Lift() {
  Resize(lift_to_);
  raised_ = false;
  try {
    owner_.Remove();
  } catch (const std::exception& e) {
    // A record without its fence is ignored by everyone.
    site_.log->warning(std::string("Could not delete the training record: ") + e.what());
  }
}

// Cuts the map back to the old lists (the old postings are intact), tried for one lease.
void TrainingFence::LiftBack() {
  std::string failure;
  const bool lifted = RetryForOneLease(
      [&] {
        if (raised_) {
          if (!site_.client->KeepsConfigItems() || owner_.StillOwned()) Resize(old_lists_);
          raised_ = false;
        }
        owner_.Remove();
      },
      failure);
  if (!lifted) {
    owner_.StopRenewing();
    site_.log->error(std::string(kReleaseFailed) + failure);
  }
}

// Runs `attempt` until it returns, again every tenth of the lease for one lease, so that a
// store that comes back meanwhile (a restarted server) gets the index back at once rather than
// after the lease. The first failure is logged at WARNING; false (with the last failure's text
// in `failure`) when no attempt succeeded.
bool TrainingFence::RetryForOneLease(const std::function<void()>& attempt, std::string& failure) {
  const auto deadline = std::chrono::steady_clock::now() + owner_.lease();
  for (bool first = true;; first = false) {
    try {
      attempt();
      return true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (owner_.lost()) return false;  // nothing of this owner can be written any more
    if (first) site_.log->warning(std::string(kPuttingBack) + failure);
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(owner_.lease() / 10);
  }
}

void TrainingFence::Resize(size_t lists) {
  owner_.EditFencedMap(lists_, [&](std::vector<uint32_t>& counters) { counters.resize(lists); });
}

}  // namespace vorlix
