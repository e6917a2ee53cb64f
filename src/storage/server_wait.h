// How long a call waits on a server that has stopped answering: one rule for the PostgreSQL, Redis
// and S3 stores.
//
// A server that stops answering (a frozen host or process, a paused virtual machine) or a
// connection that goes silent without being closed (a lost route, NAT entry or cable: no RST, no
// FIN) looks like a slow server; only time tells them apart. So every request waits at most
// ServerReplyTimeout() for its answer:
//   - PostgreSQL: for each next piece of a statement's exchange (sending it, then its reply);
//   - Redis: for each read and write of the socket, also after the TLS handshake;
//   - S3: for one whole request, all its retries included.
// Then the connection is dropped and the call raises StoreUnavailableError. Opening a connection
// has its own bound: PostgreSQL the connection string's connect_timeout (kPostgresConnectTimeout
// when the string sets none), Redis RedisConnectTimeout() (5 s) and S3 5 s, each for the
// connection and its set-up (TLS, authentication). Connections also use TCP keepalive and TCP_USER_TIMEOUT, so that a peer that
// stops acknowledging ends the connection within about the same time even while nothing waits.
// A call therefore fails within ServerReplyTimeout() plus one connect time-out: 40 s with the
// defaults.
//
// Settings the user gives in a PostgreSQL connection string (connect_timeout, keepalives_*,
// tcp_user_timeout) win over these defaults.
//
// A rebuild owner's lease bounds the waits of its threads too (ScopedWaitFence): a wait still
// under way when the lease of the thread's fence has ended (WriteFence::LeaseEnd) and the wait
// itself has lasted a whole lease (a server that answers within a lease is slow, not gone; a
// single slow answer does not end a rebuild that no one else has taken) marks the fence lost,
// drops the connection and throws FenceLost, so that an owner whose lease has run out stops,
// whatever it waits on, rather than at the end of the reply bound. A lease renewed meanwhile
// (by the owner's renewal thread) lets the wait go on.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>

#include "storage/write_fence.h"

namespace vorlix_encrypted_index::internal::backing_store {

inline constexpr std::chrono::milliseconds kDefaultServerReplyTimeout{30000};
// Redis: the bound of opening a connection, and again of its set-up (TLS, authentication).
inline constexpr std::chrono::milliseconds kDefaultRedisConnectTimeout{5000};
// Seconds, as libpq's connect_timeout takes them.
inline constexpr int kPostgresConnectTimeout = 10;

// The longest wait for a server's answer (see above); kDefaultServerReplyTimeout unless changed.
std::chrono::milliseconds ServerReplyTimeout();

// For tests that make servers go silent: sets ServerReplyTimeout() for connections and requests
// made from now on (at least 1 ms). Throws std::invalid_argument for a value below 1 ms.
void SetServerReplyTimeout(std::chrono::milliseconds timeout);

// The bound of opening a Redis connection and of its set-up; kDefaultRedisConnectTimeout unless
// changed.
std::chrono::milliseconds RedisConnectTimeout();

// For tests that make servers go silent: sets RedisConnectTimeout() for connections opened from
// now on. Throws std::invalid_argument for a value below 1 ms.
void SetRedisConnectTimeout(std::chrono::milliseconds timeout);

// While alive, the waits of the calling thread for a server end by the end of `fence`'s lease
// (see above); a null fence, or one that does not expire by the clock, sets no bound. On
// destruction the thread's previous wait fence is back. Lives and dies on one thread.
class ScopedWaitFence {
 public:
  explicit ScopedWaitFence(std::shared_ptr<WriteFence> fence);
  ~ScopedWaitFence();
  ScopedWaitFence(const ScopedWaitFence&) = delete;
  ScopedWaitFence& operator=(const ScopedWaitFence&) = delete;

 private:
  std::shared_ptr<WriteFence> previous_;
};

// The waits of one call on the calling thread (a training): once a wait in it outlasted a rebuild
// lease (WaitFenceRanOut), every later wait of the call ends at once too: the call is done, and
// asking the same silent server more after the fact (whether the index still exists, say) would
// hold it up for the reply bound. On destruction the thread's previous state is back. Lives and
// dies on one thread.
class ScopedWaitCall {
 public:
  ScopedWaitCall();
  ~ScopedWaitCall();
  ScopedWaitCall(const ScopedWaitCall&) = delete;
  ScopedWaitCall& operator=(const ScopedWaitCall&) = delete;

 private:
  const int previous_;
};

// When a wait of the calling thread begun at `started`, whose answer is due at `due`, must end:
// `due`, or when the thread's wait fence ends it (see above) if that comes first (at once for a
// lost fence).
WriteFence::Clock::time_point WaitEnd(WriteFence::Clock::time_point due,
                                      WriteFence::Clock::time_point started);

// After a wait begun at `started` that ended (at WaitEnd) before its answer was due: true when
// the thread's wait fence ends it (see above), which marks the fence lost (the caller then drops
// its connection and throws FenceLost); false when there is no such fence or its lease was
// renewed meanwhile (the caller waits again).
bool WaitFenceRanOut(WriteFence::Clock::time_point started);

// Whether the calling thread has a wait fence and it is lost, or a wait of its call outlasted a
// lease (ScopedWaitCall): a failure of the thread's call then reads as FenceLost, and a lost
// connection is not opened again for it.
bool WaitFenceLost();

// The text of the FenceLost thrown by a wait that outlasted the lease.
inline constexpr char kWaitOutlastedLease[] =
    "The write was refused: the wait for the server outlasted its rebuild's lease";

}  // namespace vorlix_encrypted_index::internal::backing_store
