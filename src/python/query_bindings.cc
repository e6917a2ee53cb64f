#include "python/query_bindings.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/parallel.h"
#include "common/shared_work.h"
#include "python/arguments.h"
#include "python/connected_index.h"
#include "python/embedding_model.h"
#include "python/error_text.h"
#include "python/json_bridge.h"
#include "python/numpy_conversion.h"
#include "python/released_gil.h"
#include "python/signal_watch.h"
#include "python/result_id.h"

namespace py = pybind11;

namespace vorlix::python {
namespace {

// The vector of a text query, from the index's embedding model.
Array2D<float> EmbedQuery(EncryptedIndex& index, const IndexConfig& config,
                          const py::object& query_contents) {
  const std::string model_name = config.embedding_model.value_or("");
  if (model_name.empty()) throw py::value_error(kNoEmbeddingModel);
  py::object model =
      EmbeddingModelFor(py::cast(&index, py::return_value_policy::reference), model_name);
  if (!py::isinstance<py::str>(query_contents)) {
    throw py::type_error("'query_contents' must be of type `str` for auto-embedding.");
  }
  std::vector<float> vector;
  try {
    vector = ToFloatVector(model.attr("encode")(query_contents),
                           "The embedding model's encode result");
  } catch (py::error_already_set& e) {
    throw std::runtime_error("Failed to encode query_contents: " + ErrorText(e));
  } catch (const py::builtin_exception& e) {
    throw std::runtime_error(e.what());  // the model's result, not the caller's argument
  }
  return Array2D<float>(std::vector<std::vector<float>>{std::move(vector)});
}

// The query matrix from query_vectors; `single` tells whether the caller gets a flat list. A
// NumPy array of another real dtype or byte order is converted to float32, as lists are.
Array2D<float> QueryMatrix(const py::object& query_vectors, bool& single) {
  if (const py::object converted = AsNativeFloat32(query_vectors, true)) {
    const auto array = py::reinterpret_borrow<py::array>(converted);
    if (array.ndim() == 2) {
      single = array.shape(0) == 1;
      return NumpyToArray2D(array, false);
    }
    if (array.ndim() == 1) {
      single = true;
      return NumpyToArray2D(array, true);
    }
    throw py::value_error("query_vectors must be a 1D or 2D NumPy array, got a " +
                          std::to_string(array.ndim()) + "D array");
  }
  if (!py::isinstance<py::list>(query_vectors)) {
    throw py::type_error("query_vectors must be a 1D or 2D NumPy array or List[List[float]], got " +
                         TypeName(query_vectors));
  }
  const auto list = py::reinterpret_borrow<py::list>(query_vectors);
  std::vector<std::vector<float>> rows;
  if (list.empty()) {
    single = false;
  } else if (py::isinstance<py::list>(list[0]) || py::isinstance<py::array>(list[0])) {
    for (size_t i = 0; i < list.size(); ++i) {
      rows.push_back(ToFloatVector(list[i], "query_vectors row " + std::to_string(i)));
    }
    single = rows.size() == 1 && !rows[0].empty();
  } else {
    rows.push_back(ToFloatVector(list, "query_vectors"));
    single = true;
  }
  // Rows of different lengths: std::invalid_argument "All rows must have the same number of
  // columns" (ValueError), before any row is copied.
  return Array2D<float>(rows);
}

std::vector<ItemFields> QuerySelectors(const std::vector<std::string>& include) {
  for (const std::string& name : include) {
    if (name != "distance" && name != "metadata") {
      throw py::value_error(UnknownIncludeName(name, "'distance' or 'metadata'"));
    }
  }
  std::vector<ItemFields> selectors;
  if (std::find(include.begin(), include.end(), "metadata") != include.end()) {
    selectors.push_back(ItemFields::METADATA);
  }
  if (std::find(include.begin(), include.end(), "distance") != include.end()) {
    selectors.push_back(ItemFields::VECTOR);  // the value 0 asks for distances
  }
  return selectors;
}

// The filter text's JSON-library failures, as a user reads them: without the library's
// "[json.exception.type_error.302] " tag.
std::string FilterFailure(const nlohmann::json::exception& e) {
  std::string text = e.what();
  const size_t tag_end = text.find("] ");
  if (text.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
    text.erase(0, tag_end + 2);
  }
  return "Invalid filter: " + text;
}

// The filter as JSON text for the filter language. A value JSON cannot hold is refused with
// ValueError "Failed to serialize filters to JSON: <why>": NaN and infinity (JSON has no such
// numbers, so no filter could compare with them), objects of other types, a dict that holds
// itself, a str with a lone surrogate (a key or an operand).
std::string FilterJson(const py::dict& filters) {
  static constexpr char kFailed[] = "Failed to serialize filters to JSON: ";
  static constexpr char kOtherType[] = "the filter holds a value of type ";
  py::kwargs options;
  options["allow_nan"] = false;
  // Text as it is (not \u escapes), so that a str the filter language could not read (a lone
  // surrogate) fails here, in the module's words.
  options["ensure_ascii"] = false;
  options["default"] = py::cpp_function([](const py::handle& unknown) -> py::object {
    throw py::value_error(std::string(kOtherType) + TypeName(unknown) +
                          "; filter operands must be str, int, float, bool, None, list or dict");
  });
  try {
    return JsonDumps(filters, options);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) throw;
    const std::string text = py::str(e.value()).cast<std::string>();
    std::string why = "the filter cannot be encoded as JSON";
    if (text.rfind(kOtherType, 0) == 0) {
      why = text;  // from `default` above
    } else if (text.rfind("Out of range float values", 0) == 0) {
      why = "the filter holds NaN or infinity, which no filter can compare with";
    } else if (text.rfind("Circular reference", 0) == 0) {
      why = "the filter holds itself (a circular reference)";
    } else if (e.matches(PyExc_RecursionError)) {
      why = "the filter is nested too deeply to encode";
    }
    throw py::value_error(kFailed + why);
  } catch (const py::cast_error&) {
    throw py::value_error(std::string(kFailed) +
                          "the filter holds a str that is not valid UTF-8 (a lone surrogate)");
  } catch (const std::exception& e) {
    throw py::value_error(kFailed + ErrorText(e));
  }
}

}  // namespace

py::list Query(EncryptedIndex& index, const py::object& query_vectors,
               const py::object& query_contents, const Loose<std::optional<uint64_t>>& top_k_arg,
               const Loose<std::optional<uint64_t>>& n_probes_arg, const Loose<py::dict>& filters_arg,
               const Loose<std::vector<std::string>>& include_arg, const Loose<bool>& greedy_arg) {
  const std::optional<uint64_t> top_k = OptionalCountArg(top_k_arg, "top_k", kMaxTopK);
  const std::optional<uint64_t> n_probes = OptionalCountArg(n_probes_arg, "n_probes");
  if (!py::isinstance<py::dict>(filters_arg)) {
    throw py::type_error("filters must be a dict, got " + TypeName(filters_arg));
  }
  const auto filters = py::reinterpret_borrow<py::dict>(filters_arg);
  const std::vector<std::string> include = StrListArg(include_arg, "include");
  const std::vector<ItemFields> selectors = QuerySelectors(include);
  const bool greedy = BoolArg(greedy_arg, "greedy");
  RequireConnected(index);
  // The index's thread count, for the step that copies the queries in too.
  const ThreadCountScope threads(index.cpu_threads());
  bool single = false;
  Array2D<float> queries;
  if (query_vectors.is_none()) {
    if (query_contents.is_none()) {
      throw py::value_error("Provide at least one: query_vectors or query_contents.");
    }
    queries = EmbedQuery(index, *ConnectedConfig(index), query_contents);
    single = true;
  } else {
    queries = QueryMatrix(query_vectors, single);
  }

  QueryParams params;
  params.top_k = top_k.value_or(100);
  params.n_probes = n_probes.value_or(0);
  params.include = selectors;
  params.greedy = greedy;
  if (!filters.empty()) params.filters = FilterJson(filters);

  // Ctrl-C stops a long batch between its slices (EncryptedIndex::Query).
  SignalWatch watch;
  params.stop_requested = watch.Hook();
  QueryResult result;
  try {
    ReleasedGil unlocked;
    result = index.Query(queries, params);
  } catch (const Interrupted&) {
    watch.Raise();
  } catch (const nlohmann::json::exception& e) {
    throw py::value_error(FilterFailure(e));
  } catch (const std::runtime_error&) {
    RaiseAs(IsConnected(index) ? PyExc_ValueError : PyExc_RuntimeError);
  }

  py::list outer;
  for (size_t q = 0; q < result.n_queries; ++q) {
    py::list inner;
    const std::vector<std::string>* metadata =
        q < result.metadata.size() ? &result.metadata[q] : nullptr;
    for (size_t j = 0; j < result.counts[q]; ++j) {
      py::dict hit;
      hit["id"] = py::str(result.ids[q][j]);
      hit["distance"] = py::float_(result.distances[q][j]);
      if (metadata != nullptr && j < metadata->size() && !(*metadata)[j].empty()) {
        hit["metadata"] = JsonLoads((*metadata)[j]);
      } else {
        hit["metadata"] = py::dict();
      }
      inner.append(hit);
    }
    outer.append(inner);
  }
  if (single && outer.size() == 1) return py::reinterpret_borrow<py::list>(outer[0]);
  return outer;
}

// Queries whose result ids one thread of a step reads at a time.
constexpr size_t kQueriesPerParseRange = 64;

// The widest query_numpy row that is padded to top_k whatever the index holds.
constexpr uint64_t kWidestPaddedRow = 1024;

py::array_t<int64_t> QueryNumpy(EncryptedIndex& index,
                                const Loose<py::array_t<float>>& query_vectors_arg,
                                const Loose<uint64_t>& top_k_arg, const Loose<uint64_t>& n_probes_arg,
                                const Loose<bool>& greedy_arg, const Loose<bool>& batch_arg) {
  const bool usable = py::isinstance<py::array>(query_vectors_arg) &&
                      py::reinterpret_borrow<py::array>(query_vectors_arg)
                          .dtype()
                          .equal(py::dtype::of<float>()) &&
                      (py::reinterpret_borrow<py::array>(query_vectors_arg).flags() &
                       py::array::c_style) != 0;
  if (!usable) {
    std::string got = TypeName(query_vectors_arg);
    if (py::isinstance<py::array>(query_vectors_arg)) {
      const auto array = py::reinterpret_borrow<py::array>(query_vectors_arg);
      got = "an array of dtype " + py::str(array.dtype()).cast<std::string>() +
            ((array.flags() & py::array::c_style) != 0 ? "" : ", not C-contiguous");
    }
    throw py::type_error(
        "query_vectors must be a C-contiguous float32 NumPy array in this machine's byte order "
        "(query_numpy converts nothing; use query, or numpy.ascontiguousarray(x, "
        "dtype=numpy.float32)), got " + got);
  }
  const auto query_vectors = py::reinterpret_borrow<py::array_t<float>>(query_vectors_arg);
  // The index's thread count, for the steps that copy the queries in and read the ids out too.
  const ThreadCountScope threads(index.cpu_threads());
  uint64_t top_k = CountArg(top_k_arg, "top_k", kMaxTopK);
  const uint64_t n_probes = CountArg(n_probes_arg, "n_probes");
  const bool greedy = BoolArg(greedy_arg, "greedy");
  const bool batch = BoolArg(batch_arg, "batch");
  RequireConnected(index);
  const py::ssize_t ndim = query_vectors.ndim();
  if (ndim < 1) {
    throw py::value_error("query_vectors must be a 1D array (2D with batch=True), got a 0D array");
  }
  if (batch && ndim < 2) {
    throw py::value_error("query_vectors must be a 2D array with batch=True, got a 1D array");
  }
  const size_t n_queries = batch ? static_cast<size_t>(query_vectors.shape(0)) : 1;
  const size_t dimension = static_cast<size_t>(query_vectors.shape(batch ? 1 : 0));
  // Only the first n_queries x dimension values are read; an array whose later axes hold fewer
  // values (an axis of length 0) is refused rather than read past its end.
  size_t needed = 0;
  if (__builtin_mul_overflow(n_queries, dimension, &needed) ||
      needed > static_cast<size_t>(query_vectors.size())) {
    throw py::value_error("query_vectors holds fewer values than its first axes describe.");
  }

  // The output is allocated before the query, top_k ids per query. As query returns at most the
  // items the index holds, a top_k beyond both them and kWidestPaddedRow is cut to that count;
  // below it the row keeps its top_k width, padded with -1.
  if (top_k > kWidestPaddedRow) {
    ReleasedGil unlocked;
    top_k = std::min<uint64_t>(top_k, std::max<uint64_t>(index.GetNumVectors(), kWidestPaddedRow));
  }
  py::array_t<int64_t> out =
      batch ? py::array_t<int64_t>({static_cast<py::ssize_t>(n_queries), static_cast<py::ssize_t>(top_k)})
            : py::array_t<int64_t>({static_cast<py::ssize_t>(top_k)});
  int64_t* ids = out.mutable_data();
  const float* input = query_vectors.data();
  // Ctrl-C stops a long batch between its slices (EncryptedIndex::Query).
  SignalWatch watch;
  try {
    ReleasedGil unlocked;
    auto queries = Array2D<float>::Uninitialized(n_queries, dimension);  // every value copied in
    CopyInBlocks(queries.data(), input, needed * sizeof(float));
    QueryParams params;
    params.top_k = top_k;
    params.n_probes = n_probes;
    params.greedy = greedy;
    params.stop_requested = watch.Hook();
    const QueryResult result = index.Query(queries, params);
    if (result.n_queries < n_queries) throw std::out_of_range("Query index is out of bounds");
    // The ids of a large batch are read by the threads of a shared step.
    ShareRanges(n_queries, kQueriesPerParseRange, 0, [&](size_t begin, size_t end, int) {
      for (size_t q = begin; q < end; ++q) {
        const size_t found = std::min<size_t>(result.counts[q], top_k);
        int64_t* row = ids + (batch ? q * top_k : 0);
        for (size_t j = 0; j < found; ++j) row[j] = ParseResultId(result.ids[q][j]);
        std::fill(row + found, row + top_k, int64_t{-1});
      }
    });
  } catch (const Interrupted&) {
    watch.Raise();
  }
  return out;
}

}  // namespace vorlix::python
