/*
 * Checks how ClassifyItemRows judges one item's stored rows. Write encrypts all four roles of an
 * item under IVs built from a single drawn write tag, and Untagged encrypts each row under its own
 * random IV. RowsOf then picks each role's row from a chosen Written, so one case can mix writes,
 * drop rows or use untagged rows. The last checks show that a row flagged as not read plays no
 * part in the judgement.
 */
#include "engine/item_write_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/secret_key.h"

namespace vorlix_encrypted_index {
namespace {

namespace crypto = internal::cryptography;

// Each byte is seed * 31 + i, truncated to 8 bits, so every seed gives its own fixed key; for
// example, seed 1 gives 31, 32, 33 and so on.
crypto::Key KeyOf(uint8_t seed) {
  crypto::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i);
  return key;
}

// The rows one write stores for an item, encrypted under its write tag as the ingest path does.
struct Written {
  std::vector<uint8_t> vectors, metadata, ids, contents;
};

Written Write(bool with_contents) {
  // One tag is drawn for one item, and every role below uses tag index 0, so all rows of this
  // Write come from the same tag.
  const std::vector<uint8_t> tags = DrawWriteTags(1);
  auto encrypt = [&](ItemRole role, const std::string& text, uint8_t seed) {
    // Every role gets the same with_contents flag, not only the contents row; the cases with a
    // missing contents row, or one left by a contents-free write, expect kMixed.
    const crypto::GivenIvs ivs = TaggedIvs(tags, 0, role, with_contents);
    const std::vector<std::vector<uint8_t>> rows = crypto::EncryptItemsVariable(
        {std::vector<uint8_t>(text.begin(), text.end())}, KeyOf(seed), 1, &ivs);
    return rows[0];
  };
  Written w;
  w.vectors = encrypt(ItemRole::kVectors, "0123456789abcdef", 1);
  w.metadata = encrypt(ItemRole::kMetadata, "{}", 2);
  w.ids = encrypt(ItemRole::kIds, "x", 3);
  // Without contents, w.contents stays empty, and RowsOf turns that into a zero-length contents
  // row.
  if (with_contents) w.contents = encrypt(ItemRole::kContents, "contents", 4);
  return w;
}

// Rows stored before writes carried tags: each under its own random IV.
Written Untagged(bool with_contents) {
  // No IVs are passed here, so each row gets its own random IV.
  auto encrypt = [](const std::string& text, uint8_t seed) {
    return crypto::EncryptItemsVariable({std::vector<uint8_t>(text.begin(), text.end())},
                                        KeyOf(seed), 1)[0];
  };
  Written w;
  w.vectors = encrypt("0123456789abcdef", 1);
  w.metadata = encrypt("{}", 2);
  w.ids = encrypt("x", 3);
  if (with_contents) w.contents = encrypt("contents", 4);
  return w;
}

// The ItemRows only borrows pointers into the Written objects, so they must outlive it. An empty
// vector gives length 0, which is how `none` stands for a missing row.
ItemRows RowsOf(const Written& v, const Written& m, const Written& i, const Written& c) {
  ItemRows rows;
  rows.vectors = v.vectors.data();
  rows.vectors_length = v.vectors.size();
  rows.metadata = m.metadata.data();
  rows.metadata_length = m.metadata.size();
  rows.ids = i.ids.data();
  rows.ids_length = i.ids.size();
  rows.contents = c.contents.data();
  rows.contents_length = c.contents.size();
  return rows;
}

TEST(ItemWriteTagTest, ReadingsOfRowsFromOneOrMoreWrites) {
  const Written a = Write(true), b = Write(false), c = Write(true), old = Untagged(true),
                old_bare = Untagged(false), none;
  const struct {
    const char* label;
    const Written &v, &m, &i, &contents;
    ItemReading expected;
  } cases[] = {
      {"one write with contents", a, a, a, a, ItemReading::kWhole},
      {"one write without contents", b, b, b, b, ItemReading::kWhole},
      {"no id row", a, a, none, a, ItemReading::kAbsent},
      {"vector of another write", b, a, a, a, ItemReading::kMixed},
      {"metadata of another write", a, b, a, a, ItemReading::kMixed},
      {"contents of another write", a, a, a, c, ItemReading::kMixed},
      {"id row of another write", a, a, b, a, ItemReading::kMixed},
      {"contents left by another write", b, b, b, a, ItemReading::kMixed},
      {"contents missing though written", a, a, a, none, ItemReading::kMixed},
      {"vector missing", none, a, a, a, ItemReading::kMixed},
      {"metadata missing", a, none, a, a, ItemReading::kMixed},
      {"stored before tags", old, old, old, old, ItemReading::kUntagged},
      {"stored before tags, no contents", old_bare, old_bare, old_bare, none, ItemReading::kUntagged},
      // Three writers, four rows: two rows of one write still tell a mix.
      {"three writes", a, b, c, a, ItemReading::kMixed},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ClassifyItemRows(RowsOf(tc.v, tc.m, tc.i, tc.contents)), tc.expected) << tc.label;
  }
  // Rows not read are not judged: a query reads the vectors, metadata and id rows only.
  ItemRows unread = RowsOf(a, a, a, none);
  // Without this flag the same rows are the "contents missing though written" case, which gives
  // kMixed.
  unread.contents_read = false;
  EXPECT_EQ(ClassifyItemRows(unread), ItemReading::kWhole);
  ItemRows no_metadata = RowsOf(a, b, a, a);
  // With metadata read, the metadata of write b beside the other rows of a would give kMixed.
  no_metadata.metadata_read = false;
  EXPECT_EQ(ClassifyItemRows(no_metadata), ItemReading::kWhole);
}

}  // namespace
}  // namespace vorlix_encrypted_index
