/*
 * Checks the keyed hashing layer against fixed expected values and a separate reference SHA3. It
 * covers HMAC output widths per mode with one known digest, SHA3 digests per mode, the 64-bit
 * keyed item and keystore keys (with and without threads), and the per-index keys and id derived
 * from one index key. The fixed-size forms (ComputeHMAC256, ComputeSHA3256) are pinned to the
 * mode-taking forms, so the two paths must stay in step. Error cases capture stderr to check both
 * the thrown message and the logged line.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/key_derivation.h"
#include "crypto/keyed_hash.h"
#include "support/reference_digests.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

using vorlix_test::Concat;
using vorlix_test::ReferenceSha3_64;
using vorlix_test::ToBytes;

// Lowercase hex, high nibble first: byte 0xA7 gives "a7" (b >> 4 is 10, b & 15 is 7); an empty
// vector gives an empty string.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Deterministic key whose byte i is seed * 3 + i, wrapping mod 256. Seed 1 gives 3, 4, 5, ... and
// seed 2 gives 6, 7, 8, ..., so keys from different seeds differ at every byte.
Key TestKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 3 + i);
  return k;
}

TEST(HmacTest, ModesGiveTheirDigests) {
  const std::vector<uint8_t> key = ToBytes(std::string("Jefe"));
  const std::vector<uint8_t> data = ToBytes(std::string("what do ya want for nothing?"));
  struct Case {
    HMACMode mode;
    size_t size;
  } cases[] = {{HMACMode::SHA_224, 28},  {HMACMode::SHA_256, 32},  {HMACMode::SHA_384, 48},
               {HMACMode::SHA_512, 64},  {HMACMode::SHA3_224, 28}, {HMACMode::SHA3_256, 32},
               {HMACMode::SHA3_384, 48}, {HMACMode::SHA3_512, 64}};
  // Each mode must yield its digest width in bytes, e.g. SHA3-384 gives 48 and SHA-224 gives 28.
  for (const auto& tc : cases) EXPECT_EQ(ComputeHMAC(key, data, tc.mode).size(), tc.size);
  // Published HMAC-SHA-256 value for this key and message.
  EXPECT_EQ(Hex(ComputeHMAC(key, data, HMACMode::SHA_256)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The fixed 32-byte form is the SHA3-256 mode.
  const Key k = TestKey(1);
  // The fixed form must equal the SHA3-256 mode for a non-empty message, and on the next line for
  // an empty one.
  EXPECT_EQ(ToBytes(ComputeHMAC256(k, data)), ComputeHMAC(ToBytes(k), data, HMACMode::SHA3_256));
  EXPECT_EQ(ToBytes(ComputeHMAC256(k, {})), ComputeHMAC(ToBytes(k), {}, HMACMode::SHA3_256));
  // Changing only the key must change the output, even with no message bytes.
  EXPECT_NE(ComputeHMAC256(k, {}), ComputeHMAC256(TestKey(2), {}));
}

TEST(HmacTest, RefusedInputs) {
  // Stderr is captured before the call so the error line written during the failure can be
  // inspected afterwards.
  testing::internal::CaptureStderr();
  try {
    // A mode cast from 8 must be refused with invalid_argument, and the log line must print that
    // numeric value.
    ComputeHMAC({1}, {1}, static_cast<HMACMode>(8));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported HMAC mode");
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] Unsupported HMAC mode: 8\n"), std::string::npos) << log;

  testing::internal::CaptureStderr();
  try {
    // An empty key with SHA-256 must fail inside the hash computation, which is reported as
    // runtime_error rather than invalid_argument.
    ComputeHMAC({}, {1, 2}, HMACMode::SHA_256);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to compute HMAC hash");
  }
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] Failed to compute HMAC hash\n"), std::string::npos) << log;
}

TEST(DigestTest, ModesAndFixedForms) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(Hex(ComputeSHA3(abc, SHA3Mode::SHA3_256)),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(ComputeSHA3(abc, SHA3Mode::SHA3_224).size(), 28u);
  EXPECT_EQ(ComputeSHA3(abc, SHA3Mode::SHA3_384).size(), 48u);
  EXPECT_EQ(ComputeSHA3(abc, SHA3Mode::SHA3_512).size(), 64u);
  // The string overload must hash the same bytes as the vector 'a', 'b', 'c'.
  EXPECT_EQ(ToBytes(ComputeSHA3256(std::string("abc"))), ComputeSHA3(abc, SHA3Mode::SHA3_256));
  EXPECT_EQ(ComputeSHA3256(abc), ComputeSHA3256(std::string("abc")));
  // An empty message is still hashed; only its first byte is pinned here.
  EXPECT_EQ(ComputeSHA3({}, SHA3Mode::SHA3_256)[0], 0xA7);

  testing::internal::CaptureStderr();
  // A mode cast from 4 must throw, and the log must name the value 4.
  EXPECT_THROW(ComputeSHA3(abc, static_cast<SHA3Mode>(4)), std::invalid_argument);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] Invalid SHA3 mode: 4\n"), std::string::npos) << log;
}

TEST(KeyedHashTest, ItemAndStoreKeysAreSha3OfKeyAndMessage) {
  const Key key = TestKey(4);
  // A duplicate, an empty name and a 200-byte name are included; the output has one entry per
  // input, in input order.
  const std::vector<std::string> names = {"a", "a", "", std::string(200, 'x'), "item-17"};
  const auto got = ComputeSHA3256String(names, key);
  ASSERT_EQ(got.size(), names.size());
  EXPECT_EQ(got[0], got[1]);
  for (size_t i = 0; i < names.size(); ++i) {
    // Each entry must equal the reference 64-bit SHA3 of the key bytes followed by the name bytes.
    EXPECT_EQ(got[i], ReferenceSha3_64(Concat(ToBytes(key), ToBytes(names[i])))) << i;
  }
  EXPECT_NE(ComputeSHA3256String({"a"}, TestKey(5))[0], got[0]);

  // 0, all-ones and a value with eight distinct bytes make the byte order of the hashed item key
  // visible.
  const std::vector<uint64_t> item_keys = {0, 1, 0x0102030405060708ULL, ~0ULL};
  const auto store_keys = DeriveKeystoreKeys(item_keys, key);
  ASSERT_EQ(store_keys.size(), item_keys.size());
  for (size_t i = 0; i < item_keys.size(); ++i) {
    std::vector<uint8_t> le(8);
    // Serialises the item key little-endian: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01,
    // the bytes hashed after the key.
    for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(item_keys[i] >> (8 * b));
    EXPECT_EQ(store_keys[i], ReferenceSha3_64(Concat(ToBytes(key), le))) << i;
    EXPECT_EQ(DeriveKeystoreKey(item_keys[i], key), store_keys[i]);
  }
  // Empty batches give empty results rather than failing.
  EXPECT_TRUE(DeriveKeystoreKeys({}, key).empty());
  EXPECT_TRUE(ComputeSHA3256String({}, key).empty());
}

TEST(KeyedHashTest, BatchesSharedOutOverThreadsKeepTheirOrder) {
  // Names of 103 and 104 bytes put key and name in one block or two; the batch is large enough
  // to be shared out over several threads.
  const Key key = TestKey(6);
  const Key other = TestKey(7);
  std::vector<std::string> names;
  std::vector<uint64_t> item_keys;
  for (size_t i = 0; i < 3000; ++i) {
    names.push_back(std::string(100 + i % 8, 'n') + std::to_string(i));
    // Spreads item keys across 64 bits; i = 0 gives key 0.
    item_keys.push_back(0x9E3779B97F4A7C15ULL * i);
  }
  // One and four threads must both return results in input order; only every seventh index is
  // checked.
  for (int threads : {1, 4}) {
    const auto got = ComputeSHA3256String(names, key, threads);
    // Two keys in one call give one result vector per key, in the order the keys were passed.
    const auto both = DeriveKeystoreKeys(item_keys, {&key, &other}, threads);
    ASSERT_EQ(both.size(), 2u);
    for (size_t i = 0; i < names.size(); i += 7) {
      ASSERT_EQ(got[i], ReferenceSha3_64(Concat(ToBytes(key), ToBytes(names[i])))) << i;
      ASSERT_EQ(both[0][i], DeriveKeystoreKey(item_keys[i], key)) << i;
      ASSERT_EQ(both[1][i], DeriveKeystoreKey(item_keys[i], other)) << i;
    }
    // The single-key overload must match the second key's vector from the two-key call.
    EXPECT_EQ(DeriveKeystoreKeys(item_keys, other, threads), both[1]);
  }
}

TEST(KeyDerivationTest, KeysAndIdFollowTheirMessages) {
  const Key index_key = TestKey(6);
  const std::string name = "movies";
  const IndexKeys keys = DeriveIndexKeys(index_key, name);
  // Each derived key must be HMAC-SHA3-256 under the index key of the name, or of the name plus a
  // dotted suffix.
  auto hmac = [&](const std::string& message) { return ComputeHMAC256(index_key, ToBytes(message)); };
  EXPECT_EQ(keys.name_key.bytes(), hmac("movies"));
  EXPECT_EQ(keys.contents_key.bytes(), hmac("movies.contents"));
  EXPECT_EQ(keys.vectors_key.bytes(), hmac("movies.vectors"));
  EXPECT_EQ(keys.metadata_key.bytes(), hmac("movies.metadata"));
  EXPECT_EQ(keys.centroid_metadata_key.bytes(), hmac("movies.centroid_metadata"));
  EXPECT_EQ(keys.id_key.bytes(), hmac("movies.id"));

  uint64_t expected_id = 0;
  // The id is the first 8 bytes of the name key read big-endian: bytes 01 02 ... 08 give
  // 0x0102030405060708.
  for (int i = 0; i < 8; ++i) expected_id = (expected_id << 8) | keys.name_key.bytes()[i];
  EXPECT_EQ(ComputeIndexId(index_key, name), expected_id);
  EXPECT_NE(ComputeIndexId(index_key, "movies2"), expected_id);
  EXPECT_NE(ComputeIndexId(TestKey(7), name), expected_id);
}

TEST(SecretKeyTest, RandomKeysDifferAndConvertToKey) {
  const SecretKey a = SecretKey::Random();
  const SecretKey b = SecretKey::Random();
  EXPECT_NE(a.bytes(), b.bytes());
  // SecretKey converts to a Key reference holding the same bytes, and a copy keeps them too.
  const Key& view = a;
  EXPECT_EQ(view, a.bytes());
  SecretKey c(a);
  EXPECT_EQ(c.bytes(), a.bytes());
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::cryptography
