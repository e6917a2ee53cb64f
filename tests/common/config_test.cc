/*
 * Checks the configuration types: quantization parameters a type lacks read zero, clone() gives a
 * copy whose changes leave the source alone, DBConfig copies keep an absent string absent, and GPU
 * flags are tested on a combined value.
 */
#include "common/config.h"

#include <gtest/gtest.h>

namespace vorlix {
namespace {

TEST(IndexConfigTest, PerTypeParametersDefaultToZero) {
  IndexIVF ivf(8, DistanceMetric::Cosine, 4);
  IndexIVFFlat flat(8, DistanceMetric::Euclidean, 4);
  IndexIVFPQ pq(8, DistanceMetric::Cosine, 4, 2, 8);
  IndexIVFSQ sq(8, DistanceMetric::SquaredEuclidean, 4, 16);
  const IndexConfig* all[] = {&ivf, &flat, &pq, &sq};
  // Entry i of each table is what all[i] must report: only IVFPQ sets pq dimension 2 and bits 8,
  // only IVFSQ sets sq bits 16.
  const size_t pq_dims[] = {0, 0, 2, 0}, pq_bits[] = {0, 0, 8, 0}, sq_bits[] = {0, 0, 0, 16};
  const IndexType types[] = {IndexType::IVF, IndexType::IVFFLAT, IndexType::IVFPQ, IndexType::IVFSQ};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i]->pq_dim(), pq_dims[i]);
    EXPECT_EQ(all[i]->pq_bits(), pq_bits[i]);
    EXPECT_EQ(all[i]->sq_bits(), sq_bits[i]);
    EXPECT_EQ(all[i]->index_type, types[i]);
    EXPECT_EQ(all[i]->n_lists(), 4u);
  }
}

TEST(IndexConfigTest, CloneIsIndependent) {
  IndexIVFPQ source(128, DistanceMetric::Euclidean, 256, 16, 8, std::string("model"));
  std::unique_ptr<IndexConfig> copy = source.clone();
  EXPECT_EQ(copy->index_type, IndexType::IVFPQ);
  EXPECT_EQ(copy->n_lists(), 256u);
  EXPECT_EQ(copy->pq_dim(), 16u);
  EXPECT_EQ(copy->pq_bits(), 8u);
  EXPECT_EQ(copy->embedding_model, std::optional<std::string>("model"));
  copy->set_n_lists(3);
  copy->embedding_model = "other";
  EXPECT_EQ(source.n_lists(), 256u);
  EXPECT_EQ(*source.embedding_model, "model");
}

TEST(DBConfigTest, CopyKeepsAbsentStringsAbsent) {
  // The connection string is passed as nullopt; the copy must keep it absent, not turn it into an
  // empty string.
  DBConfig a(Location::POSTGRES, std::string("t"), std::nullopt);
  DBConfig b = a;
  a.table_name = "changed";
  EXPECT_EQ(b.table_name, std::optional<std::string>("t"));
  EXPECT_FALSE(b.connection_string.has_value());
}

TEST(GPUConfigTest, Flags) {
  // The test expects the value 3 to carry UPSERT and TRAIN but not QUERY.
  auto three = static_cast<GPUConfig>(3);
  EXPECT_TRUE(HasGPUFlag(three, GPUConfig::UPSERT));
  EXPECT_TRUE(HasGPUFlag(three, GPUConfig::TRAIN));
  EXPECT_FALSE(HasGPUFlag(three, GPUConfig::QUERY));
}

}  // namespace
}  // namespace vorlix
