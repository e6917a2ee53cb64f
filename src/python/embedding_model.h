// Loading of sentence-embedding models from the optional Python package sentence_transformers.
// Models are loaded by name or local path only; no option that runs code shipped with a model is
// ever passed. An index object loads its model once, on its first text upsert or text query, and
// keeps it for the calls that follow (EmbeddingModelFor).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vorlix::python {

// Install hint raised when sentence_transformers cannot be imported.
inline constexpr const char* kEmbeddingsInstallHint =
    "To use automatic embedding functionality, please install the required dependency: pip "
    "install vorlixdb-core[embeddings]";

// Index has no embedding model but a caller asked for automatic embeddings.
inline constexpr const char* kNoEmbeddingModel =
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or "
    "create a new index with an embedding model.";

// Returns a new `sentence_transformers.SentenceTransformer(model_name)` owned by the caller.
// Takes the interpreter lock for its whole duration when the calling thread does not hold it.
// Throws std::runtime_error with kEmbeddingsInstallHint when the package cannot be imported,
// and "Failed to load embedding model: <python error>" (after writing "Python Exception:
// <python error>" to standard error) when the model cannot be built.
pybind11::object LoadEmbeddingModel(const std::string& model_name);

// The model named `model_name` for the Python object `owner` (an index object): loaded with
// LoadEmbeddingModel on the first call and reused by every later call for the same owner and
// name. The model is released with its owner (it is held under a weak reference to the owner),
// or at interpreter exit, whichever comes first; a call made after the exit release (by an
// atexit function that ran later) loads the model for that call alone. Fails as
// LoadEmbeddingModel; a failed load keeps nothing, so the next call tries again. The caller must
// hold the interpreter lock.
pybind11::object EmbeddingModelFor(pybind11::handle owner, const std::string& model_name);

// Registers with atexit the release of every model EmbeddingModelFor keeps, so that no model
// (and nothing it holds: threads, locks, native libraries' state) outlives the interpreter's
// own shut-down. Called once by the module definition.
void ReleaseEmbeddingModelsAtExit();

}  // namespace vorlix::python
