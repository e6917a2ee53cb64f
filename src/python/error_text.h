// How native failures become Python exceptions: the text the bindings put into them, and the one
// translation of the failures whose Python type comes from their cause rather than from the call
// that met them.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace vorlix::python {

// For a Python error (pybind11::error_already_set): the error's own line, as Python prints it
// last, "<type name>: <str of the exception>" ("TypeError: Object of type set is not JSON
// serializable"; the type name alone when that text is empty), without the traceback that what()
// adds. For any other exception: what(), with bytes that are not UTF-8 (an index name stored by
// another program) written as backslash escapes, so that the text can become a Python str, and
// the native not-connected text said with the Python method names.
// Needs the interpreter lock.
std::string ErrorText(const std::exception& error);

// Adds the module's exception classes and registers, once, the translator of the failures that
// are typed by their cause, whichever call meets them:
//   - StoreUnavailableError (the store's server cannot be reached or refused the credentials) ->
//     vorlixdb_core.StoreUnavailableError, a subclass of ConnectionError, ValueError and
//     RuntimeError;
//   - a failure whose text says the disk is full ("No space left on device") ->
//     vorlixdb_core.StoreFullError, a subclass of OSError (errno ENOSPC), ValueError and
//     RuntimeError;
//   - std::bad_alloc -> MemoryError with its own text, or, for the bare "std::bad_alloc" of the
//     standard library, "Not enough memory to complete the operation: the process reached its
//     memory or address-space limit.";
//   - the conditions of an index that every operation meets alike -> RuntimeError: the index was
//     deleted through this object (errors::kNotConnected, said with the Python method names
//     "Not connected to any index. Please call `create_index()` or `load_index()` before calling
//     this function."), its stored data is gone (errors::IndexDoesNotExist), a training's rebuild
//     is under way (errors::kIndexRebuilding).
// Both classes derive from ValueError and RuntimeError because the calls raise one of these for
// other failures: code that catches those keeps working. The text is always ErrorText's.
void RegisterErrorTranslation(pybind11::module_& m);

// Raises the exception being handled (call it only inside a catch block) as the Python exception
// `fallback` with ErrorText's text; a failure typed by its cause (above), a Python MemoryError and
// the module's own argument refusals (pybind11::type_error, pybind11::value_error) are raised
// unchanged instead.
[[noreturn]] void RaiseAs(PyObject* fallback);

}  // namespace vorlix::python
