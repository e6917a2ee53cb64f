/*
 * Turns stored index-name bytes into a Python str, escaping bytes that are not UTF-8 as
 * surrogates.
 */
#include "python/index_name.h"

namespace py = pybind11;

namespace vorlix::python {

py::str IndexNameToPython(const std::string& name) {
  PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                        "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  // Takes ownership of the new reference without adding one.
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace vorlix::python
