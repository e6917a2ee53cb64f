// Index names between Python and the native layer. Python passes names as str; a stored name that
// is not UTF-8 (written by another program) is shown with surrogate escapes, as the os module
// shows such file names, and the same str passed back names the same stored bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlix::python {

// The bytes of an index name given by Python.
struct IndexName {
  std::string bytes;
};

// `name` decoded as UTF-8 with surrogate escapes. Needs the interpreter lock.
pybind11::str IndexNameToPython(const std::string& name);

}  // namespace vorlix::python

namespace pybind11::detail {

// A str is encoded as UTF-8 with surrogate escapes (the inverse of IndexNameToPython); bytes and
// bytearray are taken as they are. Anything else is refused with TypeError "index_name must be
// str, got <type>", a str holding other lone surrogates with ValueError (every method that takes
// an index name has this one signature, so refusing here ends no search for another overload).
template <>
struct type_caster<vorlix::python::IndexName> {
  PYBIND11_TYPE_CASTER(vorlix::python::IndexName, const_name("str"));

  bool load(handle src, bool) {
    if (PyUnicode_Check(src.ptr())) {
      object encoded = reinterpret_steal<object>(
          PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape"));
      if (!encoded) {
        PyErr_Clear();
        throw value_error("index_name is not valid UTF-8 (it holds a lone surrogate)");
      }
      value.bytes.assign(PyBytes_AS_STRING(encoded.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
      return true;
    }
    if (PyBytes_Check(src.ptr())) {
      value.bytes.assign(PyBytes_AS_STRING(src.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(src.ptr())));
      return true;
    }
    if (PyByteArray_Check(src.ptr())) {
      value.bytes.assign(PyByteArray_AS_STRING(src.ptr()),
                         static_cast<size_t>(PyByteArray_GET_SIZE(src.ptr())));
      return true;
    }
    throw type_error(std::string("index_name must be str, got ") +
                     Py_TYPE(src.ptr())->tp_name);
  }

  static handle cast(const vorlix::python::IndexName& name, return_value_policy, handle) {
    return vorlix::python::IndexNameToPython(name.bytes).release();
  }
};

}  // namespace pybind11::detail
