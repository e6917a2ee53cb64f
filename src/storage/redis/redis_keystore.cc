/*
 * Stores index items, versioned maps, configuration items and write fences in Redis hashes over
 * one connection guarded by mutex_. Every operation takes the lock and runs its body through
 * OnServer. OnServer hands RunReconnecting the Lost test and ConnectAgain. ConnectAgain records
 * the old connection's CLIENT ID in given_up_, and the new session kills those ids before it is
 * used. Writes go out as HSET/HDEL, with batches pipelined. When the FencePass yields a
 * WriteFence, they instead go through Lua scripts that first compare the writer's token with the
 * anchor in FenceHash(). Item hashes are named by Namespace(index) as 8 little-endian bytes, map
 * hashes by its decimal string.
 */
#include "storage/redis/redis_keystore.h"

#include <cstring>
#include <stdexcept>

#include "common/byte_order.h"
#include "common/logger.h"
#include "common/shared_work.h"
#include "storage/store_unavailable.h"
#include "storage/redis/redis_connection_params.h"
#include "storage/redis/redis_connection_setup.h"
#include "storage/server_wait.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

// Compare-and-set of a map entry and its version, run atomically by the server.
// KEYS: hash, map field, version field. ARGV: map bytes, expected version, new version.
constexpr char kPushMapScript[] =
    "local hash = KEYS[1];\n"
    "local map_key = KEYS[2];\n"
    "local version_key = KEYS[3];\n"
    "local map_value = ARGV[1];\n"
    "local expected_version_str = ARGV[2];\n"
    "local new_version_str = ARGV[3];\n"
    "\n"
    "-- Get current version from Redis (as string)\n"
    "local current_version_str = redis.call('HGET', hash, version_key);\n"
    "\n"
    "-- Handle nil case (no version exists yet)\n"
    "if not current_version_str then\n"
    "   -- If expected version is 0, we can proceed\n"
    "   if expected_version_str == '0' then\n"
    "       -- Set the map and version\n"
    "       redis.call('HSET', hash, map_key, map_value);\n"
    "       redis.call('HSET', hash, version_key, new_version_str);\n"
    "       return 1;\n"
    "   else\n"
    "       -- Expected non-zero version for non-existent key\n"
    "       return 0;\n"
    "   end\n"
    "end\n"
    "\n"
    "-- Compare string versions directly\n"
    "if current_version_str == expected_version_str then\n"
    "   -- Set the map and version\n"
    "   redis.call('HSET', hash, map_key, map_value);\n"
    "   redis.call('HSET', hash, version_key, new_version_str);\n"
    "   return 1;\n"
    "else\n"
    "   -- Version mismatch\n"
    "   return 0;\n"
    "end";

// The check of a fenced write, in front of its script: KEYS[1] is the anchor hash, ARGV[1] the
// anchor field and ARGV[2] the writer's token; -1 when the anchor holds another token. No anchor
// counts as the empty token (a writer fenced before any claim).
#define VORLIX_FENCE_CHECK \
  "if (redis.call('HGET', KEYS[1], ARGV[1]) or '') ~= ARGV[2] then return -1 end\n"

// A fenced HSET or HDEL of fields of one hash. KEYS: anchor hash, target hash. ARGV: anchor
// field, token, "HSET" or "HDEL", then field, value, field, value... (HSET) or fields (HDEL).
constexpr char kFencedWriteScript[] = VORLIX_FENCE_CHECK
    "if ARGV[3] == 'HSET' then\n"
    "  for i = 4, #ARGV, 2 do redis.call('HSET', KEYS[2], ARGV[i], ARGV[i + 1]) end\n"
    "else\n"
    "  for i = 4, #ARGV do redis.call('HDEL', KEYS[2], ARGV[i]) end\n"
    "end\n"
    "return 1";

// kPushMapScript behind the fence check: KEYS as kPushMapScript's shifted by one (anchor hash
// first), ARGV: anchor field, token, then kPushMapScript's.
constexpr char kFencedPushMapScript[] = VORLIX_FENCE_CHECK
    "local hash = KEYS[2];\n"
    "local map_key = KEYS[3];\n"
    "local version_key = KEYS[4];\n"
    "local current = redis.call('HGET', hash, version_key);\n"
    "if (not current and ARGV[4] == '0') or current == ARGV[4] then\n"
    "  redis.call('HSET', hash, map_key, ARGV[3]);\n"
    "  redis.call('HSET', hash, version_key, ARGV[5]);\n"
    "  return 1;\n"
    "end\n"
    "return 0";

// Claim of an anchor. KEYS: anchor hash. ARGV: field, expected token ('' for none), new token.
constexpr char kClaimFenceScript[] =
    "local current = redis.call('HGET', KEYS[1], ARGV[1])\n"
    "if current == ARGV[3] then return 1 end\n"
    "if (not current and ARGV[2] == '') or current == ARGV[2] then\n"
    "  redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])\n"
    "  return 1\n"
    "end\n"
    "return 0";

#undef VORLIX_FENCE_CHECK

// The prefix of connection failures, shared by the constructor's wait and OpenSession so that both
// report the same text.
constexpr char kConnectFailed[] = "Failed to connect to Redis";

// Replies copied per range of a variable batch's shared step; a batch of under two ranges is
// copied on the calling thread.
constexpr size_t kRepliesPerRange = 128;

// A 64-bit number as 8 raw bytes, least significant first: item hash names and fields.
std::string Binary(uint64_t value) {
  // For example, 1 becomes the bytes 01 00 00 00 00 00 00 00. Every item field therefore has
  // exactly 8 bytes, which GetAllKeys relies on when it decodes keys.
  std::string out(8, '\0');
  vorlix::StoreLittleEndian64(value, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string_view Bytes(const unsigned char* data, size_t length) {
  // A zero length gives an empty view without reading data, so a null pointer with length 0 is
  // accepted.
  return length == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), length);
}

// Logs the message at error level and throws it as std::runtime_error; it never returns.
[[noreturn]] void Fail(const std::string& message) {
  GetLogger().error(message);
  throw std::runtime_error(message);
}

// The checks both batch pushes make: some keys, and one row or value per key.
void CheckBatchShape(size_t keys, size_t rows) {
  // Both checks throw std::invalid_argument before anything is queued or sent, so a malformed
  // batch leaves the server untouched.
  if (keys == 0) {
    GetLogger().error("No keys provided for batch insertion");
    throw std::invalid_argument("No keys provided for batch insertion");
  }
  if (rows != keys) {
    GetLogger().error("Mismatch between number of keys (" + std::to_string(keys) +
                      ") and batch size (" + std::to_string(rows) + ")");
    throw std::invalid_argument("Mismatch between number of keys and batch size");
  }
}

// An HMGET reply must be an array of exactly `expected` elements, each a string or nil.
void CheckHmgetReply(const redisReply& reply, size_t expected) {
  // The whole reply is validated before any element is used. Callers can then read element[0] to
  // element[expected-1] and treat each one as a string or nil without further checks.
  if (reply.type != REDIS_REPLY_ARRAY) {
    Fail(std::string("HMGET command failed: unexpected reply of type ") +
         RedisReplyTypeName(reply.type));
  }
  if (reply.elements != expected) {
    Fail("HMGET command failed: " + std::to_string(reply.elements) + " values for " +
         std::to_string(expected) + " keys");
  }
  for (size_t i = 0; i < reply.elements; ++i) {
    const redisReply* e = reply.element[i];
    // A single error element fails the whole read, even when the other values came back.
    if (e->type == REDIS_REPLY_ERROR) Fail("HMGET command failed: " + RedisReplyText(*e));
    if (e->type != REDIS_REPLY_STRING && e->type != REDIS_REPLY_NIL) {
      Fail(std::string("HMGET command failed: unexpected value of type ") +
           RedisReplyTypeName(e->type));
    }
  }
}

}  // namespace

// Everything is parsed and validated before any connection is made, so a bad connection string
// throws std::invalid_argument with no network traffic.
RedisKeystore::RedisKeystore(vorlix::DBConfig config, const BackingStoreType& role) : role_(role) {
  if (!config.connection_string || !config.table_name) {
    throw std::invalid_argument("Invalid DBConfig: missing db_connection_string or table_name.");
  }
  config_hash_ = *config.table_name;
  params_ = ParseConnectionString(*config.connection_string);
  // ValidateConnectionParams returns the database number that OpenSession SELECTs.
  db_ = ValidateConnectionParams(params_);
  port_ = RedisPort(params_);
  // A server that is still loading its data set is waited for, within the connect time-out.
  ConnectWhenReady(kConnectFailed, RedisConnectTimeout(), [&] { connection_ = OpenSession(); });
  // Records the first connection's id, so that it can be killed if this connection is later given
  // up.
  NoteClientId();
}

// Builds one ready session in order: connect, optional TLS, AUTH, SELECT, PING, FinishSetUp. Each
// failure is thrown by kind. StoreUnavailableError covers an unreachable server or a missing
// password. ServerNotReadyError covers loading, busy or master-down replies, which the
// constructor's wait treats as worth waiting for. std::runtime_error covers everything else.
std::unique_ptr<RedisConnection> RedisKeystore::OpenSession() const {
  const std::string& host = params_.at("host");
  std::unique_ptr<RedisConnection> connection;
  try {
    connection = RedisConnection::Connect(host, port_, RedisConnectTimeout());
  } catch (const std::runtime_error& e) {
    throw StoreUnavailableError(std::string(kConnectFailed) + ": " + e.what());
  }
  if (TlsRequested(params_)) {
    // The more specific StoreUnavailableError is caught first, so it keeps its type under the
    // added prefix. Any other exception from TLS set-up becomes a std::runtime_error.
    try {
      ConfigureSSL(*connection, host, params_);
    } catch (const StoreUnavailableError& e) {
      throw StoreUnavailableError(std::string("SSL configuration failed: ") + e.what());
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("SSL configuration failed: ") + e.what());
    }
  }
  AuthenticateRedis(*connection, params_);

  RedisReply selected = connection->Command({"SELECT", std::to_string(db_)});
  // The not-ready check runs before the generic checks, so a loading server is reported as not
  // ready instead of as a failed SELECT.
  if (selected && NotReadyReply(*selected)) {
    throw ServerNotReadyError("Failed to select Redis database: " + RedisReplyText(*selected));
  }
  if (!selected) {
    throw std::runtime_error("Failed to select Redis database (db=" + std::to_string(db_) +
                             "): " + connection->error());
  }
  if (selected->type != REDIS_REPLY_STATUS || RedisReplyText(*selected) != "OK") {
    std::string text = RedisReplyText(*selected);
    // An empty reply text is shown as "null" in the message.
    const std::string message = "Failed to select Redis database: unexpected reply: " +
                                (text.empty() ? std::string("null") : text);
    if (RefusesUnauthenticated(text)) throw StoreUnavailableError(message);
    throw std::runtime_error(message);
  }
  try {
    // PING after SELECT catches a server that accepted the set-up but cannot serve yet. A
    // ServerNotReadyError keeps its type under the new prefix.
    PingRedis(*connection);
  } catch (const ServerNotReadyError& e) {
    throw ServerNotReadyError(std::string("Connection verification failed: ") + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Connection verification failed: ") + e.what());
  }
  connection->FinishSetUp();
  return connection;
}

// Clears the old id first, so a failure here never leaves the previous connection's id in place. A
// null reply throws. A non-integer reply leaves client_id_ empty, so GiveUpConnection will record
// nothing for this connection. The warning is logged only once per keystore.
void RedisKeystore::NoteClientId() {
  client_id_.clear();
  RedisReply reply = connection_->Command({"CLIENT", "ID"});
  if (!reply) throw std::runtime_error("CLIENT ID command failed: " + connection_->error());
  if (reply->type == REDIS_REPLY_INTEGER) {
    client_id_ = std::to_string(reply->integer);
  } else if (!client_id_refused_) {
    // A user the server does not let ask (an ACL without CLIENT): its connections given up cannot
    // be ended either.
    client_id_refused_ = true;
    GetLogger().warning("Redis refused CLIENT ID (" + RedisReplyText(*reply) +
                        "): a command of a connection given up may still run after its "
                        "replacement's");
  }
}

// Takes the connection away from the keystore and returns it, or null when there is none.
// ConnectAgain drops it, while HoldConfigWrite keeps it alive. Afterwards Lost() is true, so the
// next operation reconnects.
std::unique_ptr<RedisConnection> RedisKeystore::GiveUpConnection() {
  if (connection_ && connection_->inherited()) {
    // This is a forked child, and the connection its parent's: the parent's connections, this one
    // and those it gave up, are the parent's to end, never this process's.
    given_up_.clear();
  } else if (connection_ && !client_id_.empty()) {
    // Only connections with a known id are recorded, since CLIENT KILL ID needs one.
    given_up_.push_back(client_id_);
  }
  // The id belonged to the connection being handed out; the next connection records its own in
  // NoteClientId.
  client_id_.clear();
  return std::move(connection_);
}

// Kills the recorded ids newest first on the current connection. An id leaves the list only after
// an integer reply or a NOPERM refusal. On a throw, it and any older ids stay for the next
// connection to try.
void RedisKeystore::EndConnectionsGivenUp() {
  while (!given_up_.empty()) {
    RedisReply reply = connection_->Command({"CLIENT", "KILL", "ID", given_up_.back()});
    // Throwing here leaves given_up_.back() in the list, so this id is tried again later.
    if (!reply) throw std::runtime_error("CLIENT KILL command failed: " + connection_->error());
    // An integer (0 when the server had closed it already), or an error: one the server refuses
    // this user is logged and given up on, any other is tried again by the next connection.
    if (reply->type == REDIS_REPLY_ERROR) {
      const std::string text = RedisReplyText(*reply);
      if (text.rfind("NOPERM", 0) != 0) throw std::runtime_error("CLIENT KILL command failed: " + text);
      GetLogger().warning("Redis refused CLIENT KILL (" + text +
                          "): a command of a connection given up may still run after its "
                          "replacement's");
    }
    given_up_.pop_back();
  }
}

// Lost covers no connection at all (never made, given up, or reset after a failed set-up) as well
// as a broken one.
bool RedisKeystore::Lost() const { return !connection_ || connection_->broken(); }

// The old connection is given up first, so its id is queued for killing before the new session
// exists. Reconnect receives the set-up as a step and RedisConnectTimeout() as its limit.
void RedisKeystore::ConnectAgain() {
  GiveUpConnection();
  Reconnect(
      "Redis connection lost",
      [&] {
        connection_ = OpenSession();
        try {
          NoteClientId();
          EndConnectionsGivenUp();
        } catch (...) {
          // Not used before the connections given up are ended: the next operation tries again.
          client_id_.clear();
          connection_.reset();
          throw;
        }
      },
      RedisConnectTimeout());
}

template <typename Op>
auto RedisKeystore::OnServer(Op&& op) -> decltype(op()) {
  // RunReconnecting receives the op, Lost to tell a dropped connection from a failed command, the
  // connection's error text ("not connected" without one), and ConnectAgain. Every caller holds
  // mutex_ across this, so a reconnect never overlaps another operation on this keystore.
  return RunReconnecting(
      op, [&] { return Lost(); },
      [&] { return connection_ ? connection_->error() : std::string("not connected"); },
      [&] { ConnectAgain(); });
}

RedisKeystore::~RedisKeystore() = default;

// Builds EVAL of kFencedWriteScript with 2 keys (fence hash, target hash). The ARGV are the
// decimal index as anchor field, the token, the command, then the caller's arguments. For example,
// index 7 and HDEL of field f give: EVAL script 2 <fence hash> <hash> 7 <token> HDEL f. The views
// point into *field, fence_hash, hash and the argument strings, so all of them must outlive the
// returned vector.
std::vector<std::string_view> RedisKeystore::FencedWriteArgs(
    const WriteFence& fence, uint64_t index, const std::string& hash, const char* command,
    const std::vector<std::string_view>& arguments, const std::string& fence_hash,
    std::string* field) const {
  *field = std::to_string(index);
  std::vector<std::string_view> args = {
      "EVAL", kFencedWriteScript, "2", fence_hash, hash, *field,
      Bytes(fence.token().data(), fence.token().size()), command};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return args;
}

void RedisKeystore::HoldConfigWrite(const std::vector<std::string_view>& args, bool fenced) {
  // The hook is moved out and cleared first, so it fires only once even though this call then
  // throws.
  HeldConfigWrite hold = std::move(held_config_write_);
  held_config_write_ = nullptr;
  // Append only queues the write; its reply is read later, by the hook, on the given-up
  // connection.
  if (!connection_->Append(args)) Fail("Failed to queue a held config write");
  // Giving the connection up keeps any later command off the connection whose reply is still
  // pending. The shared_ptr keeps that connection alive inside the closure.
  std::shared_ptr<RedisConnection> held = GiveUpConnection();
  hold([held, fenced] {
    RedisReply reply = held->ReadReply();
    // Success means an integer reply. For a fenced write it must be exactly 1, because the script
    // returns -1 when the anchor holds another token.
    return reply && reply->type == REDIS_REPLY_INTEGER && (!fenced || reply->integer == 1);
  });
  // Always throws, so the caller sees a lost connection while the queued write may still complete.
  // connection_ is now null, so the next operation reconnects.
  throw StoreUnavailableError("Redis connection lost: no answer from the server (a write held "
                              "for a test)");
}

// Runs the fenced script in one call. Any integer other than 1 marks the fence lost and throws
// FenceLost, so a writer whose claim was taken over stops writing.
void RedisKeystore::FencedWrite(WriteFence& fence, uint64_t index, const std::string& hash,
                                const char* command, const std::vector<std::string_view>& arguments) {
  std::string field;
  const std::string fence_hash = FenceHash();
  const std::vector<std::string_view> args =
      FencedWriteArgs(fence, index, hash, command, arguments, fence_hash, &field);
  // Run has already thrown on a missing or error reply, so only the reply type is left to check.
  RedisReply reply = Run(std::string(command) + " command failed", args);
  if (reply->type != REDIS_REPLY_INTEGER) {
    Fail(std::string(command) + " command failed: unexpected reply of type " +
         RedisReplyTypeName(reply->type));
  }
  if (reply->integer != 1) {
    fence.MarkLost();
    throw FenceLost(kFenceLost);
  }
}

// The anchor field is the decimal index inside FenceHash(). A missing anchor returns an empty
// vector, which the scripts read as the empty token.
std::vector<uint8_t> RedisKeystore::ReadWriteFence(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> std::vector<uint8_t> {
    RedisReply reply = Run("HGET command failed", {"HGET", FenceHash(), std::to_string(index)});
    if (reply->type == REDIS_REPLY_NIL) return {};
    if (reply->type != REDIS_REPLY_STRING) {
      Fail(std::string("HGET command failed: unexpected reply of type ") +
           RedisReplyTypeName(reply->type));
    }
    return std::vector<uint8_t>(reply->str, reply->str + reply->len);
  });
}

bool RedisKeystore::ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                                    const std::vector<uint8_t>& mine) {
  // An empty token could not be told apart from an unclaimed anchor, because the scripts read a
  // missing anchor as ''.
  if (mine.empty()) throw std::invalid_argument("A write fence token must not be empty");
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> bool {
    // kClaimFenceScript returns 1 if the anchor already holds mine, so repeating a claim succeeds.
    // It also returns 1 after replacing the anchor when it holds expected, where an empty expected
    // matches an absent anchor. Otherwise it returns 0 and changes nothing.
    RedisReply reply = Run("EVAL command failed",
                           {"EVAL", kClaimFenceScript, "1", FenceHash(), std::to_string(index),
                            Bytes(expected.data(), expected.size()), Bytes(mine.data(), mine.size())});
    // Any reply other than the integer 1 counts as not claimed, rather than as an error.
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
  });
}

// Sends one command and returns a reply that is neither null nor an error. A null reply logs the
// connection error and throws with only `failure` as the message; an error reply throws through
// Fail.
RedisReply RedisKeystore::Run(const std::string& failure, const std::vector<std::string_view>& args) {
  RedisReply reply = connection_->Command(args);
  if (!reply) {
    GetLogger().error(failure + ": " + connection_->error());
    throw std::runtime_error(failure);
  }
  if (reply->type == REDIS_REPLY_ERROR) Fail(failure + ": " + RedisReplyText(*reply));
  return reply;
}

void RedisKeystore::QueueRedisPushCommand(const std::string& hash, uint64_t key,
                                          const unsigned char* data, size_t length) {
  // Append only queues the command; nothing is read until ExecuteRedisPushCommands reads the
  // replies in the same order.
  if (!connection_->Append({"HSET", hash, Binary(key), Bytes(data, length)})) {
    Fail("Failed to queue HSET command");
  }
}

// Reads exactly one reply per queued HSET, in order, and stops at the first failure. It then
// drains the rest before throwing, so the pipeline stays aligned for later commands.
void RedisKeystore::ExecuteRedisPushCommands(size_t count) {
  auto& log = GetLogger();
  std::string failure;
  size_t i = 0;
  for (; i < count; ++i) {
    RedisReply reply = connection_->ReadReply();
    if (!reply) {
      log.error("HSET command failed in batch execution at command " + std::to_string(i + 1) +
                " of " + std::to_string(count) + ": " + connection_->error());
      failure = "HSET command failed in batch execution";
      break;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      log.error("Redis error in batch execution: " + RedisReplyText(*reply));
      failure = "HSET command failed in batch execution: " + RedisReplyText(*reply);
      break;
    }
  }
  if (failure.empty()) return;
  // For example, with count 5 and a failure at i = 1 (the second reply), replies 2 to 4 remain: 5
  // - 1 - 1 = 3.
  const size_t remaining = count - i - 1;
  if (remaining > 0) {
    log.warning("Cleaning up " + std::to_string(remaining) + " remaining pipeline commands after error");
  }
  // Read (or, on a broken connection, give up on) every later reply, so no reply of this batch
  // is left for the next command.
  for (size_t k = 0; k < remaining; ++k) connection_->ReadReply();
  throw std::runtime_error(failure);
}

void RedisKeystore::BatchPushItemsImpl(const FencePass& pass,
                                       const uint64_t& index, const std::vector<uint64_t>& keys,
                                       const vorlix::Array2D<unsigned char>& rows) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    const size_t n = keys.size();
    log.info("Pushing " + std::to_string(n) + " items to Redis");
    CheckBatchShape(n, rows.rows());
    const size_t value_size = value_sizes_.Get(index);
    // The total bytes must equal value_size per key. For example, 3 rows of 16 columns with value
    // size 16 pass (48 = 16 × 3), while rows of 12 columns would not.
    if (rows.rows() * rows.cols() != value_size * n) {
      log.error("Amount of data " + std::to_string(rows.rows() * rows.cols()) +
                " must be divisible by the size of each value " + std::to_string(value_size * n));
      throw std::invalid_argument("Amount of data must be divisible by the size of each value");
    }
    const std::string hash = Binary(Namespace(index));
    // With a fence, the whole batch is one script call: either every field is set, or, if the
    // anchor holds another token, none is.
    if (const std::shared_ptr<WriteFence> fence = pass.Check()) {
      // `fields` owns the 8-byte names and `arguments` holds views into them. reserve(n) prevents
      // reallocation during the n push_backs, so those views stay valid.
      std::vector<std::string> fields;
      fields.reserve(n);
      std::vector<std::string_view> arguments;
      arguments.reserve(2 * n);
      for (size_t i = 0; i < n; ++i) {
        fields.push_back(Binary(keys[i]));
        arguments.push_back(fields.back());
        arguments.push_back(Bytes(rows.row(i), rows.cols()));
      }
      FencedWrite(*fence, index, hash, "HSET", arguments);
      return;
    }
    try {
      for (size_t i = 0; i < n; ++i) QueueRedisPushCommand(hash, keys[i], rows.row(i), rows.cols());
    } catch (...) {
      connection_->DiscardAppended();  // never send half a batch whose replies nobody reads
      throw;
    }
    ExecuteRedisPushCommands(n);
    log.info("Items successfully pushed to Redis");
  });
}

void RedisKeystore::BatchPushVariableImpl(const FencePass& pass,
                                          const uint64_t& index, const std::vector<uint64_t>& keys,
                                          const std::vector<std::vector<unsigned char>>& values) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    const size_t n = keys.size();
    log.info("Pushing variable " + std::to_string(n) + " items to Redis");
    CheckBatchShape(n, values.size());
    const std::string hash = Binary(Namespace(index));
    if (const std::shared_ptr<WriteFence> fence = pass.Check()) {
      // `fields` is reserved for n entries and gets at most n, so the views in `arguments` never
      // dangle.
      std::vector<std::string> fields;
      fields.reserve(n);
      std::vector<std::string_view> arguments;
      for (size_t i = 0; i < n; ++i) {
        // Empty values are skipped rather than written as empty fields. If every value is empty,
        // no script runs at all.
        if (values[i].empty()) continue;
        fields.push_back(Binary(keys[i]));
        arguments.push_back(fields.back());
        arguments.push_back(Bytes(values[i].data(), values[i].size()));
      }
      if (!arguments.empty()) FencedWrite(*fence, index, hash, "HSET", arguments);
      return;
    }
    // Only the commands actually queued are counted, so the number of replies read matches what
    // was sent.
    size_t queued = 0;
    try {
      for (size_t i = 0; i < n; ++i) {
        if (values[i].empty()) continue;
        QueueRedisPushCommand(hash, keys[i], values[i].data(), values[i].size());
        ++queued;
      }
    } catch (...) {
      connection_->DiscardAppended();  // never send half a batch whose replies nobody reads
      throw;
    }
    if (queued > 0) {
      ExecuteRedisPushCommands(queued);
    } else {
      log.info("No non-empty values to push to Redis");
    }
    log.info("Items successfully pushed to Redis");
  });
}

void RedisKeystore::PushItemImpl(const FencePass& pass,
                                 const uint64_t& index, const uint64_t& key, const unsigned char* data,
                             size_t length) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    GetLogger().info("Pushing item to Redis");
    if (const std::shared_ptr<WriteFence> fence = pass.Check()) {
      // A named local is used because the argument list holds only a view of it.
      const std::string field = Binary(key);
      FencedWrite(*fence, index, Binary(Namespace(index)), "HSET", {field, Bytes(data, length)});
      return;
    }
    Run("HSET command failed", {"HSET", Binary(Namespace(index)), Binary(key), Bytes(data, length)});
    GetLogger().info("Item successfully pushed to Redis");
  });
}

bool RedisKeystore::PushMapImpl(const FencePass& pass,
                                const uint64_t& index, const uint64_t& map_key,
                                const unsigned char* data, size_t length,
                                const uint64_t& version_key, uint64_t expected) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> bool {
    auto& log = GetLogger();
    log.info("Pushing map and version to Redis. Expected version: " + std::to_string(expected));
    // The new version is expected + 1 in decimal; for example, expected 0 on a map with no version
    // yet writes "1".
    const std::string new_version = std::to_string(expected + 1);
    RedisReply reply;
    // The fenced form passes 4 keys (fence hash, map hash, map field, version field). Its ARGV are
    // the anchor field, token, data, expected version and new version. -1 means the fence was
    // lost, 0 a version mismatch. The map hash and both fields are decimal strings, unlike the
    // binary item hashes.
    if (const std::shared_ptr<WriteFence> fence = pass.Check()) {
      const std::vector<uint8_t>& token = fence->token();
      reply = Run("EVAL command failed",
                  {"EVAL", kFencedPushMapScript, "4", FenceHash(), std::to_string(Namespace(index)),
                   std::to_string(map_key), std::to_string(version_key), std::to_string(index),
                   Bytes(token.data(), token.size()), Bytes(data, length),
                   std::to_string(expected), new_version});
      if (reply->type == REDIS_REPLY_INTEGER && reply->integer == -1) {
        fence->MarkLost();
        throw FenceLost(kFenceLost);
      }
    } else {
      reply = Run("EVAL command failed",
                  {"EVAL", kPushMapScript, "3", std::to_string(Namespace(index)),
                   std::to_string(map_key), std::to_string(version_key), Bytes(data, length),
                   std::to_string(expected), new_version});
    }
    std::string type = std::string("Redis reply type: ") + RedisReplyTypeName(reply->type);
    if (reply->type == REDIS_REPLY_INTEGER) type += ", value: " + std::to_string(reply->integer);
    log.info(type);

    bool stored = false;
    // 1 means stored and 0 a version mismatch. String replies "1", "true" and "success" are also
    // accepted as stored.
    if (reply->type == REDIS_REPLY_INTEGER) {
      stored = reply->integer == 1;
    } else if (reply->type == REDIS_REPLY_STRING) {
      const std::string text = RedisReplyText(*reply);
      log.info("String reply: " + text);
      stored = text == "1" || text == "true" || text == "success";
    } else if (reply->type == REDIS_REPLY_NIL) {
      // NIL, like any other type, counts as not stored.
      log.warning("Redis returned NIL");
    }
    if (stored) {
      log.info("Map and version successfully pushed to Redis. New version: " + new_version);
    } else {
      log.warning("Version check failed, update aborted");
    }
    log.info(std::string("Map stored successfully: ") + (stored ? "1" : "0"));
    return stored;
  });
}

void RedisKeystore::BatchDeleteItemsImpl(const FencePass& pass,
                                         const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    log.info("Deleting " + std::to_string(keys.size()) + " items from Redis");
    // An empty key list is a no-op with a warning, unlike the push batches, which throw.
    if (keys.empty()) {
      log.warning("No keys provided for batch deletion");
      return;
    }
    const std::string hash = Binary(Namespace(index));
    if (const std::shared_ptr<WriteFence> fence = pass.Check()) {
      std::vector<std::string> fields;
      fields.reserve(keys.size());
      for (uint64_t key : keys) fields.push_back(Binary(key));
      FencedWrite(*fence, index, hash, "HDEL",
                  std::vector<std::string_view>(fields.begin(), fields.end()));
      return;
    }
    // Unfenced deletes take one round trip per key and are not pipelined. A failure midway leaves
    // the earlier keys deleted.
    for (uint64_t key : keys) Run("HDEL command failed", {"HDEL", hash, Binary(key)});
    log.info("Items successfully deleted from Redis");
  });
}

void RedisKeystore::DeleteItemImpl(const FencePass& pass,
                                   const uint64_t& index, const uint64_t& key) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    GetLogger().info("Deleting item from Redis");
    if (const std::shared_ptr<WriteFence> fence = pass.Check()) {
      const std::string field = Binary(key);
      FencedWrite(*fence, index, Binary(Namespace(index)), "HDEL", {field});
      return;
    }
    Run("HDEL command failed", {"HDEL", Binary(Namespace(index)), Binary(key)});
    GetLogger().info("Item successfully deleted from Redis");
  });
}

vorlix::Array2D<unsigned char> RedisKeystore::GetItem(const uint64_t& index, const uint64_t& key) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> vorlix::Array2D<unsigned char> {
    GetLogger().info("Getting item from Redis");
    RedisReply reply = Run("HGET command failed", {"HGET", Binary(Namespace(index)), Binary(key)});
    vorlix::Array2D<unsigned char> out;
    // A missing field and an empty stored value both give an empty Array2D.
    if (reply->type == REDIS_REPLY_STRING && reply->len > 0) {
      out = vorlix::Array2D<unsigned char>(1, reply->len);
      std::memcpy(out.data(), reply->str, reply->len);
    } else if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_NIL) {
      Fail(std::string("HGET command failed: unexpected reply of type ") +
           RedisReplyTypeName(reply->type));
    }
    GetLogger().info("Item successfully retrieved from Redis");
    return out;
  });
}

GetMapResult RedisKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                       const uint64_t& version_key) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> GetMapResult {
    auto& log = GetLogger();
    log.info("Getting map and version from Redis");
    // One HMGET reads the map and its version together from the decimal-named map hash, so both
    // come from the same moment.
    RedisReply reply = Run("HMGET command failed",
                           {"HMGET", std::to_string(Namespace(index)), std::to_string(map_key),
                            std::to_string(version_key)});
    CheckHmgetReply(*reply, 2);
    GetMapResult result;
    const redisReply* map = reply->element[0];
    // A missing or empty map leaves result.data empty.
    if (map->type == REDIS_REPLY_STRING && map->len > 0) {
      result.data = vorlix::Array2D<unsigned char>(1, map->len);
      std::memcpy(result.data.data(), map->str, map->len);
    }
    const redisReply* version = reply->element[1];
    if (version->type == REDIS_REPLY_STRING) {
      log.info("Version reply type: " + std::to_string(version->type));
      try {
        // A version that is not a decimal number becomes 0 with a warning instead of failing the
        // read. A missing version leaves result.version as GetMapResult sets it.
        result.version = std::stoull(RedisReplyText(*version), nullptr, 10);
        log.info("Retrieved version: " + std::to_string(result.version));
      } catch (const std::exception& e) {
        log.warning(std::string("Failed to parse version: ") + e.what());
        result.version = 0;
      }
    } else {
      log.info("Version reply is not a string or is null");
    }
    return result;
  });
}

// `fields` owns the binary names and `args` holds views into them. It returns a reply already
// checked to hold keys.size() string or nil elements, in key order.
RedisReply RedisKeystore::PrepareRedisGetCommand(const uint64_t& index,
                                                 const std::vector<uint64_t>& keys) {
  std::vector<std::string> fields;
  fields.reserve(keys.size());
  for (uint64_t key : keys) fields.push_back(Binary(key));
  const std::string hash = Binary(Namespace(index));
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 2);
  args.push_back("HMGET");
  args.push_back(hash);
  for (const std::string& field : fields) args.push_back(field);
  RedisReply reply = Run("HMGET command failed", args);
  CheckHmgetReply(*reply, keys.size());
  return reply;
}

vorlix::Array2D<unsigned char> RedisKeystore::BatchGetItemsImpl(const uint64_t& index,
                                                                const std::vector<uint64_t>& keys) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> vorlix::Array2D<unsigned char> {
    auto& log = GetLogger();
    log.info("Getting " + std::to_string(keys.size()) + " items from Redis");
    if (keys.empty()) {
      log.warning("No keys provided for batch retrieval");
      return {};
    }
    const size_t value_size = value_sizes_.Get(index);
    // With a value size of 0 the rows have no shape, so the read is refused.
    if (value_size == 0) {
      log.error("Value size is 0: fixed-size rows cannot be read");
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    RedisReply reply = PrepareRedisGetCommand(index, keys);
    // One row per key, in key order; row i is filled only from element i.
    vorlix::Array2D<unsigned char> out(keys.size(), value_size);
    size_t misfits = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const redisReply* e = reply->element[i];
      if (e->type != REDIS_REPLY_STRING) continue;  // missing: the row stays zero
      // Values of the wrong length are neither truncated nor padded. They are counted, and their
      // rows are left untouched.
      if (e->len != value_size) {
        ++misfits;
        continue;
      }
      std::memcpy(out.row(i), e->str, value_size);
    }
    if (misfits > 0) {
      log.warning(std::to_string(misfits) + " stored values do not have the value size " +
                  std::to_string(value_size) + "; their rows are returned as zeros");
    }
    log.info("Items successfully retrieved from Redis");
    return out;
  });
}

std::vector<std::vector<unsigned char>> RedisKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> std::vector<std::vector<unsigned char>> {
    auto& log = GetLogger();
    if (keys.empty()) {
      log.warning("No keys provided for batch retrieval");
      return {};
    }
    try {
      const size_t n = keys.size();
      log.info("Getting " + std::to_string(n) + " items from Redis");
      std::vector<std::vector<unsigned char>> out(n);
      RedisReply reply = PrepareRedisGetCommand(index, keys);
      // Each range writes only its own out[i] slots, so the ranges share no written state. For
      // example, 100 keys make a single range of at most 128 and are copied on the calling thread.
      const redisReply* const* elements = reply->element;
      vorlix::ShareRanges(n, kRepliesPerRange, 0, [&](size_t begin, size_t end, int) {
        for (size_t i = begin; i < end; ++i) {
          const redisReply* e = elements[i];
          if (e->type == REDIS_REPLY_STRING && e->len > 0) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(e->str);
            out[i].assign(p, p + e->len);
          }
        }
      });
      log.info("Items successfully retrieved from Redis");
      return out;
    } catch (const std::exception& e) {
      log.error(std::string("Exception in BatchGetVariable: ") + e.what());
      // Any std::exception in this step is rethrown as std::runtime_error with the same text, so
      // callers see a single type.
      throw std::runtime_error(e.what());
    }
  });
}

void RedisKeystore::PushConfigItemImpl(const FencePass& pass,
                                       const std::string& name, const unsigned char* data,
                                   size_t length) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    const std::shared_ptr<WriteFence> fence = pass.Check();
    // When the test hook is armed for this name, HoldConfigWrite queues the write and throws, so
    // nothing below runs for this call. Without a fence it queues a plain HSET; with one, the same
    // script arguments FencedWrite would send.
    if (held_config_write_ && name == held_config_name_) {
      std::string field;
      const std::string fence_hash = FenceHash();
      // HoldConfigWrite never returns, so the next statement runs only when a fence is present.
      if (!fence) HoldConfigWrite({"HSET", config_hash_, name, Bytes(data, length)}, false);
      HoldConfigWrite(FencedWriteArgs(*fence, pass.index(), config_hash_, "HSET",
                                      {name, Bytes(data, length)}, fence_hash, &field),
                      true);
    }
    if (fence) {
      FencedWrite(*fence, pass.index(), config_hash_, "HSET", {name, Bytes(data, length)});
      return;
    }
    // The unfenced config write reports a broken connection at critical level, with its own
    // messages, instead of going through Run.
    RedisReply reply = connection_->Command({"HSET", config_hash_, name, Bytes(data, length)});
    if (!reply) {
      GetLogger().critical("Redis HSET error: connection failure.");
      throw std::runtime_error("Redis set_item error: connection failure.");
    }
    if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HSET error: " + RedisReplyText(*reply));
  });
}

vorlix::Array2D<unsigned char> RedisKeystore::LoadConfigItem(const std::string& name) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> vorlix::Array2D<unsigned char> {
    RedisReply reply = connection_->Command({"HGET", config_hash_, name});
    if (!reply) {
      GetLogger().critical("Redis HGET error: connection failure.");
      throw std::runtime_error("Redis get_item error: connection failure.");
    }
    if (reply->type == REDIS_REPLY_ERROR) Fail("Redis HGET error: " + RedisReplyText(*reply));
    if (reply->type == REDIS_REPLY_NIL) {
      GetLogger().error("Index name '" + name + "' does not exist in Redis.");
      // Reported without the 4-character suffix of configuration item names.
      const std::string shown = name.size() >= 4 ? name.substr(0, name.size() - 4) : name;
      throw std::runtime_error("Index name '" + shown + "' does not exist in Redis.");
    }
    vorlix::Array2D<unsigned char> out;
    if (reply->type == REDIS_REPLY_STRING && reply->len > 0) {
      out = vorlix::Array2D<unsigned char>(1, reply->len);
      std::memcpy(out.data(), reply->str, reply->len);
    } else if (reply->type != REDIS_REPLY_STRING) {
      Fail(std::string("Redis HGET error: unexpected reply of type ") +
           RedisReplyTypeName(reply->type));
    }
    return out;
  });
}

bool RedisKeystore::ConfigItemExists(const std::string& name) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> bool {
    RedisReply reply = connection_->Command({"HEXISTS", config_hash_, name});
    if (!reply) Fail("Redis HEXISTS error: connection failure.");
    if (reply->type != REDIS_REPLY_INTEGER) {
      Fail("Redis HEXISTS error: " + (reply->type == REDIS_REPLY_ERROR
                                          ? RedisReplyText(*reply)
                                          : std::string("unexpected reply of type ") +
                                                RedisReplyTypeName(reply->type)));
    }
    // HEXISTS answers 1 when the field exists and 0 when it does not.
    return reply->integer == 1;
  });
}

void RedisKeystore::DeleteConfigItemImpl(const FencePass& pass, const std::string& name) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    if (const std::shared_ptr<WriteFence> fence = pass.Check()) {
      FencedWrite(*fence, pass.index(), config_hash_, "HDEL", {name});
      return;
    }
    RedisReply reply = Run("HDEL command failed for config item", {"HDEL", config_hash_, name});
    // HDEL answers with the number of fields removed. 0 means the item was absent, which is only a
    // warning.
    if (reply->type == REDIS_REPLY_INTEGER && reply->integer != 0) {
      GetLogger().info("Deleted config item for index " + name);
    } else {
      GetLogger().warning("No config item found for index " + name + " to delete.");
    }
  });
}

void RedisKeystore::DeleteIndexImpl(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    log.info("Deleting index from Redis");
    const uint64_t h = Namespace(index);
    // Two separate DELs remove the binary-named item hash and the decimal-named map hash. A
    // missing hash is a warning, not an error. If the second DEL fails, the items are already
    // gone.
    RedisReply items = Run("DEL command failed", {"DEL", Binary(h)});
    if (items->type == REDIS_REPLY_INTEGER && items->integer == 0) {
      log.warning("No index found with binary name " + std::to_string(h) + " to delete.");
    }
    RedisReply map = Run("DEL command failed", {"DEL", std::to_string(h)});
    if (map->type == REDIS_REPLY_INTEGER && map->integer == 0) {
      log.warning("No index found with string name " + std::to_string(h) + " to delete.");
    }
    log.info("Index successfully deleted from Redis");
  });
}

uint64_t RedisKeystore::GetTotalSize(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> uint64_t {
    RedisReply reply = Run("HLEN command failed", {"HLEN", Binary(Namespace(index))});
    // A non-integer reply counts as 0, the same as HLEN of a missing hash.
    return reply->type == REDIS_REPLY_INTEGER ? static_cast<uint64_t>(reply->integer) : 0;
  });
}

std::vector<unsigned long long> RedisKeystore::GetAllKeys(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> std::vector<unsigned long long> {
    auto& log = GetLogger();
    log.info("Getting all keys from Redis");
    RedisReply reply = Run("HKEYS command failed", {"HKEYS", Binary(Namespace(index))});
    std::vector<unsigned long long> keys;
    if (reply->type == REDIS_REPLY_ARRAY) {
      keys.reserve(reply->elements);
      for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* e = reply->element[i];
        // Only 8-byte fields, the Binary form, are decoded as keys; any other field is skipped.
        if (e->type != REDIS_REPLY_STRING || e->len != 8) continue;
        keys.push_back(vorlix::LoadLittleEndian64(reinterpret_cast<const unsigned char*>(e->str)));
      }
    }
    log.info("Retrieved " + std::to_string(keys.size()) + " keys from Redis");
    return keys;
  });
}

// Value sizes are kept in memory by value_sizes_; nothing is sent to the server.
void RedisKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) { value_sizes_.Set(index, size); }

size_t RedisKeystore::GetValueSizeImpl(const uint64_t& index) const { return value_sizes_.Get(index); }

std::string RedisKeystore::GetEffectiveHashName(const uint64_t& index) const {
  // Returns the decimal form, the name of the map hash, not the binary name of the item hash.
  return std::to_string(Namespace(index));
}

// FLUSHDB clears the whole SELECTed database, not only this keystore's hashes.
void RedisKeystore::FlushRedis() {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  // A broken connection is never reused (the bytes still in flight cannot be matched to commands
  // any more): OnServer replaces it first.
  OnServer([&] { Run("FLUSHDB command failed", {"FLUSHDB"}); });
}

}  // namespace vorlix_encrypted_index::internal::backing_store
