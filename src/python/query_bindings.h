// The two query methods of the Python class EncryptedIndex.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/encrypted_index.h"
#include "python/arguments.h"

namespace vorlix::python {

// The largest top_k of query and query_numpy: results are built per query and per hit, and a
// larger count only asks for more memory than any answer needs.
inline constexpr uint64_t kMaxTopK = 100000;

// EncryptedIndex.query: query vectors (a NumPy array of one or two dimensions and a real dtype,
// converted to float32; a list of numbers or a list of rows) or a query text embedded by the
// index's model; an optional metadata filter dict; returns per query a list of {"id", "distance",
// "metadata"} dicts (a flat list for a single query). Rows of different lengths are refused
// (ValueError); top_k, n_probes, filters, include and greedy of the wrong type are TypeErrors
// naming the parameter, a value out of range (a negative count, an include name other than
// "distance" and "metadata", a filter holding NaN, infinity or a value JSON cannot hold) a
// ValueError naming it (top_k above kMaxTopK too), a filter the filter language cannot read a
// ValueError. The interpreter
// lock is released only around the native query.
pybind11::list Query(EncryptedIndex& index, const pybind11::object& query_vectors,
                     const pybind11::object& query_contents,
                     const Loose<std::optional<uint64_t>>& top_k,
                     const Loose<std::optional<uint64_t>>& n_probes,
                     const Loose<pybind11::dict>& filters,
                     const Loose<std::vector<std::string>>& include, const Loose<bool>& greedy);

// EncryptedIndex.query_numpy: a C-contiguous float32 array in this machine's byte order, taken
// without conversion (anything else is a TypeError saying so); returns the result ids as int64
// (-1 for a missing result or an id that is not a decimal integer), shape (top_k) or
// (queries, top_k) with `batch`, where top_k is at most the number of items the index ever
// held (as `query` clamps it), so a huge top_k allocates nothing extra. The interpreter lock is
// released around the copy of the input, the native query and the writing of the output.
pybind11::array_t<int64_t> QueryNumpy(EncryptedIndex& index,
                                      const Loose<pybind11::array_t<float>>& query_vectors,
                                      const Loose<uint64_t>& top_k, const Loose<uint64_t>& n_probes,
                                      const Loose<bool>& greedy, const Loose<bool>& batch);

}  // namespace vorlix::python
