// The write path of a batch of items: encryption of its rows in chunks, and the order in which
// rows and postings reach the stores.
//
// Write order: a batch is written in chunks of kIngestChunkItems items (the contents, when any,
// before the first). Per chunk the vectors and metadata rows go to their stores concurrently,
// then the id rows, and only once those are stored the chunk's postings go to the index store, so
// that whoever finds an item's id row or posting finds the rows behind it. Each store takes its
// batches in the order of the chunks.
//
// Overlap: the writes run on background threads while the calling thread's team computes the
// postings (during the first chunk's row writes) and encrypts the next chunk; a chunk's postings
// are written beside the next chunk's rows. With stores that spread a write over every thread
// (Keystore::SpreadsWritesOverThreads, all four of them) the postings are computed first, on the
// whole team, and a chunk's postings are written right after its rows. While row writers run, the
// calling thread's team leaves them their cores. A chunk's rows with nothing to prepare beside them
// (the last chunk, its postings already computed) are written by the calling thread itself.
//
// Failures: a failure (a write, the postings, an encryption) is raised once every write started
// beside it has ended, and no later write is started; rows stored without their postings stay
// unreachable, as do the rows of a chunk whose postings write fails. Store and encryption errors
// pass through unchanged.
//
// An IngestPipeline borrows the stores, keys, thread count and logger of its Client
// (client_context.h). Not thread-safe: one thread calls it at a time (it starts and joins its own
// background writes). Plaintext copies it makes are wiped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/array2d.h"
#include "engine/client_context.h"
#include "engine/ingest_centroids.h"
#include "engine/item_batch.h"
#include "engine/item_write_tag.h"

namespace vorlix_encrypted_index {

// Items per chunk of a batch write.
inline constexpr size_t kIngestChunkItems = 10000;

// The IVs of the rows one batch write encrypted, kIvBytes per item and store, in batch order (all
// zero for an item not encrypted yet). Every encrypted row begins with an IV of its own drawn at
// random, so they tell the rows of this write from those of any other write of the same keys.
struct WrittenIvs {
  static constexpr size_t kIvBytes = 12;
  std::vector<uint8_t> vectors, metadata, ids, contents;

  // Room for `n` items in every store, all zero.
  void Reset(size_t n);
  // Whether the stored row `row` (`length` bytes; 0 for an absent row) is the one this write
  // encrypted for item `i` in `of` (one of the four members). False for an item without an IV.
  static bool Wrote(const std::vector<uint8_t>& of, size_t i, const uint8_t* row, size_t length);
  // Copies the IVs of encrypted rows (each row's first kIvBytes) of items [begin, begin + n) into
  // `to`, which must have room for them; `row(k)` is the k-th row.
  template <typename RowOf>
  static void Record(std::vector<uint8_t>& to, size_t begin, size_t n, RowOf row) {
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* iv = row(k);
      std::copy(iv, iv + kIvBytes, to.begin() + static_cast<std::ptrdiff_t>((begin + k) * kIvBytes));
    }
  }
};

// The write tags of a batch's items (engine/item_write_tag.h): kWriteTagBytes per item in batch
// order, and whether the batch stores contents (told by the id rows).
struct BatchWriteTags {
  std::vector<uint8_t> tags;
  bool with_contents = false;
};

// The rows of items [begin, end) of a batch, encrypted for their stores.
struct IngestChunk {
  size_t begin = 0;
  size_t end = 0;
  std::vector<uint64_t> vector_keys, metadata_keys, id_keys;
  vorlix::Array2D<unsigned char> vectors;
  std::vector<std::vector<uint8_t>> metadata, ids;
};

class IngestPipeline {
 public:
  // The postings of the whole batch, computed on a team of `team` threads.
  using MakePostings =
      std::function<internal::encrypted_index::EncryptedTokens(int team)>;

  explicit IngestPipeline(const ClientContext& context);

  // Writes the batch's rows and postings in the order above. An empty payload becomes rows of
  // width 0 (WARNING "No token payload provided, using empty payload"). Throws
  // std::invalid_argument, before any write, when the payload has fewer rows than there are item
  // keys (errors::kPayloadRowsMismatch) or the key lists, ids, metadata (when given) or postings
  // are not one per item (errors::kBatchPartsMismatch; for the postings, once computed). No items:
  // nothing is written.
  // With `ivs`, the IVs of the vectors, metadata and id rows are recorded there as the chunks are
  // encrypted (sized for the batch by the caller). With `tags` (one per item, else
  // std::invalid_argument errors::kBatchPartsMismatch before any write), every item's rows are
  // encrypted under the IVs of its write tag; without, under fresh random IVs (untagged rows).
  void Write(const std::vector<uint64_t>& item_keys, const std::vector<uint64_t>& metadata_keys,
             const std::vector<uint64_t>& id_keys, ItemBatch& batch,
             const MakePostings& make_postings, WrittenIvs* ivs = nullptr,
             const BatchWriteTags* tags = nullptr);
  // Encrypts items [begin, end) of the batch (payload rows, metadata, ids) on a team of `team`
  // threads, reading the plaintexts where they lie in the batch. The batch must hold those items
  // (and `tags`, when given, their tags).
  IngestChunk EncryptChunk(const std::vector<uint64_t>& item_keys,
                           const std::vector<uint64_t>& metadata_keys,
                           const std::vector<uint64_t>& id_keys, const ItemBatch& batch,
                           size_t begin, size_t end, int team,
                           const BatchWriteTags* tags = nullptr) const;
  // Writes the vectors and metadata rows of a chunk at once (the metadata from a thread of its
  // own, or one after the other with stores that spread their writes); once both have ended,
  // raises the first failure in that order, else writes the id rows. The metadata and id rows are
  // handed to their stores, which may take them (Keystore::BatchTakeVariableImpl).
  void WriteChunkRows(IngestChunk& chunk) const;
  // Writes postings alone, in chunks of kIngestChunkItems.
  void WritePostings(const internal::encrypted_index::EncryptedTokens& postings) const;
  // Encrypts the batch's contents and writes them under `contents_keys` (nothing when the batch
  // has none). With `ivs`, records the IVs of the contents rows there; with `tags`, encrypts
  // under the IVs of the items' write tags.
  void WriteContents(const std::vector<uint64_t>& contents_keys, const ItemBatch& batch,
                     WrittenIvs* ivs = nullptr, const BatchWriteTags* tags = nullptr) const;

  // Test seam: `hook` runs in Write after each chunk's rows are stored and before its postings
  // are written, on the thread that wrote the rows; it may block or end the process there. A
  // hook that throws fails the write like a failed row write. An empty function removes it. Set
  // it while no Write runs.
  void set_rows_stored_hook_for_testing(std::function<void()> hook) {
    rows_stored_hook_ = std::move(hook);
  }

 private:
  class Run;

  // Writes postings [begin, end) to the index store.
  void WritePostingRange(const internal::encrypted_index::EncryptedTokens& postings, size_t begin,
                         size_t end) const;
  // Whether every store of `stores` spreads its writes over every thread.
  bool AllSpreadWrites(std::initializer_list<const internal::backing_store::Keystore*> stores) const;

  ClientContext context_;
  std::function<void()> rows_stored_hook_;
};

}  // namespace vorlix_encrypted_index
