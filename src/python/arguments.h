// Conversion of Python arguments that the bindings take as plain objects, so that a value of the
// wrong type or range is refused with a message that names the parameter and what it must be,
// never with pybind11's argument-matching or cast texts. Every function needs the interpreter
// lock.
//
// Two kinds of failure, matching what each call raised before it checked its arguments itself:
//   - "matching" helpers (the ...Arg functions) stand where pybind11's argument matching refused
//     a value: they throw pybind11::type_error (TypeError) for a value of the wrong type and
//     pybind11::value_error (ValueError) for one of the right type out of range;
//   - the conversion helpers (IdText, ToFloatVector) convert values inside a binding's body: they
//     throw pybind11::type_error for a value of the wrong type and pybind11::value_error for one
//     of the right type that cannot be used; RaiseAs (error_text.h) passes both on unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::python {

// A parameter taken as any Python object and converted by the binding itself; the generated
// signature shows it as the C++ type T would be shown.
template <typename T>
class Loose : public pybind11::object {
 public:
  using pybind11::object::object;
  // Every object matches; None too.
  static bool check_(pybind11::handle h) { return h.ptr() != nullptr; }
};

// The type of `value` as a user reads it: "str", "NoneType", "numpy.ndarray".
std::string TypeName(const pybind11::handle& value);

// An int (or an object with __index__, such as a NumPy integer) from 0 to `max`. bool and float
// are refused: TypeError "<name> must be an int, got <type>". An int out of range: ValueError
// "<name> cannot be negative, got <value>" or "<name> must be at most <max>, got <value>".
uint64_t CountArg(const pybind11::handle& value, const char* name, uint64_t max = UINT64_MAX);
// The same, with None giving an empty optional.
std::optional<uint64_t> OptionalCountArg(const pybind11::handle& value, const char* name,
                                         uint64_t max = UINT64_MAX);
// A real number (int or float) or None. TypeError "<name> must be a number or None, got <type>".
std::optional<double> OptionalFloatArg(const pybind11::handle& value, const char* name);
// A str. TypeError "<name> must be str, got <type>"; ValueError for a str that cannot be encoded
// as UTF-8.
std::string StrArg(const pybind11::handle& value, const char* name);
// The same, with None giving an empty optional ("<name> must be str or None, got <type>").
std::optional<std::string> OptionalStrArg(const pybind11::handle& value, const char* name);
// A truth value as Python's bool() would take it for a flag (bool, a NumPy bool, an int, None as
// False). TypeError "<name> must be a bool, got <type>" for anything else.
bool BoolArg(const pybind11::handle& value, const char* name);
// An instance of the bound class T (or of a subclass), by reference; the object stays owned by
// `value`. TypeError "<name> must be <expected>, got <type>".
template <typename T>
T& InstanceArg(const pybind11::handle& value, const char* name, const char* expected) {
  if (!pybind11::isinstance<T>(value)) {
    throw pybind11::type_error(std::string(name) + " must be " + expected + ", got " +
                               TypeName(value));
  }
  return value.cast<T&>();
}
// A list or tuple of str (bytes taken as they are). TypeError "<name> must be a list of str, got
// <type>" or "... element <i> is <type>"; ValueError for a str that cannot be encoded as UTF-8.
std::vector<std::string> StrListArg(const pybind11::handle& value, const char* name);

// The ValueError text for a name in `include` that is not one of the fields the call returns
// (`known`, as the text lists them): "include holds 'vectors', which is not 'vector', 'contents'
// or 'metadata'".
std::string UnknownIncludeName(const std::string& name, const char* known);

// The UTF-8 bytes of a str. ValueError "<what> is not valid UTF-8 (it holds a lone surrogate)".
std::string Utf8(const pybind11::handle& text, const std::string& what);

// One id: a str (encoded as UTF-8) or bytes. TypeError "<what> must be str or bytes, got <type>";
// ValueError for a str with lone surrogates.
std::string IdText(const pybind11::handle& value, const std::string& what);

// The numbers of a Python sequence or iterable (a list, a tuple, a one-dimensional NumPy array of
// any real dtype, ...) as floats. str and bytes are refused. TypeError "<what> must be a sequence
// of numbers, got <type>" (or "... element <i> is <type>"); ValueError "... got a 0-dimensional
// array" for a NumPy scalar array; or the Python error raised while reading it.
std::vector<float> ToFloatVector(const pybind11::handle& obj, const std::string& what);

}  // namespace vorlix::python

namespace pybind11::detail {

template <typename T>
struct handle_type_name<vorlix::python::Loose<T>> {
  static constexpr auto name = make_caster<T>::name;
};

}  // namespace pybind11::detail
