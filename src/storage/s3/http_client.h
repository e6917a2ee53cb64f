// A narrow HTTP/1.1 client over libcurl, made for the S3 client: one request at a time through
// pooled easy handles (each keeps its connection alive for the next request), and many requests
// at once through a multi handle. DNS answers and TLS sessions are shared by every handle of one
// client through libcurl's share interface.
//
// Redirects are not followed, only http and https are spoken, request paths are sent exactly as
// given (no dot-segment normalisation), and libcurl's verbose output is never switched on.
// libcurl's global state must be set up (curl_global_init) before a client is built.
//
// Fork: a connection never crosses a fork. The handles, connections, TLS sessions and locks of a
// client belong to the process that made them; a client used in a forked child leaves the
// parent's alone (never used, never closed: the parent may be using them, and a TLS connection
// closed by the child would end the parent's session) and opens connections of its own.
//
// All members are thread-safe.
#pragma once

#include <curl/curl.h>

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix_encrypted_index::internal::backing_store {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "POST" or "DELETE"
  std::string url;     // complete and already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  // Body of PUT and POST, borrowed: it must stay valid until the call returns.
  const unsigned char* body = nullptr;
  size_t body_size = 0;
  // The longest the whole exchange may take, connecting included; 0: the client's
  // request_timeout_ms. A response that has not fully arrived by then is a failure (status 0).
  long timeout_ms = 0;
};

struct HttpResponse {
  // HTTP status, or 0 when no response arrived (then `error` says why).
  long status = 0;
  std::string error;
  // Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<unsigned char> body;

  // The value of the first header with this (lower-case) name; empty when absent.
  std::string Header(std::string_view name) const;
};

// Every connection uses TCP keepalive and TCP_USER_TIMEOUT (request_timeout_ms), so that a peer
// that stops acknowledging ends it.
struct HttpClientOptions {
  long connect_timeout_ms = 5000;
  long request_timeout_ms = 30000;
  long max_connections = 256;
  long keep_alive_interval_ms = 30000;
  long low_speed_limit = 1;  // bytes per second, over the request timeout
};

class HttpClient {
 public:
  explicit HttpClient(const HttpClientOptions& options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole response. Transport failures are reported in the
  // response (status 0), never thrown; throws std::bad_alloc only.
  HttpResponse Perform(const HttpRequest& request);

  // Sends every request, up to `max_connections` at once, and returns the responses in request
  // order. Blocks until all have completed.
  std::vector<HttpResponse> PerformAll(const std::vector<HttpRequest>& requests);

 private:
  struct Transfer;
  // What one process uses of the client: the shared DNS answers and TLS sessions, and the idle
  // handles with their live connections.
  struct Pool {
    explicit Pool(pid_t owner);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    const pid_t owner;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex mutex;
    std::vector<CURL*> idle_easy;
    std::vector<CURLM*> idle_multi;
  };

  // The calling process's pool: a forked child makes its own on first use and leaves the
  // parent's as it is.
  Pool& CurrentPool();
  void Configure(CURL* easy, Transfer& transfer, const Pool& pool) const;
  CURL* AcquireEasy(Pool& pool);
  void ReleaseEasy(Pool& pool, CURL* easy);
  CURLM* AcquireMulti(Pool& pool);
  void ReleaseMulti(Pool& pool, CURLM* multi);

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void UnlockShare(CURL*, curl_lock_data data, void* pool);

  HttpClientOptions options_;
  std::atomic<Pool*> pool_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
