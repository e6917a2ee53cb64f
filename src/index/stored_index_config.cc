/*
 * Turns an index's name, parameters and quantizers into a FlatBuffers record and back.
 * SerializeIndexConfig first checks every value (known type and metric, sizes that fit 32 bits,
 * equal SQ min and scale lengths) and an upper bound of the record's size, so nothing is built for
 * an oversized record. It then builds each child before the table that points to it, through an
 * allocator that wipes released blocks. Reading goes through VerifyStoredIndexConfig, which adds
 * checks to the schema verifier, then DeserializeIndexConfig, which copies the tables into plain
 * vectors and an IndexConfig.
 */
#include "index/stored_index_config.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

#include "crypto/secret_key.h"
#include "index/index_errors.h"

namespace vorlix {
namespace {

static_assert(FLATBUFFERS_LITTLEENDIAN, "stored float vectors are copied as little-endian bytes");
// Any record that passes the size bound is therefore below the FlatBuffers buffer limit.
static_assert(kMaxStoredIndexConfigBytes < FLATBUFFERS_MAX_BUFFER_SIZE);

// The builder's blocks hold the quantizers in plaintext: every block it releases (on growth and at
// the end) is wiped first.
class WipingAllocator : public flatbuffers::DefaultAllocator {
 public:
  // The whole block of `size` bytes is wiped, not only the part written, before it goes back to
  // the default allocator.
  void deallocate(uint8_t* p, size_t size) override {
    vorlix_encrypted_index::internal::cryptography::WipeBytes(p, size);
    flatbuffers::DefaultAllocator::deallocate(p, size);
  }
};

const char* IndexTypeText(IndexType type) {
  switch (type) {
    case IndexType::IVF: return "IVF";
    case IndexType::IVFPQ: return "IVFPQ";
    case IndexType::IVFFLAT: return "IVFFLAT";
    case IndexType::IVFSQ: return "IVFSQ";
  }
  // Reached only for a value outside the four named enumerators, since every case returns.
  throw std::invalid_argument(errors::kUnknownIndexType);
}

const char* MetricText(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "Cosine";
    case DistanceMetric::Euclidean: return "Euclidean";
    case DistanceMetric::SquaredEuclidean: return "SquaredEuclidean";
  }
  throw std::invalid_argument(errors::kUnknownDistanceMetric);
}

uint32_t Narrow(const char* field, size_t value) {
  // The stored fields are 32 bits wide: a value of 4294967296 or more is refused with the field's
  // name rather than cut to its low bits.
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(errors::ConfigValueTooLarge(field, value));
  }
  return static_cast<uint32_t>(value);
}

// Saturating size arithmetic for the size bound: a sum or product that overflows stays at the
// largest value, which is always over the limit.
size_t Add(size_t a, size_t b) {
  size_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}
size_t Mul(size_t a, size_t b) {
  size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}

// An upper bound of the bytes FlatBuffers needs for a string or a vector of 4-byte values, and for
// one table with its vtable (fields, offsets and alignment padding included).
size_t StringBound(size_t length) { return Add(length, 16); }
// Example: 256 floats count 256*4+16 = 1040 bytes.
size_t FloatVectorBound(size_t count) { return Add(Mul(count, 4), 16); }
constexpr size_t kTableBound = 96;

size_t MatrixListBound(const std::vector<QuantizerMatrix>& list) {
  // The list's own vector holds one 4-byte offset per matrix. Example: one 4 x 8 matrix gives
  // (1*4+16) + 96 + (32*4+16) = 260 bytes.
  size_t bytes = FloatVectorBound(list.size());
  for (const auto& m : list) {
    bytes = Add(bytes, Add(kTableBound, FloatVectorBound(Mul(m.matrix.rows(), m.matrix.cols()))));
  }
  return bytes;
}

size_t RecordBound(const std::string& name, const IndexConfig& config,
                   const Quantizers& quantizers) {
  size_t bytes = 4 * kTableBound;  // root, params, quantizers tables and the root offset
  bytes = Add(bytes, StringBound(name.size()));
  bytes = Add(bytes, StringBound(config.embedding_model ? config.embedding_model->size() : 0));
  // The type and metric strings are each bounded by the longest metric text, 16 characters, which
  // no type text exceeds.
  bytes = Add(bytes, 2 * StringBound(std::strlen("SquaredEuclidean")));
  bytes = Add(bytes, MatrixListBound(quantizers.coarse_centroids));
  bytes = Add(bytes, MatrixListBound(quantizers.pq_codebooks));
  bytes = Add(bytes, FloatVectorBound(quantizers.sq_quantizers.size()));
  for (const auto& sq : quantizers.sq_quantizers) {
    bytes = Add(bytes, Add(kTableBound, Add(FloatVectorBound(sq.min.size()),
                                            FloatVectorBound(sq.scale.size()))));
  }
  return bytes;
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<index_fb::StoredQuantizerMatrix>>>
WriteMatrices(flatbuffers::FlatBufferBuilder& fbb, const std::vector<QuantizerMatrix>& list) {
  std::vector<flatbuffers::Offset<index_fb::StoredQuantizerMatrix>> tables;
  tables.reserve(list.size());
  for (const auto& m : list) {
    const size_t n = m.matrix.size();
    // An empty matrix passes a null pointer with count 0 instead of the data pointer of an empty
    // array.
    auto data = fbb.CreateVector(n != 0 ? m.matrix.data() : nullptr, n);
    index_fb::StoredQuantizerMatrixBuilder b(fbb);
    b.add_data(data);
    // No row count is stored: ReadQuantizerMatrix rebuilds the matrix from the data and cols
    // alone.
    b.add_cols(Narrow("cols", m.matrix.cols()));
    b.add_count(m.count);
    tables.push_back(b.Finish());
  }
  return fbb.CreateVector(tables);
}

std::vector<float> ReadFloats(const flatbuffers::Vector<float>* values) {
  std::vector<float> out;
  // A missing or empty vector yields an empty result without touching Data().
  if (values == nullptr || values->size() == 0) return out;
  out.resize(values->size());
  // A bytewise copy of the stored little-endian floats, which the static_assert above makes the
  // host order.
  std::memcpy(out.data(), values->Data(), out.size() * sizeof(float));
  return out;
}

template <typename Table>
bool AllMatricesHaveData(const flatbuffers::Vector<flatbuffers::Offset<Table>>* list) {
  if (list == nullptr) return true;
  for (const auto* m : *list) {
    // A matrix table without its data vector makes the whole record invalid.
    if (m->data() == nullptr) return false;
  }
  return true;
}

std::vector<QuantizerMatrix> ReadMatrices(
    const flatbuffers::Vector<flatbuffers::Offset<index_fb::StoredQuantizerMatrix>>* list) {
  std::vector<QuantizerMatrix> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto* m : *list) out.push_back(ReadQuantizerMatrix(*m));
  return out;
}

}  // namespace

std::vector<uint8_t> SerializeIndexConfig(const std::string& index_name, const IndexConfig& config,
                                          const Quantizers& quantizers, bool trained,
                                          uint32_t quantizer_version) {
  const char* type_text = IndexTypeText(config.index_type);
  const char* metric_text = MetricText(config.metric);
  const uint32_t dimension = Narrow("dimension", config.dimension);
  const uint32_t n_lists = Narrow("n_lists", config.n_lists());
  const uint32_t pq_dim = Narrow("pq_dim", config.pq_dim());
  const uint32_t pq_bits = Narrow("pq_bits", config.pq_bits());
  const uint32_t sq_bits = Narrow("sq_bits", config.sq_bits());
  for (const auto& sq : quantizers.sq_quantizers) {
    if (sq.min.size() != sq.scale.size()) throw std::invalid_argument(errors::kSQLengthMismatch);
  }
  // The bound is checked before the builder exists, so an oversized config throws
  // std::length_error without copying any quantizer. Because the sums saturate, an overflowing
  // size also lands over the limit.
  const size_t bound = RecordBound(index_name, config, quantizers);
  if (bound > kMaxStoredIndexConfigBytes) {
    throw std::length_error(errors::ConfigTooLarge(bound, kMaxStoredIndexConfigBytes));
  }

  WipingAllocator allocator;
  // Starts at 1024 bytes. The allocator is declared first, so it outlives the builder that
  // releases blocks through it.
  flatbuffers::FlatBufferBuilder fbb(1024, &allocator);
  // Strings are created before the params builder starts, because FlatBuffers allows no nested
  // building.
  auto type_string = fbb.CreateString(type_text);
  auto metric_string = fbb.CreateString(metric_text);
  // A missing model is stored as an empty string, so an absent and an empty model read back the
  // same.
  auto model_string = fbb.CreateString(config.embedding_model.value_or(std::string()));
  index_fb::StoredIndexParamsBuilder params_builder(fbb);
  params_builder.add_embedding_model(model_string);
  params_builder.add_sq_bits(sq_bits);
  params_builder.add_pq_bits(pq_bits);
  params_builder.add_pq_dim(pq_dim);
  params_builder.add_n_lists(n_lists);
  params_builder.add_metric(metric_string);
  params_builder.add_dimension(dimension);
  params_builder.add_index_type(type_string);
  auto params = params_builder.Finish();

  auto coarse = WriteMatrices(fbb, quantizers.coarse_centroids);
  auto codebooks = WriteMatrices(fbb, quantizers.pq_codebooks);
  std::vector<flatbuffers::Offset<index_fb::StoredSQQuantizer>> sq_tables;
  // Min and scale are created before the quantizer's table builder starts. The dimension is the
  // min length, which the check above made equal to the scale length.
  for (const auto& sq : quantizers.sq_quantizers) {
    auto min = fbb.CreateVector(sq.min);
    auto scale = fbb.CreateVector(sq.scale);
    index_fb::StoredSQQuantizerBuilder b(fbb);
    b.add_scale(scale);
    b.add_min(min);
    b.add_dimension(Narrow("sq dimension", sq.min.size()));
    b.add_bits(sq.bits);
    sq_tables.push_back(b.Finish());
  }
  auto sq_vector = fbb.CreateVector(sq_tables);
  auto quantizer_table = index_fb::CreateStoredQuantizers(fbb, coarse, codebooks, sq_vector);

  // The name is created before the root builder opens, for the same rule of no nested building.
  auto name = fbb.CreateString(index_name);
  index_fb::StoredIndexConfigBuilder root(fbb);
  root.add_quantizer_version(quantizer_version);
  root.add_quantizers(quantizer_table);
  root.add_params(params);
  root.add_name(name);
  root.add_trained(trained);
  fbb.Finish(root.Finish());
  // The finished bytes are copied out. The builder's block is wiped when the builder is destroyed.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

const index_fb::StoredIndexConfig* VerifyStoredIndexConfig(const std::vector<uint8_t>& bytes) {
  // The verifier asserts on buffers at or above the FlatBuffers limit; such bytes are invalid.
  if (bytes.empty() || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!index_fb::VerifyStoredIndexConfigBuffer(verifier)) return nullptr;
  const auto* root = index_fb::GetStoredIndexConfig(bytes.data());
  // These go beyond the verifier: every matrix must carry data, and every SQ quantizer must have
  // equal min and scale lengths, where a missing vector counts as length 0.
  if (const auto* q = root->quantizers()) {
    if (!AllMatricesHaveData(q->coarse_centroids()) || !AllMatricesHaveData(q->pq_codebooks())) {
      return nullptr;
    }
    if (const auto* list = q->sq_quantizers()) {
      for (const auto* sq : *list) {
        const size_t min = sq->min() ? sq->min()->size() : 0;
        const size_t scale = sq->scale() ? sq->scale()->size() : 0;
        if (min != scale) return nullptr;
      }
    }
  }
  return root;
}

StoredIndexState DeserializeIndexConfig(const std::vector<uint8_t>& bytes) {
  // An empty buffer gets its own error, distinct from an invalid one.
  if (bytes.empty()) throw std::invalid_argument(errors::kConfigBufferEmpty);
  const auto* root = VerifyStoredIndexConfig(bytes);
  if (root == nullptr) throw std::invalid_argument(errors::kConfigBufferInvalid);

  StoredIndexState state;
  state.index_name = root->name()->str();
  state.index_config = IndexConfigFromTable(*root->params());
  if (const auto* q = root->quantizers()) {
    state.quantizers.coarse_centroids = ReadMatrices(q->coarse_centroids());
    state.quantizers.pq_codebooks = ReadMatrices(q->pq_codebooks());
    if (const auto* list = q->sq_quantizers()) {
      for (const auto* sq : *list) {
        SQQuantizer entry;
        entry.bits = sq->bits();
        entry.min = ReadFloats(sq->min());
        entry.scale = ReadFloats(sq->scale());
        state.quantizers.sq_quantizers.push_back(std::move(entry));
      }
    }
  }
  state.trained = root->trained();
  state.quantizer_version = root->quantizer_version();
  return state;
}

std::unique_ptr<IndexConfig> IndexConfigFromTable(const index_fb::StoredIndexParams& table) {
  // A missing type or metric string is refused with the same error as an unknown value.
  if (table.index_type() == nullptr) throw std::invalid_argument(errors::kUnknownIndexType);
  if (table.metric() == nullptr) throw std::invalid_argument(errors::kUnknownDistanceMetric);
  const std::string_view type = table.index_type()->string_view();
  const std::string_view metric_text = table.metric()->string_view();
  if (type != "IVF" && type != "IVFPQ" && type != "IVFFLAT" && type != "IVFSQ") {
    throw std::invalid_argument(errors::kUnknownIndexType);
  }
  DistanceMetric metric;
  if (metric_text == "Cosine") {
    metric = DistanceMetric::Cosine;
  } else if (metric_text == "Euclidean") {
    metric = DistanceMetric::Euclidean;
  } else if (metric_text == "SquaredEuclidean") {
    metric = DistanceMetric::SquaredEuclidean;
  } else {
    throw std::invalid_argument(errors::kUnknownDistanceMetric);
  }
  const size_t dimension = table.dimension();
  std::string model = table.embedding_model() ? table.embedding_model()->str() : std::string();

  std::unique_ptr<IndexConfig> config;
  if (type == "IVF") {
    // Each config is built with one list and then given the stored count by set_n_lists below.
    config = std::make_unique<IndexIVF>(dimension, metric, 1, std::move(model));
  } else if (type == "IVFPQ") {
    config = std::make_unique<IndexIVFPQ>(dimension, metric, 1, table.pq_dim(), table.pq_bits(),
                                          std::move(model));
  } else if (type == "IVFFLAT") {
    config = std::make_unique<IndexIVFFlat>(dimension, metric, 1, std::move(model));
  } else {
    config = std::make_unique<IndexIVFSQ>(dimension, metric, 1, table.sq_bits(), std::move(model));
  }
  config->set_n_lists(table.n_lists());
  return config;
}

QuantizerMatrix ReadQuantizerMatrix(const index_fb::StoredQuantizerMatrix& table) {
  QuantizerMatrix m;
  m.count = table.count();
  m.matrix = Array2D<float>(ReadFloats(table.data()), table.cols());
  return m;
}

}  // namespace vorlix
