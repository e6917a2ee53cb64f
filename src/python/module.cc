// The vorlixdb_core extension module: entry point with its interpreter-version check, the JSON
// bridge and the registration of every class, in a fixed order.
#include <pybind11/pybind11.h>

#include "crypto/openssl_init.h"
#include "python/bindings.h"
#include "python/interpreter_version.h"
#include "python/json_bridge.h"

namespace py = pybind11;

static int pybind11_exec_vorlixdb_core(PyObject*);

PYBIND11_PLUGIN_IMPL(vorlixdb_core) {
  const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* running = Py_GetVersion();
  if (!vorlix::python::InterpreterVersionMatches(compiled, running)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 compiled, running);
    return nullptr;
  }
  try {
    py::detail::ensure_internals();
    static py::detail::slots_array slots = py::detail::init_slots(&pybind11_exec_vorlixdb_core);
    static PyModuleDef def{PyModuleDef_HEAD_INIT, "vorlixdb_core", nullptr, 0, nullptr,
                           slots.data(), nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

PYBIND11_MODULE_EXEC(vorlixdb_core, m) {
  vorlix_encrypted_index::internal::cryptography::InitializeOpenSSL();
  m.doc() = "Pybind11 bindings for VorlixDB";
  // The package version of pyproject.toml, passed in by the build (src/python/CMakeLists.txt).
  m.attr("__version__") = VORLIX_PACKAGE_VERSION;
  vorlix::python::InitJsonBridge();
  vorlix::python::RegisterConfigClasses(m);
  vorlix::python::RegisterClient(m);
  vorlix::python::RegisterEncryptedIndex(m);
}
