/*
 * Converts Python objects taken as any object into C++ values, naming the parameter in each
 * refusal. A wrong type raises TypeError showing TypeName of what was received, and a bad value
 * raises ValueError. Text goes through Utf8, which refuses strings holding a lone surrogate.
 * Integer parameters pass IsInteger first, so bool and float are refused even though CPython would
 * convert them.
 */
#include "python/arguments.h"

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace vorlix::python {
namespace {

bool IsInteger(const py::handle& value) {
  // bool is a subclass of int, so it must be excluded before PyLong_Check. PyIndex_Check admits
  // objects with __index__, such as numpy integers.
  if (PyBool_Check(value.ptr()) || PyFloat_Check(value.ptr())) return false;
  return PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr());
}

}  // namespace

std::string Utf8(const py::handle& text, const std::string& what) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    throw py::value_error(what + " is not valid UTF-8 (it holds a lone surrogate)");
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string UnknownIncludeName(const std::string& name, const char* known) {
  return "include holds '" + name + "', which is not " + known;
}

std::string TypeName(const py::handle& value) {
  const py::handle type = py::type::handle_of(value);
  const std::string name = py::str(type.attr("__qualname__")).cast<std::string>();
  const std::string module = py::str(type.attr("__module__")).cast<std::string>();
  // Builtin types show bare ("list"); others carry their module ("numpy.ndarray").
  return module == "builtins" ? name : module + "." + name;
}

uint64_t CountArg(const py::handle& value, const char* name, uint64_t max) {
  if (!IsInteger(value)) {
    throw py::type_error(std::string(name) + " must be an int, got " + TypeName(value));
  }
  const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const std::string shown = py::repr(number).cast<std::string>();
  // Negatives are tested first because the unsigned conversion below raises on them, and this
  // gives its own message.
  if (PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
    throw py::value_error(std::string(name) + " cannot be negative, got " + shown);
  }
  const unsigned long long result = PyLong_AsUnsignedLongLong(number.ptr());
  // A value beyond 64 bits gets the same "must be at most" text as one above max. For example, max
  // 100 and 2**70 gives "must be at most 100, got 1180591620717411303424".
  if (PyErr_Occurred() != nullptr) PyErr_Clear();  // beyond 64 bits
  else if (result <= max) return result;
  throw py::value_error(std::string(name) + " must be at most " + std::to_string(max) + ", got " +
                        shown);
}

std::optional<uint64_t> OptionalCountArg(const py::handle& value, const char* name, uint64_t max) {
  if (value.is_none()) return std::nullopt;
  return CountArg(value, name, max);
}

std::optional<double> OptionalFloatArg(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  // Ints are converted to double. A bool is refused through IsInteger, and an int too large for a
  // double raises the pending OverflowError.
  if (PyFloat_Check(value.ptr()) || IsInteger(value)) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return result;
  }
  throw py::type_error(std::string(name) + " must be a number or None, got " + TypeName(value));
}

std::string StrArg(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be str, got " + TypeName(value));
  }
  return Utf8(value, name);
}

std::optional<std::string> OptionalStrArg(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be str or None, got " + TypeName(value));
  }
  return Utf8(value, name);
}

bool BoolArg(const py::handle& value, const char* name) {
  // Accepts what pybind11's bool caster takes in converting mode.
  py::detail::make_caster<bool> caster;
  if (!caster.load(value, /*convert=*/true)) {
    throw py::type_error(std::string(name) + " must be a bool, got " + TypeName(value));
  }
  return static_cast<bool>(caster);
}

std::vector<std::string> StrListArg(const py::handle& value, const char* name) {
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
    throw py::type_error(std::string(name) + " must be a list of str, got " + TypeName(value));
  }
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const py::object item = items[i];
    const std::string what = std::string(name) + " element " + std::to_string(i);
    if (PyUnicode_Check(item.ptr())) {
      out.push_back(Utf8(item, what));
    } else if (PyBytes_Check(item.ptr())) {
      out.push_back(item.cast<std::string>());
    } else {
      throw py::type_error(std::string(name) + " must be a list of str, but " + what + " is " +
                           TypeName(item));
    }
  }
  return out;
}

std::string IdText(const py::handle& value, const std::string& what) {
  if (PyUnicode_Check(value.ptr())) return Utf8(value, what);
  // bytes are copied unchanged; str is encoded as UTF-8.
  if (PyBytes_Check(value.ptr())) return value.cast<std::string>();
  throw py::type_error(what + " must be str or bytes, got " + TypeName(value));
}

std::vector<float> ToFloatVector(const py::handle& obj, const std::string& what) {
  if (py::isinstance<py::array>(obj)) {
    auto array = py::reinterpret_borrow<py::array>(obj);
    const char kind = array.dtype().kind();
    // Only float, signed and unsigned integer dtypes take the fast path. Other one-dimensional
    // arrays, such as bool arrays, and multi-dimensional arrays fall through to the
    // element-by-element path. There, any element that is itself an array is refused.
    if (array.ndim() == 1 && (kind == 'f' || kind == 'i' || kind == 'u')) {
      // Numeric one-dimensional arrays: one conversion to contiguous float32, then one copy.
      auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
      if (values) return std::vector<float>(values.data(), values.data() + values.size());
    }
    if (array.ndim() == 0) {
      throw py::value_error(what + " must be a sequence of numbers, got a 0-dimensional array");
    }
  }
  // str and bytes are sequences to CPython but are refused here.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    throw py::type_error(what + " must be a sequence of numbers, got " + TypeName(obj));
  }
  const auto items = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<float> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const py::object item = items[i];
    // numpy scalars pass PyNumber_Check, while complex numbers and array elements are refused.
    if (PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr()) || PyIndex_Check(item.ptr()) ||
        (PyNumber_Check(item.ptr()) && !PyComplex_Check(item.ptr()) &&
         !py::isinstance<py::array>(item))) {
      const double value = PyFloat_AsDouble(item.ptr());
      if (!(value == -1.0 && PyErr_Occurred() != nullptr)) {
        out.push_back(static_cast<float>(value));
        continue;
      }
      // A failed conversion is cleared so that the TypeError naming the element is the one raised.
      PyErr_Clear();
    }
    throw py::type_error(what + " must be a sequence of numbers, but element " +
                         std::to_string(i) + " is " + TypeName(item));
  }
  return out;
}

}  // namespace vorlix::python
