#include "python/embedding_model.h"

#include <iostream>
#include <stdexcept>

#include "python/error_text.h"

namespace py = pybind11;

namespace vorlix::python {

py::object LoadEmbeddingModel(const std::string& model_name) {
  py::gil_scoped_acquire gil;
  py::module_ package;
  try {
    package = py::module_::import("sentence_transformers");
  } catch (py::error_already_set&) {
    // The import error itself is of no use to the caller; the hint says what to do.
    throw std::runtime_error(kEmbeddingsInstallHint);
  }
  try {
    py::str name(model_name);  // raises UnicodeDecodeError for a name that is not UTF-8
    return package.attr("SentenceTransformer")(name);
  } catch (py::error_already_set& e) {
    const std::string text = ErrorText(e);
    std::cerr << "Python Exception: " << text << std::endl;
    throw std::runtime_error("Failed to load embedding model: " + text);
  }
}

py::object EmbeddingModelFor(py::handle owner, const std::string& model_name) {
  // owner -> (name, model); the entry goes when the owner is collected. The dictionary itself is
  // never released, so it outlives every index object, also at interpreter exit.
  static py::object* models =
      new py::object(py::module_::import("weakref").attr("WeakKeyDictionary")());
  py::object entry = models->attr("get")(owner);
  if (!entry.is_none()) {
    auto kept = entry.cast<py::tuple>();
    if (kept[0].cast<std::string>() == model_name) return kept[1];
  }
  py::object model = LoadEmbeddingModel(model_name);
  (*models)[owner] = py::make_tuple(model_name, model);
  return model;
}

}  // namespace vorlix::python
