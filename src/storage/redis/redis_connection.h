// A blocking connection to one Redis server: a TCP socket opened with a connect time-out and,
// when asked, an OpenSSL TLS session over it. Commands are encoded with hiredis's protocol
// formatter (every argument binary-safe and separate) and replies decoded with hiredis's reply
// reader; the socket and the TLS session belong to this class.
//
// Waits are bounded: until FinishSetUp, every read and write of the socket (the TLS handshake
// included) waits at most the connect time-out given to Connect; after it, at most
// ServerReplyTimeout() (storage/server_wait.h). A wait that runs out breaks the connection with
// the reason "no answer from the server within <n> s". A thread whose rebuild lease bounds its
// waits (storage/server_wait.h) waits at most until that lease ends; a wait that outlasts it
// breaks the connection with the reason kWaitOutlastedLease. The socket uses TCP keepalive and
// TCP_USER_TIMEOUT (ServerReplyTimeout()). The first transport or protocol failure breaks the
// connection for good: that call and every later one fail at once with the
// same error() text, and nothing is ever sent again. The owner replaces a broken connection with
// a new one.
//
// Fork: a connection never crosses a fork. In a forked child an inherited connection reads as
// broken (error() says why): it sends nothing, and its destruction there closes the child's copy
// of the socket without ending the TLS session, which stays the parent's.
//
// Not thread-safe: one thread at a time (the owner serialises its calls).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "common/per_process.h"

struct ssl_st;  // OpenSSL's SSL

namespace vorlix_encrypted_index::internal::backing_store {

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const;
};
// A reply owned by its holder; null when the command failed.
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// "STRING", "ARRAY", "INTEGER", "NIL", "STATUS", "ERROR", or "UNKNOWN" for any other type.
const char* RedisReplyTypeName(int type);

// The text of a STRING, STATUS or ERROR reply (its bytes); empty for other types.
std::string RedisReplyText(const redisReply& reply);

struct RedisTlsSettings {
  // The name the server certificate must carry (a DNS name or an IP address). A DNS name is also
  // sent as the TLS server name indication.
  std::string server_name;
  // When false the server certificate and name are not checked at all.
  bool verify_peer = true;
  std::optional<std::string> ca_file;    // trusted CA certificates (PEM file)
  std::optional<std::string> ca_path;    // directory of trusted CA certificates
  std::optional<std::string> cert_file;  // client certificate chain (PEM); needs key_file
  std::optional<std::string> key_file;   // client private key (PEM); needs cert_file
};

class RedisConnection {
 public:
  // Opens a TCP connection to host:port, trying each address the name resolves to until one
  // answers; all attempts together give up after `timeout`. Throws std::runtime_error with the
  // reason ("Connection refused", "Connection timed out", the resolver's text, or
  // "Invalid port <n>" for a port outside 1..65535).
  static std::unique_ptr<RedisConnection> Connect(const std::string& host, int port,
                                                  std::chrono::milliseconds timeout);

  // Closes the TLS session (when there is one and the connection is healthy) and the socket.
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Turns the fresh connection into TLS (1.2 or later); the handshake gets the same time-out as
  // the connection. With verify_peer the server's chain must lead to a trusted CA (ca_file,
  // ca_path, or the system's trust store when neither is given) and its certificate must name
  // server_name. Call at most once, before any command. Throws std::runtime_error:
  //   "Failed to create Redis SSL context: <reason>"   (a CA, certificate or key cannot be used)
  //   "Failed to initiate SSL connection to Redis: <reason>"   (handshake failed or certificate
  //    refused); the connection is then broken.
  // A handshake that gets no answer within the time-out throws StoreUnavailableError
  // (storage/store_unavailable.h) "Failed to initiate SSL connection to Redis: TLS handshake timed
  // out", a subclass of std::runtime_error.
  void StartTls(const RedisTlsSettings& settings);

  // The connection is set up (TLS, authentication, database chosen): from now on each read and
  // write waits at most ServerReplyTimeout() instead of the connect time-out.
  void FinishSetUp();

  // Sends one command and waits for its reply. Null when the connection failed (see error()).
  // Every reply queued by Append must have been read before.
  RedisReply Command(const std::vector<std::string_view>& args);

  // Pipelining: Append buffers a command without sending it; ReadReply sends everything buffered
  // and returns the next reply in order (null on failure). False when the connection is broken.
  bool Append(const std::vector<std::string_view>& args);
  RedisReply ReadReply();
  // Drops the commands appended but not sent yet (for a batch abandoned half-way).
  void DiscardAppended();

  // Also true in a forked child (see above).
  bool broken() const;
  // Whether this connection was opened by another process (the parent of this forked child).
  bool inherited() const { return opened_by_.IsOther(); }
  // Why the connection broke; empty while it is healthy.
  const std::string& error() const;
  bool tls() const { return ssl_ != nullptr; }

 private:
  struct SslDeleter {
    void operator()(::ssl_st* ssl) const;
  };
  RedisConnection(int fd, std::chrono::milliseconds timeout);

  bool Flush();
  long ReadSome(char* buffer, size_t capacity);
  void Fail(std::string reason);
  // Sets the socket's time-outs for the next read or write of a wait begun at `started` (the reply
  // time-out, or less when the calling thread's rebuild lease ends the wait first) and returns
  // when the answer is due.
  std::chrono::steady_clock::time_point ArmWait(std::chrono::steady_clock::time_point started);
  // After a read or write that timed out: true when it is to be tried again (the lease was
  // renewed meanwhile); otherwise breaks the connection with its reason and returns false.
  bool KeepWaiting(std::chrono::steady_clock::time_point due,
                   std::chrono::steady_clock::time_point started);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds reply_timeout_;  // the longest wait for each read and write
  std::chrono::milliseconds armed_;          // the socket's read and write time-outs now
  std::unique_ptr<::ssl_st, SslDeleter> ssl_;
  redisReader* reader_ = nullptr;
  std::string output_;
  std::vector<char> input_;
  bool broken_ = false;
  std::string error_;
  vorlix::internal::OpeningProcess opened_by_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
