/*
 * Operation threads fill the counters and failure records, each under its own mutex. Flush takes
 * and zeroes them and turns them into JSON events. It places them after any events kept from
 * earlier failed sends, posts the batch with retries, and on failure requeues the newest of it.
 * The constructor configures one libcurl handle and starts a flusher thread that runs Flush each
 * interval or on request. The destructor stops that thread, aborting its transfer through the
 * progress callback, then runs one last single-attempt Flush. curl_mutex_ serialises every use of
 * the handle.
 */
#include "telemetry/telemetry_aggregator.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <curl/curl.h>

#include "crypto/secret_key.h"
#include "telemetry/curl_global.h"
#include "telemetry/telemetry_endpoint.h"
#include "telemetry/uuid.h"

namespace vorlix::internal {
namespace {

// TransferProgress is declared with int64_t parameters, so it matches libcurl's transfer-info
// callback only while curl_off_t is that same type.
static_assert(std::is_same_v<curl_off_t, int64_t>, "progress callback signature");

// System CA bundles, first readable one wins when no CA file is configured.
constexpr const char* kSystemCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt",
    "/etc/ssl/cert.pem",
};

// Tries per batch in SendEvents, the first included.
constexpr int kAttempts = 3;

// The newline is joined to the text first, so each line goes out in a single fwrite. The flush
// makes it appear at once.
void WriteStderr(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A path counts as readable when an ifstream can open it.
bool Readable(const std::string& path) {
  std::ifstream in(path);
  return in.good();
}

// Reports every byte as consumed. libcurl treats a shorter count as a write error and would fail
// the transfer over a reply body that is not needed.
size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Appends `line` to `list`; false when libcurl cannot (the list is kept).
bool AppendHeader(HeaderList& list, const std::string& line) {
  // When the list is non-empty, next is its same head; otherwise it is a new one-node list.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  // Released before the reset because reset would otherwise free the old head, which next still is
  // or still links to.
  list.release();
  list.reset(next);
  return true;
}

}  // namespace

// A value cast from outside the nine enumerators matches no case and falls through to "unknown".
const char* TelemetryEventTypeName(TelemetryEventType type) {
  switch (type) {
    case TelemetryEventType::GET: return "get";
    case TelemetryEventType::UPSERT: return "upsert";
    case TelemetryEventType::QUERY: return "query";
    case TelemetryEventType::DELETE: return "delete";
    case TelemetryEventType::INIT: return "init";
    case TelemetryEventType::TRAIN: return "train";
    case TelemetryEventType::DELETE_INDEX: return "delete_index";
    case TelemetryEventType::CREATE_INDEX: return "create_index";
    case TelemetryEventType::LIST_INDEXES: return "list_indexes";
  }
  return "unknown";
}

// TelemetrySetting yields nullopt for an unset or empty variable, so either leaves telemetry off
// or the CA choice automatic. The remaining fields keep their defaults.
TelemetryOptions TelemetryOptions::FromEnvironment() {
  TelemetryOptions options;
  options.url = TelemetrySetting(kTelemetryUrlVariable);
  options.ca_file = TelemetrySetting(kTelemetryCaFileVariable);
  return options;
}

void TelemetryAggregator::CurlDeleter::operator()(void* handle) const {
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

TelemetryAggregator::TelemetryAggregator(const std::string& api_key)
    : TelemetryAggregator(api_key, TelemetryOptions::FromEnvironment()) {}

TelemetryAggregator::TelemetryAggregator(const std::string& api_key, TelemetryOptions options)
    : api_key_(api_key), options_(std::move(options)) {
  // The explicit length 3 is needed so the NUL is part of the set; a plain literal would end
  // before it. The check runs before the URL test, so it also applies when telemetry is off.
  if (api_key_.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument(
        "API key must not contain carriage return, line feed or NUL characters");
  }
  // Every kind from 0 to 8 starts at zero, so the map already holds all nine keys that Flush and
  // PendingCount look at.
  for (int32_t type = 0; type <= 8; ++type) counters_[type] = 0;
  // Off: enabled_ stays false, and no handle or thread is made.
  if (!options_.url) return;

  events_url_ = TelemetryEventsUrl(*options_.url);
  // A copy, so a system bundle picked below does not change options_.
  std::optional<std::string> ca_file = options_.ca_file;
  if (ca_file) {
    if (!Readable(*ca_file)) {
      throw std::invalid_argument("Telemetry CA file cannot be read: " + *ca_file);
    }
  } else {
    // When no listed bundle is readable, ca_file stays empty and CAINFO is not set, leaving
    // libcurl's own default.
    for (const char* path : kSystemCaBundles) {
      if (Readable(path)) {
        ca_file = path;
        break;
      }
    }
  }

  InitializeCurl();
  curl_.reset(curl_easy_init());
  if (!curl_) throw std::runtime_error("[Telemetry] Failed to initialize curl handle");
  CURL* curl = static_cast<CURL*>(curl_.get());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which is required when transfers run on
  // threads other than the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardResponse);
  // Progress callbacks are off by default in libcurl; enabling them is what lets abort_transfers_
  // end a transfer under way.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TelemetryAggregator::TransferProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  enabled_ = true;

  // Started last, so FlushLoop finds the handle, URL and enabled_ all set. If the thread cannot
  // start, the constructor throws and unique_ptr releases the handle.
  flusher_ = std::thread([this] { FlushLoop(); });
}

TelemetryAggregator::~TelemetryAggregator() {
  if (!stop_.exchange(true)) {
    // From now on TransferProgress returns 1, so a curl_easy_perform under way on the flusher ends
    // with CURLE_ABORTED_BY_CALLBACK.
    abort_transfers_.store(true);
    {
      // Taking the wake mutex between setting stop_ and notifying means the flusher has either not
      // yet tested its predicate, and will see stop_, or is already waiting and gets the
      // notification. Without this, the wake-up could be lost until the deadline.
      std::lock_guard<std::mutex> lock(wake_mutex_);
    }
    wake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    // Cleared so the final Flush's own transfer is not aborted. stop_ stays true, which limits
    // that flush to a single attempt and no sleeps.
    abort_transfers_.store(false);
    // When off, no thread was joined, and this Flush just drops what is pending.
    Flush();
  }
  curl_.reset();
  vorlix_encrypted_index::internal::cryptography::WipeBytes(api_key_.data(), api_key_.size());
}

// The amount is capped at INT32_MAX before adding, so the int64_t sum cannot overflow, and the
// result is capped again. For example, a counter at 2,147,483,000 plus 1,000 gives 2,147,484,000,
// which is stored as 2,147,483,647.
void TelemetryAggregator::AddCount(TelemetryEventType type, int64_t amount) {
  if (amount < 1) return;
  std::lock_guard<std::mutex> lock(counter_mutex_);
  int32_t& counter = counters_[static_cast<int32_t>(type)];
  const int64_t sum = static_cast<int64_t>(counter) +
                      std::min<int64_t>(amount, std::numeric_limits<int32_t>::max());
  counter = static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

void TelemetryAggregator::RecordError(const std::string& description) {
  if (description.empty()) return;
  // The time is read before locking, so it is when the failure was recorded, not when the lock was
  // won.
  TelemetryErrorRecord record{description, time(nullptr)};
  std::lock_guard<std::mutex> lock(error_mutex_);
  AppendError(std::move(record));
}

void TelemetryAggregator::AppendError(TelemetryErrorRecord record) {
  // At 128 records the oldest goes first, so a burst keeps only the latest 128.
  if (errors_.size() >= kMaxErrorRecords) errors_.pop_front();
  errors_.push_back(std::move(record));
}

int32_t TelemetryAggregator::PendingCount(TelemetryEventType type) const {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  auto it = counters_.find(static_cast<int32_t>(type));
  // find rather than operator[], so this const read never inserts a key; a missing kind reads as
  // 0.
  return it == counters_.end() ? 0 : it->second;
}

std::vector<TelemetryErrorRecord> TelemetryAggregator::PendingErrors() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return std::vector<TelemetryErrorRecord>(errors_.begin(), errors_.end());
}

void TelemetryAggregator::RequestFlush() {
  // When off there is no flusher to wake, and the flag would never be read.
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Set under wake_mutex_, so the flusher's predicate, which it tests under the same mutex,
    // cannot miss it.
    flush_requested_ = true;
  }
  wake_.notify_all();
}

void TelemetryAggregator::FlushLoop() {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  while (!stop_.load()) {
    // The deadline is recomputed on each pass, so the interval counts from the end of the previous
    // flush.
    const auto deadline = std::chrono::steady_clock::now() + options_.flush_interval;
    wake_.wait_until(lock, deadline, [this] { return stop_.load() || flush_requested_; });
    if (stop_.load()) break;
    // Cleared before flushing, so a request made during this flush triggers another pass straight
    // away.
    flush_requested_ = false;
    // Released around Flush: SendEvents sleeps through SleepUnlessStopping, which takes this same
    // mutex, and RequestFlush must not wait for the network.
    lock.unlock();
    Flush();
    lock.lock();
  }
}

void TelemetryAggregator::Flush() {
  try {
    // One time is used for all count events of this flush. Failure events keep their own record
    // time.
    const time_t now = time(nullptr);
    std::vector<std::pair<int32_t, int32_t>> counts;
    {
      std::lock_guard<std::mutex> lock(counter_mutex_);
      for (auto& [type, value] : counters_) {
        // Only non-zero counters become events and are reset; zero counters send nothing.
        if (value > 0) {
          counts.emplace_back(type, value);
          value = 0;
        }
      }
    }
    std::deque<TelemetryErrorRecord> records;
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      records.swap(errors_);
    }
    if (!enabled_) return;  // off: taken and dropped unsent

    std::vector<nlohmann::json> fresh;
    fresh.reserve(counts.size() + records.size());
    for (const auto& [type, value] : counts) {
      fresh.push_back({{"uuid", GenerateUUID()},
                       {"type", TelemetryEventTypeName(static_cast<TelemetryEventType>(type))},
                       {"count", value},
                       {"timestamp", static_cast<int64_t>(now)}});
    }
    for (auto& record : records) {
      fresh.push_back({{"uuid", GenerateUUID()},
                       {"type", "error"},
                       {"description", std::move(record.description)},
                       {"timestamp", static_cast<int64_t>(record.timestamp)}});
    }

    std::vector<nlohmann::json> batch;
    {
      std::lock_guard<std::mutex> lock(retry_mutex_);
      // With nothing queued and nothing fresh, no request is made.
      if (retry_queue_.empty() && fresh.empty()) return;
      // The queue is taken whole, so older events lead the batch ahead of fresh ones, and the
      // queue is empty while this send runs unlocked.
      batch.swap(retry_queue_);
    }
    batch.insert(batch.end(), std::make_move_iterator(fresh.begin()),
                 std::make_move_iterator(fresh.end()));

    if (SendEvents(batch)) return;

    // The queue may have been refilled by another Flush during the send, so its size is read again
    // under the lock.
    std::lock_guard<std::mutex> lock(retry_mutex_);
    const size_t queued = retry_queue_.size();
    const size_t n = batch.size();
    if (queued + n <= kMaxRetryQueue) {
      retry_queue_.insert(retry_queue_.end(), std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
      return;
    }
    // Keeps the newest events, from the tail of the batch. For example, with 0 queued and a batch
    // of 1,200, room is 1,000, and the first 200 (the oldest, retried ones) are dropped and
    // reported. When the queue is already full, room is 0 and the whole batch goes.
    const size_t room = kMaxRetryQueue > queued ? kMaxRetryQueue - queued : 0;
    retry_queue_.insert(retry_queue_.end(), std::make_move_iterator(batch.end() - room),
                        std::make_move_iterator(batch.end()));
    WriteStderr("[Telemetry] Warning: Retry queue size limit reached, discarding " +
                std::to_string(n - room) + " older events.");
    // Taken while retry_mutex_ is held; no other path holds error_mutex_ while waiting for
    // retry_mutex_. The record reports the loss at the next flush.
    std::lock_guard<std::mutex> error_lock(error_mutex_);
    AppendError({"Retry queue size limit reached, discarding older events.", time(nullptr)});
  } catch (const std::exception& e) {
    WriteStderr(std::string("[Telemetry] Flush failed: ") + e.what());
  } catch (...) {
    WriteStderr("[Telemetry] Flush failed");
  }
}

bool TelemetryAggregator::SendEvents(const std::vector<nlohmann::json>& events) {
  if (events.empty()) return true;
  nlohmann::json body;
  body["events"] = events;
  // Serialised once for all attempts: compact, UTF-8 written as is, with invalid UTF-8 replaced by
  // U+FFFD rather than making dump throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (PostOnce(text, attempt)) return true;
    // Once stopping (the destructor's last flush), a batch gets one attempt only.
    if (attempt == kAttempts || stop_.load()) return false;
    // The sleep grows with the attempt: 1 × retry_delay after the first failure, 2 × after the
    // second. A stop during the sleep ends the send.
    if (!SleepUnlessStopping(options_.retry_delay * attempt)) return false;
  }
  return false;
}

bool TelemetryAggregator::PostOnce(const std::string& body, int attempt) {
  HeaderList headers;
  // libcurl drops a header written "name:" with nothing after it; "name;" sends it empty.
  const std::string key_header = api_key_.empty() ? "x-api-key;" : "x-api-key: " + api_key_;
  if (!AppendHeader(headers, "Content-Type: application/json") ||
      !AppendHeader(headers, key_header)) {
    // curl_slist_append fails only for lack of memory, so that is the error reported.
    WriteStderr("[Telemetry] CURL error: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)) +
                " on attempt " + std::to_string(attempt));
    return false;
  }
  CURLcode code;
  long status = 0;
  {
    // Flush may run on the flusher and on a calling thread at once, and both would otherwise drive
    // the single handle.
    std::lock_guard<std::mutex> lock(curl_mutex_);
    CURL* curl = static_cast<CURL*>(curl_.get());
    curl_easy_setopt(curl, CURLOPT_URL, events_url_.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS; body belongs to SendEvents and outlives curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The size is given explicitly, so libcurl does not measure the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    code = curl_easy_perform(curl);
    // The status is read only after a completed transfer; otherwise it stays 0.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers to this call's body and headers.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return false;  // given up because the aggregator stops
  if (code != CURLE_OK) {
    WriteStderr("[Telemetry] CURL error: " + std::string(curl_easy_strerror(code)) +
                " on attempt " + std::to_string(attempt));
    return false;
  }
  // Redirects are not followed, so a 3xx reply counts as a failed attempt.
  if (status >= 200 && status <= 299) return true;
  WriteStderr("[Telemetry] HTTP error " + std::to_string(status) + " on attempt " +
              std::to_string(attempt));
  return false;
}

bool TelemetryAggregator::SleepUnlessStopping(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  // wait_for with a predicate returns true once stop_ is set, whether by the destructor's
  // notification or before the wait began. The negation turns that into false for "stopping".
  return !wake_.wait_for(lock, delay, [this] { return stop_.load(); });
}

// libcurl calls this repeatedly during a transfer. A non-zero return makes curl_easy_perform stop
// with CURLE_ABORTED_BY_CALLBACK.
int TelemetryAggregator::TransferProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
  return static_cast<TelemetryAggregator*>(self)->abort_transfers_.load() ? 1 : 0;
}

}  // namespace vorlix::internal
