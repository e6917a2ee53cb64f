// The text of a failure as the binding puts it into the exceptions it raises.
#pragma once

#include <exception>
#include <string>

namespace vorlix::python {

// For a Python error (pybind11::error_already_set): the error's own line, as Python prints it
// last, "<type name>: <str of the exception>" ("TypeError: Object of type set is not JSON
// serializable"; the type name alone when that text is empty), without the traceback that what()
// adds. For any other exception: what(), with bytes that are not UTF-8 (an index name stored by
// another program) written as backslash escapes, so that the text can become a Python str.
// Needs the interpreter lock.
std::string ErrorText(const std::exception& error);

}  // namespace vorlix::python
