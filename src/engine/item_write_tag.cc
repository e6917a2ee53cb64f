/*
 * Ties an item's stored rows to the write that stored them. DrawWriteTags draws one random 12-byte
 * tag per item, and TaggedIvs gives an encryption those tags together with the mask of a row's
 * role. ClassifyItemRows unmasks the IV of each row a read found and compares the tags it
 * recovers.
 */
#include "engine/item_write_tag.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "crypto/crypto_errors.h"
#include "crypto/random_bytes.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;

namespace {

using Tag = std::array<uint8_t, kWriteTagBytes>;

// Fixed public masks, distinct and nonzero but for the vectors row's.
constexpr Tag kVectorsMask{};
constexpr Tag kMetadataMask{0x6d, 0x65, 0x74, 0x61, 0x64, 0x61, 0x74, 0x61, 0x2d, 0x72, 0x6f, 0x77};
constexpr Tag kIdsMask{0x69, 0x64, 0x2d, 0x72, 0x6f, 0x77, 0x2d, 0x6e, 0x6f, 0x2d, 0x63, 0x74};
constexpr Tag kIdsWithContentsMask{0x69, 0x64, 0x2d, 0x72, 0x6f, 0x77, 0x2b, 0x63, 0x6f, 0x6e,
                                   0x74, 0x73};
constexpr Tag kContentsMask{0x63, 0x6f, 0x6e, 0x74, 0x65, 0x6e, 0x74, 0x73, 0x2d, 0x72, 0x6f, 0x77};

// Only the id role depends on `with_contents`, so an id row also records whether its write stored
// contents.
const Tag& MaskOf(ItemRole role, bool with_contents) {
  switch (role) {
    case ItemRole::kVectors:
      return kVectorsMask;
    case ItemRole::kMetadata:
      return kMetadataMask;
    case ItemRole::kIds:
      return with_contents ? kIdsWithContentsMask : kIdsMask;
    case ItemRole::kContents:
      return kContentsMask;
  }
  // Reached only for a role value outside the four enumerators.
  return kVectorsMask;
}

// Whether a stored row is present: long enough to hold an IV and, as a store answers a key it
// does not hold with a zero row, not zero in its first 16 bytes.
bool Present(const uint8_t* row, size_t length) {
  if (row == nullptr || length < kWriteTagBytes) return false;
  // At most 16 bytes are checked: all of a row of 12 to 16 bytes, and the first 16 of a longer
  // one.
  const size_t n = std::min<size_t>(16, length);
  return std::any_of(row, row + n, [](uint8_t b) { return b != 0; });
}

Tag TagOf(const uint8_t* row, const Tag& mask) {
  Tag tag;
  for (size_t i = 0; i < kWriteTagBytes; ++i) tag[i] = row[i] ^ mask[i];
  return tag;
}

}  // namespace

crypto::GivenIvs TaggedIvs(const std::vector<uint8_t>& tags, size_t begin, ItemRole role,
                           bool with_contents) {
  crypto::GivenIvs ivs;
  ivs.bases = tags.data() + begin * kWriteTagBytes;
  ivs.mask = MaskOf(role, with_contents);
  return ivs;
}

std::vector<uint8_t> DrawWriteTags(size_t n) {
  std::vector<uint8_t> tags(n * kWriteTagBytes);
  // Zero items draw nothing, and three items draw 36 bytes in one call.
  if (n > 0 && !crypto::FillRandomBytes(tags.data(), tags.size())) {
    throw std::runtime_error(crypto::errors::EncryptionFailed(n));
  }
  return tags;
}

ItemReading ClassifyItemRows(const ItemRows& rows) {
  if (!Present(rows.ids, rows.ids_length)) return ItemReading::kAbsent;
  const bool vectors = Present(rows.vectors, rows.vectors_length);
  const bool metadata = Present(rows.metadata, rows.metadata_length);
  if (!vectors || (rows.metadata_read && !metadata)) return ItemReading::kMixed;
  const bool contents = rows.contents_read && Present(rows.contents, rows.contents_length);

  // The tags of the rows other than the id row.
  std::optional<Tag> others[3];
  // Each row tagged here has passed Present, so it holds the 12 bytes TagOf reads. An unread or
  // absent row stays empty and matches no tag.
  others[0] = TagOf(rows.vectors, kVectorsMask);
  if (rows.metadata_read) others[1] = TagOf(rows.metadata, kMetadataMask);
  if (contents) others[2] = TagOf(rows.contents, kContentsMask);

  // Only the id mask its write used yields a tag that another row of that write shares.
  for (const bool with_contents : {false, true}) {
    const Tag id_tag = TagOf(rows.ids, MaskOf(ItemRole::kIds, with_contents));
    const bool shared = std::any_of(std::begin(others), std::end(others),
                                    [&](const std::optional<Tag>& t) { return t == id_tag; });
    if (!shared) continue;
    // Empty entries do not count against the tag.
    const bool all = std::all_of(std::begin(others), std::end(others),
                                 [&](const std::optional<Tag>& t) { return !t || *t == id_tag; });
    // When contents were read, their presence must match the mask that recovered the shared tag.
    const bool contents_as_said = !rows.contents_read || contents == with_contents;
    return all && contents_as_said ? ItemReading::kWhole : ItemReading::kMixed;
  }
  // Two other rows that agree on a tag the id row lacks come from a write whose id row was not the
  // one read.
  for (size_t a = 0; a < 3; ++a) {
    for (size_t b = a + 1; b < 3; ++b) {
      if (others[a] && others[b] && *others[a] == *others[b]) return ItemReading::kMixed;
    }
  }
  return ItemReading::kUntagged;
}

}  // namespace vorlix_encrypted_index
