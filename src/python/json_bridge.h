// The process-wide bridge to Python's json module, used to turn metadata and filter dicts into
// JSON text and back. Filled by the module definition, released by an atexit call-back while
// the interpreter is still alive. Every function needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlix::python {

// Imports json, keeps json.dumps and json.loads and registers their release with atexit; does
// nothing when the bridge is already filled. Throws std::runtime_error
// "Failed to import json module: <python error>".
void InitJsonBridge();

// Drops the three references; returns None to Python.
void ReleaseJsonModule();

// json.dumps(obj) with the given keyword arguments; json.loads(text). Documents of up to 1,000
// levels of nesting are taken whatever the caller's depth of Python frames: the interpreter's
// recursion limit is raised for the length of the call. Throw std::runtime_error "JSON bridge is
// not available (interpreter is shutting down)" after the release.
std::string JsonDumps(const pybind11::handle& obj, const pybind11::kwargs& options = {});
pybind11::object JsonLoads(const std::string& text);

}  // namespace vorlix::python
