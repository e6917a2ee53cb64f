// Registration of the module's classes; each function adds one group of classes to the module.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/config.h"

namespace vorlix::python {

// What Python holds for a GPUConfig: the flag byte.
struct PyGPUConfig {
  vorlix::GPUConfig flags = vorlix::GPUConfig::NONE;
};

// "cosine", "euclidean", "squared_euclidean"; std::invalid_argument "Invalid distance metric"
// for any other value.
std::string MetricName(DistanceMetric metric);
// "ivf", "ivfpq", "ivfflat", "ivfsq"; "unknown" for any other value.
std::string IndexTypeName(IndexType type);

// DBConfig, Logger, IndexConfig, IndexIVFPQ, IndexIVF, IndexIVFFlat, IndexIVFSQ, GPUConfig.
void RegisterConfigClasses(pybind11::module_& m);
// Client (after GPUConfig, whose default object it uses).
void RegisterClient(pybind11::module_& m);
// EncryptedIndex.
void RegisterEncryptedIndex(pybind11::module_& m);

}  // namespace vorlix::python
