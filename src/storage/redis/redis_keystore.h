// The Keystore of the location REDIS: one role of an index kept in a Redis server, over one
// connection of its own (TCP, or TLS when the connection string asks for it; see
// redis_connection_params.h for the keys). A client owns six of these, one per role.
//
// Layout, in the database selected by `db`, with h = hashed_index_name(index, role):
//   items         hash named by h as 8 bytes (least significant first); field: the item key as
//                 8 bytes (least significant first); value: the bytes as pushed
//   map entry     hash named by h as unsigned decimal text; field: the map key in decimal;
//                 value: the map bytes
//   map version   the same hash; field: the version key in decimal; value: the version in decimal
//   config items  hash named by the DBConfig's table_name; field: the item name; value: its bytes
// A missing version field means version 0. Map updates run as one server-side script, so a
// compare-and-set is atomic against every other client of the server. GetTotalSize and
// GetAllKeys count and list item fields only: the map entry lives in the other hash.
//
// Write fences (storage/write_fence.h): the anchors are fields of the hash "<table_name>:write-
// fences" (field: the index id in decimal; value: the owner's token). While a fence is
// registered, every write is one server-side script that first compares the anchor with the
// owner's token and writes nothing (FenceLost) when they differ; a claim is one script too.
//
// Fork: a keystore inherited by a forked child opens a connection of its own at its first
// operation (RedisConnection never lets a child use the parent's); one that another thread of the
// parent was using at the fork throws std::runtime_error kHeldAtFork (common/inheritable_mutex.h)
// in the child instead of waiting for it.
//
// Thread-safe: every operation that talks to the server holds the keystore's mutex for its whole
// length.
//
// Connection: a connection that failed is replaced by the next operation with a new one set up as
// at construction (TLS, AUTH, SELECT, PING), and an operation that lost its connection half-way
// runs once more on the new one (store_unavailable.h). Before the new connection is used, the one
// given up is ended at the server (CLIENT KILL ID, with the id CLIENT ID gave when it was
// opened): a command of it that the server has not run yet (still on its way, or waiting behind a
// busy server) then never runs, so no write of it can land after an operation of the new
// connection (a failed write is settled by reading what is stored; that read must not be
// overtaken). This needs a user allowed CLIENT ID and CLIENT KILL; a server that refuses them is
// used all the same, without that promise, and says so in one WARNING. When the server cannot be reached,
// operations throw StoreUnavailableError "Redis connection lost: <why the new connection
// failed>" at once (a refused connection within a fraction of a second; a server that does not
// answer after about one 5 s connect time-out). A server that answers but is not ready yet
// (LOADING its data set after a restart, BUSY with a script: NotReadyReply) is waited for within
// the 5 s connect time-out, at construction too, and then gives StoreUnavailableError.
//
// Errors: std::invalid_argument for bad arguments; std::runtime_error for a failed command (the
// operation's own text, for example "HGET command failed"), for an error reply of the server (the
// operation's text followed by ": " and the server's text) and for a reply of the wrong shape.
// A server error is never read as success or as absent data. Version conflicts are not errors:
// PushMapImpl returns false.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/inheritable_mutex.h"
#include "storage/keystore.h"
#include "storage/value_sizes.h"
#include "storage/redis/redis_connection.h"
#include "storage/redis/redis_connection_params.h"

namespace vorlix_encrypted_index::internal::backing_store {

class RedisKeystore : public Keystore {
 public:
  // Connects (5 s time-out), turns on TLS when asked, authenticates when a password is given,
  // selects the database and checks the connection with PING. Throws:
  //   std::invalid_argument "Invalid DBConfig: missing db_connection_string or table_name.";
  //   the std::invalid_argument of ValidateConnectionParams; the std::invalid_argument of RedisPort
  //   for a port without leading digits or outside 1 to 65535;
  //   StoreUnavailableError "Failed to connect to Redis: <reason>"; std::runtime_error
  //   "SSL configuration failed:
  //   <reason>", "Redis authentication failed: <reason>", "Failed to select Redis database
  //   (db=<n>): <reason>", "Failed to select Redis database: unexpected reply: <text>",
  //   "Connection verification failed: <reason>". A server not ready yet is asked again, 100 ms
  //   apart, until the connect time-out has passed; then StoreUnavailableError
  //   "Failed to connect to Redis: Connection verification failed: PING command failed: LOADING
  //   ..." (CRITICAL line).
  // Nothing is logged here except a WARNING when certificate checks are turned off and a
  // CRITICAL line when PING gets no reply.
  RedisKeystore(vorlix::DBConfig config, const BackingStoreType& role);
  ~RedisKeystore() override;

  // Pipelined HSETs, one per key in the caller's order (a repeated key: the later row wins).
  // Throws std::invalid_argument for no keys, rows != keys, or a row width other than the value
  // size; std::runtime_error "HSET command failed in batch execution" when a write fails (the
  // writes the server accepted stay; every reply of the batch is read before the throw).
  void BatchPushItemsImpl(const FencePass& pass,
                          const uint64_t& index, const std::vector<uint64_t>& keys,
                          const vorlix::Array2D<unsigned char>& rows) override;
  // As above; empty values are skipped (an older value of that key stays).
  void BatchPushVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<unsigned char>>& values) override;
  void PushItemImpl(const FencePass& pass,
                    const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length) override;
  // Atomic on the server. The stored version text must equal the expected one exactly (none
  // stored counts as "0"). Throws std::runtime_error "EVAL command failed" when the command fails
  // or the server answers with an error.
  bool PushMapImpl(const FencePass& pass,
                   const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                   size_t length, const uint64_t& version_key, uint64_t expected) override;
  void BatchDeleteItemsImpl(const FencePass& pass,
                            const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) override;
  // An empty array for a missing key or an empty stored value.
  vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override;
  // An unreadable version text is logged as a WARNING and read as 0.
  GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override;
  // One HMGET for all keys; the reply must hold exactly one element per key. A missing key, or a
  // stored value whose length is not the value size (logged as a WARNING), gives a zero row;
  // other rows never move. Value size 0 with keys throws std::invalid_argument.
  vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override;
  // One HMGET for all keys; exactly one element per key. Failures are rethrown as
  // std::runtime_error after an ERROR line "Exception in BatchGetVariable: <text>".
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  // Throws std::runtime_error "Index name '<name without its last 4 characters>' does not exist
  // in Redis." for a missing item. An empty item gives an empty array.
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  // Deletes the item hash and the map hash of the index; configuration items stay.
  void DeleteIndexImpl(const uint64_t& index) override;
  uint64_t GetTotalSize(const uint64_t& index) override;
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  // One value size for the whole keystore (8 until set); the index is ignored.
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  std::vector<uint8_t> ReadWriteFence(const uint64_t& index) override;
  bool ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                       const std::vector<uint8_t>& mine) override;
  bool ChecksWriteFence() const override { return true; }
  vorlix::Location GetLocation() override { return vorlix::Location::REDIS; }
  BackingStoreType GetBackingStoreType() override { return role_; }

  // Holds the next write of the config item `name` (HeldConfigWrite): its command is queued on the connection
  // but not sent, the connection is given up as one that stopped answering, and `hold` gets a
  // `deliver` that sends the command on that connection later and returns whether the server
  // wrote the item; then the write throws StoreUnavailableError. One write only. For tests of a
  // write that lands late.
  void hold_next_config_write_for_testing(const std::string& name, HeldConfigWrite hold) {
    std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
    held_config_name_ = name;
    held_config_write_ = std::move(hold);
  }

  // The name of the index's map hash: h in unsigned decimal text.
  std::string GetEffectiveHashName(const uint64_t& index) const;

  // Empties the whole selected database (FLUSHDB). Not used by the keystore itself. Throws
  // std::runtime_error "FLUSHDB command failed" when the server refuses.
  void FlushRedis();

 private:
  uint64_t Namespace(uint64_t index) const { return hashed_index_name(index, role_); }
  // A new connection set up from params_ (see the constructor for its failures).
  std::unique_ptr<RedisConnection> OpenSession() const;
  // Connection handling (see Connection above). Callers hold mutex_.
  bool Lost() const;
  void ConnectAgain();
  template <typename Op>
  auto OnServer(Op&& op) -> decltype(op());
  // Appends one HSET without waiting for its reply. Caller holds the mutex.
  void QueueRedisPushCommand(const std::string& hash, uint64_t key, const unsigned char* data,
                             size_t length);
  // Reads the replies of `count` queued commands; throws after reading them all when one failed.
  void ExecuteRedisPushCommands(size_t count);
  // One HMGET of all keys on the item hash; the reply is an array of one element per key.
  RedisReply PrepareRedisGetCommand(const uint64_t& index, const std::vector<uint64_t>& keys);
  // Runs one command. Throws std::runtime_error `failure` when it fails, and `failure` + ": " +
  // the server's text on an error reply (both logged at ERROR). Caller holds the mutex.
  RedisReply Run(const std::string& failure, const std::vector<std::string_view>& args);

  // One script that writes (HSET field value ..., or HDEL field ...) into `hash` only while the
  // anchor of `index` holds the fence's token; otherwise marks the fence lost and throws
  // FenceLost. Caller holds the mutex.
  void FencedWrite(WriteFence& fence, uint64_t index, const std::string& hash, const char* command,
                   const std::vector<std::string_view>& arguments);
  std::string FenceHash() const { return config_hash_ + ":write-fences"; }
  // The arguments of FencedWrite's script; `field` holds the anchor's field for them.
  std::vector<std::string_view> FencedWriteArgs(const WriteFence& fence, uint64_t index,
                                                const std::string& hash, const char* command,
                                                const std::vector<std::string_view>& arguments,
                                                const std::string& fence_hash,
                                                std::string* field) const;
  // The seam of hold_next_config_write_for_testing: queues `args`, gives the connection up and
  // throws.
  [[noreturn]] void HoldConfigWrite(const std::vector<std::string_view>& args, bool fenced);
  // Asks the server for the id of the connection just opened (client_id_; left empty, with one
  // WARNING per keystore, when the server refuses).
  void NoteClientId();
  // Takes the connection away from the keystore (the next operation connects again) and adds its
  // id to those given up.
  std::unique_ptr<RedisConnection> GiveUpConnection();
  // Ends every connection given up (CLIENT KILL ID) over the connection just opened. Throws
  // std::runtime_error when a kill fails (those not ended yet stay listed); a kill the server
  // refuses this user (NOPERM) is logged at WARNING and not tried again.
  void EndConnectionsGivenUp();

  ValueSizes value_sizes_;
  std::unique_ptr<RedisConnection> connection_;
  ConnectionParams params_;  // may hold the password: never logged, never in an error text
  int port_ = 0;
  int db_ = 0;
  std::string config_hash_;
  BackingStoreType role_;
  vorlix::InheritableMutex mutex_;
  std::string client_id_;               // of connection_ (CLIENT ID); empty when unknown
  bool client_id_refused_ = false;
  std::vector<std::string> given_up_;   // ids of connections given up, not ended yet
  std::string held_config_name_;
  HeldConfigWrite held_config_write_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
