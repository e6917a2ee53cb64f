/*
 * Sends HTTP requests through libcurl, one at a time with Perform or many at once with PerformAll.
 * Perform borrows an idle easy handle from the calling process's Pool, Configure wires it to a
 * Transfer whose callbacks fill the HttpResponse and feed upload bytes from a
 * PreallocatedStreamBuf, and the reset handle then returns to the pool. PerformAll runs fresh easy
 * handles in a pooled multi handle with a sliding window. Each Pool holds a share handle for DNS
 * answers and TLS sessions plus idle handle lists, and CurrentPool replaces it after a fork.
 * Memory failures inside callbacks are flagged and rethrown as std::bad_alloc once libcurl
 * returns.
 */
#include "storage/s3/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "storage/s3/preallocated_stream_buf.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

// Idle easy handles kept for reuse; more may exist while many threads send at once.
constexpr size_t kMaxIdleEasyHandles = 64;

// Strips leading and trailing whitespace as std::isspace sees it; the unsigned char cast keeps
// bytes above 127 valid. Example: " text/xml\r\n" becomes "text/xml", and an all-blank input
// becomes empty.
std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

// Exact, case-sensitive linear scan, so callers must pass lower-case names as OnHeader stores
// them; of repeated headers the first wins, and a missing header and an empty value both give an
// empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

// The state of one request while libcurl runs it.
struct HttpClient::Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  // Owned here and freed by the destructor; libcurl reads it through CURLOPT_HTTPHEADER, so it
  // must live until the transfer ends.
  curl_slist* header_list = nullptr;
  std::optional<PreallocatedStreamBuf> body;
  // Zeroed so that an empty first byte means libcurl wrote no message.
  char error[CURL_ERROR_SIZE] = {0};
  // Set by a callback that ran out of memory, so the caller rethrows instead of reporting the
  // abort as a network error.
  bool bad_alloc = false;

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }

  // On success the status comes from libcurl; on failure status is 0 and the error prefers the
  // handle's detailed buffer over libcurl's generic text for the code.
  void Finish(CURL* easy, CURLcode code) {
    if (code == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response->status);
      return;
    }
    response->status = 0;
    response->error = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
    // The error buffer ends with a newline on some failures.
    while (!response->error.empty() && response->error.back() == '\n') response->error.pop_back();
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      t->response->body.insert(t->response->body.end(), data, data + size * count);
    } catch (const std::bad_alloc&) {
      t->bad_alloc = true;
      return 0;  // aborts the transfer
    }
    return size * count;
  }

  // Called once per header line, including the status line and the blank line ending the block;
  // lines without a colon are skipped. Names are lower-cased and values trimmed, so
  // "Content-Length: 42\r\n" is stored as ("content-length", "42").
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    try {
      if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear();  // a new response (after 100 Continue, say)
        return line.size();
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return line.size();
      std::string name = Trim(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = Trim(line.substr(colon + 1));
      if (name == "content-length" && t->request->method != "HEAD") {
        // One allocation of the announced size for the body.
        unsigned long long length = std::strtoull(value.c_str(), nullptr, 10);
        // A value that does not parse gives 0 and reserves nothing; the bound below 2^40 bytes
        // keeps an absurd announcement from forcing a huge allocation.
        if (length > 0 && length < (1ull << 40)) t->response->body.reserve(length);
      }
      t->response->headers.emplace_back(std::move(name), std::move(value));
    } catch (const std::bad_alloc&) {
      t->bad_alloc = true;
      return 0;
    }
    return line.size();
  }

  // Copies up to size*count bytes and advances the view; 0 once it is drained tells libcurl the
  // body is complete. Example: a 10-byte body gives 10, then 0.
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    return static_cast<size_t>(t->body->sgetn(buffer, static_cast<std::streamsize>(size * count)));
  }

  // Lets libcurl rewind the upload when it must send the body again; any origin other than
  // SEEK_SET or SEEK_CUR is taken as SEEK_END, and a target outside the body is reported as a
  // failed seek.
  static int OnSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    std::ios_base::seekdir dir = origin == SEEK_SET   ? std::ios_base::beg
                                 : origin == SEEK_CUR ? std::ios_base::cur
                                                      : std::ios_base::end;
    auto pos = t->body->pubseekoff(offset, dir, std::ios_base::in);
    return pos == std::streampos(std::streamoff(-1)) ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
  }
};

// The share's lock callbacks receive this Pool as user data, so its address must stay fixed for
// its lifetime; only DNS answers and TLS sessions are shared, each kind guarded by its own mutex
// in share_locks.
HttpClient::Pool::Pool(pid_t owner) : owner(owner) {
  share = curl_share_init();
  if (share == nullptr) throw std::bad_alloc();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpClient::LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpClient::UnlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::Pool::~Pool() {
  for (CURLM* multi : idle_multi) curl_multi_cleanup(multi);
  for (CURL* easy : idle_easy) curl_easy_cleanup(easy);
  curl_share_cleanup(share);
}

HttpClient::HttpClient(const HttpClientOptions& options)
    : options_(options), pool_(new Pool(getpid())) {}

HttpClient::~HttpClient() {
  Pool* pool = pool_.load();
  // A parent's pool is left to the parent: its connections are the parent's sessions.
  if (pool->owner == getpid()) delete pool;
}

// Fast path: the pool already belongs to the current process id. Otherwise the caller is a forked
// child, which builds its own pool and publishes it with a compare-and-swap so concurrent first
// callers end up on one pool.
HttpClient::Pool& HttpClient::CurrentPool() {
  const pid_t pid = getpid();
  Pool* pool = pool_.load();
  if (pool->owner == pid) return *pool;
  // A forked child: the parent's pool (its locks possibly held by threads the child does not
  // have) is never touched again.
  auto* fresh = new Pool(pid);
  if (pool_.compare_exchange_strong(pool, fresh)) return *fresh;
  delete fresh;  // another thread of this process made one first: `pool` holds it now
  return *pool;
}

// data selects one mutex of share_locks, sized CURL_LOCK_DATA_LAST so every lock kind fits; the
// access kind is ignored, so shared and exclusive requests both lock exclusively.
void HttpClient::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<Pool*>(pool)->share_locks[data].lock();
}

void HttpClient::UnlockShare(CURL*, curl_lock_data data, void* pool) {
  static_cast<Pool*>(pool)->share_locks[data].unlock();
}

namespace {

// Sets TCP_USER_TIMEOUT on each new socket: unacknowledged data fails the connection after the
// request time-out (`self` points at it, in milliseconds).
int OnSocketOpened(void* self, curl_socket_t fd, curlsocktype purpose) {
  // Only the socket of the connection itself gets the option; a failing setsockopt is ignored and
  // the connection proceeds.
  if (purpose == CURLSOCKTYPE_IPCXN) {
    unsigned int timeout = static_cast<unsigned int>(*static_cast<const long*>(self));
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout));
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace

// Applies every per-request option to a new or freshly reset handle. Callbacks, the error buffer
// and CURLOPT_PRIVATE all refer to t, so t must keep its address until the transfer finishes.
void HttpClient::Configure(CURL* easy, Transfer& t, const Pool& pool) const {
  const HttpRequest& request = *t.request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  const long timeout = request.timeout_ms > 0 ? request.timeout_ms : options_.request_timeout_ms;
  // Connecting may never outlast the whole exchange: a 2000 ms request with the 5000 ms default
  // gets a 2000 ms connect limit.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(options_.connect_timeout_ms, timeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_limit);
  // The transfer fails when it moves fewer than low_speed_limit bytes per second for the time-out
  // in whole seconds, at least 1: 30000 ms gives 30 s, 500 ms gives 1 s.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout / 1000));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Probes start after, and repeat every, a third of the shorter option interval in whole seconds,
  // at least 1: the 30000 ms defaults give 10 s; if either is 2000 ms, 1 s.
  const long keep_alive_s =
      std::max(1L, std::min(options_.keep_alive_interval_ms, options_.request_timeout_ms) / 3000);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keep_alive_s);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keep_alive_s);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
  // The socket callback reads the client-wide request time-out, not the request's own; options_
  // lives as long as the client, so the pointer stays valid.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &options_.request_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    // A view over the caller's bytes, not a copy; they must stay valid until the transfer ends.
    t.body.emplace(request.body, request.body_size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    if (request.method == "PUT") {
      // UPLOAD sends a PUT, and the known size gives a Content-Length header rather than a chunked
      // body.
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body_size));
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body_size));
    }
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  for (const auto& [name, value] : request.headers) {
    // curl_slist_append copies the text, so the temporary line may end with this iteration.
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    t.header_list = next;
  }
  // No "Expect: 100-continue" round trip before uploads.
  curl_slist* next = curl_slist_append(t.header_list, "Expect:");
  if (next == nullptr) throw std::bad_alloc();
  t.header_list = next;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
}

// Takes the most recently released handle or makes a new one; the lock covers only the list, so
// curl_easy_init runs unlocked.
CURL* HttpClient::AcquireEasy(Pool& pool) {
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.idle_easy.empty()) {
      CURL* easy = pool.idle_easy.back();
      pool.idle_easy.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw std::bad_alloc();
  return easy;
}

void HttpClient::ReleaseEasy(Pool& pool, CURL* easy) {
  // Clears every option but keeps the handle's live connection for the next request.
  curl_easy_reset(easy);
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.idle_easy.size() < kMaxIdleEasyHandles) {
    pool.idle_easy.push_back(easy);
    return;
  }
  curl_easy_cleanup(easy);
}

CURLM* HttpClient::AcquireMulti(Pool& pool) {
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.idle_multi.empty()) {
      CURLM* multi = pool.idle_multi.back();
      pool.idle_multi.pop_back();
      return multi;
    }
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw std::bad_alloc();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, options_.max_connections);
  // The multi handle keeps its connections alive between calls.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options_.max_connections);
  return multi;
}

void HttpClient::ReleaseMulti(Pool& pool, CURLM* multi) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.idle_multi.push_back(multi);
}

HttpResponse HttpClient::Perform(const HttpRequest& request) {
  HttpResponse response;
  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;
  Pool& pool = CurrentPool();
  CURL* easy = AcquireEasy(pool);
  // If Configure throws or a memory failure is rethrown, guard destroys the handle, so only
  // handles whose transfer ran to completion reach the idle list.
  std::unique_ptr<CURL, void (*)(CURL*)> guard(easy, [](CURL* e) { curl_easy_cleanup(e); });
  Configure(easy, transfer, pool);
  CURLcode code = curl_easy_perform(easy);
  // Checked before Finish so an aborted callback is thrown rather than reported as status 0.
  if (transfer.bad_alloc) throw std::bad_alloc();
  transfer.Finish(easy, code);
  ReleaseEasy(pool, guard.release());
  return response;
}

std::vector<HttpResponse> HttpClient::PerformAll(const std::vector<HttpRequest>& requests) {
  std::vector<HttpResponse> responses(requests.size());
  if (requests.empty()) return responses;
  // Sized once and never resized, so each Transfer keeps the address its handle's callbacks and
  // CURLOPT_PRIVATE point at.
  std::vector<Transfer> transfers(requests.size());
  Pool& pool = CurrentPool();
  CURLM* multi = AcquireMulti(pool);
  std::vector<CURL*> active;  // easy handles currently in the multi handle
  bool bad_alloc = false;

  auto cleanup_all = [&] {
    for (CURL* easy : active) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    active.clear();
  };
  // Each request gets its own new easy handle, never a pooled one; it joins active before
  // Configure so a throw from Configure still cleans it up.
  auto start = [&](size_t i) {
    Transfer& t = transfers[i];
    t.request = &requests[i];
    t.response = &responses[i];
    CURL* easy = curl_easy_init();
    if (easy == nullptr) throw std::bad_alloc();
    active.push_back(easy);
    Configure(easy, t, pool);
    // The refused request keeps status 0 with this error; during the initial fill another request
    // takes the slot, but later the slot stays empty for the rest of the call.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      active.pop_back();
      curl_easy_cleanup(easy);
      responses[i].error = "could not start the transfer";
    }
  };

  try {
    // At most max_connections transfers run at once, at least 1: with the default 256 and 1000
    // requests, 256 start here and each completion starts the next.
    const size_t window = static_cast<size_t>(std::max(1L, options_.max_connections));
    size_t next = 0;
    while (next < requests.size() && active.size() < window) start(next++);
    while (!active.empty()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        // The memory failure is thrown only after every handle is cleaned up and the multi handle
        // returned.
        if (t->bad_alloc) bad_alloc = true;
        t->Finish(easy, code);
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        active.erase(std::find(active.begin(), active.end(), easy));
        if (next < requests.size()) start(next++);
      }
      // Waits up to 1000 ms for socket activity before the next curl_multi_perform.
      if (!active.empty()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Anything still in flight after a multi-level failure is reported as failed.
    for (CURL* easy : active) {
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      t->response->status = 0;
      t->response->error = "transfer interrupted";
    }
    for (size_t i = next; i < requests.size(); ++i) responses[i].error = "transfer not started";
    cleanup_all();
  } catch (...) {
    cleanup_all();
    ReleaseMulti(pool, multi);
    throw;
  }
  ReleaseMulti(pool, multi);
  if (bad_alloc) throw std::bad_alloc();
  return responses;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
