/*
 * Tests how postings are derived. Each list's salt and seed are HMACs of its id, and a seed is
 * walked down a counter's bits by repeated SHA3 to a leaf. A label and a mask are then hashed from
 * salt halves joined with leaf halves. Reference functions rebuild the walk and the posting
 * directly, and the tests compare them with the single, batched (PostingHasher), incremental
 * (PathStates) and multi-threaded (IngestCentroids) paths. The last tests cover refused inputs and
 * their logged errors, unmasking of item-id rows, per-list counting and small byte and field
 * conversions.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/hmac.h"
#include "engine/conversions.h"
#include "engine/ingest_centroids.h"
#include "engine/item_id_shas.h"
#include "engine/posting_labels.h"
#include "engine/salts_and_seeds.h"
#include "engine/tree_walk.h"
#include "support/reference_digests.h"

namespace vorlix_encrypted_index::internal::encrypted_index {
namespace {

using cryptography::Key;
using vorlix_test::ReferenceSha3_256;
using vorlix_test::ReferenceSha3_64;

// Each byte is seed * 11 + i * 3, truncated, giving a distinct fixed key per seed.
Key TestKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 11 + i * 3);
  return k;
}

// The walk and the posting written out from their definitions, on OpenSSL's SHA3.
std::array<uint8_t, 32> ReferenceLeaf(const std::array<uint8_t, 32>& seed, uint32_t n, uint32_t depth) {
  std::array<uint8_t, 32> node = seed;
  for (uint32_t j = 0; j < depth; ++j) {
    // Bits are walked from the highest walked bit down to bit 0; for example, n = 6 at depth 4
    // XORs in 0, 1, 1, 0 before the four hashes.
    const uint32_t bit = depth - 1 - j;
    // Bits at 32 or above count as 0, because shifting a uint32_t by 32 or more is undefined; this
    // lets depths above 32, such as 40, walk leading zero bits.
    node[0] ^= bit < 32 ? (n >> bit) & 1 : 0;
    node = ReferenceSha3_256(node.data(), node.size());
  }
  return node;
}

std::pair<uint64_t, uint64_t> ReferencePosting(const SaltsAndSeeds& record, uint32_t n, uint32_t depth) {
  const auto leaf = ReferenceLeaf(record.seed, n, depth);
  // The label hashes the salt's first 16 bytes followed by the leaf's first 16 bytes; the mask
  // hashes the second halves in the same way.
  std::vector<uint8_t> a(record.salt.begin(), record.salt.begin() + 16);
  a.insert(a.end(), leaf.begin(), leaf.begin() + 16);
  std::vector<uint8_t> b(record.salt.begin() + 16, record.salt.end());
  b.insert(b.end(), leaf.begin() + 16, leaf.end());
  return {ReferenceSha3_64(a), ReferenceSha3_64(b)};
}

// Returns the what() text of an E thrown by f, or "<not thrown>"; exceptions of any other type
// pass through.
template <typename E, typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<not thrown>";
}

TEST(SaltsAndSeedsTest, RecordsAreHmacsOfTheLittleEndianListId) {
  const Key index_key = TestKey(1), name_key = TestKey(2);
  const auto records = ComputeSaltsAndSeeds({0x01020304, 7, 7}, index_key, name_key);
  ASSERT_EQ(records.size(), 3u);
  // These are the little-endian bytes of 0x01020304: the salt is the HMAC under name_key, the seed
  // the HMAC under index_key.
  const std::vector<uint8_t> id = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(records[0].salt, cryptography::ComputeHMAC256(name_key, id));
  EXPECT_EQ(records[0].seed, cryptography::ComputeHMAC256(index_key, id));
  EXPECT_EQ(records[1].salt, records[2].salt);
  EXPECT_EQ(records[1].seed, records[2].seed);

  // Swapping the two keys swaps salt and seed, so both come from the same id bytes and differ only
  // in the key.
  const auto swapped = ComputeSaltsAndSeeds({7}, name_key, index_key);
  EXPECT_EQ(swapped[0].salt, records[1].seed);
  EXPECT_EQ(swapped[0].seed, records[1].salt);

  // The records cover ids 0 to 7, so entry 7 must equal the record computed above for id 7.
  const auto all = ComputeAllSaltsAndSeeds(8, index_key, name_key);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[7].seed, records[1].seed);
  EXPECT_TRUE(ComputeAllSaltsAndSeeds(0, index_key, name_key).empty());
}

TEST(TreeWalkTest, WalkAndPostingFollowTheirDefinitions) {
  const auto record = ComputeAllSaltsAndSeeds(3, TestKey(3), TestKey(4))[2];
  for (uint32_t depth : {1u, 4u, 32u}) {
    // 0x80000000 sets only bit 31, which a walk of depth 1 or 4 never reaches.
    for (uint32_t n : {0u, 1u, 6u, 0x80000000u, 0xFFFFFFFFu}) {
      const auto leaf = cpu::GenerateNodeSHA3(n, record.seed, depth);
      EXPECT_EQ(leaf, ReferenceLeaf(record.seed, n, depth)) << depth << " " << n;
      const auto expected = ReferencePosting(record, n, depth);
      EXPECT_EQ(cpu::GenerateKeyValueHash(record.salt, leaf), expected);
      EXPECT_EQ(cpu::GenerateKeyHash(record.salt, leaf), expected.first);
      std::vector<uint64_t> keys(2), values(2);
      // Only the given slot, 1, is written.
      cpu::PerformHashing(record.salt, leaf, keys, values, 1);
      EXPECT_EQ(values[1], expected.second);
      // The XOR form stores the label and XORs the mask into the value passed in, here 0x1234.
      cpu::PerformHashingXOR(record.salt, leaf, keys, values, 0, 0x1234);
      EXPECT_EQ(keys[0], expected.first);
      EXPECT_EQ(values[0], 0x1234 ^ expected.second);
    }
  }
  // A walk of depth 0 hashes nothing and returns the seed.
  EXPECT_EQ(cpu::GenerateNodeSHA3(5, record.seed, 0), record.seed);
}

TEST(TreeWalkTest, PostingsHashedTogetherEqualOneByOne) {
  const auto records = ComputeAllSaltsAndSeeds(3, TestKey(9), TestKey(10));
  for (size_t count : {0, 1, 5, 8, 13}) {
    // The constructor argument caps the number of Adds, as the length_error below shows; 13 is the
    // largest count tried.
    cpu::PostingHasher hasher(13);
    std::vector<uint64_t> keys(2 * count + 1, 0), values(2 * count + 1, 0);
    std::vector<uint64_t> expected_keys = keys, expected_values = values;
    for (size_t p = 0; p < count; ++p) {
      const auto& record = records[p % records.size()];
      const auto leaf = cpu::GenerateNodeSHA3(static_cast<uint32_t>(p * 7), record.seed, 32);
      // For count 5 the slots are 10, 8, 6, 4 and 2, so the odd slots and slot 0 stay 0 and Store
      // must leave them untouched.
      const size_t slot = 2 * count - 2 * p;  // out of order, with gaps
      hasher.Add(record.salt, leaf, slot, 0x1111 * p);
      cpu::PerformHashingXOR(record.salt, leaf, expected_keys, expected_values, slot, 0x1111 * p);
    }
    hasher.Store(keys, values);
    EXPECT_EQ(keys, expected_keys) << count;
    EXPECT_EQ(values, expected_values) << count;
  }
  cpu::PostingHasher full(1);
  full.Add(records[0].salt, records[0].seed, 0, 1);
  EXPECT_THROW(full.Add(records[0].salt, records[0].seed, 0, 1), std::length_error);
}

TEST(TreeWalkTest, NeighbouringCountersShareTheirUpperNodes) {
  const auto record = ComputeAllSaltsAndSeeds(1, TestKey(5), TestKey(6))[0];
  cpu::PathStates zero, one;
  cpu::RecomputePathStates(record.seed, 0, 32, zero);
  cpu::RecomputePathStates(record.seed, 1, 32, one);
  // Depth 32 gives 33 states, from the seed at index 0 to the leaf at 32.
  ASSERT_EQ(zero.size(), 33u);
  // Counters 0 and 1 differ only in bit 0, which is walked last, so all nodes above the leaf are
  // shared.
  for (size_t j = 0; j <= 31; ++j) EXPECT_EQ(zero[j], one[j]) << j;
  EXPECT_NE(zero[32], one[32]);
  EXPECT_EQ(one[32], cpu::GenerateNodeSHA3(1, record.seed, 32));
}

TEST(TreeWalkTest, AdvanceRecomputesOnlyTheLevelsBelowTheHighestChangedBit) {
  const auto record = ComputeAllSaltsAndSeeds(1, TestKey(7), TestKey(8))[0];
  const uint32_t depth = 32;
  struct Case {
    uint32_t from, to, recomputed;  // levels at the bottom that must be rewritten
  } cases[] = {{0, 1, 1}, {7, 8, 4}, {8, 7, 4}, {5, 5, 0}, {0, 0xFFFFFFFF, 32}, {12, 13, 1}};
  for (const auto& tc : cases) {
    cpu::PathStates states;
    cpu::RecomputePathStates(record.seed, tc.from, depth, states);
    // Poison the nodes that must be neither read nor written.
    const uint32_t kept = depth - tc.recomputed;  // states[0..kept] stay; states[kept] is read
    // If Advance read a poisoned node, the levels it recomputes would differ from a fresh walk; if
    // it wrote one, its first byte would no longer be 0xEE. For 7 to 8, states 0 to 27 are
    // poisoned and states 28 to 32 are checked.
    for (uint32_t j = 0; j < kept; ++j) states[j].fill(0xEE);
    cpu::AdvancePathStates(tc.from, tc.to, depth, states);
    cpu::PathStates expected;
    cpu::RecomputePathStates(record.seed, tc.to, depth, expected);
    for (uint32_t j = 0; j < kept; ++j) {
      EXPECT_EQ(states[j][0], 0xEE) << tc.from << "->" << tc.to << " wrote level " << j;
    }
    for (uint32_t j = kept; j <= depth; ++j) {
      EXPECT_EQ(states[j], expected[j]) << tc.from << "->" << tc.to << " level " << j;
    }
  }
}

TEST(TreeWalkTest, ShallowWalksIgnoreCounterBitsAboveTheDepth) {
  const auto record = ComputeAllSaltsAndSeeds(1, TestKey(9), TestKey(10))[0];
  // Depth 2: counters 3 and 4 differ in bit 2, which is not walked, and in bits 0 and 1, which are.
  cpu::PathStates states;
  // 3 is 011 and 4 is 100: the walked bits change from 11 to 00.
  cpu::RecomputePathStates(record.seed, 3, 2, states);
  cpu::AdvancePathStates(3, 4, 2, states);
  EXPECT_EQ(states[2], cpu::GenerateNodeSHA3(0, record.seed, 2));
  EXPECT_EQ(cpu::GenerateNodeSHA3(4, record.seed, 2), cpu::GenerateNodeSHA3(0, record.seed, 2));
  // Both 4 and 8 have 00 in their two walked bits, so the leaf stays the same.
  cpu::AdvancePathStates(4, 8, 2, states);  // only unwalked bits change: nothing to do
  EXPECT_EQ(states[2], cpu::GenerateNodeSHA3(0, record.seed, 2));
}

TEST(IngestCentroidsTest, PostingsMatchTheDefinition) {
  const auto records = ComputeAllSaltsAndSeeds(4, TestKey(11), TestKey(12));
  const std::vector<uint32_t> lists = {0, 3, 3, 1, 0};
  const std::vector<uint64_t> items = {10, 11, 12, 13, 10};
  const std::vector<uint32_t> counters = {0, 0, 1, 0, 0};
  // Thread counts 1, 3 and 0 must all give the same postings.
  for (int threads : {1, 3, 0}) {
    const auto tokens = cpu::IngestCentroids(lists, items, records, 32, counters, threads);
    ASSERT_EQ(tokens.keys.size(), 5u);
    for (size_t i = 0; i < lists.size(); ++i) {
      const auto [label, mask] = ReferencePosting(records[lists[i]], counters[i], 32);
      EXPECT_EQ(tokens.keys[i], label) << i;
      EXPECT_EQ(tokens.values[i], items[i] ^ mask) << i;
    }
    // Same list and counter: same posting. Different lists, same counter: different labels.
    EXPECT_EQ(tokens.keys[0], tokens.keys[4]);
    EXPECT_EQ(tokens.values[0], tokens.values[4]);
    EXPECT_NE(tokens.keys[0], tokens.keys[1]);
    // Items 1 and 2 share list 3 but have counters 0 and 1, and their labels also differ.
    EXPECT_NE(tokens.keys[1], tokens.keys[2]);
  }
  // Empty input, with the default thread count, gives empty keys and values.
  const auto empty = cpu::IngestCentroids({}, {}, records, 32, {});
  EXPECT_TRUE(empty.keys.empty() && empty.values.empty());
}

// The walks of a thread's stretch share their nodes; whatever the order of
// lists and counters, every posting must equal its own full walk.
TEST(IngestCentroidsTest, SharedWalksMatchFullWalksInAnyOrder) {
  const auto records = ComputeAllSaltsAndSeeds(5, TestKey(15), TestKey(16));
  std::vector<uint32_t> lists, counters;
  std::vector<uint64_t> items;
  // List 4 starts 16 below the 32-bit limit, so its counters wrap past 0xFFFFFFFF during the run.
  uint32_t next[5] = {0, 7, 255, 1u << 20, 0xFFFFFFF0u};
  for (uint32_t i = 0; i < 700; ++i) {
    const uint32_t list = (i * 7 + i / 5) % 5;
    lists.push_back(list);
    // Mostly consecutive counters, with jumps, repeats and steps back mixed in.
    counters.push_back(i % 97 == 0 ? next[list] - 3 : i % 89 == 0 ? next[list] : next[list]++);
    items.push_back(0x9E3779B97F4A7C15ULL * (i + 1));
  }
  // Depth 5 ignores the high counter bits, and depth 40 walks 8 zero bits above them.
  for (uint32_t depth : {32u, 5u, 40u}) {
    for (int threads : {1, 3, 8}) {
      const auto tokens = cpu::IngestCentroids(lists, items, records, depth, counters, threads);
      for (size_t i = 0; i < lists.size(); ++i) {
        const auto [label, mask] = ReferencePosting(records[lists[i]], counters[i], depth);
        ASSERT_EQ(tokens.keys[i], label) << "item " << i << " depth " << depth << " threads " << threads;
        ASSERT_EQ(tokens.values[i], items[i] ^ mask) << "item " << i;
      }
    }
  }
  // One list only: the input order is the walk order.
  const std::vector<uint32_t> one(300, 2);
  std::vector<uint32_t> up(300);
  for (uint32_t i = 0; i < 300; ++i) up[i] = 1000 + i;
  // The counters 1000 to 1299 are consecutive on list 2; every 37th posting is checked.
  const auto tokens = cpu::IngestCentroids(one, std::vector<uint64_t>(300, 5), records, 32, up, 4);
  for (size_t i = 0; i < 300; i += 37) {
    EXPECT_EQ(tokens.keys[i], ReferencePosting(records[2], up[i], 32).first) << i;
  }
}

TEST(IngestCentroidsTest, WalkOrderGroupsListsAndKeepsInputOrder) {
  // List 0 holds inputs 1 and 4, list 1 input 3, and list 2 inputs 0 and 2, each kept in input
  // order. Input using a single list, like {4, 4, 4}, gives an empty order, the same as no input.
  EXPECT_EQ(cpu::WalkOrder({2, 0, 2, 1, 0}, 3), (std::vector<uint32_t>{1, 4, 3, 0, 2}));
  EXPECT_TRUE(cpu::WalkOrder({4, 4, 4}, 5).empty());
  EXPECT_TRUE(cpu::WalkOrder({}, 1).empty());
}

TEST(IngestCentroidsTest, RefusedInputsInCheckOrder) {
  const auto records = ComputeAllSaltsAndSeeds(2, TestKey(13), TestKey(14));
  struct Case {
    std::vector<uint32_t> lists;
    std::vector<uint64_t> items;
    uint32_t depth;
    std::vector<uint32_t> counters;
    std::string message;
    std::string log;
  } cases[] = {
      {{0, 1, 1}, {1, 2}, 0, {0, 0},
       "The number of centroid Ids does not match the number item Ids.",
       "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: 3\nItem Ids: 2"},
      {{}, {}, 0, {}, "The number of round should be at least 1.",
       "The number of round should be at least 1."},
      {{0, 1}, {1, 2}, 32, {0}, "The number of counters does not match the number of item Ids.", ""},
      {{0, 2}, {1, 2}, 32, {0, 0}, "Centroid Id 2 out of range (number of centroids: 2)", ""},
  };
  for (const auto& tc : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageOf<std::invalid_argument>(
                  [&] { cpu::IngestCentroids(tc.lists, tc.items, records, tc.depth, tc.counters); }),
              tc.message);
    const std::string log = testing::internal::GetCapturedStderr();
    // Each refusal must also log an "[ERROR] " line. Where a case's log is empty, that line is
    // just the message; otherwise it carries the counts.
    EXPECT_NE(log.find("[ERROR] " + (tc.log.empty() ? tc.message : tc.log) + "\n"), std::string::npos) << log;
  }
}

TEST(DecryptItemIdShasTest, UnmasksLittleEndianRows) {
  // Three rows of 8 bytes, each holding a uint64_t in little-endian order.
  vorlix::Array2D<unsigned char> rows(3, 8);
  const uint64_t stored[] = {0x0102030405060708ULL, 0, ~0ULL};
  for (size_t r = 0; r < 3; ++r) {
    for (int b = 0; b < 8; ++b) rows.row(r)[b] = static_cast<unsigned char>(stored[r] >> (8 * b));
  }
  const std::vector<uint64_t> masks = {0xFF, 0xABCDEF, 1, 99, 100};
  const auto keys = DecryptItemIdSHAs(rows, masks);
  // 0x0102030405060708 ^ 0xFF ends in F7, and 0 ^ 0xABCDEF is the mask itself. The two masks
  // beyond the three rows go unused, so masks may outnumber rows.
  EXPECT_EQ(keys, (std::vector<uint64_t>{0x01020304050607F7ULL, 0xABCDEF, ~0ULL ^ 1}));

  // Row width is checked before the mask count: a width of 0 is refused even with no rows and no
  // masks.
  struct Case {
    size_t rows, cols, masks;
    std::string message, log;
  } cases[] = {
      {0, 0, 0, "Invalid encrypted item ID size", "Invalid encrypted item ID size\nExpected: 8\nActual: 0"},
      {2, 16, 5, "Invalid encrypted item ID size", "Invalid encrypted item ID size\nExpected: 8\nActual: 16"},
      {3, 8, 2, "value_hashes size must be at least the number of encrypted_item_id_SHAs rows",
       "value_hashes size mismatch\nExpected at least: 3\nActual: 2"},
  };
  for (const auto& tc : cases) {
    vorlix::Array2D<unsigned char> bad(tc.rows, tc.cols);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageOf<std::invalid_argument>(
                  [&] { DecryptItemIdSHAs(bad, std::vector<uint64_t>(tc.masks)); }),
              tc.message);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] " + tc.log + "\n"), std::string::npos) << log;
  }
}

TEST(ConversionsTest, CountsMasksAndByteForms) {
  std::vector<uint32_t> counts = {5, 7, 1};
  // Each item gets its list's count before adding one: list 2 gets 1, list 0 gets 5, then list 2
  // again gets 2, leaving counts at 6, 7, 3.
  EXPECT_EQ(CountCentroids({2, 0, 2}, counts), (std::vector<uint32_t>{1, 5, 2}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{6, 7, 3}));
  EXPECT_THROW(CountCentroids({0, 3}, counts), std::invalid_argument);
  // List 0 comes before the out-of-range 3 and is still not counted, so the range is checked
  // before any count changes.
  EXPECT_EQ(counts, (std::vector<uint32_t>{6, 7, 3}));  // nothing counted

  using F = vorlix::ItemFields;
  struct Case {
    std::vector<F> fields;
    uint32_t mask;
  } cases[] = {{{}, 15},
               {{F::METADATA}, 3},
               {{F::VECTOR, F::CONTENTS}, 13},
               {{F::METADATA, F::METADATA}, 3},
               {{static_cast<F>(9)}, 1}};
  // No fields gives 15, a repeated field counts once, and the unknown value 9 gives 1.
  for (const auto& tc : cases) EXPECT_EQ(EnumArrayToItemField(tc.fields), tc.mask);

  const auto bytes = ConvertMetadataToByteVectors({"{}", "", "ab"});
  EXPECT_EQ(bytes, (std::vector<std::vector<uint8_t>>{{'{', '}'}, {}, {'a', 'b'}}));
  // Six bytes at 3 columns make 2 rows.
  vorlix::Array2D<unsigned char> rows(std::vector<unsigned char>{1, 2, 3, 4, 5, 6}, 3);
  EXPECT_EQ(ConvertArray2DToVectorOfVectors(rows), (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5, 6}}));

  const auto hashes = HashMetadataFields({"abc", "", "genre"}, 2);
  // The first two hashes are checked against fixed values, and the third against the reference
  // SHA3-64 of its bytes.
  EXPECT_EQ(hashes[0], 0x3A985DA74FE225B2ULL);
  EXPECT_EQ(hashes[1], 0xA7FFC6F8BF1ED766ULL);
  EXPECT_EQ(hashes[2], ReferenceSha3_64({'g', 'e', 'n', 'r', 'e'}));
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::encrypted_index
