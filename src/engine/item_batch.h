// The records the engine exchanges with the index operations and ranking: a batch of items to
// ingest or read back, the candidates found for probed lists, and one item read by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/array2d.h"

namespace vorlix_encrypted_index {

// Items to ingest, or every stored item read back. The batch owns its arrays.
struct ItemBatch {
  std::vector<std::string> ids;
  // One row per item: raw floats, product-quantizer codes or scalar-quantized values; may be empty.
  std::variant<vorlix::Array2D<unsigned char>, vorlix::Array2D<float>,
               vorlix::Array2D<unsigned short>, vorlix::Array2D<unsigned int>>
      payload;
  // Contents bytes per item; empty means the batch carries no contents.
  std::vector<std::vector<unsigned char>> contents;
  // Metadata JSON text per item; empty means the batch carries no metadata.
  std::vector<std::string> metadata;
  // The item key (Client::ItemKeys) of every id, in id order, when the batch was read back from
  // the stores; empty otherwise. A rewrite of the same ids uses them instead of hashing the ids
  // again.
  std::vector<uint64_t> item_keys;

  size_t payload_rows() const {
    return std::visit([](const auto& a) { return a.rows(); }, payload);
  }
  bool payload_empty() const {
    return std::visit([](const auto& a) { return a.rows() * a.cols() == 0; }, payload);
  }
  // The payload's bytes: rows unchanged, columns = cols x element size.
  vorlix::Array2DView<unsigned char> payload_view() const {
    return std::visit(
        [](const auto& a) {
          using T = std::remove_pointer_t<decltype(a.data())>;
          return vorlix::Array2DView<unsigned char>{reinterpret_cast<unsigned char*>(a.data()),
                                                    a.rows(), a.cols() * sizeof(T)};
        },
        payload);
  }
};

// The candidates of the probed lists of one query batch.
struct RetrieveNeighborsResult {
  // The item key behind each posting of the probed lists, list after list in probe order.
  std::vector<uint64_t> item_id_shas;
  // Probed lists + 1 entries: the postings of probed list i are item_id_shas[offsets[i], offsets[i+1]).
  std::vector<uint64_t> offsets;
  // One decrypted payload row per entry of item_id_shas (width = vectors value size - 28).
  vorlix::Array2D<unsigned char> vectors;
  // Per entry of item_id_shas: 1 when its stored row was present, 0 when it was absent (a removed
  // item, a counter value never written). Ranking skips absent candidates.
  std::vector<uint8_t> present;
  // Per entry of item_id_shas: the IV of its stored vectors row (12 bytes; zero for an absent
  // row), which names the write that stored the row (engine/item_write_tag.h).
  std::vector<uint8_t> vector_ivs;
  // Per entry, the IV of its metadata row when the caller read the metadata of every entry with
  // its IVs (Client::RetrieveItemMetadata), else empty. Carried by whoever filters the entries.
  std::vector<uint8_t> metadata_ivs;
  // One value per entry of item_id_shas from the RowSummary given to RetrieveNeighbors, or empty:
  // when none was given, and when the rows were not decrypted where a summary is cheap (see
  // RowSummary). A consumer that finds it empty computes the values itself.
  std::vector<float> row_summaries;
};

// A value per candidate row that its reader wants anyway (ranking: each row's squared norm),
// computed by the thread that decrypted the rows while they are still in its cache, rather than
// by a later pass that reads every row back from memory. Called with `count` decrypted rows of
// `width` bytes each, side by side at `rows` (zeroes for an absent item), and writes `count`
// values to `out`. Called from several threads at once, on disjoint rows; must not throw.
using RowSummary =
    std::function<void(const unsigned char* rows, size_t count, size_t width, float* out)>;

// One item read by id; `vector` is empty when the item is absent or the field was not asked for.
struct RetrievedItem {
  std::string id;
  std::string metadata;
  std::vector<unsigned char> vector;
  std::vector<unsigned char> contents;
};

}  // namespace vorlix_encrypted_index
