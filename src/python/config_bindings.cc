// Python classes that carry settings: DBConfig, Logger, the IndexConfig family and GPUConfig.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace vorlix::python {

std::string MetricName(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "cosine";
    case DistanceMetric::Euclidean: return "euclidean";
    case DistanceMetric::SquaredEuclidean: return "squared_euclidean";
  }
  throw std::invalid_argument("Invalid distance metric");
}

std::string IndexTypeName(IndexType type) {
  switch (type) {
    case IndexType::IVF: return "ivf";
    case IndexType::IVFPQ: return "ivfpq";
    case IndexType::IVFFLAT: return "ivfflat";
    case IndexType::IVFSQ: return "ivfsq";
  }
  return "unknown";
}

namespace {

Location ParseLocation(const std::string& name) {
  if (name == "redis") return Location::REDIS;
  if (name == "memory") return Location::MEMORY;
  if (name == "postgres") return Location::POSTGRES;
  if (name == "rocksdb") return Location::ROCKSDB;
  if (name == "threadsafememory") return Location::THREADSAFEMEMORY;
  if (name == "s3") return Location::S3;
  throw std::invalid_argument("Unknown DB location: " + name);
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

}  // namespace

void RegisterConfigClasses(py::module_& m) {
  py::classh<DBConfig>(m, "DBConfig")
      .def(py::init([](const std::string& location, std::optional<std::string> table_name,
                       std::optional<std::string> connection_string) {
             return DBConfig(ParseLocation(location), std::move(table_name),
                             std::move(connection_string));
           }),
           py::arg("location"), py::arg("table_name") = py::none(),
           py::arg("connection_string") = py::none());

  py::classh<Logger>(m, "Logger")
      .def_static("instance", &Logger::instance, py::return_value_policy::reference)
      .def("configure", &Logger::configure, py::arg("level"), py::arg("to_file") = false,
           py::arg("file_path") = py::none(),
           "Configure the logger instance.\n\nArgs:\n    level (str): \"info\", \"warning\", "
           "\"error\" or \"critical\".\n    to_file (bool): write to a file instead of the console "
           "(default False).\n    file_path (str | None): the log file (default "
           "\"vorlix_client.log\").")
      .def("info", [](Logger& l, const std::string& msg) { l.info(msg); })
      .def("debug", [](Logger& l, const std::string& msg) { l.debug(msg); })
      .def("warning", [](Logger& l, const std::string& msg) { l.warning(msg); })
      .def("error", [](Logger& l, const std::string& msg) { l.error(msg); })
      .def("critical", [](Logger& l, const std::string& msg) { l.critical(msg); });

  py::classh<IndexConfig>(
      m, "IndexConfig",
      "Abstract base class for index configurations. This class provides the core properties of "
      "an index configuration, including dimension, distance metric and index type")
      .def_property_readonly("dimension", [](const IndexConfig& c) { return c.dimension; },
                             "Get the vector dimensionality.\n\nReturns:\n    int: the dimension "
                             "(0 until known).")
      .def_property_readonly("metric", [](const IndexConfig& c) { return MetricName(c.metric); },
                             "Get the distance metric used in the index.\n\nReturns:\n    str: "
                             "\"cosine\", \"euclidean\" or \"squared_euclidean\".")
      .def_property_readonly("index_type",
                             [](const IndexConfig& c) { return IndexTypeName(c.index_type); },
                             "Get the index type as a lowercase string.\n\nReturns:\n    str: "
                             "\"ivf\", \"ivfpq\", \"ivfflat\" or \"ivfsq\".")
      .def_property_readonly("n_lists", [](const IndexConfig& c) { return c.n_lists(); },
                             "Get the number of lists (coarse clusters) in the index.\n\nReturns:"
                             "\n    int: the number of lists.")
      .def("pq_dim", [](const IndexConfig& c) { return c.pq_dim(); },
           "Get the Product Quantization (PQ) dimension, if applicable.\n\nReturns:\n    int: the "
           "PQ dimension, 0 for other index types.")
      .def("pq_bits", [](const IndexConfig& c) { return c.pq_bits(); },
           "Get the number of bits per PQ code, if applicable.\n\nReturns:\n    int: bits per "
           "code, 0 for other index types.")
      .def("clone",
           [](const IndexConfig& c) { return std::shared_ptr<IndexConfig>(c.clone().release()); },
           "Clone this IndexConfig object.\n\nReturns:\n    IndexConfig: an independent copy of "
           "the same concrete class.");

  py::classh<IndexIVFPQ, IndexConfig>(
      m, "IndexIVFPQ", "Configuration for an IVFPQ index, which uses Product Quantization for coarse clustering.")
      .def(py::init([](std::optional<size_t> dimension, std::optional<size_t> pq_dim,
                       std::optional<size_t> pq_bits) {
             return std::make_shared<IndexIVFPQ>(dimension.value_or(0), DistanceMetric::Euclidean, 1,
                                                 pq_dim.value_or(0), pq_bits.value_or(8),
                                                 std::string());
           }),
           py::arg("dimension") = py::none(), py::arg("pq_dim") = py::none(),
           py::arg("pq_bits") = py::none(),
           "Initialize the IVFPQ index configuration.\n\nArgs:\n    dimension (int | None): vector "
           "dimension (default None: taken from the first vectors).\n    pq_dim (int | None): "
           "number of PQ sub-vectors (default None: 0).\n    pq_bits (int | None): bits per PQ "
           "code (default None: 8).")
      .def_property_readonly("n_lists", [](const IndexIVFPQ& c) { return c.n_lists(); },
                             "Get the number of lists in the IVFPQ index.\n\nReturns:\n    int")
      .def("pq_dim", [](const IndexIVFPQ& c) { return c.pq_dim(); },
           "Get the Product Quantization (PQ) dimension for the IVFPQ index.\n\nReturns:\n    int")
      .def("pq_bits", [](const IndexIVFPQ& c) { return c.pq_bits(); },
           "Get the number of bits per quantizer in the IVFPQ index.\n\nReturns:\n    int");

  py::classh<IndexIVF, IndexConfig>(
      m, "IndexIVF", "Configuration for an IVF index, which uses inverted file lists for coarse clustering.")
      .def(py::init([](std::optional<size_t> dimension) {
             return std::make_shared<IndexIVF>(dimension.value_or(0), DistanceMetric::Euclidean, 1,
                                               std::string());
           }),
           py::arg("dimension") = py::none(),
           "Initialize the IVF index configuration.\n\nArgs:\n    dimension (int | None): vector "
           "dimension (default None: taken from the first vectors).")
      .def_property_readonly("n_lists", [](const IndexIVF& c) { return c.n_lists(); },
                             "Get the number of lists in the IVF index.\n\nReturns:\n    int");

  py::classh<IndexIVFFlat, IndexConfig>(
      m, "IndexIVFFlat", "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.")
      .def(py::init([](std::optional<size_t> dimension) {
             return std::make_shared<IndexIVFFlat>(dimension.value_or(0), DistanceMetric::Euclidean,
                                                   1, std::string());
           }),
           py::arg("dimension") = py::none(),
           "Initialize the IVFFlat index configuration.\n\nArgs:\n    dimension (int | None): "
           "vector dimension (default None: taken from the first vectors).")
      .def_property_readonly("n_lists", [](const IndexIVFFlat& c) { return c.n_lists(); },
                             "Get the number of lists in the IVFFlat index.\n\nReturns:\n    int");

  py::classh<IndexIVFSQ, IndexConfig>(
      m, "IndexIVFSQ", "Configuration for an IVFSQ index, which uses scalar quantization for vector compression.")
      .def(py::init([](std::optional<size_t> dimension, size_t sq_bits) {
             return std::make_shared<IndexIVFSQ>(dimension.value_or(0), DistanceMetric::Euclidean, 1,
                                                 sq_bits, std::string());
           }),
           py::arg("dimension") = py::none(), py::arg("sq_bits") = 16,
           "Initialize the IVFSQ index configuration.\n\nArgs:\n    dimension (int | None): vector "
           "dimension (default None: taken from the first vectors).\n    sq_bits (int): bits per "
           "quantized value (default 16).")
      .def_property_readonly("n_lists", [](const IndexIVFSQ& c) { return c.n_lists(); },
                             "Get the number of lists in the IVFSQ index.\n\nReturns:\n    int")
      .def("sq_bits", [](const IndexIVFSQ& c) { return c.sq_bits(); },
           "Get the number of bits for scalar quantization.\n\nReturns:\n    int");

  py::classh<PyGPUConfig>(m, "GPUConfig", "Configuration for GPU operations.")
      .def(py::init([](bool upsert, bool train) {
             return PyGPUConfig{static_cast<GPUConfig>((upsert ? 1 : 0) + (train ? 2 : 0))};
           }),
           py::arg("upsert") = false, py::arg("train") = false,
           "Initialize the GPU operations configuration.\n\nArgs:\n    upsert (bool): use a GPU "
           "for upserts (default False).\n    train (bool): use a GPU for training (default False).")
      .def_property_readonly("upsert", [](const PyGPUConfig& g) { return HasGPUFlag(g.flags, GPUConfig::UPSERT); })
      .def_property_readonly("train", [](const PyGPUConfig& g) { return HasGPUFlag(g.flags, GPUConfig::TRAIN); })
      .def_property_readonly("query", [](const PyGPUConfig& g) { return HasGPUFlag(g.flags, GPUConfig::QUERY); })
      .def_property_readonly("all", [](const PyGPUConfig& g) { return g.flags == GPUConfig::ALL; })
      .def_property_readonly("none", [](const PyGPUConfig& g) { return g.flags == GPUConfig::NONE; })
      .def("__repr__",
           [](const PyGPUConfig& g) {
             return std::string("GPUConfig(upsert=") + BoolText(HasGPUFlag(g.flags, GPUConfig::UPSERT)) +
                    ", train=" + BoolText(HasGPUFlag(g.flags, GPUConfig::TRAIN)) +
                    ", query=" + BoolText(HasGPUFlag(g.flags, GPUConfig::QUERY)) + ")";
           })
      .def("__eq__", [](const PyGPUConfig& a, const PyGPUConfig& b) { return a.flags == b.flags; });
}

}  // namespace vorlix::python
