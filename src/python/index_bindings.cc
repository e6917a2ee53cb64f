// The Python class EncryptedIndex: descriptions, item writes and reads, training and deletion.
// The two query methods are in query_bindings.cc.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "common/shared_work.h"
#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "python/argument_matching.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "python/connected_index.h"
#include "python/docstrings.h"
#include "python/embedding_model.h"
#include "python/error_text.h"
#include "python/index_name.h"
#include "python/json_bridge.h"
#include "python/numpy_conversion.h"
#include "python/query_bindings.h"
#include "python/released_gil.h"
#include "python/signal_watch.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vorlix::python {
namespace {

constexpr char kNoItems[] = "arg1 is an empty list: there are no items to upsert.";

std::vector<uint8_t> BytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Metadata of one item as JSON text: a dict (or another mapping) of JSON values. Values JSON
// cannot hold (NaN, infinity, objects of other types, a dict that holds itself) are refused with
// ValueError naming the item, so no stored item carries metadata that later filters could not
// parse.
std::string MetadataJson(const py::handle& value, size_t position) {
  const std::string what = "Item at index " + std::to_string(position) + ": 'metadata'";
  py::dict metadata;
  if (py::isinstance<py::dict>(value)) {
    metadata = py::reinterpret_borrow<py::dict>(value);
  } else if (py::hasattr(value, "keys") && py::hasattr(value, "__getitem__")) {
    metadata = py::dict(py::reinterpret_borrow<py::object>(value));
  } else {
    throw py::type_error(what + " must be a dict, got " + TypeName(value));
  }
  py::kwargs options;
  options["allow_nan"] = false;
  // Called by json for each value it cannot encode: names its type.
  options["default"] = py::cpp_function([what](const py::handle& unknown) -> py::object {
    throw std::invalid_argument(what + " holds a value of type " + TypeName(unknown) +
                                "; metadata values must be str, int, float, bool, None, list or "
                                "dict");
  });
  try {
    return JsonDumps(metadata, options);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) throw;
    const std::string text = py::str(e.value()).cast<std::string>();
    if (text.rfind(what, 0) == 0) throw std::invalid_argument(text);  // from `default` above
    if (text.rfind("Out of range float values", 0) == 0) {
      throw std::invalid_argument(what + " holds NaN or infinity, which JSON cannot hold");
    }
    if (text.rfind("Circular reference", 0) == 0) {
      throw std::invalid_argument(what + " holds itself (a circular reference)");
    }
    if (e.matches(PyExc_RecursionError)) {
      throw std::invalid_argument(what + " is nested too deeply to encode");
    }
    throw std::invalid_argument(what + " cannot be encoded as JSON");
  }
}

// The vector of one text from the embedding model's result. A result of the wrong kind is the
// model's fault, not the caller's: refused as a runtime error, never as TypeError.
std::vector<float> ModelVector(const py::handle& result) {
  try {
    return ToFloatVector(result, "The embedding model's encode result");
  } catch (const py::builtin_exception& e) {
    throw std::runtime_error(e.what());
  }
}

// The vectors of the items recorded for embedding, in recording order, from the index's model.
void EmbedTexts(EncryptedIndex& index, const std::string& model_name,
                const std::vector<std::string>& texts, const std::vector<size_t>& positions,
                std::vector<std::vector<float>>& rows) {
  py::object model =
      EmbeddingModelFor(py::cast(&index, py::return_value_policy::reference), model_name);
  try {
    if (texts.size() == 1) {
      py::object result = model.attr("encode")(py::str(texts[0]), "convert_to_numpy"_a = true);
      rows[positions[0]] = ModelVector(result);
      return;
    }
    py::object result = model.attr("encode")(py::cast(texts), "convert_to_numpy"_a = true);
    // Any array-like result of numbers is taken as contiguous float32 rows; a result of another
    // dtype or layout is converted, never read as raw float32 memory.
    auto embeddings =
        py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(result);
    if (!embeddings) {
      throw std::runtime_error("Expected a numeric array from batch encoding, got " +
                               py::str(py::type::of(result)).cast<std::string>());
    }
    if (embeddings.ndim() != 2) {
      throw std::runtime_error("Expected 2D array from batch encoding, got " +
                               std::to_string(embeddings.ndim()) + "D");
    }
    if (static_cast<size_t>(embeddings.shape(0)) != texts.size()) {
      throw std::runtime_error("Mismatch between number of embeddings returned and texts provided.");
    }
    const size_t cols = static_cast<size_t>(embeddings.shape(1));
    for (size_t k = 0; k < texts.size(); ++k) {
      const float* row = embeddings.data(k, 0);
      rows[positions[k]].assign(row, row + cols);
    }
  } catch (py::error_already_set& e) {
    throw std::runtime_error("Failed to process batch embeddings: " + ErrorText(e));
  }
}

// The keys an item dict may hold.
constexpr const char* kItemKeys[] = {"id", "vector", "contents", "metadata"};

// Refuses a key of an item dict that is not one of kItemKeys: a misspelt "metdata" or "content"
// would otherwise store the item without its metadata or contents.
void CheckItemKeys(const py::dict& item, size_t position) {
  for (const auto& entry : item) {
    const py::handle key = entry.first;
    bool known = false;
    if (PyUnicode_Check(key.ptr())) {
      for (const char* name : kItemKeys) {
        known = known || PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
      }
    }
    if (!known) {
      throw py::value_error("Item at index " + std::to_string(position) + " has the unknown key " +
                            py::repr(key).cast<std::string>() +
                            "; the keys of an item are 'id', 'vector', 'contents' and 'metadata'");
    }
  }
}

// upsert([{"id": ..., "vector": ..., "contents": ..., "metadata": ...}, ...])
void UpsertItems(EncryptedIndex& index, const IndexConfig& config, const py::object& arg,
                 const StopRequested& stop) {
  if (py::isinstance<py::list>(arg) && py::len(arg) == 0) {
    throw std::invalid_argument(kNoItems);
  }
  if (!py::isinstance<py::list>(arg) ||
      !py::isinstance<py::dict>(py::reinterpret_borrow<py::list>(arg)[0])) {
    throw py::type_error(
        "Invalid arguments. Expected a list of dicts when passing a single argument.");
  }
  const auto items = py::reinterpret_borrow<py::list>(arg);
  const std::string model_name = config.embedding_model.value_or("");
  const size_t n = items.size();

  std::vector<py::dict> dicts;
  dicts.reserve(n);
  std::vector<std::string> ids;
  ids.reserve(n);
  std::vector<std::vector<float>> rows(n);
  std::vector<std::vector<uint8_t>> contents(n);
  std::vector<std::string> metadata(n);
  bool has_metadata = false;
  std::vector<std::string> texts;
  std::vector<size_t> text_positions;

  for (size_t i = 0; i < n; ++i) {
    py::handle item = items[i];
    if (!py::isinstance<py::dict>(item)) {
      throw py::type_error("Item at index " + std::to_string(i) + " must be a dict, got " +
                           TypeName(item));
    }
    dicts.push_back(py::reinterpret_borrow<py::dict>(item));
    const py::dict& d = dicts.back();
    CheckItemKeys(d, i);
    if (!d.contains("id")) throw std::runtime_error("Each dictionary must contain an 'id' key.");
    ids.push_back(IdText(d["id"], "Item at index " + std::to_string(i) + ": 'id'"));
    const bool has_contents = d.contains("contents");
    if (!d.contains("vector") && has_contents) {
      py::object text = d["contents"];
      if (!py::isinstance<py::str>(text)) {
        throw py::type_error("'contents' must be of `str` type for auto-embedding.");
      }
      texts.push_back(Utf8(text, "Item at index " + std::to_string(i) + ": 'contents'"));
      text_positions.push_back(i);
    }
    if (has_contents) {
      py::object value = d["contents"];
      if (py::isinstance<py::bytes>(value)) {
        contents[i] = BytesOf(value.cast<std::string>());
      } else if (py::isinstance<py::str>(value)) {
        contents[i] = BytesOf(Utf8(value, "Item at index " + std::to_string(i) + ": 'contents'"));
      } else {
        throw py::type_error("Item at index " + std::to_string(i) +
                             ": 'contents' must be of type `bytes` or `str`, got " +
                             TypeName(value));
      }
    }
    if (d.contains("metadata") && !d["metadata"].is_none()) {
      metadata[i] = MetadataJson(d["metadata"], i);
      has_metadata = true;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    const py::dict& d = dicts[i];
    if (d.contains("vector")) {
      rows[i] = ToFloatVector(d["vector"],
                              "Item at index " + std::to_string(i) + ": 'vector'");
    } else if (!d.contains("contents")) {
      throw std::runtime_error("Item at index " + std::to_string(i) +
                               " is missing both 'vector' and 'contents' fields.");
    }
  }

  if (!texts.empty()) {
    if (model_name.empty()) throw std::runtime_error(kNoEmbeddingModel);
    EmbedTexts(index, model_name, texts, text_positions, rows);
  }
  if (!has_metadata) metadata.clear();

  // Every row must have the first row's length: a ragged batch is refused here, before anything
  // is copied ("All rows must have the same number of columns").
  Array2D<float> vectors(rows);
  rows.clear();
  ReleasedGil unlocked;
  index.Upsert(std::move(ids), vectors, std::move(contents), std::move(metadata), stop);
}

// Ids one thread of a step writes out at a time.
constexpr size_t kIdsPerRange = 2048;

// The elements of an integer array as decimal text, or false when it cannot be read as T. The
// texts of a large array are written by the threads of a shared step (an id of up to 15 digits
// needs no allocation).
template <typename T>
bool DecimalIds(const py::array& array, std::vector<std::string>& ids) {
  const auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!values) return false;
  const T* data = values.data();
  ids.resize(static_cast<size_t>(values.size()));
  ShareRanges(ids.size(), kIdsPerRange, 0, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) ids[i] = std::to_string(data[i]);
  });
  return true;
}

// The ids of a one-dimensional integer array, in decimal. Arrays of any other kind (floats,
// bools, complex numbers, text, objects) are refused: their str() is no id a caller means.
std::vector<std::string> IdsFromArray(const py::array& array) {
  std::vector<std::string> ids;
  const char kind = array.dtype().kind();
  if (kind == 'i' && DecimalIds<int64_t>(array, ids)) return ids;
  if (kind == 'u' && DecimalIds<uint64_t>(array, ids)) return ids;
  throw std::runtime_error("ids array must hold integers (an int or uint dtype), got dtype " +
                           py::str(array.dtype()).cast<std::string>() +
                           "; pass other ids as a list of str.");
}

// upsert(ids, vectors): ids as a list of str or a one-dimensional NumPy array, vectors as a
// two-dimensional float32 NumPy array.
void UpsertArrays(EncryptedIndex& index, const py::object& ids_arg, const py::object& vectors_arg,
                  const StopRequested& stop) {
  // The index's thread count, for the steps that read the arrays too.
  const ThreadCountScope threads(index.cpu_threads());
  if (!py::isinstance<py::array>(vectors_arg)) {
    throw py::type_error("Second argument must be a numpy array for vectors.");
  }
  // float32 in either byte order; a byte-swapped array is converted.
  const py::object vectors_array = AsNativeFloat32(vectors_arg, false);
  if (!vectors_array) {
    throw py::type_error("vectors must be float32.");
  }
  std::vector<std::string> ids;
  if (py::isinstance<py::list>(ids_arg)) {
    const auto list = py::reinterpret_borrow<py::list>(ids_arg);
    for (size_t i = 0; i < list.size(); ++i) {
      ids.push_back(IdText(list[i], "ids element " + std::to_string(i)));
    }
  } else if (py::isinstance<py::array>(ids_arg)) {
    if (py::reinterpret_borrow<py::array>(ids_arg).ndim() != 1) {
      throw std::runtime_error("ids array must be 1D.");
    }
    ids = IdsFromArray(py::reinterpret_borrow<py::array>(ids_arg));
  } else {
    throw py::type_error(
        "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], "
        "float32 np.ndarray) or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.");
  }
  Array2D<float> vectors =
      NumpyToArray2D(py::reinterpret_borrow<py::array>(vectors_array), false);
  ReleasedGil unlocked;
  index.Upsert(std::move(ids), vectors, {}, {}, stop);
}

void Upsert(EncryptedIndex& index, const py::object& arg1, const py::object& arg2) {
  RequireConnected(index);
  // Ctrl-C stops a long batch between its slices (EncryptedIndex::Upsert).
  SignalWatch watch;
  try {
    if (arg2.is_none()) {
      UpsertItems(index, *ConnectedConfig(index), arg1, watch.Hook());
    } else {
      UpsertArrays(index, arg1, arg2, watch.Hook());
    }
  } catch (const Interrupted&) {
    watch.Raise();
  } catch (const std::exception&) {
    // A concurrent delete_index reads as the same RuntimeError as a call after it.
    RaiseAs(IsConnected(index) ? PyExc_ValueError : PyExc_RuntimeError);
  }
}

py::list Get(EncryptedIndex& index, const Loose<std::vector<std::string>>& ids_arg,
             const Loose<std::vector<std::string>>& include_arg) {
  const std::vector<std::string> ids = StrListArg(ids_arg, "ids");
  const std::vector<std::string> include = StrListArg(include_arg, "include");
  RequireConnected(index);
  std::vector<ItemFields> fields;
  for (const std::string& name : include) {
    if (name == "vector") fields.push_back(ItemFields::VECTOR);
    else if (name == "metadata") fields.push_back(ItemFields::METADATA);
    else if (name == "contents") fields.push_back(ItemFields::CONTENTS);
    else throw py::value_error(UnknownIncludeName(name, "'vector', 'contents' or 'metadata'"));
  }
  std::vector<ItemRecord> records;
  {
    ReleasedGil unlocked;
    records = index.Get(ids, fields);
  }
  py::list out;
  for (const ItemRecord& record : records) {
    py::dict item;
    item["id"] = py::str(record.id);
    for (const std::string& name : include) {
      if (name == "vector") {
        item["vector"] = py::cast(record.vector);
      } else if (name == "metadata") {
        item["metadata"] = record.metadata.empty() ? py::object(py::dict())
                                                   : JsonLoads(record.metadata);
      } else if (name == "contents") {
        item["contents"] = py::bytes(reinterpret_cast<const char*>(record.contents.data()),
                                     record.contents.size());
      }
    }
    out.append(item);
  }
  return out;
}

using OptionalCount = Loose<std::optional<uint64_t>>;

void Train(EncryptedIndex& index, const OptionalCount& n_lists, const OptionalCount& batch_size,
           const OptionalCount& max_iters, const Loose<std::optional<double>>& tolerance,
           const OptionalCount& max_memory) {
  // Counts given explicitly must be at least 1: 0 stands for "chosen" only as the default None.
  const auto at_least_one = [](std::optional<uint64_t> value, const char* name) {
    if (value == 0u) throw py::value_error(std::string(name) + " must be at least 1, got 0");
    return value.value_or(0);
  };
  TrainParams params;
  params.n_lists = at_least_one(OptionalCountArg(n_lists, "n_lists", errors::kMaxLists), "n_lists");
  params.batch_size = at_least_one(OptionalCountArg(batch_size, "batch_size"), "batch_size");
  params.max_iters = OptionalCountArg(max_iters, "max_iters").value_or(100);
  // Accepted and checked, but not read by the training (k-means always runs max_iters
  // iterations and has no memory budget); the README and the docstring say so.
  const std::optional<double> tol = OptionalFloatArg(tolerance, "tolerance");
  if (tol && !(std::isfinite(*tol) && *tol >= 0)) {
    throw py::value_error("tolerance must be a finite number of at least 0, got " +
                          py::repr(py::float_(*tol)).cast<std::string>());
  }
  params.tolerance = tol.value_or(1e-6);
  params.max_memory = at_least_one(OptionalCountArg(max_memory, "max_memory"), "max_memory");
  RequireConnected(index);
  // Ctrl-C stops the training between k-means iterations, before anything is stored.
  SignalWatch watch;
  params.stop_requested = watch.Hook();
  try {
    ReleasedGil unlocked;
    index.TrainIndex(params);
  } catch (const Interrupted&) {
    watch.Raise();
  } catch (const std::runtime_error&) {
    RaiseAs(PyExc_RuntimeError);
  }
}

}  // namespace

void RegisterEncryptedIndex(py::module_& m) {
  auto cls = py::classh<EncryptedIndex>(m, "EncryptedIndex", doc::kEncryptedIndex);
  cls
      .def("is_trained",
           [](EncryptedIndex& index) {
             RequireConnected(index);
             ReleasedGil unlocked;
             return index.is_trained();
           },
           doc::kIndexIsTrained)
      .def("index_name",
           [](EncryptedIndex& index) {
             RequireConnected(index);
             std::string name;
             {
               ReleasedGil unlocked;
               name = index.index_name();
             }
             return IndexNameToPython(name);
           },
           doc::kIndexIndexName)
      .def("index_type",
           [](EncryptedIndex& index) {
             return IndexTypeName(ConnectedConfig(index)->index_type);
           },
           doc::kIndexIndexType)
      .def("index_config",
           [](EncryptedIndex& index) {
             const auto config = ConnectedConfig(index);
             py::dict out;
             out["dimension"] = config->dimension;
             out["metric"] = MetricName(config->metric);
             out["index_type"] = IndexTypeName(config->index_type);
             out["n_lists"] = config->n_lists();
             out["pq_dim"] = config->pq_dim();
             out["pq_bits"] = config->pq_bits();
             out["sq_bits"] = config->sq_bits();
             return out;
           },
           doc::kIndexIndexConfig)
      .def_property_readonly(
          "n_lists", [](EncryptedIndex& index) { return ConnectedConfig(index)->n_lists(); },
          doc::kIndexNLists)
      .def_property_readonly(
          "dimension", [](EncryptedIndex& index) { return ConnectedConfig(index)->dimension; },
          doc::kIndexDimension)
      .def_property_readonly("metric",
                             [](EncryptedIndex& index) {
                               return MetricName(ConnectedConfig(index)->metric);
                             },
                             doc::kIndexMetric)
      .def("delete_index",
           [](EncryptedIndex& index) {
             RequireConnected(index);
             try {
               ReleasedGil unlocked;
               index.DeleteIndex();
             } catch (const std::runtime_error&) {
               RaiseAs(PyExc_RuntimeError);
             }
           },
           doc::kIndexDeleteIndex)
      .def("get", &Get, py::arg("ids"),
           py::arg("include") = std::vector<std::string>{"vector", "contents", "metadata"},
           doc::kIndexGet)
      .def("train", &Train, py::arg("n_lists") = py::none(), py::arg("batch_size") = py::none(),
           py::arg("max_iters") = py::none(), py::arg("tolerance") = py::none(),
           py::arg("max_memory") = py::none(), doc::kIndexTrain)
      .def("upsert", &Upsert, py::arg("arg1"), py::arg("arg2") = py::none(), doc::kIndexUpsert)
      .def("delete",
           [](EncryptedIndex& index, const Loose<std::vector<std::string>>& ids_arg) {
             const std::vector<std::string> ids = StrListArg(ids_arg, "ids");
             RequireConnected(index);
             try {
               ReleasedGil unlocked;
               index.Delete(ids);
             } catch (const std::runtime_error&) {
               RaiseAs(PyExc_RuntimeError);
             }
           },
           py::arg("ids"), doc::kIndexDelete)
      .def("query_numpy", &QueryNumpy, py::arg("query_vectors"),
           py::arg("top_k") = 100, py::arg("n_probes") = 0, py::arg("greedy") = false,
           py::arg("batch") = false, doc::kIndexQueryNumpy)
      .def("query", &Query, py::arg("query_vectors") = py::none(),
           py::arg("query_contents") = py::none(), py::arg("top_k") = py::none(),
           py::arg("n_probes") = py::none(), py::arg("filters") = py::dict(),
           py::arg("include") = std::vector<std::string>{"distance", "metadata"},
           py::arg("greedy") = false, doc::kIndexQuery)
      .def("get_num_vectors",
           [](EncryptedIndex& index) {
             RequireConnected(index);
             ReleasedGil unlocked;
             return index.GetNumVectors();
           },
           doc::kIndexGetNumVectors)
      .def("list_ids", [](EncryptedIndex& index) {
        RequireConnected(index);
        try {
          ReleasedGil unlocked;
          return index.ListIDs();
        } catch (const std::runtime_error&) {
          RaiseAs(IsConnected(index) ? PyExc_ValueError : PyExc_RuntimeError);
        }
      }, doc::kIndexListIds);
  GuardArgumentMatching(cls);
}

}  // namespace vorlix::python
