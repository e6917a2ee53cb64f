#include "python/error_text.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "common/inheritable_mutex.h"
#include "common/utf8.h"
#include "index/operation_errors.h"
#include "storage/store_unavailable.h"

namespace py = pybind11;

namespace vorlix::python {
namespace {

using vorlix_encrypted_index::internal::backing_store::StoreUnavailableError;

// The module's exception classes; made once by RegisterErrorTranslation and kept for the life of
// the process (the translator may run until the interpreter is finalised).
PyObject* g_store_unavailable = nullptr;
PyObject* g_store_full = nullptr;

// The stores report a full disk with the system's own text for ENOSPC, somewhere in their
// message (RocksDB's "IO error: No space left on device: ...", PostgreSQL's "could not extend
// file ...: No space left on device").
bool SaysDiskFull(const std::exception& error) {
  return std::strstr(error.what(), "No space left on device") != nullptr;
}

// The native refusal on an index deleted through this object names the C++ calls; Python users
// call these.
constexpr char kNotConnectedHere[] =
    "Not connected to any index. Please call `create_index()` or `load_index()` before calling "
    "this function.";

// The text of MemoryError: the library's own what() ("std::bad_alloc") says nothing to a user.
constexpr char kOutOfMemory[] =
    "Not enough memory to complete the operation: the process reached its memory or "
    "address-space limit.";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The conditions that one index operation meets like any other: raised as RuntimeError from
// every call, whatever type the call gives its other failures. A deleted index (through this
// object, or its stored data gone), a rebuild under way, and an object or store that another
// thread was using when the process forked (in the child).
bool IsIndexCondition(const std::exception& error) {
  const std::string text = error.what();
  return text == errors::kNotConnected || text == errors::kIndexRebuilding ||
         text == vorlix::kHeldAtFork ||
         (text.rfind("Index '", 0) == 0 && EndsWith(text, "' does not exist at this location."));
}

// A failure whose Python type comes from its cause.
bool TypedByCause(const std::exception& error) {
  if (dynamic_cast<const py::error_already_set*>(&error) != nullptr ||
      dynamic_cast<const py::builtin_exception*>(&error) != nullptr) {
    return false;
  }
  return dynamic_cast<const StoreUnavailableError*>(&error) != nullptr ||
         dynamic_cast<const std::bad_alloc*>(&error) != nullptr || SaysDiskFull(error) ||
         IsIndexCondition(error);
}

PyObject* NewErrorClass(py::module_& m, const char* name, const char* doc, PyObject* first_base) {
  py::tuple bases = py::make_tuple(py::handle(first_base), py::handle(PyExc_ValueError),
                                   py::handle(PyExc_RuntimeError));
  PyObject* type = PyErr_NewExceptionWithDoc((std::string("vorlixdb_core.") + name).c_str(), doc,
                                             bases.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  m.attr(name) = py::reinterpret_borrow<py::object>(type);
  return type;  // the reference of PyErr_NewExceptionWithDoc is kept for good
}

void RaiseStoreFull(const std::string& text) {
  py::object error = py::reinterpret_borrow<py::object>(g_store_full)(text);
  error.attr("errno") = ENOSPC;
  error.attr("strerror") = std::strerror(ENOSPC);
  PyErr_SetObject(g_store_full, error.ptr());
}

void Translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (!TypedByCause(e)) throw;
    if (dynamic_cast<const StoreUnavailableError*>(&e) != nullptr) {
      PyErr_SetString(g_store_unavailable, ErrorText(e).c_str());
    } else if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
      // A failure that says more than the library's bare type name keeps its own text.
      const std::string text = ErrorText(e);
      const bool bare = text == "std::bad_alloc" || text == "std::bad_array_new_length";
      PyErr_SetString(PyExc_MemoryError, bare ? kOutOfMemory : text.c_str());
    } else if (IsIndexCondition(e)) {
      PyErr_SetString(PyExc_RuntimeError, ErrorText(e).c_str());
    } else {
      RaiseStoreFull(ErrorText(e));
    }
  }
}

}  // namespace

std::string ErrorText(const std::exception& error) {
  const auto* python = dynamic_cast<const py::error_already_set*>(&error);
  if (python == nullptr) {
    const std::string text = error.what();
    if (text == errors::kNotConnected) return kNotConnectedHere;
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

void RegisterErrorTranslation(py::module_& m) {
  if (g_store_unavailable == nullptr) {
    g_store_unavailable = NewErrorClass(
        m, "StoreUnavailableError",
        "The server of a storage location cannot be reached, the connection to it was lost and "
        "could not be made again, or the server refused the credentials (a wrong password, keys "
        "it does not accept). Retrying at once does not help.",
        PyExc_ConnectionError);
    g_store_full = NewErrorClass(
        m, "StoreFullError",
        "A storage location ran out of disk space (errno ENOSPC). Nothing more can be written "
        "there until space is freed.",
        PyExc_OSError);
    py::register_exception_translator(&Translate);
  } else {
    m.attr("StoreUnavailableError") = py::reinterpret_borrow<py::object>(g_store_unavailable);
    m.attr("StoreFullError") = py::reinterpret_borrow<py::object>(g_store_full);
  }
}

void RaiseAs(PyObject* fallback) {
  try {
    throw;
  } catch (const py::type_error&) {
    throw;  // the module's own refusal of an argument's type
  } catch (const py::value_error&) {
    throw;  // the module's own refusal of an argument's value
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) throw;
    const std::string text = ErrorText(e);
    PyErr_SetString(fallback, text.c_str());
    throw py::error_already_set();
  } catch (const std::exception& e) {
    if (TypedByCause(e)) throw;
    const std::string text = ErrorText(e);
    PyErr_SetString(fallback, text.c_str());
    throw py::error_already_set();
  }
}

}  // namespace vorlix::python
