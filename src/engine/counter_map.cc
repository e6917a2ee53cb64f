/*
 * Keeps one uint32 counter per list and commits the counters to the backing store as a single
 * encrypted, versioned row, checked against the version last read. Commit drives each attempt: it
 * reads the stored row, tests whether an earlier push with a lost reply landed, Adopts the stored
 * counters, applies the caller's edit, then calls Store. Before pushing, Store records the
 * replaced row's version and IV in a slot, so IsOwnCommit can still recognise its own push after
 * other writers have pushed over it. counters_, version_, adopted_iv_ and unconfirmed_ carry state
 * between these steps, and Store zeroes counters_ after each push it returns from.
 */
#include "engine/counter_map.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto/aes_gcm.h"
#include "engine/conversions.h"
#include "engine/engine_errors.h"
#include "storage/store_full.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;
using internal::backing_store::GetMapResult;

namespace {

int SleepBeforeRetry() {
  thread_local std::mt19937 generator(std::random_device{}());
  // generator() % 41 is 0..40, so each wait lasts 30 to 70 ms; the generator is per thread, so no
  // lock is needed.
  const int ms = 30 + static_cast<int>(generator() % 41);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ms;
}

}  // namespace

CounterMap::CounterMap(const ClientContext& context)
    : context_(context), back_off_(SleepBeforeRetry) {}

// ---- Stored form -----------------------------------------------------------------------------------

std::vector<uint8_t> CounterMap::Encode(const std::vector<uint32_t>& counters) const {
  std::vector<uint8_t> plain(4 * counters.size());
  for (size_t i = 0; i < counters.size(); ++i) {
    // Little-endian, four bytes per counter: 258 becomes 02 01 00 00.
    for (int b = 0; b < 4; ++b) plain[4 * i + b] = static_cast<uint8_t>(counters[i] >> (8 * b));
  }
  // The whole plain buffer is sealed as one row under the index key.
  vorlix::Array2D<unsigned char> row = crypto::EncryptItemsFixed(
      plain.data(), 1, plain.size(), *context_.index_key, context_.threads);
  return std::vector<uint8_t>(row.data(), row.data() + row.size());
}

std::vector<uint32_t> CounterMap::Decode(const GetMapResult& entry) const {
  const size_t length = entry.data.size();
  // An empty row means no map is stored; Adopt handles it as a new map.
  if (length == 0) return {};
  // Decryption takes such a row for an absent one and would call it "all counters zero".
  if (length >= 16 && std::all_of(entry.data.data(), entry.data.data() + 16,
                                  [](unsigned char c) { return c == 0; })) {
    context_.logger->error(errors::kCorruptCounterMap);
    throw std::runtime_error(errors::kCorruptCounterMap);
  }
  vorlix::Array2D<unsigned char> plain = crypto::DecryptItemsFixed(
      entry.data.data(), 1, length, *context_.index_key, context_.threads);
  std::vector<uint32_t> counters(plain.size() / 4);
  for (size_t i = 0; i < counters.size(); ++i) {
    const unsigned char* p = plain.data() + 4 * i;
    // Reassembles the little-endian bytes written by Encode.
    counters[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  return counters;
}

GetMapResult CounterMap::ReadBackEnd() const {
  return context_.index_store->GetMapImpl(context_.index_id, kCounterMapKey, kCounterMapVersionKey);
}

// ---- Counters held ---------------------------------------------------------------------------------

size_t CounterMap::Adopt(const GetMapResult& entry, size_t lists) {
  // Decoding comes first, so a corrupt or undecryptable row throws before any member changes.
  std::vector<uint32_t> counters = Decode(entry);
  vorlix::Logger& logger = *context_.logger;
  wiped_ = false;
  if (entry.data.size() == 0) {
    logger.warning("No map data found in the backing store. Creating a new map.");
    counters_.assign(lists, 0);
    version_ = 0;
    adopted_iv_.clear();
    // Returning lists makes a fresh map look to Resize as already the right size.
    return lists;
  }
  // The count before padding, so a Resize edit can see that the stored map differs from lists.
  const size_t stored = counters.size();
  if (counters.size() < lists) {
    logger.warning("Stored counter map has " + std::to_string(counters.size()) +
                   " lists, fewer than the index's " + std::to_string(lists) +
                   "; the missing lists start at 0");
    counters.resize(lists, 0);
  }
  counters_ = std::move(counters);
  // Becomes the expected version for the next PushMap.
  version_ = entry.version;
  // Decode has checked the row: it holds at least an IV.
  adopted_iv_.assign(entry.data.data(), entry.data.data() + crypto::kIvSize);
  logger.info("Current counter_map version: " + std::to_string(entry.version));
  return stored;
}

bool CounterMap::Store() {
  // An empty counter vector is refused before anything is written.
  if (counters_.empty()) throw std::invalid_argument(errors::kEmptyRow);
  std::vector<uint8_t> row = Encode(counters_);
  // Recorded before the push: once the push succeeds, the row that held version_ is gone, and a
  // writer whose reply was lost needs this record to recognise its own row.
  RecordReplacedRow();
  const uint64_t expected = version_;
  bool stored = false;
  try {
    // A false result is not taken as final; the read-back below decides whether this row holds the
    // version after expected.
    stored = context_.index_store->PushMap(context_.index_id, kCounterMapKey, row.data(),
                                           row.size(), kCounterMapVersionKey, expected);
  } catch (const internal::backing_store::StoreUnavailableError&) {
    throw;
  } catch (const internal::backing_store::StoreFullError&) {
    throw;
  } catch (const internal::backing_store::FenceLost&) {
    throw;
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception&) {
    // The server may have committed the push before the failure.
    if (!HoldsOwnRow(row, expected)) {
      // Kept so the next Commit attempt checks again whether this row landed.
      unconfirmed_ = std::move(row);
      unconfirmed_expected_ = expected;
      throw;
    }
    stored = true;
  }
  if (!stored) {
    if (HoldsOwnRow(row, expected)) {
      stored = true;
    } else {
      unconfirmed_ = std::move(row);
      unconfirmed_expected_ = expected;
    }
  }
  // Zeroed whatever the outcome; Commit re-adopts from the store before any further edit.
  std::fill(counters_.begin(), counters_.end(), 0);
  wiped_ = true;
  return stored;
}

namespace {

// Versions that differ by a multiple of kReplacedRowSlots share a slot, so a record lasts only
// until a later version overwrites it.
uint64_t ReplacedRowSlot(uint64_t version) { return kReplacedRowKey + version % kReplacedRowSlots; }

}  // namespace

void CounterMap::RecordReplacedRow() {
  // Version 0 means no row was adopted, so no row is being replaced.
  if (version_ == 0 || adopted_iv_.size() != crypto::kIvSize) return;
  std::vector<uint8_t> record(8 + crypto::kIvSize);
  // Layout: an 8-byte little-endian version, then the adopted row's IV.
  for (int b = 0; b < 8; ++b) record[b] = static_cast<uint8_t>(version_ >> (8 * b));
  std::copy(adopted_iv_.begin(), adopted_iv_.end(), record.begin() + 8);
  // Stored encrypted under the index key, as every other value of the index.
  const vorlix::Array2D<unsigned char> sealed = crypto::EncryptItemsFixed(
      record.data(), 1, record.size(), *context_.index_key, 1);
  context_.index_store->PushItem(context_.index_id, ReplacedRowSlot(version_), sealed.data(),
                                 sealed.size());
}

bool CounterMap::HoldsOwnRow(const std::vector<uint8_t>& row, uint64_t expected) {
  try {
    // Any read or decrypt failure counts as unconfirmed, and the caller then keeps the row
    // pending.
    return IsOwnCommit(ReadBackEnd(), row, expected);
  } catch (const std::exception&) {
    return false;  // the next attempt of a commit reads again (Commit)
  }
}

bool CounterMap::IsOwnCommit(const GetMapResult& entry, const std::vector<uint8_t>& row,
                             uint64_t expected) {
  // Nothing is pending, or the store has not moved past expected: the push did not land.
  if (row.empty() || entry.version <= expected) return false;
  bool own = false;
  // e.g. with expected 5, version 6 is compared byte for byte; version 8 means others pushed over
  // 6, so the record for 6 is consulted.
  if (entry.version == expected + 1) {
    own = entry.data.size() == row.size() &&
          std::equal(row.begin(), row.end(), entry.data.data());
  } else {
    // Another writer pushed over expected + 1 and recorded beforehand which row held it.
    const vorlix::Array2D<unsigned char> sealed = context_.index_store->GetItem(
        context_.index_id, ReplacedRowSlot(expected + 1));
    vorlix::Array2D<unsigned char> record;
    // Only a sealed record of the exact size is decrypted; anything else reads as no record.
    if (sealed.size() == 8 + crypto::kIvSize + crypto::kEncryptionOverhead) {
      try {
        record = crypto::DecryptItemsFixed(sealed.data(), 1, sealed.size(), *context_.index_key, 1);
      } catch (const std::exception&) {
        record = {};  // not a record of this index: as none
      }
    }
    uint64_t recorded = 0;
    if (record.size() == 8 + crypto::kIvSize) {
      for (int b = 0; b < 8; ++b) recorded |= static_cast<uint64_t>(record.data()[b]) << (8 * b);
    }
    // A missing, undecryptable or overwritten slot leaves recorded at 0 or at another version.
    if (recorded != expected + 1) {
      context_.logger->warning(
          "Could not tell whether a counter-map push whose reply was lost was committed (no "
          "record of the row that held version " + std::to_string(expected + 1) +
          "); it counts as refused");
      return false;
    }
    // The IV at the front of this writer's row identifies it against the IV the next writer
    // recorded.
    own = std::equal(row.begin(), row.begin() + crypto::kIvSize, record.data() + 8);
  }
  if (!own) return false;
  context_.logger->info("The counter map holds this writer's own push: it was committed");
  // What PushMap does after a push the store accepted.
  context_.index_store->MirrorMapPush(context_.index_id, kCounterMapKey, row.data(), row.size(),
                                      kCounterMapVersionKey, expected);
  // Cleared so a later attempt does not count the same push twice.
  unconfirmed_.clear();
  return true;
}

void CounterMap::Start(size_t lists) { counters_.assign(lists, 0); }

void CounterMap::Wipe(size_t lists) {
  counters_.assign(lists, 0);
  // wiped_ marks counters_ as zeroed rather than adopted.
  wiped_ = true;
}

// ---- Commits ---------------------------------------------------------------------------------------

void CounterMap::Commit(size_t lists, const Edit& edit, const std::function<void()>& after_refusal) {
  vorlix::Logger& logger = *context_.logger;
  // Reported in the final error when every attempt fails.
  std::string last_cause;
  // Runs one store step of an attempt; false when it failed in a way another attempt may mend
  // (logged, after the back-off). Bad arguments and an unreachable store end the loop at once.
  auto store_step = [&](const auto& step) {
    try {
      step();
      return true;
    } catch (const internal::backing_store::StoreUnavailableError&) {
      throw;
    } catch (const internal::backing_store::StoreFullError&) {
      throw;
    } catch (const internal::backing_store::FenceLost&) {
      throw;  // a rebuild owner that lost its fence stops at once
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::exception& e) {
      last_cause = e.what();
      const int ms = back_off_();
      logger.warning(std::string("Map update failed: ") + e.what() + ". Retrying after " +
                     std::to_string(ms) + "ms...");
      return false;
    }
  };
  // A row left pending by an earlier Commit must not count as this commit's push.
  unconfirmed_.clear();
  for (int attempt = 0; attempt < errors::kMapAttempts; ++attempt) {
    logger.info("Updating Map. Num retries: " + std::to_string(attempt));
    GetMapResult stored;
    bool own = false;
    // A push of an earlier attempt whose outcome was not known (its read-back failed) may have
    // been committed: then the edit of that attempt stands.
    if (!store_step([&] {
          stored = ReadBackEnd();
          // On a first attempt unconfirmed_ is empty, so IsOwnCommit returns false.
          own = IsOwnCommit(stored, unconfirmed_, unconfirmed_expected_);
        })) {
      continue;
    }
    // The earlier attempt's edit is already stored, so returning here keeps it from being applied
    // a second time.
    if (own) {
      logger.info("Map update succeeded.");
      return;
    }
    // Outside the retried steps: a stored map that cannot be decrypted or is corrupt reads the
    // same on every attempt.
    const size_t stored_lists = Adopt(stored, lists);
    // The edit runs on freshly adopted counters in each attempt, so the effects of refused
    // attempts are discarded.
    edit(counters_, stored_lists);
    bool committed = false;
    // A push that threw has already kept its row in unconfirmed_ when the read-back could not
    // confirm it.
    if (!store_step([&] { committed = Store(); })) continue;
    if (committed) {
      logger.info("Map update succeeded.");
      return;
    }
    last_cause = "the stored version changed (another writer committed first)";
    back_off_();
    logger.warning("Map update failed. Retrying...");
    // Runs only after a refusal, before the next attempt reads the store again.
    after_refusal();
  }
  logger.error("Map update gave up after " + std::to_string(errors::kMapAttempts) +
               " attempts; last failure: " + last_cause);
  // Reached after errors::kMapAttempts attempts without a confirmed commit.
  throw std::runtime_error(errors::MapUpdateFailed(errors::kMapAttempts));
}

std::vector<uint32_t> CounterMap::CommitBatch(const std::vector<uint32_t>& list_ids, size_t lists,
                                              const std::function<void()>& after_refusal) {
  // Overwritten by each attempt's edit, so only the values of the committed attempt are returned.
  std::vector<uint32_t> values;
  Commit(
      lists,
      [&](std::vector<uint32_t>& counters, size_t stored_lists) {
        // commit_check_ is optional and is called before the counting.
        if (commit_check_) commit_check_(StoredListCount(stored_lists));
        values = engine::CountCentroids(list_ids, counters);
      },
      after_refusal);
  return values;
}

void CounterMap::Resize(size_t lists, const std::function<void()>& after_refusal) {
  vorlix::Logger& logger = *context_.logger;
  Commit(
      lists,
      [&](std::vector<uint32_t>& counters, size_t stored_lists) {
        if (stored_lists == lists) {
          logger.info("Loaded existing counter map with correct size (" + std::to_string(lists) +
                      ")");
        } else {
          logger.info("Counter map size mismatch (has " + std::to_string(stored_lists) +
                      ", needs " + std::to_string(lists) + "), creating new empty counter map");
          // Any mismatch, larger or smaller, discards the stored counts and starts every list at
          // zero.
          counters.assign(lists, 0);
        }
      },
      after_refusal);
}

}  // namespace vorlix_encrypted_index
