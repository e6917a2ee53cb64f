// The stored configuration of an index: the record kept (encrypted by the engine) as the config
// item "<index name>.vvs". It carries the index name, the index parameters, the trained
// quantizers, the trained flag and the quantizer version, as the FlatBuffers table
// index_fb::StoredIndexConfig of "index/stored_index_config_generated.h".
//
// Every function here is a pure transformation: no I/O, no logging, no shared state; all are
// reentrant. Failures are reported only through exceptions (the caller's operation guard reports
// them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/quantizers.h"
#include "index/stored_index_config_generated.h"

namespace vorlix {

// Largest record SerializeIndexConfig produces: it must fit in one FlatBuffer and, encrypted (28
// bytes more), in one stored value whose length fits in a signed 32-bit integer.
inline constexpr size_t kMaxStoredIndexConfigBytes = 2147483647u - 28u;

// What a stored record holds, as DeserializeIndexConfig rebuilds it.
struct StoredIndexState {
  std::string index_name;
  // The configuration object of the stored parameters (never null in a returned state).
  std::unique_ptr<IndexConfig> index_config;
  // Owning matrices (no backing block).
  Quantizers quantizers;
  bool trained = false;
  uint32_t quantizer_version = 0;
};

// The record of an index. `trained` and `quantizer_version` are written only when true / not 0,
// the 32-bit parameters only when not 0; the embedding-model field is always written (the empty
// string when `config` holds no model). The returned bytes hold the quantizers in plaintext: the
// caller wipes them once stored.
// Throws std::invalid_argument "Unknown index type" / "Unknown distance metric" for a type or
// metric outside the enumerations, std::invalid_argument (errors::ConfigValueTooLarge) when the
// dimension, n_lists, pq_dim, pq_bits or sq_bits exceed 32 bits, std::invalid_argument
// (errors::kSQLengthMismatch) for a scalar quantizer whose min and scale differ in length, and
// std::length_error (errors::ConfigTooLarge) when the record would exceed
// kMaxStoredIndexConfigBytes (checked before anything is built).
std::vector<uint8_t> SerializeIndexConfig(const std::string& index_name, const IndexConfig& config,
                                          const Quantizers& quantizers, bool trained,
                                          uint32_t quantizer_version);

// The root of `bytes` when they form a valid record, else null: the FlatBuffers verifier at its
// default limits (depth 64, 1,000,000 tables, alignment checked) with every required field present
// (name, params, the index type, metric and embedding-model strings, the data of every matrix),
// and every scalar quantizer with as many scale values as min values. The pointer is valid while
// `bytes` is alive and unchanged. Never throws.
const index_fb::StoredIndexConfig* VerifyStoredIndexConfig(const std::vector<uint8_t>& bytes);

// Rebuilds the state of a record. All or nothing: on any failure no state is returned, so a
// caller that assigns the result leaves its index unchanged.
// Throws std::invalid_argument "Could not deserialize index config: buffer is empty" for no bytes,
// "Could not deserialize index config: buffer is invalid" when VerifyStoredIndexConfig refuses
// them, the texts of IndexConfigFromTable, and "Data size must be a multiple of the number of
// columns" for a stored matrix whose cols is 0 or does not divide its data length.
StoredIndexState DeserializeIndexConfig(const std::vector<uint8_t>& bytes);

// The configuration object of stored parameters: IndexIVF, IndexIVFPQ (with pq_dim and pq_bits),
// IndexIVFFlat or IndexIVFSQ (with sq_bits) by the exact, case-sensitive type text, with the
// stored dimension, metric, n_lists (absent: 0) and an engaged embedding model (empty when none).
// Throws std::invalid_argument "Unknown index type" / "Unknown distance metric" for any other
// text, or when a required string is absent (a table that did not pass VerifyStoredIndexConfig).
std::unique_ptr<IndexConfig> IndexConfigFromTable(const index_fb::StoredIndexParams& table);

// The matrix of a stored table, owning its values; `count` as stored (absent: 0).
// Throws std::invalid_argument "Data size must be a multiple of the number of columns" when cols
// is 0 or does not divide the number of values (no values with cols > 0 give 0 rows).
QuantizerMatrix ReadQuantizerMatrix(const index_fb::StoredQuantizerMatrix& table);

}  // namespace vorlix
