/*
 * Keeps one S3Client per cache key in a map guarded by an inheritable mutex, counting references
 * so that many keystores can pair GetClient with ReleaseClient. GetClient sets up libcurl's global
 * state on first use before building or reusing a client, and Shutdown, run at exit, drops the map
 * and cleans that state up. The destructor, ReleaseClient and Shutdown return without touching the
 * map when the mutex reports it was lost to a fork.
 */
#include "storage/s3/s3_connection_manager.h"

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>

#include "common/logger.h"
#include "storage/s3/s3_credentials.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

S3ConnectionManager& S3ConnectionManager::Instance() {
  static S3ConnectionManager instance;
  return instance;
}

S3ConnectionManager::~S3ConnectionManager() {
  if (mutex_.lost()) return;
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  clients_.clear();
}

std::shared_ptr<S3Client> S3ConnectionManager::CreateClient(const S3Config& config) {
  S3ClientSettings settings;
  settings.region = config.region;
  settings.endpoint = config.endpoint;
  settings.path_style = config.PathStyle();
  settings.credentials = ResolveS3Credentials(config);
  settings.http.max_connections = 256;
  settings.http.request_timeout_ms = 30000;
  settings.http.connect_timeout_ms = 5000;
  settings.http.keep_alive_interval_ms = 30000;
  settings.http.low_speed_limit = 1;
  return std::make_shared<S3Client>(std::move(settings));
}

std::shared_ptr<S3Client> S3ConnectionManager::GetClient(const S3Config& config) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  // A failed curl_global_init throws and leaves curl_initialized_ false, so the next call tries
  // again; after Shutdown resets it, initialization repeats but atexit is not registered a second
  // time.
  if (!curl_initialized_) {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw std::runtime_error(std::string("libcurl initialization failed: ") +
                               curl_easy_strerror(code));
    }
    curl_initialized_ = true;
    if (!shutdown_registered_) {
      std::atexit(&S3ConnectionManager::Shutdown);
      shutdown_registered_ = true;
    }
    GetLogger().info("libcurl global state initialized");
  }
  const std::string key = config.GetCacheKey();
  auto it = clients_.find(key);
  if (it != clients_.end()) {
    ++it->second.ref_count;
    GetLogger().info("Reusing existing S3 client for: " + key +
                     " (ref_count: " + std::to_string(it->second.ref_count) + ")");
    return it->second.client;
  }
  // If CreateClient throws, for example on a bad endpoint, nothing is added to the map.
  std::shared_ptr<S3Client> client = CreateClient(config);
  clients_.emplace(key, ClientEntry{client, 1});
  GetLogger().info("Created new S3 client for: " + key);
  return client;
}

void S3ConnectionManager::ReleaseClient(const std::string& cache_key) {
  // A forked child whose parent was inside the registry at the fork: the entry stays as it is.
  if (mutex_.lost()) return;
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  auto it = clients_.find(cache_key);
  if (it == clients_.end()) {
    GetLogger().warning("Attempted to release non-existent S3 client for: " + cache_key);
    return;
  }
  // Entries start at 1 and are erased at 0, so a found entry has a count of at least 1 and the
  // decrement cannot wrap.
  size_t count = --it->second.ref_count;
  GetLogger().info("Released S3 client for: " + cache_key + " (ref_count: " +
                   std::to_string(count) + ")");
  if (count == 0) {
    clients_.erase(it);
    GetLogger().info("Destroyed S3 client for: " + cache_key);
  }
}

size_t S3ConnectionManager::RefCount(const std::string& cache_key) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  auto it = clients_.find(cache_key);
  return it == clients_.end() ? 0 : it->second.ref_count;
}

void S3ConnectionManager::Shutdown() {
  S3ConnectionManager& manager = Instance();
  if (manager.mutex_.lost()) return;  // see ReleaseClient
  std::lock_guard<vorlix::InheritableMutex> lock(manager.mutex_);
  // Entries are dropped before curl_global_cleanup, so clients held only by the registry end while
  // libcurl's global state still exists.
  manager.clients_.clear();
  if (manager.curl_initialized_) {
    curl_global_cleanup();
    manager.curl_initialized_ = false;
  }
}

}  // namespace vorlix_encrypted_index::internal::backing_store
