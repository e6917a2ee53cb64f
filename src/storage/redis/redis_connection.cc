/*
 * Opens a TCP connection to a Redis server with a connect bounded by a deadline, can upgrade it to
 * TLS, and exchanges RESP commands over it. Append formats commands into an output buffer, Flush
 * sends that buffer, and ReadReply flushes and then feeds received bytes into a hiredis reader
 * until one reply parses; Command does both. Each wait is bounded by socket time-outs that ArmWait
 * sets and a deadline that KeepWaiting checks. On any failure Fail records the first reason and
 * marks the connection broken, after which sends and reads report failure. FinishSetUp replaces
 * the connect time-out with ServerReplyTimeout for later waits.
 */
#include "storage/redis/redis_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "storage/server_wait.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

// OpenSSL handles owned by this file.
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// The input buffer is allocated at this size on the first read and reused, so each receive takes
// at most 64 KiB.
constexpr size_t kReadChunk = 64 * 1024;
// Above this size the output buffer is released after a send instead of being kept for reuse.
constexpr size_t kKeptOutputCapacity = 1 << 20;

std::string ErrnoText(int error) { return std::strerror(error); }

// The first queued OpenSSL error (the queue is then cleared), or `fallback`.
std::string OpenSslErrorText(const std::string& fallback) {
  // ERR_get_error returns the earliest queued error. Clearing the rest keeps stale entries from
  // showing up in a later message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // ERR_error_string_n truncates to the buffer and always null-terminates.
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

bool IsIpLiteral(const std::string& name) {
  // The buffer is sized for an IPv6 address, the larger of the two forms tried. The result
  // decides, in StartTls, between sending SNI and checking the certificate against a host name or
  // an IP.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Writes on a TLS session may raise SIGPIPE when the peer has gone (OpenSSL writes to the socket
// without MSG_NOSIGNAL). While one of these lives, SIGPIPE is blocked for the calling thread; a
// SIGPIPE raised in that time is discarded on the way out, unless one was already pending.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // This is checked before blocking, so a SIGPIPE that was pending before the scope is left for
    // its normal delivery.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~ScopedSigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        // With a zero time-out, sigtimedwait takes the pending SIGPIPE without waiting. It is
        // retried only on EINTR, and the mask is restored after it, so the consumed signal is
        // never delivered.
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// The text of a connection that waited longer than `limit` for the server.
std::string NoAnswerText(std::chrono::milliseconds limit) {
  // Rounds up to whole seconds: 1500 ms gives "2 s" and 1000 ms gives "1 s".
  return "no answer from the server within " + std::to_string((limit.count() + 999) / 1000) + " s";
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void SetSocketTimeouts(int fd, std::chrono::milliseconds timeout) {
  // Example: 2500 ms becomes tv_sec 2 and tv_usec 500000. When the time-out runs out, blocking
  // send and recv fail with EAGAIN or EWOULDBLOCK, which the callers check with WouldBlock.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// One non-blocking connect attempt bounded by `deadline`. Returns the connected socket (back in
// blocking mode) or -1 with `error` set.
int ConnectOne(const addrinfo& address, std::chrono::steady_clock::time_point deadline,
               std::string& error) {
  // A non-blocking socket makes connect return EINPROGRESS at once, so the wait can be bounded by
  // poll and the deadline.
  int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  address.ai_protocol);
  if (fd < 0) {
    error = ErrnoText(errno);
    return -1;
  }
  int rc = connect(fd, address.ai_addr, address.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    error = ErrnoText(errno);
    close(fd);
    return -1;
  }
  if (rc != 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error = "Connection timed out";
        close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      // Each poll waits at most the milliseconds left, and `left` is recomputed after EINTR or a
      // zero return.
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = ErrnoText(errno);
        close(fd);
        return -1;
      }
      if (ready == 0) continue;  // the deadline check above ends the wait
      int socket_error = 0;
      socklen_t length = sizeof(socket_error);
      // SO_ERROR reports the outcome of the asynchronous connect; a getsockopt failure is reported
      // with its own errno.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &length) != 0) socket_error = errno;
      if (socket_error != 0) {
        error = ErrnoText(socket_error);
        close(fd);
        return -1;
      }
      break;
    }
  }
  // The socket goes back to blocking mode, so later sends and receives are bounded by SO_RCVTIMEO
  // and SO_SNDTIMEO rather than by poll.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error = ErrnoText(errno);
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // A peer that stops acknowledging (a host or route gone) ends the connection within about
  // ServerReplyTimeout(), also while nothing is being waited for.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  // Keepalive starts probing after 10 s idle, probes every 5 s, and gives up after 3 unanswered
  // probes.
  int idle = 10, interval = 5, probes = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
  // TCP_USER_TIMEOUT, in milliseconds, bounds how long sent data may stay unacknowledged before
  // the kernel drops the connection.
  unsigned int user_timeout = static_cast<unsigned int>(ServerReplyTimeout().count());
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));
  return fd;
}

}  // namespace

void RedisReplyDeleter::operator()(redisReply* reply) const {
  if (reply != nullptr) freeReplyObject(reply);
}

const char* RedisReplyTypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "STRING";
    case REDIS_REPLY_ARRAY: return "ARRAY";
    case REDIS_REPLY_INTEGER: return "INTEGER";
    case REDIS_REPLY_NIL: return "NIL";
    case REDIS_REPLY_STATUS: return "STATUS";
    case REDIS_REPLY_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

std::string RedisReplyText(const redisReply& reply) {
  // Only string, status and error replies carry text; integer, nil and array replies give an empty
  // string.
  if ((reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS ||
       reply.type == REDIS_REPLY_ERROR) &&
      reply.str != nullptr) {
    return std::string(reply.str, reply.len);
  }
  return std::string();
}

void RedisConnection::SslDeleter::operator()(ssl_st* ssl) const { SSL_free(ssl); }

std::unique_ptr<RedisConnection> RedisConnection::Connect(const std::string& host, int port,
                                                          std::chrono::milliseconds timeout) {
  // The port is checked before any lookup. getaddrinfo with AF_UNSPEC returns both IPv4 and IPv6
  // addresses, and EAI_SYSTEM means the reason is in errno.
  if (port < 1 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error(rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);

  // All addresses share one deadline, so a later address gets only the time that is left. The
  // thrown error is the last attempt's, or the initial text when the lookup returned no address.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string error = "No address for host";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    int fd = ConnectOne(*a, deadline, error);
    if (fd >= 0) return std::unique_ptr<RedisConnection>(new RedisConnection(fd, timeout));
  }
  throw std::runtime_error(error);
}

RedisConnection::RedisConnection(int fd, std::chrono::milliseconds timeout)
    : fd_(fd), timeout_(timeout), reply_timeout_(timeout), armed_(timeout), reader_(redisReaderCreate()) {
  // A constructor that throws runs no destructor, so the socket is closed here by hand.
  if (reader_ == nullptr) {
    close(fd_);
    throw std::bad_alloc();
  }
  // armed_ records the time-out now set on the socket, so ArmWait can skip setsockopt when the
  // wanted value has not changed.
  SetSocketTimeouts(fd_, reply_timeout_);
}

void RedisConnection::FinishSetUp() {
  reply_timeout_ = ServerReplyTimeout();
  armed_ = reply_timeout_;
  SetSocketTimeouts(fd_, reply_timeout_);
}

std::chrono::steady_clock::time_point RedisConnection::ArmWait(
    std::chrono::steady_clock::time_point started) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  const auto due = now + reply_timeout_;
  // WaitEnd may return a time earlier than `due`. The socket time-out is then shortened to reach
  // it, rounded up: 1200.3 ms left becomes 1201 ms. The caller still gets `due`.
  const auto end = WaitEnd(due, started);
  // A socket time-out of 0 would wait for ever: at least 1 ms.
  const milliseconds wanted =
      end == due ? reply_timeout_
                 : std::max(milliseconds(1), std::chrono::ceil<milliseconds>(end - now));
  if (wanted != armed_) {
    SetSocketTimeouts(fd_, wanted);
    armed_ = wanted;
  }
  return due;
}

bool RedisConnection::KeepWaiting(std::chrono::steady_clock::time_point due,
                                  std::chrono::steady_clock::time_point started) {
  // Waiting goes on only while `due` has not passed and WaitFenceRanOut(started) is false.
  // Otherwise the connection fails, with kWaitOutlastedLease when WaitFenceLost() holds and the
  // no-answer text otherwise.
  if (std::chrono::steady_clock::now() < due && !WaitFenceRanOut(started)) return true;
  Fail(WaitFenceLost() ? kWaitOutlastedLease : NoAnswerText(reply_timeout_));
  return false;
}

RedisConnection::~RedisConnection() {
  // broken() is true in a forked child, so only the process that opened the session sends
  // close_notify on it.
  if (ssl_ && !broken()) {
    // Announce the end of the session; the reply of the server is not awaited.
    ScopedSigpipeBlock block;
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ssl_.reset();
  if (fd_ >= 0) close(fd_);
  redisReaderFree(reader_);
  // The output buffer may still hold appended commands, so it is wiped before it is released.
  if (!output_.empty()) OPENSSL_cleanse(output_.data(), output_.size());
}

void RedisConnection::Fail(std::string reason) {
  // Only the first failure's reason is kept; later calls change nothing.
  if (broken_) return;
  broken_ = true;
  error_ = std::move(reason);
}

void RedisConnection::StartTls(const RedisTlsSettings& settings) {
  const std::string context_error = "Failed to create Redis SSL context: ";
  if (ssl_ || broken_) {
    throw std::logic_error("TLS can only be started once, on a healthy connection");
  }
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw std::runtime_error(context_error + OpenSslErrorText("Failed to create SSL_CTX"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);

  // Explicit CA locations take priority. The system defaults are loaded only when the peer is
  // verified and no file or directory was given.
  if (settings.ca_file || settings.ca_path) {
    const char* file = settings.ca_file ? settings.ca_file->c_str() : nullptr;
    const char* dir = settings.ca_path ? settings.ca_path->c_str() : nullptr;
    if (SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
      throw std::runtime_error(context_error + "Failed to load CA Certificate or CA Path: " +
                               OpenSslErrorText("unreadable"));
    }
  } else if (settings.verify_peer && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw std::runtime_error(context_error + "Failed to load the system's CA certificates: " +
                             OpenSslErrorText("unreadable"));
  }
  SSL_CTX_set_verify(ctx.get(), settings.verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  // A client certificate and its private key must be given together or not at all; the key is then
  // checked against the certificate.
  if (settings.cert_file.has_value() != settings.key_file.has_value()) {
    throw std::runtime_error(context_error +
                             "client certificate and private key must be given together");
  }
  if (settings.cert_file) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.cert_file->c_str()) != 1) {
      throw std::runtime_error(context_error + "Failed to load client certificate: " +
                               OpenSslErrorText("unreadable"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), settings.key_file->c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error(context_error + "Failed to load private key: " +
                               OpenSslErrorText("unreadable"));
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      throw std::runtime_error(context_error + "Client private key does not match the certificate");
    }
  }

  const std::string handshake_error = "Failed to initiate SSL connection to Redis: ";
  std::unique_ptr<ssl_st, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd_) != 1) {
    throw std::runtime_error(handshake_error + OpenSslErrorText("cannot create the TLS session"));
  }
  // SNI is sent only for host names. With verification on, an IP literal is matched against the
  // certificate's IP entries and a name against its host entries, with no partial wildcards.
  const bool ip = IsIpLiteral(settings.server_name);
  if (!ip && SSL_set_tlsext_host_name(ssl.get(), settings.server_name.c_str()) != 1) {
    throw std::runtime_error(handshake_error + OpenSslErrorText("invalid server name"));
  }
  if (settings.verify_peer) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.server_name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, settings.server_name.c_str(), 0);
    if (ok != 1) {
      throw std::runtime_error(handshake_error + OpenSslErrorText("invalid server name"));
    }
  }

  int rc;
  int saved_errno;
  {
    ScopedSigpipeBlock block;
    errno = 0;
    rc = SSL_connect(ssl.get());
    // errno is saved inside the block, because the block's destructor may call sigtimedwait and
    // overwrite errno.
    saved_errno = errno;
  }
  if (rc != 1) {
    std::string reason;
    // The verify result is checked first, so a rejected certificate is reported as such and not as
    // a generic handshake error.
    long verify = SSL_get_verify_result(ssl.get());
    if (settings.verify_peer && verify != X509_V_OK) {
      reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else if (WouldBlock(saved_errno)) {
      // No answer: the server is not reachable, as far as any call can tell.
      ERR_clear_error();
      Fail("TLS handshake timed out");
      throw StoreUnavailableError(handshake_error + "TLS handshake timed out");
    } else {
      reason = OpenSslErrorText(saved_errno != 0 ? ErrnoText(saved_errno)
                                                 : "the server closed the connection");
    }
    Fail(reason);
    throw std::runtime_error(handshake_error + reason);
  }
  // The session is kept only after a successful handshake; on any throw the unique_ptrs free the
  // session and the context.
  ssl_ = std::move(ssl);
}

bool RedisConnection::broken() const {
  if (opened_by_.IsOther()) {
    // A forked child's copy: the session is the parent's, and nothing may be sent on it.
    return true;
  }
  return broken_;
}

const std::string& RedisConnection::error() const {
  static const std::string kOfAnotherProcess =
      "the connection was opened by another process (this process is a fork of it)";
  // Once Fail has run, its recorded reason takes precedence over the fixed text about another
  // process.
  return opened_by_.IsOther() && !broken_ ? kOfAnotherProcess : error_;
}

bool RedisConnection::Append(const std::vector<std::string_view>& args) {
  if (broken()) return false;
  std::vector<const char*> argv(args.size());
  std::vector<size_t> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // An empty string_view may have a null data pointer, so "" gives hiredis a valid pointer for
    // the zero-length argument.
    argv[i] = args[i].empty() ? "" : args[i].data();
    lengths[i] = args[i].size();
  }
  char* command = nullptr;
  int length = redisFormatCommandArgv(&command, static_cast<int>(args.size()), argv.data(),
                                      lengths.data());
  // A negative length is hiredis's failure result and is treated as an allocation failure.
  if (length < 0 || command == nullptr) throw std::bad_alloc();
  output_.append(command, static_cast<size_t>(length));
  // The formatted command is wiped before hiredis frees it, like the output buffer it was copied
  // into.
  OPENSSL_cleanse(command, static_cast<size_t>(length));
  redisFreeCommand(command);
  return true;
}

void RedisConnection::DiscardAppended() {
  OPENSSL_cleanse(output_.data(), output_.size());
  output_.clear();
}

bool RedisConnection::Flush() {
  if (broken()) return false;
  size_t sent = 0;
  bool ok = true;
  // `started` is fixed once for the whole flush, so the wait limit counts from the first send
  // across all partial sends, while each pass re-arms the socket time-out.
  const auto started = std::chrono::steady_clock::now();
  while (sent < output_.size()) {
    const char* p = output_.data() + sent;
    const size_t left = output_.size() - sent;
    const auto due = ArmWait(started);
    if (ssl_) {
      ScopedSigpipeBlock block;
      size_t written = 0;
      ERR_clear_error();
      errno = 0;
      if (SSL_write_ex(ssl_.get(), p, left, &written) != 1) {
        int saved_errno = errno;
        if (WouldBlock(saved_errno)) {
          ERR_clear_error();
          if (KeepWaiting(due, started)) continue;  // the same bytes again, as TLS requires
        } else {
          Fail(OpenSslErrorText(saved_errno != 0 ? ErrnoText(saved_errno)
                                                 : "the server closed the connection"));
        }
        ok = false;
        break;
      }
      sent += written;
    } else {
      // MSG_NOSIGNAL keeps plain sends from raising SIGPIPE, so only the TLS path needs the block.
      ssize_t n = send(fd_, p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && WouldBlock(errno)) {
        if (KeepWaiting(due, started)) continue;
        ok = false;
        break;
      }
      if (n <= 0) {
        Fail(n == 0 ? "the server closed the connection" : ErrnoText(errno));
        ok = false;
        break;
      }
      sent += static_cast<size_t>(n);
    }
  }
  // The buffer may hold credentials (AUTH): wipe it before it is reused or released.
  DiscardAppended();
  // A buffer that grew past 1 MiB is released, so one large pipeline does not keep its memory.
  if (output_.capacity() > kKeptOutputCapacity) output_.shrink_to_fit();
  return ok;
}

// Returns a positive byte count, or -1 after a failure or time-out has been recorded through Fail.
long RedisConnection::ReadSome(char* buffer, size_t capacity) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const auto due = ArmWait(started);
    if (ssl_) {
      size_t got = 0;
      ERR_clear_error();
      errno = 0;
      if (SSL_read_ex(ssl_.get(), buffer, capacity, &got) == 1) return static_cast<long>(got);
      int saved_errno = errno;
      int code = SSL_get_error(ssl_.get(), 0);
      if (WouldBlock(saved_errno)) {  // the socket's time-out ran out
        ERR_clear_error();
        if (KeepWaiting(due, started)) continue;
        return -1;
      }
      // A read that OpenSSL asks to repeat is retried at once.
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) continue;
      // A TLS close alert, or an end of file with no errno and no queued OpenSSL error, means the
      // server closed the connection.
      if (code == SSL_ERROR_ZERO_RETURN ||
          (code == SSL_ERROR_SYSCALL && saved_errno == 0 && ERR_peek_error() == 0)) {
        Fail("the server closed the connection");
      } else {
        Fail(OpenSslErrorText(saved_errno != 0 ? ErrnoText(saved_errno) : "TLS read failed"));
      }
      return -1;
    }
    ssize_t n = recv(fd_, buffer, capacity, 0);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) {
      if (KeepWaiting(due, started)) continue;
      return -1;
    }
    Fail(n == 0 ? "the server closed the connection" : ErrnoText(errno));
    return -1;
  }
}

RedisReply RedisConnection::ReadReply() {
  // Any appended commands are sent first. A reply the reader already holds is returned before any
  // new read, so pipelined replies after the first come from later calls without touching the
  // socket.
  if (!Flush()) return nullptr;
  for (;;) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
      Fail(std::string("Protocol error: ") + reader_->errstr);
      return nullptr;
    }
    if (reply != nullptr) return RedisReply(static_cast<redisReply*>(reply));
    // The input buffer is allocated once and reused for every read.
    if (input_.empty()) input_.resize(kReadChunk);
    long n = ReadSome(input_.data(), input_.size());
    if (n < 0) return nullptr;
    if (redisReaderFeed(reader_, input_.data(), static_cast<size_t>(n)) != REDIS_OK) {
      Fail(std::string("Protocol error: ") + reader_->errstr);
      return nullptr;
    }
  }
}

// Returns null when the connection is broken or breaks during the exchange; error() then gives the
// reason.
RedisReply RedisConnection::Command(const std::vector<std::string_view>& args) {
  if (!Append(args)) return nullptr;
  return ReadReply();
}

}  // namespace vorlix_encrypted_index::internal::backing_store
