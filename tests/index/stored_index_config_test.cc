// The stored index configuration: what a record holds per index type and trained state, which
// fields a record leaves out, and how malformed records are refused.
#include "index/stored_index_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include <flatbuffers/flatbuffers.h>

#include "index/index_errors.h"
#include "support/error_text.h"

namespace vorlix {
namespace {

using vorlix_test::ErrorOf;

namespace fb = index_fb;

// Fills rows x cols floats that rise from `base` in steps of 0.25, so no two entries are equal and
// a swapped or shifted value shows up when compared; for example, 2 x 2 from base 1 gives 1, 1.25,
// 1.5 and 1.75. `count` is set separately from the shape.
QuantizerMatrix Matrix(int32_t count, size_t rows, size_t cols, float base) {
  std::vector<float> values(rows * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = base + 0.25f * static_cast<float>(i);
  QuantizerMatrix m;
  m.count = count;
  m.matrix = Array2D<float>(values, cols);
  return m;
}

// Compares two Quantizers field by field with exact float equality, because a stored record must
// give back the very bits that were written.
void ExpectSameQuantizers(const Quantizers& a, const Quantizers& b) {
  auto same_list = [](const std::vector<QuantizerMatrix>& x, const std::vector<QuantizerMatrix>& y) {
    // An ASSERT inside a lambda returns only from the lambda, so a size mismatch in the coarse
    // list still lets the PQ and scalar lists be compared.
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].count, y[i].count);
      ASSERT_EQ(x[i].matrix.rows(), y[i].matrix.rows());
      ASSERT_EQ(x[i].matrix.cols(), y[i].matrix.cols());
      EXPECT_EQ(std::vector<float>(x[i].matrix.data(), x[i].matrix.data() + x[i].matrix.size()),
                std::vector<float>(y[i].matrix.data(), y[i].matrix.data() + y[i].matrix.size()));
    }
  };
  // Coarse centroids and PQ codebooks share one matrix comparison; scalar quantizers carry bits,
  // min and scale instead of a matrix, so they are checked below.
  same_list(a.coarse_centroids, b.coarse_centroids);
  same_list(a.pq_codebooks, b.pq_codebooks);
  ASSERT_EQ(a.sq_quantizers.size(), b.sq_quantizers.size());
  for (size_t i = 0; i < a.sq_quantizers.size(); ++i) {
    EXPECT_EQ(a.sq_quantizers[i].bits, b.sq_quantizers[i].bits);
    EXPECT_EQ(a.sq_quantizers[i].min, b.sq_quantizers[i].min);
    EXPECT_EQ(a.sq_quantizers[i].scale, b.sq_quantizers[i].scale);
  }
}

// Whether field `vt` of a table was written (scalars equal to their default are left out).
template <typename T>
bool Has(const T* table, flatbuffers::voffset_t vt) {
  // Generated FlatBuffers tables inherit privately from flatbuffers::Table, so the pointer is cast
  // to reach CheckField, which is true only when the vtable has an entry for `vt`.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(vt);
}

TEST(StoredIndexConfigTest, RecordOfANewIndexLeavesOutDefaults) {
  // Dimension not yet known, one list, no model value at all: the model field is still written.
  IndexIVFFlat config(0, DistanceMetric::Euclidean, 1);
  // Untrained with quantizer version 0: both equal their schema defaults, so neither should take
  // up space in the record.
  const auto bytes = SerializeIndexConfig("fresh", config, Quantizers{}, false, 0);

  const auto* root = VerifyStoredIndexConfig(bytes);
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(Has(root, fb::StoredIndexConfig::VT_TRAINED));
  EXPECT_FALSE(Has(root, fb::StoredIndexConfig::VT_QUANTIZER_VERSION));
  const auto* params = root->params();
  EXPECT_EQ(params->index_type()->str(), "IVFFLAT");
  EXPECT_EQ(params->metric()->str(), "Euclidean");
  EXPECT_EQ(params->n_lists(), 1u);
  // A dimension of 0, and the PQ and SQ settings that IVFFlat lacks, are all defaults and must be
  // absent.
  for (auto vt : {fb::StoredIndexParams::VT_DIMENSION, fb::StoredIndexParams::VT_PQ_DIM,
                  fb::StoredIndexParams::VT_PQ_BITS, fb::StoredIndexParams::VT_SQ_BITS}) {
    EXPECT_FALSE(Has(params, vt)) << vt;
  }
  // The model string is written even when empty, because the reader treats a record without it as
  // invalid (see the malformed-record test).
  ASSERT_NE(params->embedding_model(), nullptr);
  EXPECT_EQ(params->embedding_model()->str(), "");
  // The three quantizer lists are present and empty.
  ASSERT_NE(root->quantizers(), nullptr);
  ASSERT_NE(root->quantizers()->coarse_centroids(), nullptr);
  ASSERT_NE(root->quantizers()->pq_codebooks(), nullptr);
  ASSERT_NE(root->quantizers()->sq_quantizers(), nullptr);
  EXPECT_EQ(root->quantizers()->coarse_centroids()->size(), 0u);
  EXPECT_EQ(root->quantizers()->pq_codebooks()->size(), 0u);
  EXPECT_EQ(root->quantizers()->sq_quantizers()->size(), 0u);

  // Reading must fill every absent field back in from its default.
  const StoredIndexState state = DeserializeIndexConfig(bytes);
  EXPECT_EQ(state.index_name, "fresh");
  EXPECT_FALSE(state.trained);
  EXPECT_EQ(state.quantizer_version, 0u);
  EXPECT_EQ(state.index_config->index_type, IndexType::IVFFLAT);
  EXPECT_EQ(state.index_config->dimension, 0u);
  EXPECT_EQ(state.index_config->n_lists(), 1u);
  // An empty model comes back as a present empty string, not as no model.
  EXPECT_EQ(state.index_config->embedding_model, std::optional<std::string>(""));
  EXPECT_TRUE(state.quantizers.coarse_centroids.empty());
  EXPECT_TRUE(state.quantizers.pq_codebooks.empty());
  EXPECT_TRUE(state.quantizers.sq_quantizers.empty());
}

TEST(StoredIndexConfigTest, RoundTripPerIndexTypeAndTrainedState) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<IndexConfig>()> config;
    std::function<Quantizers()> quantizers;
    bool trained;
    uint32_t version;
  };
  const size_t dim = 8;
  // One 16 x 8 coarse matrix with count 16, which matches the 16 lists of the trained cases.
  auto coarse = [&] {
    Quantizers q;
    q.coarse_centroids.push_back(Matrix(16, 16, dim, 1.0f));
    return q;
  };
  // The versions UINT32_MAX and 7, and the dimension and list count at UINT32_MAX, check that the
  // full 32-bit range survives the round trip.
  const Case cases[] = {
      {"IVF untrained", [] { return std::make_unique<IndexIVF>(8, DistanceMetric::Cosine, 1, "model-a"); },
       [] { return Quantizers{}; }, false, 0},
      {"IVF trained", [] { return std::make_unique<IndexIVF>(8, DistanceMetric::Cosine, 16, "model-a"); },
       coarse, true, 3},
      {"IVFFLAT trained",
       [] { return std::make_unique<IndexIVFFlat>(8, DistanceMetric::SquaredEuclidean, 16, ""); },
       coarse, true, 1},
      {"IVFPQ untrained",
       [] { return std::make_unique<IndexIVFPQ>(8, DistanceMetric::Euclidean, 1, 4, 8, ""); },
       [] { return Quantizers{}; }, false, 0},
      {"IVFPQ trained",
       [] { return std::make_unique<IndexIVFPQ>(8, DistanceMetric::Euclidean, 16, 4, 6, ""); },
       [&] {
         Quantizers q = coarse();
         // Four PQ codebooks of 64 rows by dim/4 = 2 columns, starting at 0, 10, 20 and 30, so
         // each one is distinct and an order mix-up fails.
         for (int s = 0; s < 4; ++s) q.pq_codebooks.push_back(Matrix(64, 64, dim / 4, 10.0f * s));
         return q;
       },
       true, UINT32_MAX},
      {"IVFSQ trained",
       [] { return std::make_unique<IndexIVFSQ>(8, DistanceMetric::Cosine, 16, 16, "m"); },
       [&] {
         Quantizers q = coarse();
         // Sixteen bits, with eight min and eight scale values, one per dimension; the lengths
         // must match, or serialization refuses.
         q.sq_quantizers.push_back(SQQuantizer{16, {-1, -2, -3, -4, -5, -6, -7, -8},
                                               {0.5f, 0.25f, 1, 2, 3, 4, 5, 6}});
         return q;
       },
       true, 7},
      {"dimension at the 32-bit limit",
       [] { return std::make_unique<IndexIVFSQ>(UINT32_MAX, DistanceMetric::Cosine, UINT32_MAX, 8, ""); },
       [] { return Quantizers{}; }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto config = c.config();
    const Quantizers quantizers = c.quantizers();
    const auto bytes = SerializeIndexConfig("index-name", *config, quantizers, c.trained, c.version);

    // The verifier returns the root table, or null for a buffer it rejects; the raw table is
    // checked before the full deserialization.
    const auto* root = VerifyStoredIndexConfig(bytes);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->trained(), c.trained);
    EXPECT_EQ(root->quantizer_version(), c.version);
    // IndexConfigFromTable must rebuild a config straight from the params table, agreeing with
    // what was serialized.
    EXPECT_EQ(IndexConfigFromTable(*root->params())->n_lists(), config->n_lists());

    const StoredIndexState state = DeserializeIndexConfig(bytes);
    EXPECT_EQ(state.index_name, "index-name");
    EXPECT_EQ(state.trained, c.trained);
    EXPECT_EQ(state.quantizer_version, c.version);
    const IndexConfig& read = *state.index_config;
    EXPECT_EQ(read.index_type, config->index_type);
    // Comparing typeid proves the concrete subclass was rebuilt, not only the index_type field.
    EXPECT_EQ(typeid(read), typeid(*config));
    EXPECT_EQ(read.metric, config->metric);
    EXPECT_EQ(read.dimension, config->dimension);
    EXPECT_EQ(read.n_lists(), config->n_lists());
    // The PQ and SQ settings are read through the config's accessors, so every type is compared on
    // them, including types without them.
    EXPECT_EQ(read.pq_dim(), config->pq_dim());
    EXPECT_EQ(read.pq_bits(), config->pq_bits());
    EXPECT_EQ(read.sq_bits(), config->sq_bits());
    EXPECT_EQ(read.embedding_model, config->embedding_model);
    ExpectSameQuantizers(state.quantizers, quantizers);
  }
}

TEST(StoredIndexConfigTest, RefusesWhatCannotBeStored) {
  IndexIVFFlat flat(8, DistanceMetric::Cosine, 4, "");
  IndexIVFFlat bad_type = flat;
  // These enum values are not among the names the serializer knows, as the expected error texts
  // show.
  bad_type.index_type = static_cast<IndexType>(9);
  IndexIVFFlat bad_metric = flat;
  bad_metric.metric = static_cast<DistanceMetric>(3);
  // 2^32 = 4294967296 is one past UINT32_MAX, the smallest value that no longer fits the 32-bit
  // field.
  IndexIVFFlat wide(size_t{1} << 32, DistanceMetric::Cosine, 4, "");
  IndexIVFFlat many_lists(8, DistanceMetric::Cosine, size_t{1} << 32, "");
  Quantizers mismatched;
  // Two min values but one scale value.
  mismatched.sq_quantizers.push_back(SQQuantizer{8, {1, 2}, {1}});
  // 2^29 x 2^4 floats (8 GiB) that are never touched: the size is refused before building.
  static float one_value = 0;
  Quantizers huge;
  // Borrow presents the single float as a 2^29 x 16 matrix without memory behind it, so the
  // serializer must refuse on size before reading any value.
  huge.coarse_centroids.push_back({1, Array2D<float>::Borrow(&one_value, size_t{1} << 29, 16)});

  struct Case {
    const char* what;
    // The references point to the configs and quantizers above, which outlive the loop.
    const IndexConfig& config;
    const Quantizers& quantizers;
    std::string error;
  };
  const Quantizers none;
  const Case cases[] = {
      {"unknown index type", bad_type, none, "Unknown index type"},
      {"unknown metric", bad_metric, none, "Unknown distance metric"},
      {"dimension beyond 32 bits", wide, none,
       "Index config value out of range: dimension 4294967296 does not fit in 32 bits"},
      {"n_lists beyond 32 bits", many_lists, none,
       "Index config value out of range: n_lists 4294967296 does not fit in 32 bits"},
      {"scalar quantizer with unequal min and scale", flat, mismatched,
       "Scalar quantizer min and scale differ in length"},
  };
  for (const auto& c : cases) {
    // ErrorOf gives the thrown error's text, or an empty string when nothing is thrown (as the
    // good record below shows).
    EXPECT_EQ(ErrorOf([&] { SerializeIndexConfig("x", c.config, c.quantizers, true, 1); }), c.error)
        << c.what;
  }
  // The type is checked separately from the text; rfind(prefix, 0) == 0 tests only the prefix,
  // since the rest of the message depends on the size.
  EXPECT_THROW(SerializeIndexConfig("x", flat, huge, true, 1), std::length_error);
  EXPECT_EQ(ErrorOf([&] { SerializeIndexConfig("x", flat, huge, true, 1); })
                .rfind("Index config is too large to store: at least ", 0),
            0u);
}

// Builds records by hand, so that required fields can be left out and texts chosen freely.
struct RawRecord {
  // Each flag decides whether its field is written; with the defaults the record reads without
  // error.
  bool name = true;
  bool params = true;
  bool index_type = true;
  bool metric = true;
  bool model = true;
  bool matrix_data = true;
  std::string type_text = "IVFFLAT";
  std::string metric_text = "Euclidean";
  // Two columns over four values give a 2 x 2 matrix; changing cols or data makes the length
  // mismatch.
  uint32_t cols = 2;
  std::vector<float> data = {1, 2, 3, 4};
  std::vector<float> sq_min;
  std::vector<float> sq_scale;

  std::vector<uint8_t> Build() const {
    flatbuffers::FlatBufferBuilder fbb;
    // Strings and vectors are created before StartTable because FlatBuffers does not allow
    // building objects while a table is open.
    auto type_s = fbb.CreateString(type_text);
    auto metric_s = fbb.CreateString(metric_text);
    auto model_s = fbb.CreateString("");
    auto p = fbb.StartTable();
    if (index_type) fbb.AddOffset(fb::StoredIndexParams::VT_INDEX_TYPE, type_s);
    if (metric) fbb.AddOffset(fb::StoredIndexParams::VT_METRIC, metric_s);
    if (model) fbb.AddOffset(fb::StoredIndexParams::VT_EMBEDDING_MODEL, model_s);
    // A default of 0 forces the value 2 to be written; with cols, a value of 0 equal to the
    // default is left out and reads back as 0.
    fbb.AddElement<uint32_t>(fb::StoredIndexParams::VT_N_LISTS, 2, 0);
    auto params_t = flatbuffers::Offset<fb::StoredIndexParams>(fbb.EndTable(p));

    auto data_v = fbb.CreateVector(data);
    auto m = fbb.StartTable();
    if (matrix_data) fbb.AddOffset(fb::StoredQuantizerMatrix::VT_DATA, data_v);
    fbb.AddElement<uint32_t>(fb::StoredQuantizerMatrix::VT_COLS, cols, 0);
    auto matrix_t = flatbuffers::Offset<fb::StoredQuantizerMatrix>(fbb.EndTable(m));
    std::vector<flatbuffers::Offset<fb::StoredSQQuantizer>> sq;
    if (!sq_min.empty() || !sq_scale.empty()) {
      // The scalar quantizer entry is added only when a test sets min or scale, so the default
      // record's scalar list stays empty.
      sq.push_back(fb::CreateStoredSQQuantizer(fbb, 8, 0, fbb.CreateVector(sq_min),
                                               fbb.CreateVector(sq_scale)));
    }
    // One coarse matrix; offset 0 leaves the PQ codebook list out of the record entirely.
    auto quantizers_t = fb::CreateStoredQuantizers(
        fbb, fbb.CreateVector(std::vector<flatbuffers::Offset<fb::StoredQuantizerMatrix>>{matrix_t}),
        0, fbb.CreateVector(sq));

    auto name_s = fbb.CreateString("raw");
    auto r = fbb.StartTable();
    // Name and params can be dropped, but quantizers are always written, so only the intended
    // field goes missing.
    if (name) fbb.AddOffset(fb::StoredIndexConfig::VT_NAME, name_s);
    if (params) fbb.AddOffset(fb::StoredIndexConfig::VT_PARAMS, params_t);
    fbb.AddOffset(fb::StoredIndexConfig::VT_QUANTIZERS, quantizers_t);
    fbb.Finish(flatbuffers::Offset<fb::StoredIndexConfig>(fbb.EndTable(r)));
    // The bytes are copied out because the builder owns its buffer and frees it when Build
    // returns.
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }
};

TEST(StoredIndexConfigTest, ReadingRefusesMalformedRecords) {
  const std::string invalid = errors::kConfigBufferInvalid;
  const std::string columns = "Data size must be a multiple of the number of columns";
  // Each case starts from the default record and changes exactly one thing, so the expected error
  // can come only from that change.
  auto raw = [](auto change) {
    RawRecord r;
    change(r);
    return r.Build();
  };
  // The good record must read cleanly, or every failure below would prove nothing.
  const auto good = RawRecord{}.Build();
  ASSERT_EQ(ErrorOf([&] { DeserializeIndexConfig(good); }), "");

  std::vector<uint8_t> bad_root = good;
  // Byte 0 is the lowest byte of the little-endian root offset.
  bad_root[0] = 0xFF;  // root offset far outside the buffer
  std::vector<uint8_t> garbage(64, 0xA5);

  // An empty buffer has its own error; every other structural problem shares the single
  // invalid-buffer text, so the cases tell them apart only by index.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, errors::kConfigBufferEmpty},
      {{1, 2, 3}, invalid},
      {garbage, invalid},
      {bad_root, invalid},
      {std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), invalid},
      // Records that pass the FlatBuffers checks but lack a field every record has.
      {raw([](RawRecord& r) { r.name = false; }), invalid},
      {raw([](RawRecord& r) { r.params = false; }), invalid},
      {raw([](RawRecord& r) { r.index_type = false; }), invalid},
      {raw([](RawRecord& r) { r.metric = false; }), invalid},
      {raw([](RawRecord& r) { r.model = false; }), invalid},
      {raw([](RawRecord& r) { r.matrix_data = false; }), invalid},
      {raw([](RawRecord& r) { r.sq_min = {1, 2}; r.sq_scale = {1}; }), invalid},
      // Texts are exact and case-sensitive.
      {raw([](RawRecord& r) { r.type_text = "ivf"; }), "Unknown index type"},
      {raw([](RawRecord& r) { r.type_text = "IVFPQ2"; }), "Unknown index type"},
      {raw([](RawRecord& r) { r.metric_text = "cosine"; }), "Unknown distance metric"},
      {raw([](RawRecord& r) { r.cols = 0; }), columns},
      {raw([](RawRecord& r) { r.cols = 3; }), columns},
  };
  // The cases carry no names, so the index identifies a failing one.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ErrorOf([&] { DeserializeIndexConfig(cases[i].first); }), cases[i].second)
        << "case " << i;
  }
  // The refused records are exactly the ones the verifier refuses.
  EXPECT_EQ(VerifyStoredIndexConfig(raw([](RawRecord& r) { r.model = false; })), nullptr);
  // Unknown texts pass the verifier and are refused only when converted, which is why they give
  // their own error texts rather than the invalid-buffer one.
  EXPECT_NE(VerifyStoredIndexConfig(raw([](RawRecord& r) { r.type_text = "ivf"; })), nullptr);

  // A matrix without values but with columns reads as 0 rows.
  const auto state = DeserializeIndexConfig(raw([](RawRecord& r) { r.data.clear(); }));
  ASSERT_EQ(state.quantizers.coarse_centroids.size(), 1u);
  EXPECT_EQ(state.quantizers.coarse_centroids[0].matrix.rows(), 0u);
  EXPECT_EQ(state.quantizers.coarse_centroids[0].matrix.cols(), 2u);
}

}  // namespace
}  // namespace vorlix
