// Loading of sentence-embedding models from the optional Python package sentence_transformers.
// Models are loaded by name or local path only; no option that runs code shipped with a model is
// ever passed. Nothing is cached: every call loads the model afresh.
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

}  // namespace vorlix::python
