/*
 * Tests that query-token generation gives, for each probed list, the same (label, mask) pairs that
 * ingest stores for item key 0 at counters 0 to count−1, whether tokens are computed fresh, read
 * from an encrypted cache hit, or made by extending a cached entry. Fixture holds 64
 * salts-and-seeds records and checks each probe's offsets range against IngestCentroids output.
 * StatsOf records the cache's hit, miss, extend and size counters after each call.
 * EncryptedTokenCachePeer reaches into the cache's shards to damage or replace a stored entry.
 * Further tests cover refused inputs and their log lines, the serialised entry layout, and the
 * encryptor's round trip and tag check.
 */
#include "engine/query_tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "common/logger.h"
#include "engine/ingest_centroids.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

namespace cpu {
// Reaches the cache's stored entries so that tests can damage one.
struct EncryptedTokenCachePeer {
  // Locks the shard that holds list_id and edits its stored encrypted entry in place. map.at
  // throws if nothing is stored for list_id, so a test must fill the entry before damaging it.
  template <typename F>
  static void Edit(EncryptedTokenCache& cache, uint32_t list_id, F&& edit) {
    // The shard index comes from the entries container's own ShardOf, so the lock guards the map
    // that actually holds list_id.
    auto& shard = cache.entries_.shard(decltype(cache.entries_)::ShardOf(list_id));
    std::unique_lock lock(shard.mutex);
    edit(shard.map.at(list_id));
  }
  // Encrypts the given plaintext with the cache's own encryptor and stores it, giving an entry
  // that authenticates but whose content can still be invalid.
  static void Put(EncryptedTokenCache& cache, uint32_t list_id, const std::vector<uint8_t>& plaintext) {
    cache.entries_.Set(list_id, cache.encryptor_.encrypt(plaintext));
  }
};
}  // namespace cpu

namespace {

using cpu::CachedCentroidData;
using cpu::EncryptedTokenCache;
using cpu::EncryptedTokenCachePeer;
using cpu::GenerateQueryTokens;
using cpu::QueryTokens;

// With 32 levels every 32-bit counter gets its own path, unlike the depth-2 test below, where
// counters repeat.
constexpr uint32_t kDepth = 32;

// Bytes step by 5 from the seed and wrap mod 256, so seed 1 gives 1, 6, 11, …; different seeds
// give different keys.
cryptography::Key TestKey(uint8_t seed) {
  cryptography::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 5 * i);
  return k;
}

// Salts and seeds of 64 lists (a probe list may not be longer than that) and an expected-token oracle built from ingest postings: ingesting
// item key 0 at (list, c) stores exactly the mask as value, so ingest yields (label, mask).
struct Fixture {
  std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(64, TestKey(1), TestKey(2));

  // Ingests count items of one list, all with key 0, at counters 0..count−1. For example, list 2
  // with count 3 gives lists {2,2,2} and counters {0,1,2}. Keys come back as labels and values as
  // masks.
  std::pair<std::vector<uint64_t>, std::vector<uint64_t>> Ingested(uint32_t list, uint32_t count,
                                                                   uint32_t depth = kDepth) const {
    std::vector<uint32_t> lists(count, list), counters(count);
    for (uint32_t c = 0; c < count; ++c) counters[c] = c;
    auto t = cpu::IngestCentroids(lists, std::vector<uint64_t>(count, 0), records, depth, counters);
    return {t.keys, t.values};
  }

  // Every probe's range equals the ingest postings of its list.
  void ExpectTokens(const QueryTokens& tokens, const std::vector<uint32_t>& probes,
                    const std::vector<uint32_t>& counters, uint32_t depth = kDepth) const {
    // There is one offset per probe plus a closing end offset, and the first one is 0.
    ASSERT_EQ(tokens.offsets.size(), probes.size() + 1);
    ASSERT_EQ(tokens.offsets[0], 0u);
    for (size_t i = 0; i < probes.size(); ++i) {
      // The expected length is the probed list's counter, so a probe of an empty list must get an
      // empty range.
      const uint32_t count = counters[probes[i]];
      ASSERT_EQ(tokens.offsets[i + 1] - tokens.offsets[i], count) << "probe " << i;
      const auto [labels, masks] = Ingested(probes[i], count, depth);
      for (uint32_t c = 0; c < count; ++c) {
        ASSERT_EQ(tokens.keys[tokens.offsets[i] + c], labels[c]) << "probe " << i << " counter " << c;
        ASSERT_EQ(tokens.masks[tokens.offsets[i] + c], masks[c]) << "probe " << i << " counter " << c;
      }
    }
    // The total sizes must equal the last offset, so no stray tokens may follow the last range.
    ASSERT_EQ(tokens.keys.size(), tokens.offsets.back());
    ASSERT_EQ(tokens.masks.size(), tokens.offsets.back());
  }
};

// The defaulted == compares all four fields, and operator<< below prints them when EXPECT_EQ
// fails.
struct Stats {
  uint64_t hits, misses, extends;
  size_t size;
  bool operator==(const Stats&) const = default;
};

Stats StatsOf(const EncryptedTokenCache& cache) {
  return {cache.getCacheHits(), cache.getCacheMisses(), cache.getCacheExtends(), cache.getCacheSize()};
}

std::ostream& operator<<(std::ostream& os, const Stats& s) {
  return os << "{hits " << s.hits << ", misses " << s.misses << ", extends " << s.extends << ", size "
            << s.size << "}";
}

TEST(QueryTokensTest, ColdHitAndExtendPathsReproduceIngestPostings) {
  Fixture f;
  EncryptedTokenCache cache;
  // Lists 1, 3 and 5 hold nothing.
  std::vector<uint32_t> counters = {3, 0, 5, 0, 1, 0};
  const std::vector<uint32_t> probes = {2, 1, 0, 4};  // list 1 is empty: no lookup

  // Lists 2, 0 and 4 each miss and are stored. Empty list 1 counts as neither hit nor miss, which
  // gives {0,3,0,3}.
  auto cold = GenerateQueryTokens(probes, f.records, counters, kDepth, &cache, 4);
  f.ExpectTokens(cold, probes, counters);
  EXPECT_EQ(StatsOf(cache), (Stats{0, 3, 0, 3}));
  EXPECT_EQ(cold.offsets[1], cold.offsets[2]);

  // The same probes again: all three non-empty lists hit.
  auto hit = GenerateQueryTokens(probes, f.records, counters, kDepth, &cache, 4);
  EXPECT_EQ(hit.keys, cold.keys);
  EXPECT_EQ(hit.masks, cold.masks);
  EXPECT_EQ(StatsOf(cache), (Stats{3, 3, 0, 3}));

  counters[2] = 9;  // list 2 grew from 5 to 9 items
  // The cached 5 tokens are extended by counters 5..8 rather than recomputed. This counts as one
  // extend, and the cache still holds 3 entries.
  auto grown = GenerateQueryTokens({2}, f.records, counters, kDepth, &cache, 2);
  f.ExpectTokens(grown, {2}, counters);
  EXPECT_EQ(StatsOf(cache), (Stats{3, 3, 1, 3}));
  CachedCentroidData entry;
  // tryGet counts as a hit itself (hits go from 3 to 4). last_counter is count−1.
  ASSERT_TRUE(cache.tryGet(2, 9, entry));
  EXPECT_EQ(entry.count, 9u);
  EXPECT_EQ(entry.last_counter, 8u);
  EXPECT_EQ(StatsOf(cache), (Stats{4, 3, 1, 3}));

  counters[2] = 3;  // fewer than cached: a hit that copies only 3
  auto fewer = GenerateQueryTokens({2}, f.records, counters, kDepth, &cache, 2);
  f.ExpectTokens(fewer, {2}, counters);
  EXPECT_EQ(StatsOf(cache), (Stats{5, 3, 1, 3}));

  // clear empties the entries and also resets all counters.
  cache.clear();
  EXPECT_EQ(StatsOf(cache), (Stats{0, 0, 0, 0}));
  // No thread count is passed, so the default applies.
  f.ExpectTokens(GenerateQueryTokens({2}, f.records, counters, kDepth, &cache), {2}, counters);
  EXPECT_EQ(StatsOf(cache), (Stats{0, 1, 0, 1}));

  // An extension long enough to be walked in several pieces side by side, none starting at 0.
  counters[2] = 203;
  // The cached 3 tokens are extended by the 200 counters 3..202.
  f.ExpectTokens(GenerateQueryTokens({2}, f.records, counters, kDepth, &cache), {2}, counters);
  EXPECT_EQ(StatsOf(cache), (Stats{0, 1, 1, 1}));
}

TEST(QueryTokensTest, WithoutCacheRepeatsAndThreadCounts) {
  Fixture f;
  // List 2 is empty, and list 3 with 300 items is probed three times in the probe list below.
  const std::vector<uint32_t> counters = {17, 2, 0, 300, 1, 64};
  const std::vector<uint32_t> probes = {3, 3, 0, 5, 2, 4, 3};
  // Every thread count must give exactly the ingest postings.
  for (int threads : {1, 3, 8}) {
    auto tokens = GenerateQueryTokens(probes, f.records, counters, kDepth, nullptr, threads);
    f.ExpectTokens(tokens, probes, counters);
  }
  // One list longer than a work item of the uncached walk: its counters are split between
  // threads, each stretch starting its walk afresh, and still give the ingest postings.
  const std::vector<uint32_t> long_list = {2, 4100, 0, 0, 0, 0};
  for (int threads : {1, 4}) {
    f.ExpectTokens(GenerateQueryTokens({1, 0, 1}, f.records, long_list, kDepth, nullptr, threads),
                   {1, 0, 1}, long_list);
    // At depth 2 the 4100 counters keep repeating four walks, and the split stretches must still
    // match ingest.
    f.ExpectTokens(GenerateQueryTokens({1}, f.records, long_list, 2, nullptr, threads), {1},
                   long_list, 2);
  }
  // Many probes of one list racing on one cache: every range is right, one entry remains.
  EncryptedTokenCache cache;
  // 64 probes of list 5, which holds 64 items.
  const std::vector<uint32_t> same(64, 5);
  auto tokens = GenerateQueryTokens(same, f.records, counters, kDepth, &cache, 8);
  f.ExpectTokens(tokens, same, counters);
  EXPECT_EQ(cache.getCacheSize(), 1u);
  // Each probe is counted exactly once, as a hit, a miss or an extend, whichever thread reached
  // the entry first.
  EXPECT_EQ(cache.getCacheHits() + cache.getCacheMisses() + cache.getCacheExtends(), 64u);
}

TEST(QueryTokensTest, ShallowDepthsMatchIngestBeyondTheirCounterRange) {
  // Depth 2 walks only the low 2 counter bits: counters 4..9 repeat the walks of 0..3. Extending
  // a cached entry across such a boundary must still give the ingest postings.
  Fixture f;
  EncryptedTokenCache cache;
  std::vector<uint32_t> counters = {3, 0, 0, 0, 0, 0};
  // Stores 3 tokens computed at depth 2.
  f.ExpectTokens(GenerateQueryTokens({0}, f.records, counters, 2, &cache), {0}, counters, 2);
  // Growing to 10 crosses counter 4, where the depth-2 walks start to repeat.
  counters[0] = 10;
  f.ExpectTokens(GenerateQueryTokens({0}, f.records, counters, 2, &cache), {0}, counters, 2);
  // The uncached path must agree as well.
  f.ExpectTokens(GenerateQueryTokens({0}, f.records, counters, 2, nullptr), {0}, counters, 2);
}

TEST(QueryTokensTest, DamagedCacheEntriesActAsMisses) {
  Fixture f;
  // Only list 1 has items, 6 of them.
  std::vector<uint32_t> counters = {0, 6, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::function<void(EncryptedTokenCache&)> damage;
  } cases[] = {
      {"ciphertext", [](EncryptedTokenCache& c) { EncryptedTokenCachePeer::Edit(c, 1, [](auto& e) { e.ciphertext[20] ^= 1; }); }},
      {"tag", [](EncryptedTokenCache& c) { EncryptedTokenCachePeer::Edit(c, 1, [](auto& e) { e.tag[0] ^= 0x80; }); }},
      {"iv", [](EncryptedTokenCache& c) { EncryptedTokenCachePeer::Edit(c, 1, [](auto& e) { e.iv[11] ^= 2; }); }},
      {"truncated ciphertext", [](EncryptedTokenCache& c) { EncryptedTokenCachePeer::Edit(c, 1, [](auto& e) { e.ciphertext.resize(8); }); }},
      {"short iv", [](EncryptedTokenCache& c) { EncryptedTokenCachePeer::Edit(c, 1, [](auto& e) { e.iv.pop_back(); }); }},
      // Authentic, but the count promises more tokens than the plaintext holds.
      {"count beyond length", [](EncryptedTokenCache& c) {
         // The layout follows the serialised form tested below: a 12-byte header whose first 8
         // bytes are the little-endian count, then 16 bytes per token. Here the count says 6, but
         // only 3 tokens follow.
         std::vector<uint8_t> plain(12 + 16 * 3, 0);
         plain[0] = 6;
         EncryptedTokenCachePeer::Put(c, 1, plain);
       }},
      {"stray bytes", [](EncryptedTokenCache& c) {
         // Exactly 6 tokens plus one extra byte, so the length must match exactly.
         std::vector<uint8_t> plain(12 + 16 * 6 + 1, 0);
         plain[0] = 6;
         EncryptedTokenCachePeer::Put(c, 1, plain);
       }},
  };
  for (const auto& tc : cases) {
    EncryptedTokenCache cache;
    // Stores a good entry (one miss).
    const auto good = GenerateQueryTokens({1}, f.records, counters, kDepth, &cache);
    tc.damage(cache);

    CachedCentroidData out;
    // The damaged entry fails, is removed, and the failed lookup counts as a second miss.
    EXPECT_FALSE(cache.tryGet(1, 6, out)) << tc.name;
    EXPECT_EQ(cache.getCacheSize(), 0u) << tc.name << ": the damaged entry is dropped";
    EXPECT_EQ(cache.getCacheMisses(), 2u) << tc.name;

    cache.clear();
    GenerateQueryTokens({1}, f.records, counters, kDepth, &cache);
    tc.damage(cache);
    // A damaged entry inside GenerateQueryTokens is recomputed: two misses in all, and one fresh
    // entry stored.
    const auto again = GenerateQueryTokens({1}, f.records, counters, kDepth, &cache);
    EXPECT_EQ(again.keys, good.keys) << tc.name;
    EXPECT_EQ(again.masks, good.masks) << tc.name;
    EXPECT_EQ(StatsOf(cache), (Stats{0, 2, 0, 1})) << tc.name << ": recomputed and stored afresh";
  }
}

TEST(QueryTokensTest, RefusedInputsInCheckOrder) {
  Fixture f;
  const std::vector<uint32_t> counters(6, 2);
  EncryptedTokenCache cache;
  struct Case {
    std::vector<uint32_t> probes;
    std::vector<uint32_t> counters;
    size_t records;
    uint32_t depth;
    std::string message, log;
  } cases[] = {
      {{0, 1, 2}, counters, 2, 0, "Number of centroid not matching the number of seeds.",
       "Number of centroid not matching the number of seeds.\\nCentroid Ids: 3 Seeds: 2"},
      {{}, counters, 6, 0, "The number of round should be at lest 1.",
       "The number of round should be at least 1."},
      {{0, 6}, counters, 6, kDepth, "Centroid Id 6 out of range (number of centroids: 6)", ""},
      {{0, 9}, counters, 64, kDepth, "Centroid Id 9 out of range (number of centroids: 6)", ""},
      {{0, 4}, {1, 1, 1, 1}, 6, kDepth, "Centroid Id 4 out of range (number of centroids: 4)", ""},
  };
  for (const auto& tc : cases) {
    std::vector<SaltsAndSeeds> records(f.records.begin(), f.records.begin() + tc.records);
    testing::internal::CaptureStderr();
    try {
      GenerateQueryTokens(tc.probes, records, tc.counters, tc.depth, &cache);
      ADD_FAILURE() << "no exception for " << tc.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The log must hold "[ERROR] " and the expected text followed by a newline. When no separate
    // log text is given, the thrown message is the expected text.
    EXPECT_NE(log.find("[ERROR] " + (tc.log.empty() ? tc.message : tc.log) + "\n"), std::string::npos) << log;
  }
  // Every refusal happens before any cache lookup or store.
  EXPECT_EQ(StatsOf(cache), (Stats{0, 0, 0, 0}));  // nothing was looked up or stored

  vorlix::Logger::default_logger().configure("warning", false);
  // Warnings go to stdout, so stdout is captured here, while errors above were captured from
  // stderr.
  testing::internal::CaptureStdout();
  const auto empty = GenerateQueryTokens({}, f.records, counters, kDepth, &cache);
  const std::string log = testing::internal::GetCapturedStdout();
  // Resets the logger so its warning setting does not reach later tests.
  vorlix::Logger::default_logger().Reset();
  // No probes give fully empty output, with not even the single 0 offset that ExpectTokens
  // expects.
  EXPECT_TRUE(empty.keys.empty() && empty.masks.empty() && empty.offsets.empty());
  EXPECT_NE(log.find("[WARNING] Empty input\n"), std::string::npos) << log;

  try {
    // This build's GPU entry point throws runtime_error with a message asking for CUDA support.
    gpu::GenerateQueryTokens({0}, f.records, counters, kDepth);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CUDA support is required"), std::string::npos);
  }
}

TEST(TokenCacheTest, SerialisedFormRoundTripsAndChecksItsLength) {
  // The entry holds three tokens, but count is 2.
  CachedCentroidData data{{1, 2, 3}, {4, 5, 6}, 2, 1};  // only the first 2 tokens are written
  std::vector<uint8_t> bytes;
  cpu::serializeCacheDataInto(data, bytes);
  // 12 header bytes + 2 tokens × 16 bytes = 44.
  ASSERT_EQ(bytes.size(), 12u + 16 * 2);
  CachedCentroidData out;
  ASSERT_TRUE(cpu::deserializeCacheDataInto(bytes, out));
  EXPECT_EQ(out.count, 2u);
  EXPECT_EQ(out.last_counter, 1u);
  EXPECT_EQ(out.keys, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(out.values, (std::vector<uint64_t>{4, 5}));

  // The sizes are: empty, shorter than the header, a bare header, one byte short, and one token
  // too many. All are refused.
  for (size_t size : {0, 11, 12, 12 + 16 * 2 - 1, 12 + 16 * 2 + 16}) {
    std::vector<uint8_t> bad = bytes;
    bad.resize(size);
    CachedCentroidData untouched{{9}, {9}, 1, 0};
    EXPECT_FALSE(cpu::deserializeCacheDataInto(bad, untouched)) << size;
    // A failed read leaves the output unchanged.
    EXPECT_EQ(untouched.keys, std::vector<uint64_t>{9});
  }
  std::vector<uint8_t> huge_count = bytes;
  huge_count[7] = 0x10;  // count 2 + 2^60: 16 * count wraps around to the real length
  // 16 × 2^60 = 2^64, which wraps to 0, so 12 + 16 × count still comes to 44. The entry must be
  // refused anyway.
  EXPECT_FALSE(cpu::deserializeCacheDataInto(huge_count, out));

  data.count = 4;
  // A count of 4 exceeds the 3 tokens held, so serialising throws.
  EXPECT_THROW(cpu::serializeCacheDataInto(data, bytes), std::invalid_argument);
}

TEST(TokenCacheTest, EncryptorRoundTripAndTagCheck) {
  cpu::AESEncryptor encryptor(TestKey(7));
  const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
  const auto a = encryptor.encrypt(plain);
  const auto b = encryptor.encrypt(plain);
  EXPECT_EQ(a.iv.size(), 12u);
  EXPECT_EQ(a.tag.size(), 16u);
  // Two encryptions of the same plaintext use different IVs.
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.ciphertext, plain);
  EXPECT_EQ(encryptor.decrypt(a), plain);
  // Empty plaintext round-trips to empty.
  EXPECT_TRUE(encryptor.decrypt(encryptor.encrypt({})).empty());

  auto altered = a;
  altered.tag[15] ^= 1;
  std::vector<uint8_t> out;
  // A changed tag makes decryptInto return a non-positive result.
  EXPECT_LE(encryptor.decryptInto(altered, out), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(5, 0));  // no unauthenticated plaintext left behind
  EXPECT_THROW(encryptor.decrypt(altered), std::runtime_error);
  cpu::AESEncryptor other(TestKey(8));
  // A different key also fails the tag check.
  EXPECT_LE(other.decryptInto(a, out), 0);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::encrypted_index
