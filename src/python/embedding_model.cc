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

namespace {

// owner -> (name, model): a weakref.WeakKeyDictionary, so an entry goes when its owner is
// collected. Made on first use; emptied and dropped at interpreter exit (atexit), while the
// interpreter can still run the models' own clean-up. Null before the first use and after exit.
PyObject* g_models = nullptr;
bool g_released = false;

void ReleaseModels() {
  PyObject* models = g_models;
  g_models = nullptr;
  g_released = true;
  if (models == nullptr) return;
  py::object dictionary = py::reinterpret_steal<py::object>(models);
  dictionary.attr("clear")();
}

}  // namespace

void ReleaseEmbeddingModelsAtExit() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&ReleaseModels));
}

py::object EmbeddingModelFor(py::handle owner, const std::string& model_name) {
  if (g_released) return LoadEmbeddingModel(model_name);
  if (g_models == nullptr) {
    g_models = py::module_::import("weakref").attr("WeakKeyDictionary")().release().ptr();
  }
  auto models = py::reinterpret_borrow<py::object>(g_models);
  py::object entry = models.attr("get")(owner);
  if (!entry.is_none()) {
    auto kept = entry.cast<py::tuple>();
    if (kept[0].cast<std::string>() == model_name) return kept[1];
  }
  py::object model = LoadEmbeddingModel(model_name);
  models[owner] = py::make_tuple(model_name, model);
  return model;
}

}  // namespace vorlix::python
