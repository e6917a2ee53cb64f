#include "python/json_bridge.h"

#include <stdexcept>

#include "python/error_text.h"

namespace py = pybind11;

namespace vorlix::python {
namespace {

// Raw strong references: they must not be dropped by static destructors after the interpreter
// is gone, so they are released explicitly (atexit) and otherwise left alone.
PyObject* g_json_module = nullptr;
PyObject* g_json_dumps = nullptr;
PyObject* g_json_loads = nullptr;

// Levels of nesting the JSON texts of the module may hold (metadata: 1,000; filters fewer).
constexpr int kDeepestJson = 1000;

// Python's json encoder and decoder count every level of nesting against the interpreter's
// recursion limit, from wherever the caller's stack already is: under the default limit of 1,000
// a document of 1,000 levels would be refused. The limit is raised by that much for the length
// of one call (the interpreter lock is held throughout), and put back after.
class DeepJsonScope {
 public:
  DeepJsonScope() : previous_(Py_GetRecursionLimit()) {
    Py_SetRecursionLimit(previous_ + kDeepestJson + 100);
  }
  ~DeepJsonScope() { Py_SetRecursionLimit(previous_); }
  DeepJsonScope(const DeepJsonScope&) = delete;
  DeepJsonScope& operator=(const DeepJsonScope&) = delete;

 private:
  int previous_;
};

void RequireBridge() {
  if (g_json_dumps == nullptr || g_json_loads == nullptr) {
    throw std::runtime_error("JSON bridge is not available (interpreter is shutting down)");
  }
}

}  // namespace

void InitJsonBridge() {
  if (g_json_module != nullptr) return;
  try {
    py::module_ json = py::module_::import("json");
    py::object dumps = json.attr("dumps");
    py::object loads = json.attr("loads");
    py::module_ atexit = py::module_::import("atexit");
    atexit.attr("register")(py::cpp_function(&ReleaseJsonModule));
    g_json_module = json.release().ptr();
    g_json_dumps = dumps.release().ptr();
    g_json_loads = loads.release().ptr();
  } catch (py::error_already_set& e) {
    throw std::runtime_error("Failed to import json module: " + ErrorText(e));
  }
}

void ReleaseJsonModule() {
  Py_XDECREF(g_json_loads);
  Py_XDECREF(g_json_dumps);
  Py_XDECREF(g_json_module);
  g_json_loads = g_json_dumps = g_json_module = nullptr;
}

std::string JsonDumps(const py::handle& obj, const py::kwargs& options) {
  RequireBridge();
  py::object text;
  {
    const DeepJsonScope deep;
    text = py::reinterpret_borrow<py::object>(g_json_dumps)(obj, **options);
  }
  return text.cast<std::string>();
}

py::object JsonLoads(const std::string& text) {
  RequireBridge();
  const DeepJsonScope deep;
  return py::reinterpret_borrow<py::object>(g_json_loads)(py::str(text));
}

}  // namespace vorlix::python
