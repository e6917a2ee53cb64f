// Write tags: which stored rows of an item one write put there together.
//
// An item is up to four encrypted rows, one per store role: its vectors row, its metadata row
// (the empty text when the item has no metadata, so always present), its id row (written last)
// and, when it has contents, its contents row. Every encrypted row begins with its 12-byte IV
// (crypto/aes_gcm.h). An upsert draws one random 96-bit tag R per item and encrypts each of the
// item's rows under the IV R XOR the public mask of the row's role:
//
//   vectors row    R ^ 0
//   metadata row   R ^ kMetadataMask
//   id row         R ^ kIdsMask, or R ^ kIdsWithContentsMask when this write stored contents
//   contents row   R ^ kContentsMask
//
// A reader recovers R from every row it read (the IV XOR the role's mask) and so knows which rows
// one write stored. The id row also says whether that write stored a contents row, so a missing
// or foreign contents row is seen too.
//
// Nonces. Each store role encrypts under a key of its own (crypto/key_derivation.h derives one key
// per store from the index key), and R is drawn uniformly at random for every item of every write
// (a rewrite of an item draws a new one). So the IVs under any one key are uniform and independent,
// exactly as IVs drawn at random per row are: the bound for random 96-bit GCM IVs holds unchanged
// (q rows under one key share an IV with probability at most q^2 / 2^97). Were two roles ever to
// share a key, the rows of one item would still have distinct IVs (the masks differ), and rows of
// two writes share an IV only when R1 ^ R2 equals the XOR of two masks, which for independent
// uniform R1 and R2 happens with probability 2^-96 per pair: the same bound.
//
// Reading (ClassifyItemRows). The id row absent: the item is absent. Otherwise:
//   - the vectors or metadata row absent (every write stores both before its id row): mixed;
//   - the id row's tag shared by another row it read: written with tags; whole when every row read
//     carries that tag and the contents row (when read) is present exactly if the id row says
//     so; else mixed;
//   - two other rows sharing a tag the id row lacks: mixed;
//   - no two rows sharing a tag: untagged, an item stored before writes carried tags (or rewritten
//     by a rebuild, which draws fresh IVs per row), read as it is.
// With two writers of one id, any three rows read include two of one writer, so a mixed item is
// never taken for an untagged one; with the contents row read (four rows), the same holds for
// three writers. A read of three rows while three writers of one id overlap (an item without
// contents, or a query) can, in one interleaving, meet rows of three writes and read it as an
// untagged item. Random IVs of untagged rows share a tag with probability 2^-96.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/aes_gcm.h"

namespace vorlix_encrypted_index {

inline constexpr size_t kWriteTagBytes = internal::cryptography::kIvSize;

enum class ItemRole { kVectors, kMetadata, kIds, kContents };

// The IV source for the rows of `role` of items whose tags lie back to back at `tags` (12 bytes
// each). `with_contents` picks the id mask (ignored for other roles). `tags` must outlive the
// encryption that uses the result.
internal::cryptography::GivenIvs TaggedIvs(const std::vector<uint8_t>& tags, size_t begin,
                                           ItemRole role, bool with_contents);

// `n` fresh tags (12 random bytes each). Throws std::runtime_error "Encryption failed for <n>
// items" when the random draw fails.
std::vector<uint8_t> DrawWriteTags(size_t n);

// What one read of an item's rows shows.
enum class ItemReading { kAbsent, kWhole, kMixed, kUntagged };

// The rows of one item as a read found them: each a pointer to the stored row (its IV first) and
// its length, 0 for an absent row (a fixed-width row whose first 16 bytes are zero counts as
// absent). `contents_read` false: the contents row was not read and is not judged; `metadata_read`
// false: likewise for the metadata row.
struct ItemRows {
  const uint8_t* vectors = nullptr;
  size_t vectors_length = 0;
  const uint8_t* metadata = nullptr;
  size_t metadata_length = 0;
  bool metadata_read = true;
  const uint8_t* ids = nullptr;
  size_t ids_length = 0;
  const uint8_t* contents = nullptr;
  size_t contents_length = 0;
  bool contents_read = true;
};

// The verdict of the rule above for one item's rows.
ItemReading ClassifyItemRows(const ItemRows& rows);

}  // namespace vorlix_encrypted_index
