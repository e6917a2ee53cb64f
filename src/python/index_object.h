// The result type of Client.create_index and Client.load_index: a Python EncryptedIndex object
// returned as a plain Python object (the keep-alive of its client is set up by hand), and named
// EncryptedIndex in the generated signatures. EncryptedIndex is registered after Client, so
// pybind11 could not name it from the C++ type when those methods are defined.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vorlix::python {

class IndexObject : public pybind11::object {
 public:
  // `index` must hold a Python EncryptedIndex object.
  explicit IndexObject(pybind11::object index) : pybind11::object(std::move(index)) {}
  // Needed by pybind11's caster for Python object types.
  IndexObject(pybind11::handle h, stolen_t) : pybind11::object(h, stolen_t{}) {}
  IndexObject(pybind11::handle h, borrowed_t) : pybind11::object(h, borrowed_t{}) {}
};

}  // namespace vorlix::python

namespace pybind11::detail {

template <>
struct handle_type_name<vorlix::python::IndexObject> {
  static constexpr auto name = const_name("vorlixdb_core.EncryptedIndex");
};

}  // namespace pybind11::detail
