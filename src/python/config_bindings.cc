// Python classes that carry settings: DBConfig, Logger, the IndexConfig family and GPUConfig.
#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "python/argument_matching.h"
#include "python/arguments.h"
#include "python/bindings.h"
#include "python/docstrings.h"

namespace py = pybind11;

namespace vorlix::python {

// The switch has no default, so a value outside the three enumerators falls through to the throw,
// and reading IndexConfig.metric on such a config raises instead of returning a name.
std::string MetricName(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return "cosine";
    case DistanceMetric::Euclidean: return "euclidean";
    case DistanceMetric::SquaredEuclidean: return "squared_euclidean";
  }
  throw std::invalid_argument("Invalid distance metric");
}

// Unlike MetricName, an unlisted value gives "unknown" rather than an exception, so reading the
// index_type property never raises.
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

// Matching is exact and case-sensitive: "Redis" or " memory" is refused with std::invalid_argument
// naming the text, and pybind11 turns that into ValueError.
Location ParseLocation(const std::string& name) {
  if (name == "redis") return Location::REDIS;
  if (name == "memory") return Location::MEMORY;
  if (name == "postgres") return Location::POSTGRES;
  if (name == "rocksdb") return Location::ROCKSDB;
  if (name == "threadsafememory") return Location::THREADSAFEMEMORY;
  if (name == "s3") return Location::S3;
  throw std::invalid_argument("Unknown DB location: " + name);
}

using OptionalCount = Loose<std::optional<size_t>>;
using Message = Loose<std::string>;

// dimension: None (0, taken from the first vectors) or a count.
size_t DimensionArg(const py::handle& value) {
  // A non-negative int is passed through as given, so dimension=128 gives 128 and None gives 0; a
  // negative int raises ValueError and a bool or float raises TypeError, both naming dimension.
  return OptionalCountArg(value, "dimension").value_or(0);
}

// Python's spelling of the flags, so the GPUConfig repr reads like a constructor call that could
// be typed back in.
const char* BoolText(bool b) { return b ? "True" : "False"; }

// Opens `path` for appending (creating it when missing, as the logger does) and closes it again.
// ValueError "file_path cannot be opened for appending: <path> (<reason>)".
void RequireWritableLogFile(const std::string& path) {
  // errno is cleared first so that a value left over from an earlier call is never reported as the
  // reason this open failed.
  errno = 0;
  // Because of std::ios::app, a missing file is created here and left in place, empty, even though
  // configure runs only afterwards.
  std::ofstream probe(path, std::ios::out | std::ios::app);
  if (!probe.is_open()) {
    // errno is copied before any string is built, since building the message could overwrite it.
    const int error = errno;
    throw py::value_error("file_path cannot be opened for appending: " + path + " (" +
                          (error != 0 ? std::strerror(error) : "unknown reason") + ")");
  }
}

}  // namespace

void RegisterConfigClasses(py::module_& m) {
  py::classh<DBConfig>(m, "DBConfig", doc::kDBConfig)
      .def(py::init([](const Loose<std::string>& location,
                       const Loose<std::optional<std::string>>& table_name,
                       const Loose<std::optional<std::string>>& connection_string) {
             return DBConfig(ParseLocation(StrArg(location, "location")),
                             OptionalStrArg(table_name, "table_name"),
                             OptionalStrArg(connection_string, "connection_string"));
           }),
           py::arg("location"), py::arg("table_name") = py::none(),
           py::arg("connection_string") = py::none(), doc::kDBConfigInit);

  // instance is returned with the reference policy, so Python never takes ownership of the logger
  // or deletes it.
  py::classh<Logger>(m, "Logger", doc::kLogger)
      .def_static("instance", &Logger::instance, py::return_value_policy::reference,
                  doc::kLoggerInstance)
      .def("configure",
           [](Logger& l, const Loose<std::string>& level, const Loose<bool>& to_file,
              const Loose<std::optional<std::string>>& file_path) {
             // All three arguments are converted before the file probe and before configure, so a
             // wrong type in any of them leaves the logger's settings untouched.
             const std::string level_name = StrArg(level, "level");
             const bool file = BoolArg(to_file, "to_file");
             const std::optional<std::string> path = OptionalStrArg(file_path, "file_path");
             // A log file that cannot be opened is refused before anything changes: the lines
             // would otherwise go to the console while the caller believes them in the file.
             if (file) RequireWritableLogFile(path.value_or("vorlix_client.log"));
             // Reached only once the probe has succeeded, or when to_file is false and no file is
             // checked at all.
             l.configure(level_name, file, path);
           },
           py::arg("level"), py::arg("to_file") = false, py::arg("file_path") = py::none(),
           doc::kLoggerConfigure)
      .def("info", [](Logger& l, const Message& m) { l.info(StrArg(m, "message")); },
           py::arg("message"), doc::kLoggerInfo)
      .def("debug", [](Logger& l, const Message& m) { l.debug(StrArg(m, "message")); },
           py::arg("message"), doc::kLoggerDebug)
      .def("warning", [](Logger& l, const Message& m) { l.warning(StrArg(m, "message")); },
           py::arg("message"), doc::kLoggerWarning)
      .def("error", [](Logger& l, const Message& m) { l.error(StrArg(m, "message")); },
           py::arg("message"), doc::kLoggerError)
      .def("critical", [](Logger& l, const Message& m) { l.critical(StrArg(m, "message")); },
           py::arg("message"), doc::kLoggerCritical);

  // pq_dim and pq_bits are methods here, not properties like dimension and n_lists; clone moves
  // the unique_ptr into a shared_ptr to match how the bound classes are held.
  py::classh<IndexConfig>(
      m, "IndexConfig",
      doc::kIndexConfig)
      .def_property_readonly("dimension", [](const IndexConfig& c) { return c.dimension; },
                             doc::kIndexConfigDimension)
      .def_property_readonly("metric", [](const IndexConfig& c) { return MetricName(c.metric); },
                             doc::kIndexConfigMetric)
      .def_property_readonly("index_type",
                             [](const IndexConfig& c) { return IndexTypeName(c.index_type); },
                             doc::kIndexConfigIndexType)
      .def_property_readonly("n_lists", [](const IndexConfig& c) { return c.n_lists(); },
                             doc::kIndexConfigNLists)
      .def("pq_dim", [](const IndexConfig& c) { return c.pq_dim(); },
           doc::kIndexConfigPQDim)
      .def("pq_bits", [](const IndexConfig& c) { return c.pq_bits(); },
           doc::kIndexConfigPQBits)
      .def("clone",
           [](const IndexConfig& c) { return std::shared_ptr<IndexConfig>(c.clone().release()); },
           doc::kIndexConfigClone);

  // Metric is always Euclidean and the list count is always 1; only dimension and the PQ settings
  // come from Python.
  py::classh<IndexIVFPQ, IndexConfig>(
      m, "IndexIVFPQ", doc::kIndexIVFPQ)
      .def(py::init([](const OptionalCount& dimension, const OptionalCount& pq_dim,
                       const OptionalCount& pq_bits) {
             // Omitted counts take defaults here: IndexIVFPQ(dimension=64) gives dimension 64,
             // pq_dim 0 and pq_bits 8.
             return std::make_shared<IndexIVFPQ>(
                 DimensionArg(dimension), DistanceMetric::Euclidean, 1,
                 OptionalCountArg(pq_dim, "pq_dim").value_or(0),
                 OptionalCountArg(pq_bits, "pq_bits").value_or(8), std::string());
           }),
           py::arg("dimension") = py::none(), py::arg("pq_dim") = py::none(),
           py::arg("pq_bits") = py::none(),
           doc::kIndexIVFPQInit)
      .def_property_readonly("n_lists", [](const IndexIVFPQ& c) { return c.n_lists(); },
                             doc::kIndexIVFPQNLists)
      .def("pq_dim", [](const IndexIVFPQ& c) { return c.pq_dim(); },
           doc::kIndexIVFPQPQDim)
      .def("pq_bits", [](const IndexIVFPQ& c) { return c.pq_bits(); },
           doc::kIndexIVFPQPQBits);

  py::classh<IndexIVF, IndexConfig>(
      m, "IndexIVF", doc::kIndexIVF)
      .def(py::init([](const OptionalCount& dimension) {
             // As for IndexIVFPQ, the metric is fixed to Euclidean and the list count to 1;
             // dimension None gives 0.
             return std::make_shared<IndexIVF>(DimensionArg(dimension), DistanceMetric::Euclidean,
                                               1, std::string());
           }),
           py::arg("dimension") = py::none(),
           doc::kIndexIVFInit)
      .def_property_readonly("n_lists", [](const IndexIVF& c) { return c.n_lists(); },
                             doc::kIndexIVFNLists);

  py::classh<IndexIVFFlat, IndexConfig>(
      m, "IndexIVFFlat", doc::kIndexIVFFlat)
      .def(py::init([](const OptionalCount& dimension) {
             // Same construction as IndexIVF, differing only in the class created.
             return std::make_shared<IndexIVFFlat>(DimensionArg(dimension),
                                                   DistanceMetric::Euclidean, 1, std::string());
           }),
           py::arg("dimension") = py::none(),
           doc::kIndexIVFFlatInit)
      .def_property_readonly("n_lists", [](const IndexIVFFlat& c) { return c.n_lists(); },
                             doc::kIndexIVFFlatNLists);

  py::classh<IndexIVFSQ, IndexConfig>(
      m, "IndexIVFSQ", doc::kIndexIVFSQ)
      .def(py::init([](const OptionalCount& dimension, const Loose<size_t>& sq_bits) {
             // sq_bits has a default of 16 but is not optional: passing None explicitly is refused
             // by CountArg with a TypeError naming sq_bits.
             return std::make_shared<IndexIVFSQ>(DimensionArg(dimension), DistanceMetric::Euclidean,
                                                 1, CountArg(sq_bits, "sq_bits"), std::string());
           }),
           py::arg("dimension") = py::none(), py::arg("sq_bits") = 16,
           doc::kIndexIVFSQInit)
      .def_property_readonly("n_lists", [](const IndexIVFSQ& c) { return c.n_lists(); },
                             doc::kIndexIVFSQNLists)
      .def("sq_bits", [](const IndexIVFSQ& c) { return c.sq_bits(); },
           doc::kIndexIVFSQSQBits);

  py::classh<PyGPUConfig>(m, "GPUConfig", doc::kGPUConfig)
      .def(py::init([](const Loose<bool>& upsert_arg, const Loose<bool>& train_arg) {
             const bool upsert = BoolArg(upsert_arg, "upsert");
             const bool train = BoolArg(train_arg, "train");
             // The byte is built from two bits, upsert as 1 and train as 2: upsert=True,
             // train=False gives 1, and both True gives 3.
             return PyGPUConfig{static_cast<GPUConfig>((upsert ? 1 : 0) + (train ? 2 : 0))};
           }),
           py::arg("upsert") = false, py::arg("train") = false,
           doc::kGPUConfigInit)
      .def_property_readonly("upsert", [](const PyGPUConfig& g) { return HasGPUFlag(g.flags, GPUConfig::UPSERT); },
                             doc::kGPUConfigUpsert)
      .def_property_readonly("train", [](const PyGPUConfig& g) { return HasGPUFlag(g.flags, GPUConfig::TRAIN); },
                             doc::kGPUConfigTrain)
      .def_property_readonly("query", [](const PyGPUConfig& g) { return HasGPUFlag(g.flags, GPUConfig::QUERY); },
                             doc::kGPUConfigQuery)
      .def_property_readonly("all", [](const PyGPUConfig& g) { return g.flags == GPUConfig::ALL; },
                             doc::kGPUConfigAll)
      .def_property_readonly("none", [](const PyGPUConfig& g) { return g.flags == GPUConfig::NONE; },
                             doc::kGPUConfigNone)
      .def("__repr__",
           [](const PyGPUConfig& g) {
             return std::string("GPUConfig(upsert=") + BoolText(HasGPUFlag(g.flags, GPUConfig::UPSERT)) +
                    ", train=" + BoolText(HasGPUFlag(g.flags, GPUConfig::TRAIN)) +
                    ", query=" + BoolText(HasGPUFlag(g.flags, GPUConfig::QUERY)) + ")";
           },
           doc::kGPUConfigRepr)
      // Another type compares unequal (NotImplemented lets Python decide), never a TypeError.
      .def("__eq__",
           [](const PyGPUConfig& a, const py::object& other) {
             // Starts as NotImplemented, so a comparison with any object that is not a GPUConfig
             // lets Python fall back to its default, which compares unequal.
             PyObject* result = Py_NotImplemented;
             if (py::isinstance<PyGPUConfig>(other)) {
               // Equal exactly when the whole flag bytes match, so every flag counts, not only
               // upsert and train.
               result = a.flags == other.cast<const PyGPUConfig&>().flags ? Py_True : Py_False;
             }
             // The singleton is borrowed, so its reference count is raised rather than stolen;
             // Loose<bool> makes the signature show bool even when the value is NotImplemented.
             return py::reinterpret_borrow<Loose<bool>>(result);  // shown as bool
           },
           py::arg("other"), doc::kGPUConfigEq);

  // Runs after every class above has all of its constructors and methods defined; the eight names
  // must match the names given at registration.
  for (const char* name : {"DBConfig", "Logger", "IndexConfig", "IndexIVFPQ", "IndexIVF",
                           "IndexIVFFlat", "IndexIVFSQ", "GPUConfig"}) {
    GuardArgumentMatching(m.attr(name));
  }
}

}  // namespace vorlix::python
