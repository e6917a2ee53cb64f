// The process-wide registry of shared S3 clients. Keystores whose configs have the same
// S3Config::GetCacheKey() (bucket, region, endpoint, addressing style and credentials) share one
// client and its connection pool; the registry counts their references.
//
// The first GetClient of the process sets up libcurl's global state and registers Shutdown with
// atexit. Log lines (core logger, INFO unless said):
//   "libcurl global state initialized"
//   "Created new S3 client for: KEY"
//   "Reusing existing S3 client for: KEY (ref_count: N)"
//   "Released S3 client for: KEY (ref_count: N)"
//   "Destroyed S3 client for: KEY"
//   WARNING "Attempted to release non-existent S3 client for: KEY"
// Keys hold no secret (see GetCacheKey). All members are thread-safe: one mutex guards the
// registry for the whole of each call.
//
// Fork: a forked child shares the registry's clients (each uses connections of its own in the
// child, see http_client.h). When another thread of the parent was inside the registry at the
// fork, GetClient throws std::runtime_error kHeldAtFork (common/inheritable_mutex.h) in the child,
// and ReleaseClient and Shutdown leave the registry as it is.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/inheritable_mutex.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_config.h"

namespace vorlix_encrypted_index::internal::backing_store {

class S3ConnectionManager {
 public:
  static S3ConnectionManager& Instance();

  // A shared client for the config's cache key (a new one with reference count 1, or the
  // existing one with its count raised). Throws what CreateClient throws.
  std::shared_ptr<S3Client> GetClient(const S3Config& config);
  // Gives back one reference; at zero the entry is dropped (the client itself ends when its last
  // holder lets go).
  void ReleaseClient(const std::string& cache_key);
  // The reference count of a key (0 when absent). For tests and diagnostics.
  size_t RefCount(const std::string& cache_key);

  // Drops every entry and releases libcurl's global state; run at exit. A later GetClient sets
  // the global state up again.
  static void Shutdown();

  ~S3ConnectionManager();

 private:
  S3ConnectionManager() = default;
  // Builds a client: region, endpoint, addressing, credentials (ResolveS3Credentials), 256
  // connections, 30 s request and 5 s connect time-outs, TCP keep-alive every 30 s, and a
  // low-speed limit of 1 byte per second. Throws std::invalid_argument for a bad endpoint.
  static std::shared_ptr<S3Client> CreateClient(const S3Config& config);

  struct ClientEntry {
    std::shared_ptr<S3Client> client;
    size_t ref_count = 0;
  };

  vorlix::InheritableMutex mutex_;
  std::unordered_map<std::string, ClientEntry> clients_;
  bool curl_initialized_ = false;
  bool shutdown_registered_ = false;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
