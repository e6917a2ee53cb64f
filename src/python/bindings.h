// Registration of the module's classes; each function adds one group of classes to the module.
#pragma once

#include <pybind11/pybind11.h>

#include "common/config.h"

namespace vorlix::python {

// What Python holds for a GPUConfig: the flag byte.
struct PyGPUConfig {
  vorlix::GPUConfig flags = vorlix::GPUConfig::NONE;
};

// DBConfig, Logger, IndexConfig, IndexIVFPQ, IndexIVF, IndexIVFFlat, IndexIVFSQ, GPUConfig.
void RegisterConfigClasses(pybind11::module_& m);

}  // namespace vorlix::python
