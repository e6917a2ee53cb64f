#include "engine/ingest_pipeline.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "common/background_task.h"
#include "common/byte_order.h"
#include "common/step_failures.h"
#include "crypto/aes_gcm.h"
#include "engine/engine_errors.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;
using internal::backing_store::Keystore;

namespace {

// Threads that write a chunk's rows: one per store.
constexpr int kWritingThreads = 3;

// Postings [begin, end) as index-store rows: labels and 8-byte little-endian values.
vorlix::Array2D<unsigned char> PostingRows(const engine::EncryptedTokens& postings, size_t begin,
                                           size_t end) {
  vorlix::Array2D<unsigned char> rows(end - begin, 8);
  for (size_t i = begin; i < end; ++i) vorlix::StoreLittleEndian64(postings.values[i], rows.row(i - begin));
  return rows;
}

}  // namespace

void WrittenIvs::Reset(size_t n) {
  // Fresh vectors: the memory of a large batch before is released.
  for (std::vector<uint8_t>* of : {&vectors, &metadata, &ids, &contents}) {
    *of = std::vector<uint8_t>(n * kIvBytes, 0);
  }
}

bool WrittenIvs::Wrote(const std::vector<uint8_t>& of, size_t i, const uint8_t* row,
                       size_t length) {
  if (length < kIvBytes || (i + 1) * kIvBytes > of.size()) return false;
  const uint8_t* mine = of.data() + i * kIvBytes;
  // An item not encrypted yet has no IV (all zero), which no stored row matches: a stored row's
  // IV is random, an absent fixed row all zero but shorter than an IV or refused above.
  if (std::all_of(mine, mine + kIvBytes, [](uint8_t b) { return b == 0; })) return false;
  return std::equal(mine, mine + kIvBytes, row);
}

IngestPipeline::IngestPipeline(const ClientContext& context) : context_(context) {}

bool IngestPipeline::AllSpreadWrites(std::initializer_list<const Keystore*> stores) const {
  return std::all_of(stores.begin(), stores.end(),
                     [](const Keystore* store) { return store->SpreadsWritesOverThreads(); });
}

// ---- One batch write -------------------------------------------------------------------------------

// The state of one Write: the batch, its postings once computed, and the team sizes and overlap
// chosen for the stores. Each stage is a member; Execute runs them in the order of the header.
class IngestPipeline::Run {
 public:
  Run(const IngestPipeline& pipeline, const std::vector<uint64_t>& item_keys,
      const std::vector<uint64_t>& metadata_keys, const std::vector<uint64_t>& id_keys,
      const ItemBatch& batch, const MakePostings& make_postings, WrittenIvs* ivs,
      const BatchWriteTags* tags)
      : pipeline_(pipeline),
        item_keys_(item_keys),
        metadata_keys_(metadata_keys),
        id_keys_(id_keys),
        batch_(batch),
        make_postings_(make_postings),
        ivs_(ivs),
        tags_(tags),
        n_(item_keys.size()) {
    const ClientContext& c = pipeline.context_;
    team_ = c.threads > 0 ? c.threads : omp_get_max_threads();
    // While the row writers run, the calling thread's team leaves them their cores: a writer
    // sharing one runs slower while its write is what the next step waits for.
    overlap_team_ = std::max(1, team_ - kWritingThreads);
    // Stores whose writes use every thread themselves gain nothing from running beside other
    // work, only contention.
    side_by_side_ = !pipeline.AllSpreadWrites(
        {c.vectors_store, c.metadata_store, c.id_store, c.index_store});
  }

  void Execute() {
    if (!side_by_side_) ComputePostings(team_);
    IngestChunk next = EncryptFrom(0, team_);
    std::unique_ptr<vorlix::BackgroundTask> postings_write;  // of the chunk before
    for (;;) {
      IngestChunk chunk = std::move(next);
      // Raised in this order once all three have ended.
      enum : size_t { kEarlierPostings, kRows, kPreparation, kSteps };
      vorlix::StepFailures<kSteps> round;
      if (NothingToPrepareAfter(chunk)) {
        // The calling thread would only wait for the write: it writes itself.
        round.Run(kRows, [&] { StoreRows(chunk); });
        if (postings_write) round.Run(kEarlierPostings, [&] { postings_write->Wait(); });
      } else {
        vorlix::BackgroundTask rows_write([&] { StoreRows(chunk); });
        round.Run(kPreparation, [&] { next = PrepareAfter(chunk); });
        if (postings_write) round.Run(kEarlierPostings, [&] { postings_write->Wait(); });
        round.Run(kRows, [&] { rows_write.Wait(); });
      }
      round.Raise();
      if (side_by_side_) postings_write = StartPostingsWrite(chunk);
      if (chunk.end == n_) {
        if (postings_write) postings_write->Wait();
        return;
      }
    }
  }

 private:
  // Stage: the postings of the whole batch.
  void ComputePostings(int team) {
    postings_ = make_postings_(team);
    if (postings_.keys.size() != n_ || postings_.values.size() != n_) {
      throw std::invalid_argument(errors::kBatchPartsMismatch);
    }
  }

  // Stage: the encrypted rows of the chunk starting at `begin`.
  IngestChunk EncryptFrom(size_t begin, int team) const {
    IngestChunk chunk = pipeline_.EncryptChunk(item_keys_, metadata_keys_, id_keys_, batch_, begin,
                                               std::min(n_, begin + kIngestChunkItems), team, tags_);
    if (ivs_ != nullptr) {
      const size_t m = chunk.end - chunk.begin;
      WrittenIvs::Record(ivs_->vectors, begin, m, [&](size_t k) { return chunk.vectors.row(k); });
      WrittenIvs::Record(ivs_->metadata, begin, m, [&](size_t k) { return chunk.metadata[k].data(); });
      WrittenIvs::Record(ivs_->ids, begin, m, [&](size_t k) { return chunk.ids[k].data(); });
    }
    return chunk;
  }

  // Whether PrepareAfter(chunk) has nothing to do: the last chunk, unless the postings are still
  // to be computed beside it.
  bool NothingToPrepareAfter(const IngestChunk& chunk) const {
    return chunk.end == n_ && !(side_by_side_ && chunk.begin == 0);
  }

  // Stage, on the calling thread beside the writes of `chunk`: the postings when they are computed
  // beside the first chunk, then the next chunk (an empty one after the last).
  IngestChunk PrepareAfter(const IngestChunk& chunk) {
    if (side_by_side_ && chunk.begin == 0) ComputePostings(overlap_team_);
    if (chunk.end == n_) return IngestChunk();
    return EncryptFrom(chunk.end, overlap_team_);
  }

  // Stage, on a background thread: the chunk's rows, and its postings right after them when the
  // stores are not written side by side.
  void StoreRows(IngestChunk& chunk) const {
    pipeline_.WriteChunkRows(chunk);
    if (pipeline_.rows_stored_hook_) pipeline_.rows_stored_hook_();
    if (!side_by_side_) pipeline_.WritePostingRange(postings_, chunk.begin, chunk.end);
  }

  // Stage, on a background thread beside the next chunk's rows: the chunk's postings.
  std::unique_ptr<vorlix::BackgroundTask> StartPostingsWrite(const IngestChunk& chunk) const {
    return std::make_unique<vorlix::BackgroundTask>(
        [this, begin = chunk.begin, end = chunk.end] {
          pipeline_.WritePostingRange(postings_, begin, end);
        });
  }

  const IngestPipeline& pipeline_;
  const std::vector<uint64_t>& item_keys_;
  const std::vector<uint64_t>& metadata_keys_;
  const std::vector<uint64_t>& id_keys_;
  const ItemBatch& batch_;
  const MakePostings& make_postings_;
  WrittenIvs* const ivs_;
  const BatchWriteTags* const tags_;
  const size_t n_;
  int team_ = 1;
  int overlap_team_ = 1;
  bool side_by_side_ = true;
  engine::EncryptedTokens postings_;
};

void IngestPipeline::Write(const std::vector<uint64_t>& item_keys,
                           const std::vector<uint64_t>& metadata_keys,
                           const std::vector<uint64_t>& id_keys, ItemBatch& batch,
                           const MakePostings& make_postings, WrittenIvs* ivs,
                           const BatchWriteTags* tags) {
  const size_t n = item_keys.size();
  if (batch.payload_empty()) {
    context_.logger->warning("No token payload provided, using empty payload");
    batch.payload = vorlix::Array2D<unsigned char>(n, 0);
  }
  if (batch.payload_view().rows < n) throw std::invalid_argument(errors::kPayloadRowsMismatch);
  if (metadata_keys.size() != n || id_keys.size() != n ||
      (!batch.metadata.empty() && batch.metadata.size() != n) || batch.ids.size() != n) {
    throw std::invalid_argument(errors::kBatchPartsMismatch);
  }
  if (n == 0) return;
  if (ivs != nullptr && ivs->ids.size() < n * WrittenIvs::kIvBytes) {
    throw std::invalid_argument(errors::kBatchPartsMismatch);
  }
  if (tags != nullptr && tags->tags.size() != n * kWriteTagBytes) {
    throw std::invalid_argument(errors::kBatchPartsMismatch);
  }
  Run(*this, item_keys, metadata_keys, id_keys, batch, make_postings, ivs, tags).Execute();
}

// ---- Stages shared with other write paths ----------------------------------------------------------

IngestChunk IngestPipeline::EncryptChunk(const std::vector<uint64_t>& item_keys,
                                         const std::vector<uint64_t>& metadata_keys,
                                         const std::vector<uint64_t>& id_keys,
                                         const ItemBatch& batch, size_t begin, size_t end,
                                         int team, const BatchWriteTags* tags) const {
  static const uint8_t kNoBytes = 0;
  IngestChunk chunk;
  chunk.begin = begin;
  chunk.end = end;
  const size_t m = end - begin;
  chunk.vector_keys.assign(item_keys.begin() + begin, item_keys.begin() + end);
  chunk.metadata_keys.assign(metadata_keys.begin() + begin, metadata_keys.begin() + end);
  chunk.id_keys.assign(id_keys.begin() + begin, id_keys.begin() + end);

  const vorlix::Array2DView<unsigned char> payload = batch.payload_view();
  const uint8_t* rows = payload.cols == 0 ? &kNoBytes : payload.row(begin);
  // The IVs of the items' write tags, or none (fresh random IVs).
  auto ivs_of = [&](ItemRole role) -> std::optional<crypto::GivenIvs> {
    if (tags == nullptr) return std::nullopt;
    return TaggedIvs(tags->tags, begin, role, tags->with_contents);
  };
  const std::optional<crypto::GivenIvs> vector_ivs = ivs_of(ItemRole::kVectors),
                                        metadata_ivs = ivs_of(ItemRole::kMetadata),
                                        id_ivs = ivs_of(ItemRole::kIds);
  auto given = [](const std::optional<crypto::GivenIvs>& ivs) { return ivs ? &*ivs : nullptr; };
  chunk.vectors = crypto::EncryptItemsFixed(rows, m, payload.cols, *context_.vectors_key, team,
                                            given(vector_ivs));
  // Without metadata every item's metadata row holds the empty text.
  const std::vector<std::string> no_metadata(batch.metadata.empty() ? m : 0);
  chunk.metadata = crypto::EncryptTexts(
      batch.metadata.empty() ? std::span<const std::string>(no_metadata)
                             : std::span<const std::string>(batch.metadata).subspan(begin, m),
      *context_.metadata_key, team, given(metadata_ivs));
  chunk.ids = crypto::EncryptTexts(std::span<const std::string>(batch.ids).subspan(begin, m),
                                   *context_.id_key, team, given(id_ivs));
  return chunk;
}

void IngestPipeline::WriteChunkRows(IngestChunk& chunk) const {
  const uint64_t id = context_.index_id;
  auto write_vectors = [&] { context_.vectors_store->BatchPushItems(id, chunk.vector_keys, chunk.vectors); };
  auto write_metadata = [&] {
    context_.metadata_store->BatchPushVariable(id, chunk.metadata_keys, std::move(chunk.metadata));
  };
  // Every write is attempted; the first failure in this order is raised once both have ended.
  enum : size_t { kVectors, kMetadata, kSteps };
  vorlix::StepFailures<kSteps> writes;
  if (AllSpreadWrites({context_.vectors_store, context_.metadata_store})) {
    // Writes that use every thread themselves: one after another.
    writes.Run(kVectors, write_vectors);
    writes.Run(kMetadata, write_metadata);
  } else {
    // The metadata rows from a thread of their own beside the vectors rows.
    vorlix::BackgroundTask metadata(write_metadata);
    writes.Run(kVectors, write_vectors);
    writes.Run(kMetadata, [&] { metadata.Wait(); });
  }
  writes.Raise();
  // Last: the id row makes the item visible (listed, read by id, named in query results).
  context_.id_store->BatchPushVariable(id, chunk.id_keys, std::move(chunk.ids));
}

void IngestPipeline::WritePostingRange(const engine::EncryptedTokens& postings, size_t begin,
                                       size_t end) const {
  const std::vector<uint64_t> labels(postings.keys.begin() + begin, postings.keys.begin() + end);
  context_.index_store->BatchPushItems(context_.index_id, labels, PostingRows(postings, begin, end));
}

void IngestPipeline::WritePostings(const engine::EncryptedTokens& postings) const {
  const size_t n = postings.keys.size();
  for (size_t begin = 0; begin < n; begin += kIngestChunkItems) {
    WritePostingRange(postings, begin, std::min(n, begin + kIngestChunkItems));
  }
}

void IngestPipeline::WriteContents(const std::vector<uint64_t>& contents_keys,
                                   const ItemBatch& batch, WrittenIvs* ivs,
                                   const BatchWriteTags* tags) const {
  if (batch.contents.empty()) return;
  if (tags != nullptr && tags->tags.size() != batch.contents.size() * kWriteTagBytes) {
    throw std::invalid_argument(errors::kBatchPartsMismatch);
  }
  std::optional<crypto::GivenIvs> given;
  if (tags != nullptr) given = TaggedIvs(tags->tags, 0, ItemRole::kContents, true);
  std::vector<std::vector<uint8_t>> encrypted = crypto::EncryptItemsVariable(
      batch.contents, *context_.contents_key, context_.threads, given ? &*given : nullptr);
  if (ivs != nullptr && ivs->contents.size() >= encrypted.size() * WrittenIvs::kIvBytes) {
    WrittenIvs::Record(ivs->contents, 0, encrypted.size(),
                       [&](size_t k) { return encrypted[k].data(); });
  }
  context_.contents_store->BatchPushVariable(context_.index_id, contents_keys, encrypted);
}

}  // namespace vorlix_encrypted_index
