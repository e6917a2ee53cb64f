// The vorlixdb_core extension module: entry point with its interpreter-version check, the JSON
// bridge and the registration of every class, in a fixed order.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/logger.h"
#include "crypto/aes_gcm.h"
#include "crypto/openssl_init.h"
#include "index/rebuild/training_record.h"
#include "python/bindings.h"
#include "python/embedding_model.h"
#include "python/error_text.h"
#include "python/interpreter_version.h"
#include "python/json_bridge.h"
#include "python/released_gil.h"
#include "storage/server_wait.h"

namespace py = pybind11;

static int pybind11_exec_vorlixdb_core(PyObject*);

namespace {

// Bytes of encrypted rows (IV and tag included) one thread decrypts per second with this
// library's AES-256-GCM, in rows of `row_bytes`: the rate bench/compare_faiss.py divides a query's
// candidate bytes by. About 1 MiB of rows under a throwaway key, decrypted again and again for
// `seconds`.
double AesGcmDecryptRate(size_t row_bytes, double seconds) {
  namespace crypto = vorlix_encrypted_index::internal::cryptography;
  if (row_bytes < crypto::kEncryptionOverhead) {
    throw std::invalid_argument("row_bytes must be at least 28");
  }
  const size_t len = row_bytes - crypto::kEncryptionOverhead;
  const size_t n = std::max<size_t>(1, (size_t{1} << 20) / row_bytes);
  crypto::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> plain(n * len, 0x5A);
  const auto rows = crypto::EncryptItemsFixed(plain.data(), n, len, key, 1);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  size_t rounds = 0;
  do {
    crypto::DecryptItemsFixedInto(rows.data(), n, row_bytes, key, plain.data(), len, 1);
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(rounds * n * row_bytes) / elapsed;
}

}  // namespace

PYBIND11_PLUGIN_IMPL(vorlixdb_core) {
  const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* running = Py_GetVersion();
  if (!vorlix::python::InterpreterVersionMatches(compiled, running)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 compiled, running);
    return nullptr;
  }
  try {
    py::detail::ensure_internals();
    static py::detail::slots_array slots = py::detail::init_slots(&pybind11_exec_vorlixdb_core);
    static PyModuleDef def{PyModuleDef_HEAD_INIT, "vorlixdb_core", nullptr, 0, nullptr,
                           slots.data(), nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

PYBIND11_MODULE_EXEC(vorlixdb_core, m) {
  vorlix_encrypted_index::internal::cryptography::InitializeOpenSSL();
  m.doc() = "Pybind11 bindings for VorlixDB";
  // The package version of pyproject.toml, passed in by the build (src/python/CMakeLists.txt).
  m.attr("__version__") = VORLIX_PACKAGE_VERSION;
  // The process logger (Logger.instance()) is the module's: what the program configures on it
  // applies to the lines of every layer, from the stores opened by Client() on, and to every
  // index opened without logger=.
  vorlix::s_logger.store(&vorlix::Logger::instance());
  vorlix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger.store(
      &vorlix::Logger::instance());
  vorlix::python::InitJsonBridge();
  vorlix::python::RegisterErrorTranslation(m);
  vorlix::python::ReleaseEmbeddingModelsAtExit();
  vorlix::python::RegisterConfigClasses(m);
  vorlix::python::RegisterClient(m);
  vorlix::python::RegisterEncryptedIndex(m);
  // Last, so that at exit it runs before the module's other atexit functions.
  vorlix::python::CloseNativeCallsAtExit();
  vorlix::python::WaitForNativeCallsAtFork();
  m.def("_aes_gcm_decrypt_rate",
        [](size_t row_bytes, double seconds) {
          vorlix::python::ReleasedGil unlocked;
          return AesGcmDecryptRate(row_bytes, seconds);
        },
        py::arg("row_bytes"), py::arg("seconds") = 0.5,
        "For the benchmarks: bytes of encrypted rows of row_bytes bytes one thread decrypts per "
        "second with this module's AES-256-GCM.");
  // The lease of this process's trainings: the fault trials (tests/python/training_faults.py)
  // shorten it so that a paused or killed trainer is taken over within seconds. The lease a
  // training runs under is stored in its record, so only the trainer's process needs it.
  m.def("_set_training_lease",
        [](double seconds) {
          if (!(seconds > 0) || seconds > 3600) {
            throw std::invalid_argument("seconds must be in (0, 3600]");
          }
          vorlix::SetTrainingLease(std::chrono::milliseconds(
              std::max<int64_t>(1, static_cast<int64_t>(seconds * 1000))));
        },
        py::arg("seconds"),
        "For the fault tests: sets the lease of the trainings this process starts from now on "
        "(default 30 s).");
  m.def("_training_lease", [] { return vorlix::TrainingLease().count() / 1000.0; },
        "For the fault tests: the lease of the trainings this process starts, in seconds.");
  // How long this process waits on a server that stopped answering (storage/server_wait.h): the
  // tests of frozen servers and silent connections shorten it so that each call fails within
  // seconds.
  m.def("_set_server_reply_timeout",
        [](double seconds) {
          if (!(seconds > 0) || seconds > 3600) {
            throw std::invalid_argument("seconds must be in (0, 3600]");
          }
          vorlix_encrypted_index::internal::backing_store::SetServerReplyTimeout(
              std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(seconds * 1000))));
        },
        py::arg("seconds"),
        "For the fault tests: how long calls from now on wait for a server's answer (default "
        "30 s).");
  m.def("_set_redis_connect_timeout",
        [](double seconds) {
          if (!(seconds > 0) || seconds > 3600) {
            throw std::invalid_argument("seconds must be in (0, 3600]");
          }
          vorlix_encrypted_index::internal::backing_store::SetRedisConnectTimeout(
              std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(seconds * 1000))));
        },
        py::arg("seconds"),
        "For the fault tests: how long Redis connections opened from now on may take to connect "
        "and to be set up (default 5 s).");
}
