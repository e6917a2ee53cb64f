/*
 * Puts a C function in front of each eligible function of a bound class, checking the shape of a
 * call before forwarding it. GuardArgumentMatching walks the class members, and ShapeOf reads
 * pybind11's function_record into a Shape. Guard then builds a PyCFunction whose self is a capsule
 * owning a Guarded. At call time CallGuarded takes the Guarded back from the capsule and runs
 * CheckShape. It then calls the original with the same arguments and shortens pybind11's
 * overload-mismatch TypeError to one line.
 */
#include "python/argument_matching.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/arguments.h"

namespace py = pybind11;

namespace vorlix::python {
namespace {

// The parameters of one bound function as pybind11 registered them, `self` left out.
struct Shape {
  std::string shown;                   // "train", or the class name for __init__
  bool takes_self = false;             // a method or __init__: args[0] is the instance
  py::object owner;                    // the class, for the check of the instance
  std::vector<std::string> names;      // empty names: the parameter has no name
  std::vector<bool> has_default;
  // Counted without self; a call with more positional arguments than this is refused unless
  // any_positional is set.
  size_t positional = 0;               // how many may be given by position
  // Parameters below this index are skipped when matching keywords, so their names can never be
  // given by keyword.
  size_t positional_only = 0;          // how many may not be given by name
  bool any_positional = false;         // *args
  bool any_keyword = false;            // **kwargs
};

// Lives as long as the capsule. CPython keeps a pointer to def in the made function, and
// def.ml_doc points into doc, so neither may move or be freed before the function is gone.
struct Guarded {
  Shape shape;
  py::object original;
  std::string doc;
  PyMethodDef def{};
};

[[noreturn]] void Refuse(const std::string& text) { throw py::type_error(text); }

std::string Call(const Shape& shape) { return shape.shown + "()"; }

// Checks run in a fixed order: the instance, the positional count, each keyword, then missing
// parameters. Example: names {a, b}, no defaults, call f(1, a=2): given is 1 and a sits at index
// 0, which is below 1, so "got multiple values for argument 'a'".
void CheckShape(const Shape& shape, const py::tuple& args, const py::dict* kwargs) {
  size_t given = args.size();
  if (shape.takes_self) {
    if (given == 0 || !py::isinstance(args[0], shape.owner)) {
      Refuse(Call(shape) + " must be called on an instance of " +
             py::str(shape.owner.attr("__name__")).cast<std::string>() + ", got " +
             (given == 0 ? std::string("nothing") : TypeName(args[0])));
    }
    --given;
  }
  const size_t params = shape.names.size();
  if (!shape.any_positional && given > shape.positional) {
    Refuse(Call(shape) + (shape.positional == 0
                              ? std::string(" takes no arguments")
                              : " takes at most " + std::to_string(shape.positional) +
                                    " arguments") +
           " (" + std::to_string(given) + " given)");
  }
  std::vector<bool> named(params, false);
  if (kwargs != nullptr) {
    for (const auto& [key, value] : *kwargs) {
      // A keyword holding a lone surrogate matches no parameter; it is shown escaped.
      const py::object encoded = py::reinterpret_steal<py::object>(
          PyUnicode_AsEncodedString(key.ptr(), "utf-8", "backslashreplace"));
      if (!encoded) throw py::error_already_set();
      const std::string keyword = encoded.cast<std::string>();
      // The search starts at positional_only. A parameter that is not found, or an empty keyword
      // that would otherwise match an unnamed parameter, is unexpected unless the function takes
      // **kwargs.
      size_t at = shape.positional_only;
      while (at < params && shape.names[at] != keyword) ++at;
      if (at == params || keyword.empty()) {
        if (shape.any_keyword) continue;
        Refuse(Call(shape) + " got an unexpected keyword argument '" + keyword + "'");
      }
      if (at < given) {
        Refuse(Call(shape) + " got multiple values for argument '" + keyword + "'");
      }
      named[at] = true;
    }
  }
  // Every parameter not filled by position must be named by keyword or have a default; unnamed
  // ones are shown by their 1-based position.
  for (size_t i = given; i < params; ++i) {
    if (named[i] || shape.has_default[i]) continue;
    Refuse(Call(shape) + " missing required argument" +
           (shape.names[i].empty() ? " (pos " + std::to_string(i + 1) + ")"
                                   : " '" + shape.names[i] + "'"));
  }
}

PyObject* CallGuarded(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The capsule made in Guard has no name, so it is looked up with a null name.
  auto* guarded = static_cast<Guarded*>(PyCapsule_GetPointer(self, nullptr));
  if (guarded == nullptr) return nullptr;
  try {
    const auto arguments = py::reinterpret_borrow<py::tuple>(args);
    const auto keywords = py::reinterpret_borrow<py::object>(kwargs);
    if (keywords) {
      const auto dict = py::reinterpret_borrow<py::dict>(kwargs);
      CheckShape(guarded->shape, arguments, &dict);
    } else {
      CheckShape(guarded->shape, arguments, nullptr);
    }
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    return nullptr;
  }
  // The unchanged tuple, self included, goes to the original, so pybind11 sees exactly the call
  // CheckShape accepted.
  PyObject* result = PyObject_Call(guarded->original.ptr(), args, kwargs);
  // Only a TypeError whose text contains pybind11's overload-mismatch phrase is replaced. Any
  // other TypeError, including one raised inside the method body, is restored untouched.
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
    // pybind11's own refusal, with its list of signatures: said in one line instead.
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    const py::object shown =
        py::reinterpret_steal<py::object>(value != nullptr ? PyObject_Str(value) : nullptr);
    const char* text = shown ? PyUnicode_AsUTF8(shown.ptr()) : nullptr;
    // If the text cannot be read, the error from that attempt is cleared so that the original
    // exception is the one restored.
    if (text == nullptr) PyErr_Clear();
    if (text != nullptr && std::strstr(text, "incompatible function arguments") != nullptr) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      PyErr_SetString(PyExc_TypeError,
                      (Call(guarded->shape) + " got an argument of a type it does not take")
                          .c_str());
    } else {
      PyErr_Restore(type, value, trace);
    }
  }
  return result;
}

// The registered parameters of a pybind11 function object, or nothing for a function that
// pybind11 did not make or that has overloads.
std::optional<Shape> ShapeOf(const py::handle& function, const std::string& name,
                             const py::handle& cls) {
  // Functions not made by pybind11 have no function_record, and a record with `next` is an
  // overload chain whose shapes differ, so both are left unguarded.
  if (!PyCFunction_Check(function.ptr())) return std::nullopt;
  const py::detail::function_record* record =
      py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
  if (record == nullptr || record->next != nullptr) return std::nullopt;
  Shape shape;
  shape.shown = name == "__init__" ? py::str(cls.attr("__name__")).cast<std::string>() : name;
  shape.takes_self = record->is_method;
  shape.owner = py::reinterpret_borrow<py::object>(cls);
  const size_t skip = record->is_method ? 1 : 0;
  shape.any_positional = record->has_args;
  shape.any_keyword = record->has_kwargs;
  // nargs also counts the self, *args and **kwargs slots. For example, (self, a, b=1) gives nargs
  // 3, skip 1 and count 2.
  const size_t count = record->nargs - skip - (record->has_args ? 1 : 0) -
                       (record->has_kwargs ? 1 : 0);
  // A function bound without argument records gets unnamed, positional-only parameters, none with
  // a default.
  if (record->args.empty()) {
    shape.names.assign(count, std::string());
    shape.has_default.assign(count, false);
    shape.positional = count;
    shape.positional_only = count;
    return shape;
  }
  for (size_t i = skip; i < record->args.size(); ++i) {
    const py::detail::argument_record& arg = record->args[i];
    // The *args record sits at index nargs_pos and is not a parameter that can be named.
    if (record->has_args && i == record->nargs_pos) continue;  // the *args slot
    shape.names.emplace_back(arg.name != nullptr ? arg.name : "");
    shape.has_default.push_back(static_cast<bool>(arg.value));
  }
  // nargs_pos and nargs_pos_only count self, so skip is taken off them, never going below zero.
  shape.positional = record->nargs_pos > skip ? record->nargs_pos - skip : 0;
  shape.positional_only = record->nargs_pos_only > skip ? record->nargs_pos_only - skip : 0;
  // Pads with unnamed parameters without defaults when there are fewer records than counted
  // parameters.
  shape.names.resize(std::max(shape.names.size(), count));
  shape.has_default.resize(shape.names.size(), false);
  return shape;
}

py::object Guard(Shape shape, const py::handle& function) {
  auto guarded = std::make_unique<Guarded>();
  guarded->shape = std::move(shape);
  guarded->original = py::reinterpret_borrow<py::object>(function);
  const py::object doc = function.attr("__doc__");
  guarded->doc = doc.is_none() ? std::string() : doc.cast<std::string>();
  // The original's own name, which lives as long as the original does (kept above).
  guarded->def.ml_name = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml->ml_name;
  guarded->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&CallGuarded));
  guarded->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
  guarded->def.ml_doc = guarded->doc.empty() ? nullptr : guarded->doc.c_str();
  PyMethodDef* def = &guarded->def;
  // The capsule takes ownership before the unique_ptr lets go. An exception while building the
  // capsule still frees the Guarded, and once built, the capsule's destructor is the only one that
  // deletes it.
  py::capsule holder(guarded.get(), [](void* pointer) { delete static_cast<Guarded*>(pointer); });
  guarded.release();
  const py::object module = function.attr("__module__");
  // The capsule becomes the function's self, so it lives as long as the function does. The module
  // object sets the function's __module__.
  PyObject* made = PyCFunction_NewEx(def, holder.ptr(), module.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace

void GuardArgumentMatching(py::handle cls) {
  // Built from the class's mappingproxy, so this dict is a copy, and setattr on the class below
  // does not change what is being iterated.
  const py::dict members(cls.attr("__dict__"));
  for (const auto& [key, member] : members) {
    const std::string name = py::str(key).cast<std::string>();
    // Special names starting with "__" are left alone, except __init__.
    if (name.size() > 4 && name.rfind("__", 0) == 0 && name != "__init__") continue;
    py::object replacement;
    // Only pybind11's instancemethod wrappers and staticmethods are rewrapped, each in the same
    // kind of wrapper. Properties and other members are skipped.
    if (PyInstanceMethod_Check(member.ptr())) {
      const py::handle function = PyInstanceMethod_GET_FUNCTION(member.ptr());
      std::optional<Shape> shape = ShapeOf(function, name, cls);
      if (!shape) continue;
      py::object guard = Guard(std::move(*shape), function);
      replacement = py::reinterpret_steal<py::object>(PyInstanceMethod_New(guard.ptr()));
    } else if (py::isinstance(member, py::module_::import("builtins").attr("staticmethod"))) {
      const py::object function = member.attr("__func__");
      std::optional<Shape> shape = ShapeOf(function, name, cls);
      if (!shape) continue;
      replacement = py::module_::import("builtins").attr("staticmethod")(
          Guard(std::move(*shape), function));
    } else {
      continue;
    }
    // A null from PyInstanceMethod_New leaves a Python error set, which is raised here.
    if (!replacement) throw py::error_already_set();
    py::setattr(cls, name.c_str(), replacement);
  }
}

}  // namespace vorlix::python
