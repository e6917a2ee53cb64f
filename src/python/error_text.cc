#include "python/error_text.h"

#include <pybind11/pybind11.h>

#include "common/utf8.h"

namespace py = pybind11;

namespace vorlix::python {

std::string ErrorText(const std::exception& error) {
  const auto* python = dynamic_cast<const py::error_already_set*>(&error);
  if (python == nullptr) {
    const std::string text = error.what();
    if (IsValidUtf8(text)) return text;
    return py::reinterpret_steal<py::str>(
               PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                    "backslashreplace"))
        .cast<std::string>();
  }
  std::string text = reinterpret_cast<PyTypeObject*>(python->type().ptr())->tp_name;
  const size_t dot = text.rfind('.');
  if (dot != std::string::npos) text.erase(0, dot + 1);
  try {
    const std::string message = py::str(python->value()).cast<std::string>();
    if (!message.empty()) text += ": " + message;
  } catch (const std::exception&) {
    // str() of the exception failed in turn: the type name stands alone.
    PyErr_Clear();
  }
  return text;
}

}  // namespace vorlix::python
