// The two query methods of the Python class EncryptedIndex.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/encrypted_index.h"

namespace vorlix::python {

// EncryptedIndex.query: query vectors (float32 NumPy array of one or two dimensions, a list of
// numbers or a list of rows) or a query text embedded by the index's model; an optional metadata
// filter dict; returns per query a list of {"id", "distance", "metadata"} dicts (a flat list for a
// single query). Rows of different lengths are refused (ValueError). The interpreter lock is
// released only around the native query.
pybind11::list Query(EncryptedIndex& index, const pybind11::object& query_vectors,
                       const pybind11::object& query_contents, std::optional<uint64_t> top_k,
                       std::optional<uint64_t> n_probes, const pybind11::dict& filters,
                       const std::vector<std::string>& include, bool greedy);

// EncryptedIndex.query_numpy: a C-contiguous float32 array, taken without conversion; returns the
// result ids as int64 (-1 for a missing result or an id that is not a decimal integer), shape
// (top_k) or (queries, top_k) with `batch`. The interpreter lock is released around the copy of
// the input, the native query and the writing of the output.
pybind11::array_t<int64_t> QueryNumpy(EncryptedIndex& index,
                                      const pybind11::array_t<float, pybind11::array::c_style>& query_vectors,
                                      uint64_t top_k, uint64_t n_probes, bool greedy, bool batch);

}  // namespace vorlix::python
