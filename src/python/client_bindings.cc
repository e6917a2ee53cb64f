// The Python class Client: storage locations and settings in, EncryptedIndex objects out.
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crypto/secret_key.h"
#include "index/client.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/embedding_model.h"
#include "python/error_text.h"
#include "python/index_name.h"
#include "python/index_object.h"

namespace py = pybind11;

namespace vorlix::python {
namespace {

using vorlix_encrypted_index::internal::cryptography::SecretKey;

constexpr size_t kKeyBytes = 32;

// One key byte: a Python int from 0 to 255, or an object Python turns into one (pybind11's cast
// error otherwise).
uint8_t KeyByte(const py::handle& value) { return value.cast<uint8_t>(); }

// The 32-byte index key from bytes, a list or tuple of ints, or any object with __getitem__ and
// __len__ (bytearray, NumPy uint8 array, ...). Throws std::invalid_argument for a wrong length or
// kind, pybind11's cast error for an element that is not a byte, and a Python error raised by the
// object's own __len__ or __getitem__.
SecretKey ParseIndexKey(const py::handle& obj) {
  SecretKey key;
  uint8_t* out = key.mutable_bytes().data();
  if (py::isinstance<py::bytes>(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj.ptr(), &data, &size) != 0) throw py::error_already_set();
    if (static_cast<size_t>(size) != kKeyBytes) {
      throw std::invalid_argument("index_key must be exactly 32 bytes");
    }
    std::memcpy(out, data, kKeyBytes);
    return key;
  }
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    py::list items = py::isinstance<py::list>(obj) ? py::reinterpret_borrow<py::list>(obj)
                                                   : py::list(py::reinterpret_borrow<py::object>(obj));
    if (items.size() != kKeyBytes) {
      throw std::invalid_argument("index_key must be exactly 32 elements");
    }
    for (size_t i = 0; i < kKeyBytes; ++i) out[i] = KeyByte(items[i]);
    return key;
  }
  if (!py::hasattr(obj, "__getitem__") || !py::hasattr(obj, "__len__")) {
    throw std::invalid_argument(
        "index_key must be bytes, list, tuple, or array-like object with 32 elements");
  }
  if (py::len(obj) != kKeyBytes) {
    throw std::invalid_argument("index_key must be exactly 32 elements");
  }
  py::object getitem = obj.attr("__getitem__");
  for (size_t i = 0; i < kKeyBytes; ++i) out[i] = KeyByte(getitem(py::int_(i)));
  return key;
}

DistanceMetric ParseMetricName(const std::string& name) {
  if (name == "cosine") return DistanceMetric::Cosine;
  if (name == "euclidean") return DistanceMetric::Euclidean;
  if (name == "squared_euclidean") return DistanceMetric::SquaredEuclidean;
  throw std::invalid_argument("Invalid distance metric: " + name);
}

// None: the process default logger (null); otherwise the Python Logger (cast error for anything
// else).
Logger* ParseLogger(const py::handle& logger) {
  if (logger.is_none()) return nullptr;
  return logger.cast<Logger*>();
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
        py::object dimension = model.attr("get_sentence_embedding_dimension")();
        if (dimension.is_none()) {
          throw std::runtime_error("Unable to determine embedding dimension for model: " +
                                   model_name);
        }
        const int32_t value = dimension.cast<int32_t>();
        if (value < 0) {
          throw std::runtime_error("Unable to determine embedding dimension for model: " +
                                   model_name);
        }
        config = ConfigForModel(*start, static_cast<size_t>(value), model_name);
      }  // the model is released here; the index keeps only its name
      py::gil_scoped_release unlocked;
      return client.CreateIndex(index_name.bytes, key, *config, metric, logger);
    }
    py::gil_scoped_release unlocked;
    if (index_config) {
      return client.CreateIndex(index_name.bytes, key, *index_config, metric, logger);
    }
    return client.CreateIndex(index_name.bytes, key, metric, logger);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(ErrorText(e));
  } catch (const std::runtime_error& e) {
    throw py::value_error(ErrorText(e));
  }
}

std::unique_ptr<EncryptedIndex> LoadNativeIndex(Client& client, const IndexName& index_name,
                                          const py::object& index_key,
                                          const py::object& logger_arg) {
  try {
    const SecretKey key = ParseIndexKey(index_key);
    Logger* logger = ParseLogger(logger_arg);
    py::gil_scoped_release unlocked;
    return client.LoadIndex(index_name.bytes, key, logger);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(ErrorText(e));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(ErrorText(e));
  }
}

IndexObject CreateIndex(Client& client, const IndexName& index_name, const py::object& index_key,
                       const std::shared_ptr<IndexConfig>& index_config,
                       const std::optional<std::string>& embedding_model,
                       const std::optional<std::string>& metric, const py::object& logger) {
  return KeepClientAlive(CreateNativeIndex(client, index_name, index_key, index_config,
                                           embedding_model, metric, logger),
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
    py::gil_scoped_release unlocked;
    names = client.ListIndexes();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(ErrorText(e));
  } catch (const std::runtime_error& e) {
    throw py::value_error(ErrorText(e));
  }
  py::list out;
  for (const std::string& name : names) out.append(IndexNameToPython(name));
  return out;
}

}  // namespace

void RegisterClient(py::module_& m) {
  py::classh<Client>(m, "Client", doc::kClient)
      .def(py::init([](const std::string& api_key, const DBConfig& index_location,
                       const DBConfig& config_location, const DBConfig& items_location,
                       std::optional<int32_t> cpu_threads, const PyGPUConfig* gpu_config) {
             const uint8_t flags =
                 gpu_config == nullptr ? 0 : static_cast<uint8_t>(gpu_config->flags);
             py::gil_scoped_release unlocked;
             return std::make_unique<Client>(api_key, index_location, config_location,
                                             items_location, cpu_threads.value_or(0), flags);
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
}

}  // namespace vorlix::python
