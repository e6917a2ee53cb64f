// Usage telemetry of one client: per-kind operation counters and failure texts, turned into JSON
// events and posted over HTTPS by a flusher thread every 10 seconds.
//
// Request: POST <server>/v1/telemetry/events with the headers "Content-Type: application/json"
// and "x-api-key: <api key>", body {"events":[...]} written compactly as UTF-8 (invalid UTF-8 in
// a failure text is replaced by U+FFFD). Events, keys in ascending order:
//   usage count  {"count":n,"timestamp":<flush time>,"type":"<kind>","uuid":"<uuid>"}
//   failure      {"description":"<text>","timestamp":<record time>,"type":"error","uuid":"<uuid>"}
// A 2xx status means delivered. A batch is tried up to three times (sleeps of 1 and 2 seconds
// between attempts, cut short when the aggregator stops); an undelivered batch waits in a retry
// queue of at most 1,000 events (newest kept) and is sent first by the next flush. Certificate
// and host-name checks are always on.
//
// Telemetry never changes the result of an operation: delivery problems are written to standard
// error (lines beginning "[Telemetry] ") and never thrown to callers, nothing raised on the flusher
// thread ends the process, and the calls operations make (AddCount, RecordError, RequestFlush)
// only take a mutex briefly: they never wait for the network.
//
// Without a server (VORLIX_TELEMETRY_URL unset) the aggregator is off: no thread, no libcurl
// handle, no network call; counts and failure texts are still kept (bounded) and every flush
// drops them unsent.
//
// Thread-safety: every member may be called from any thread. Held through std::shared_ptr by a
// client and the indexes it made.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlix::internal {

enum class TelemetryEventType : int32_t {
  GET = 0,           // "get": ids read by Get and ListIDs
  UPSERT = 1,        // "upsert": rows upserted
  QUERY = 2,         // "query": queries x top_k
  DELETE = 3,        // "delete": ids deleted
  INIT = 4,          // "init": never counted
  TRAIN = 5,         // "train": one per training
  DELETE_INDEX = 6,  // "delete_index": one per index deletion
  CREATE_INDEX = 7,  // "create_index": one per CreateIndex call
  LIST_INDEXES = 8,  // "list_indexes": one per ListIndexes call
};

// The event "type" text of a kind; "unknown" for a value outside the enumeration.
const char* TelemetryEventTypeName(TelemetryEventType type);

struct TelemetryErrorRecord {
  std::string description;
  time_t timestamp = 0;  // seconds since the epoch when recorded
};

struct TelemetryOptions {
  // Server as "https://host[:port]"; std::nullopt turns telemetry off.
  std::optional<std::string> url;
  // CA bundle that certifies the server; std::nullopt: the first readable system bundle of a fixed
  // list, else libcurl's own default.
  std::optional<std::string> ca_file;
  std::chrono::milliseconds flush_interval{10000};
  // The sleep after failed attempt a (1 or 2) is a x retry_delay.
  std::chrono::milliseconds retry_delay{1000};
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds connect_timeout{5000};

  // Defaults with url and ca_file from VORLIX_TELEMETRY_URL and VORLIX_TELEMETRY_CA_FILE (an
  // empty value counts as unset).
  static TelemetryOptions FromEnvironment();
};

class TelemetryAggregator {
 public:
  // Most failure records held between flushes (the oldest is dropped for a new one).
  static constexpr size_t kMaxErrorRecords = 128;
  // Most events waiting for another attempt.
  static constexpr size_t kMaxRetryQueue = 1000;

  // An aggregator configured from the environment (TelemetryOptions::FromEnvironment).
  explicit TelemetryAggregator(const std::string& api_key);

  // With a server, initialises libcurl (once per process), makes the handle and starts the
  // flusher. Throws std::invalid_argument when `api_key` holds a carriage return, line feed or NUL
  // (checked also when telemetry is off), for a server that is not https://host[:port]
  // (telemetry_endpoint.h) and for a CA file that cannot be read; std::runtime_error
  // "[Telemetry] Failed to initialize curl handle" when libcurl cannot make a handle;
  // std::system_error when the thread cannot start.
  TelemetryAggregator(const std::string& api_key, TelemetryOptions options);

  // Stops the flusher (a transfer it has under way is abandoned), flushes once more on this thread
  // with a single attempt (bounded by the request time-out), releases the handle and wipes the API
  // key. What is still undelivered is lost. Never throws.
  ~TelemetryAggregator();

  TelemetryAggregator(const TelemetryAggregator&) = delete;
  TelemetryAggregator& operator=(const TelemetryAggregator&) = delete;

  // Whether a server is configured.
  bool enabled() const { return enabled_; }

  // Adds `amount` to the counter of `type`, saturating at INT32_MAX. Amounts below 1 are ignored.
  void AddCount(TelemetryEventType type, int64_t amount);

  // Records a failure text with the current time; an empty text is ignored.
  void RecordError(const std::string& description);

  // Sends everything pending now, on the calling thread (up to three attempts with sleeps). The
  // flusher and the destructor use it; operations call RequestFlush instead. Never throws.
  void Flush();

  // Asks the flusher to flush at once and returns without waiting (nothing when off).
  void RequestFlush();

  // What the next flush would take: the counter of `type` and the failure records, oldest first.
  int32_t PendingCount(TelemetryEventType type) const;
  std::vector<TelemetryErrorRecord> PendingErrors() const;

 private:
  void FlushLoop();
  // One POST with up to three attempts; true once a 2xx status came back.
  bool SendEvents(const std::vector<nlohmann::json>& events);
  // One transfer; true on a 2xx status. Writes the failure line otherwise.
  bool PostOnce(const std::string& body, int attempt);
  // Sleeps `delay` unless the aggregator stops first; false when it stops.
  bool SleepUnlessStopping(std::chrono::milliseconds delay);
  void AppendError(TelemetryErrorRecord record);  // caller holds error_mutex_
  static int TransferProgress(void* self, int64_t, int64_t, int64_t, int64_t);

  std::string api_key_;
  TelemetryOptions options_;
  bool enabled_ = false;
  std::string events_url_;

  std::atomic<bool> stop_{false};
  // Set while the destructor waits for the flusher: makes a transfer under way give up.
  std::atomic<bool> abort_transfers_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool flush_requested_ = false;  // guarded by wake_mutex_

  mutable std::mutex counter_mutex_;
  std::map<int32_t, int32_t> counters_;

  mutable std::mutex error_mutex_;
  std::deque<TelemetryErrorRecord> errors_;

  std::mutex retry_mutex_;
  std::vector<nlohmann::json> retry_queue_;

  std::mutex curl_mutex_;
  struct CurlDeleter {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, CurlDeleter> curl_;

  std::thread flusher_;
};

}  // namespace vorlix::internal
