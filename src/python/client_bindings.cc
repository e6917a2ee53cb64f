// The Python class Client: storage locations and settings in, EncryptedIndex objects out.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto/secret_key.h"
#include "index/client.h"
#include "python/argument_matching.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/embedding_model.h"
#include "python/error_text.h"
#include "python/index_name.h"
#include "python/index_object.h"
#include "python/released_gil.h"

namespace py = pybind11;

namespace vorlix::python {
namespace {

using vorlix_encrypted_index::internal::cryptography::SecretKey;

constexpr size_t kKeyBytes = 32;

// Key byte `i`: a Python int from 0 to 255, or an object with __index__ (a NumPy integer).
// TypeError for an element that is not an int, ValueError for one out of range; both name it.
uint8_t KeyByte(const py::handle& value, size_t i) {
  const std::string what = "index_key element " + std::to_string(i);
  if (PyBool_Check(value.ptr()) || PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(what + " must be an int from 0 to 255, got " + TypeName(value));
  }
  const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const long byte = PyLong_AsLong(number.ptr());
  if (byte == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
  else if (byte >= 0 && byte <= 255) return static_cast<uint8_t>(byte);
  throw py::value_error(what + " must be an int from 0 to 255, got " +
                        py::repr(number).cast<std::string>());
}

constexpr char kKeyKinds[] =
    "index_key must be bytes, list, tuple, or array-like object with 32 elements";

// The 32-byte index key from bytes, a list or tuple of ints, or any object with __getitem__ and
// __len__ (bytearray, NumPy uint8 array, ...). Throws pybind11::type_error for an object of
// another kind (a str too: text is no key) or an element that is not an int,
// pybind11::value_error for a wrong length or an element out of range, and a Python error raised
// by the object's own __len__ or __getitem__.
SecretKey ParseIndexKey(const py::handle& obj) {
  SecretKey key;
  uint8_t* out = key.mutable_bytes().data();
  if (py::isinstance<py::bytes>(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj.ptr(), &data, &size) != 0) throw py::error_already_set();
    if (static_cast<size_t>(size) != kKeyBytes) {
      throw py::value_error("index_key must be exactly 32 bytes");
    }
    std::memcpy(out, data, kKeyBytes);
    return key;
  }
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    py::list items = py::isinstance<py::list>(obj) ? py::reinterpret_borrow<py::list>(obj)
                                                   : py::list(py::reinterpret_borrow<py::object>(obj));
    if (items.size() != kKeyBytes) {
      throw py::value_error("index_key must be exactly 32 elements");
    }
    for (size_t i = 0; i < kKeyBytes; ++i) out[i] = KeyByte(items[i], i);
    return key;
  }
  // A str is text, not key bytes, whatever its length.
  if (py::isinstance<py::str>(obj)) {
    throw py::type_error(std::string(kKeyKinds) + ", not str (pass the key's 32 bytes)");
  }
  if (!py::hasattr(obj, "__getitem__") || !py::hasattr(obj, "__len__")) {
    throw py::type_error(std::string(kKeyKinds) + ", got " + TypeName(obj));
  }
  if (py::len(obj) != kKeyBytes) {
    throw py::value_error("index_key must be exactly 32 elements");
  }
  py::object getitem = obj.attr("__getitem__");
  for (size_t i = 0; i < kKeyBytes; ++i) out[i] = KeyByte(getitem(py::int_(i)), i);
  return key;
}

DistanceMetric ParseMetricName(const std::string& name) {
  if (name == "cosine") return DistanceMetric::Cosine;
  if (name == "euclidean") return DistanceMetric::Euclidean;
  if (name == "squared_euclidean") return DistanceMetric::SquaredEuclidean;
  throw std::invalid_argument("Invalid distance metric: " + name);
}

// None: the process default logger (null); otherwise the Python Logger (TypeError naming the
// parameter for anything else).
Logger* ParseLogger(const py::handle& logger) {
  if (logger.is_none()) return nullptr;
  if (!py::isinstance<Logger>(logger)) {
    throw py::type_error("logger must be vorlixdb_core.Logger.instance() or None, got " +
                         TypeName(logger));
  }
  return logger.cast<Logger*>();
}

// The largest CPU thread count a client takes: four threads per core of this machine. Far more
// threads than that gain nothing and make every parallel step of the process fail to start them.
int32_t MaxCpuThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int32_t>(std::min<unsigned>(4 * cores, 1u << 16));
}

const DBConfig& LocationArg(const py::handle& value, const char* name) {
  return InstanceArg<DBConfig>(value, name, "a DBConfig");
}

// cpu_threads: None or an int from 0 (the OpenMP default) to MaxCpuThreads().
int32_t ParseCpuThreads(const py::handle& value) {
  if (value.is_none()) return 0;
  if (PyBool_Check(value.ptr()) || PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error("cpu_threads must be an int or None, got " + TypeName(value));
  }
  const int32_t max = MaxCpuThreads();
  const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const long long threads = PyLong_AsLongLong(number.ptr());
  if (threads == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
  else if (threads >= 0 && threads <= max) return static_cast<int32_t>(threads);
  throw py::value_error("cpu_threads must be from 0 to " + std::to_string(max) +
                        " (four per core of this machine; 0 uses every core), got " +
                        py::repr(number).cast<std::string>());
}

// The model's embedding dimension, through the method's current name (the older name is kept by
// sentence-transformers only as a deprecated alias that warns).
py::object EmbeddingDimension(const py::object& model) {
  if (py::hasattr(model, "get_embedding_dimension")) {
    return model.attr("get_embedding_dimension")();
  }
  return model.attr("get_sentence_embedding_dimension")();
}

// A configuration of the same class as `start` with the model's dimension, Euclidean, one list and
// the model's name, keeping the class's own parameters.
std::unique_ptr<IndexConfig> ConfigForModel(const IndexConfig& start, size_t dimension,
                                            const std::string& model) {
  const auto metric = DistanceMetric::Euclidean;
  if (auto* pq = dynamic_cast<const IndexIVFPQ*>(&start)) {
    return std::make_unique<IndexIVFPQ>(dimension, metric, 1, pq->pq_dim(), pq->pq_bits(), model);
  }
  if (auto* sq = dynamic_cast<const IndexIVFSQ*>(&start)) {
    return std::make_unique<IndexIVFSQ>(dimension, metric, 1, sq->sq_bits(), model);
  }
  if (dynamic_cast<const IndexIVFFlat*>(&start) != nullptr) {
    return std::make_unique<IndexIVFFlat>(dimension, metric, 1, model);
  }
  if (dynamic_cast<const IndexIVF*>(&start) != nullptr) {
    return std::make_unique<IndexIVF>(dimension, metric, 1, model);
  }
  throw std::runtime_error("Unknown IndexConfig type: Cannot modify configuration.");
}

// The new index as a Python object that keeps the Python Client it came from alive for as long as
// it lives. Written out rather than as a py::keep_alive call policy: pybind11 runs that policy's
// post-call hook even when argument matching failed, on a placeholder result, and crashes.
IndexObject KeepClientAlive(std::unique_ptr<EncryptedIndex> index, Client& client) {
  py::object owner = py::cast(&client, py::return_value_policy::reference);
  py::object result = py::cast(std::move(index));
  py::detail::keep_alive_impl(result, owner);
  return IndexObject(std::move(result));
}

std::unique_ptr<EncryptedIndex> CreateNativeIndex(Client& client, const IndexName& index_name,
                                            const py::object& index_key,
                                            const std::shared_ptr<IndexConfig>& index_config,
                                            const std::optional<std::string>& embedding_model,
                                            const std::optional<std::string>& metric_name,
                                            const py::object& logger_arg) {
  try {
    const SecretKey key = ParseIndexKey(index_key);
    Logger* logger = ParseLogger(logger_arg);
    std::optional<DistanceMetric> metric;
    if (metric_name) metric = ParseMetricName(*metric_name);

    if (embedding_model && !embedding_model->empty()) {
      const std::string& model_name = *embedding_model;
      std::shared_ptr<IndexConfig> start = index_config;
      if (!start) {
        start = std::make_shared<IndexIVFSQ>(0, DistanceMetric::Euclidean, 1, 16, std::string());
      }
      std::unique_ptr<IndexConfig> config;
      {
        py::object model = LoadEmbeddingModel(model_name);
        py::object dimension = EmbeddingDimension(model);
        if (dimension.is_none()) {
          throw std::runtime_error("Unable to determine embedding dimension for model: " +
                                   model_name);
        }
        if (!py::isinstance<py::int_>(dimension) || PyBool_Check(dimension.ptr())) {
          throw py::cast_error("The embedding model's dimension must be an int, got " +
                               TypeName(dimension));
        }
        const long long value = dimension.cast<long long>();
        if (value < 0 || value > INT32_MAX) {
          throw std::runtime_error("Unable to determine embedding dimension for model: " +
                                   model_name);
        }
        config = ConfigForModel(*start, static_cast<size_t>(value), model_name);
      }  // the model is released here; the index keeps only its name
      ReleasedGil unlocked;
      return client.CreateIndex(index_name.bytes, key, *config, metric, logger);
    }
    ReleasedGil unlocked;
    if (index_config) {
      return client.CreateIndex(index_name.bytes, key, *index_config, metric, logger);
    }
    return client.CreateIndex(index_name.bytes, key, metric, logger);
  } catch (const std::invalid_argument&) {
    RaiseAs(PyExc_ValueError);
  } catch (const std::runtime_error&) {
    RaiseAs(PyExc_ValueError);
  }
}

std::unique_ptr<EncryptedIndex> LoadNativeIndex(Client& client, const IndexName& index_name,
                                          const py::object& index_key,
                                          const py::object& logger_arg) {
  try {
    const SecretKey key = ParseIndexKey(index_key);
    Logger* logger = ParseLogger(logger_arg);
    ReleasedGil unlocked;
    return client.LoadIndex(index_name.bytes, key, logger);
  } catch (const std::invalid_argument&) {
    RaiseAs(PyExc_ValueError);
  } catch (const std::runtime_error&) {
    RaiseAs(PyExc_RuntimeError);
  }
}

IndexObject CreateIndex(Client& client, const IndexName& index_name, const py::object& index_key,
                       const Loose<std::shared_ptr<IndexConfig>>& index_config_arg,
                       const Loose<std::optional<std::string>>& embedding_model,
                       const Loose<std::optional<std::string>>& metric, const py::object& logger) {
  std::shared_ptr<IndexConfig> index_config;
  if (!index_config_arg.is_none()) {
    if (!py::isinstance<IndexConfig>(index_config_arg)) {
      throw py::type_error(
          "index_config must be an IndexConfig (IndexIVF, IndexIVFFlat, IndexIVFPQ or "
          "IndexIVFSQ) or None, got " + TypeName(index_config_arg));
    }
    index_config = index_config_arg.cast<std::shared_ptr<IndexConfig>>();
  }
  return KeepClientAlive(CreateNativeIndex(client, index_name, index_key, index_config,
                                           OptionalStrArg(embedding_model, "embedding_model"),
                                           OptionalStrArg(metric, "metric"), logger),
                         client);
}

IndexObject LoadIndex(Client& client, const IndexName& index_name, const py::object& index_key,
                     const py::object& logger) {
  return KeepClientAlive(LoadNativeIndex(client, index_name, index_key, logger), client);
}

// Client.list_indexes: the native names as str. A name that is not valid UTF-8 is decoded with
// surrogate escapes (index_name.h), so one odd name never makes the whole listing fail and every
// listed name can be passed back to load_index. Native argument and runtime errors become
// ValueError with the same text.
py::list ListIndexes(Client& client) {
  std::vector<std::string> names;
  try {
    ReleasedGil unlocked;
    names = client.ListIndexes();
  } catch (const std::invalid_argument&) {
    RaiseAs(PyExc_ValueError);
  } catch (const std::runtime_error&) {
    RaiseAs(PyExc_ValueError);
  }
  py::list out;
  for (const std::string& name : names) out.append(IndexNameToPython(name));
  return out;
}

}  // namespace

void RegisterClient(py::module_& m) {
  auto cls = py::classh<Client>(m, "Client", doc::kClient);
  cls
      .def(py::init([](const Loose<std::string>& api_key_arg,
                       const Loose<DBConfig>& index_location_arg,
                       const Loose<DBConfig>& config_location_arg,
                       const Loose<DBConfig>& items_location_arg,
                       const Loose<std::optional<int32_t>>& cpu_threads,
                       const Loose<std::optional<PyGPUConfig>>& gpu_config_arg) {
             const std::string api_key = StrArg(api_key_arg, "api_key");
             const DBConfig& index_location = LocationArg(index_location_arg, "index_location");
             const DBConfig& config_location =
                 LocationArg(config_location_arg, "config_location");
             const DBConfig& items_location = LocationArg(items_location_arg, "items_location");
             const int32_t threads = ParseCpuThreads(cpu_threads);
             const uint8_t flags =
                 gpu_config_arg.is_none()
                     ? 0
                     : static_cast<uint8_t>(
                           InstanceArg<PyGPUConfig>(gpu_config_arg, "gpu_config",
                                                    "a GPUConfig or None")
                               .flags);
             ReleasedGil unlocked;
             return std::make_unique<Client>(api_key, index_location, config_location,
                                             items_location, threads, flags);
           }),
           py::arg("api_key"), py::arg("index_location"), py::arg("config_location"),
           py::arg("items_location"), py::arg("cpu_threads") = 0,
           py::arg("gpu_config") = PyGPUConfig{},
           doc::kClientInit)
      .def("list_indexes", &ListIndexes,
           doc::kClientListIndexes)
      .def("create_index", &CreateIndex, py::arg("index_name"), py::arg("index_key"),
           py::arg("index_config") = py::none(), py::arg("embedding_model") = py::none(),
           py::arg("metric") = py::none(), py::arg("logger") = py::none(),
           doc::kClientCreateIndex)
      .def("load_index", &LoadIndex, py::arg("index_name"), py::arg("index_key"),
           py::arg("logger") = py::none(),
           doc::kClientLoadIndex)
      .def("get_cpu_threads", &Client::get_cpu_threads, doc::kClientGetCpuThreads)
      .def("is_gpu_enabled", &Client::is_gpu_enabled, doc::kClientIsGpuEnabled)
      .def("get_gpu_config", [](const Client& c) {
        return PyGPUConfig{static_cast<GPUConfig>(c.get_gpu_config())};
      }, doc::kClientGetGpuConfig);
  GuardArgumentMatching(cls);
}

}  // namespace vorlix::python
