/*
 * Turns S3 bucket and object operations into signed HTTP requests and their answers into S3Outcome
 * values. Each operation builds a Request for Execute, or for ExecuteAll when there are many;
 * these resolve the URL through ResolveTarget, sign with SigV4 in Sign, send through the
 * HttpClient and map each reply in ToOutcome. Transient failures are retried, three attempts in
 * all, with jittered backoff, each attempt re-signed and given only the time left before a
 * deadline drawn from ServerReplyTimeout and WaitEnd. Failures that got no answer may end in
 * FenceLost instead of a returned outcome.
 */
#include "storage/s3/s3_client.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/logger.h"
#include "storage/s3/s3_config.h"
#include "storage/server_wait.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

constexpr int kMaxAttempts = 3;
// Sent as the payload hash when a request has neither a body pointer nor a size.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Regions starting with "cn-", such as cn-north-1, use amazonaws.com.cn; all others use
// amazonaws.com.
std::string ProviderDomain(const std::string& region) {
  return region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
}

// Wall-clock seconds, because the signed x-amz-date must be calendar time.
long long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sleeps base plus a random part below base, base doubling per step: step 0 waits 50-99 ms, step 1
// 100-199 ms; each thread has its own generator.
void Backoff(int attempt) {
  thread_local std::minstd_rand rng(std::random_device{}());
  int base_ms = 50 << attempt;
  std::this_thread::sleep_for(std::chrono::milliseconds(base_ms + rng() % base_ms));
}

// MD5 gives 16 bytes, which EVP_EncodeBlock turns into 24 Base64 characters; its return value
// excludes the terminating NUL.
std::string Base64Md5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 computation failed");
  }
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

}  // namespace

// An empty error code counts too, covering replies with no error document to parse, such as those
// to HEAD.
bool S3Outcome::IsNotFound() const {
  return http_status == 404 &&
         (error_code.empty() || error_code == "NoSuchKey" || error_code == "NotFound");
}

S3Client::S3Client(S3ClientSettings settings) : settings_(std::move(settings)) {
  scheme_ = "https";
  if (!settings_.endpoint.empty()) {
    std::string rest = EndpointWithoutUserInfo(settings_.endpoint);
    size_t sep = rest.find("://");
    if (sep != std::string::npos) {
      scheme_ = rest.substr(0, sep);
      for (char& c : scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest = rest.substr(sep + 3);
      if (scheme_ != "http" && scheme_ != "https") {
        throw std::invalid_argument("Invalid S3 endpoint: the scheme must be http or https");
      }
    }
    // Query and fragment are dropped, and trailing slashes removed below so base_path_ + "/" +
    // bucket never holds a double slash.
    rest = rest.substr(0, rest.find_first_of("?#"));
    size_t slash = rest.find('/');
    endpoint_host_ = rest.substr(0, slash);
    if (slash != std::string::npos) base_path_ = rest.substr(slash);
    while (!base_path_.empty() && base_path_.back() == '/') base_path_.pop_back();
    if (endpoint_host_.empty()) throw std::invalid_argument("Invalid S3 endpoint: the host is empty");
  }
  http_ = std::make_unique<HttpClient>(settings_.http);
}

// Virtual-hosted style needs no custom endpoint, path style off and a bucket without dots;
// otherwise the bucket leads the path. Example: bucket logs and region eu-west-1 give host
// logs.s3.eu-west-1.amazonaws.com, or with path style s3.eu-west-1.amazonaws.com and a path
// starting /logs.
S3Client::Target S3Client::ResolveTarget(const std::string& bucket, const std::string& key,
                                         bool bucket_level) const {
  const std::string encoded_key = sigv4::UriEncode(key, false);
  Target target;
  const bool virtual_host = endpoint_host_.empty() && !settings_.path_style &&
                            bucket.find('.') == std::string::npos;
  if (virtual_host) {
    target.host = bucket + ".s3." + settings_.region + "." + ProviderDomain(settings_.region);
    target.canonical_uri = "/" + encoded_key;
  } else {
    target.host = endpoint_host_.empty()
                      ? "s3." + settings_.region + "." + ProviderDomain(settings_.region)
                      : endpoint_host_;
    target.canonical_uri = base_path_ + "/" + bucket;
    if (!bucket_level) target.canonical_uri += "/" + encoded_key;
  }
  // The URL carries canonical_uri exactly as signed, and the HTTP client sends paths as given, so
  // signed and sent paths match.
  target.url = scheme_ + "://" + target.host + target.canonical_uri;
  return target;
}

// Re-signs on every call with the current time, so a retry never resends a stale date. Signed
// headers are the caller's plus host, x-amz-date, x-amz-content-sha256 and, with a session token,
// x-amz-security-token; Authorization is appended after the copy, so it is sent but not itself
// signed.
HttpRequest S3Client::Sign(const Request& request) const {
  Target target = ResolveTarget(request.bucket, request.key, request.bucket_level);
  HttpRequest http;
  http.method = request.method;
  http.url = target.url;
  // The same canonical query goes into the URL and, through signable.query, into the signature.
  std::string query = sigv4::CanonicalQueryString(request.query);
  if (!query.empty()) http.url += "?" + query;
  http.body = request.body;
  http.body_size = request.body_size;

  sigv4::SignableRequest signable;
  signable.method = request.method;
  signable.canonical_uri = target.canonical_uri;
  signable.query = request.query;
  // Hashes whenever a pointer or a size is given, so an empty PUT with a non-null pointer hashes
  // zero bytes.
  signable.payload_hash = request.body != nullptr || request.body_size > 0
                              ? sigv4::Sha256Hex(request.body, request.body_size)
                              : kEmptyPayloadHash;
  auto [amz_date, date] = sigv4::AmzDate(NowSeconds());
  signable.headers = request.headers;
  signable.headers.emplace_back("host", target.host);
  signable.headers.emplace_back("x-amz-date", amz_date);
  signable.headers.emplace_back("x-amz-content-sha256", signable.payload_hash);
  const AwsCredentials& credentials = settings_.credentials;
  if (!credentials.empty() && !credentials.session_token.empty()) {
    signable.headers.emplace_back("x-amz-security-token", credentials.session_token);
  }
  http.headers = signable.headers;
  // Without credentials the request goes out unsigned.
  if (!credentials.empty()) {
    http.headers.emplace_back("Authorization",
                              sigv4::AuthorizationHeader(credentials, signable, amz_date,
                                                         settings_.region, "s3"));
  }
  return http;
}

// 2xx is success with the body; status 0 means no answer and carries the transport error; any
// other status takes its message from the parsed error document, then its code, then e.g. "HTTP
// 404". The ETag is read whatever the status.
S3Outcome S3Client::ToOutcome(HttpResponse response) {
  S3Outcome outcome;
  outcome.http_status = response.status;
  outcome.etag = response.Header("etag");
  if (response.status >= 200 && response.status < 300) {
    outcome.success = true;
    outcome.body = std::move(response.body);
    return outcome;
  }
  if (response.status == 0) {
    outcome.message = "Network error: " + response.error;
    return outcome;
  }
  S3ErrorDocument error = ParseS3Error(response.body);
  outcome.error_code = error.code;
  if (!error.message.empty()) {
    outcome.message = error.message;
  } else if (!error.code.empty()) {
    outcome.message = error.code;
  } else {
    outcome.message = "HTTP " + std::to_string(response.status);
  }
  outcome.body = std::move(response.body);
  return outcome;
}

// Network failures, throttling and the listed server errors are retried, as are SlowDown and
// RequestTimeout codes arriving with any other status, such as 400.
bool S3Client::IsTransient(const S3Outcome& outcome) {
  switch (outcome.http_status) {
    case 0:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return outcome.error_code == "SlowDown" || outcome.error_code == "RequestTimeout";
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline`; 0 once it has passed.
long TimeLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// After requests that got no answer: throws FenceLost when the calling thread's rebuild lease
// ended before the answer was due (server_wait.h).
void ThrowIfWaitOutlastedLease(Clock::time_point due, Clock::time_point started) {
  // Throws only while the deadline has not yet passed, that is when the wait stopped early, and
  // WaitFenceRanOut reports so for the start time.
  if (Clock::now() < due && WaitFenceRanOut(started)) {
    encrypted_index::GetLogger().error(kWaitOutlastedLease);
    throw FenceLost(kWaitOutlastedLease);
  }
}

}  // namespace

S3Outcome S3Client::Execute(const Request& request) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + ServerReplyTimeout();
  S3Outcome outcome;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) Backoff(attempt - 1);
    // A wait cut at the end of a rebuild lease that was renewed meanwhile is tried again.
    const long left = TimeLeft(WaitEnd(deadline, started));
    if (left == 0) break;  // the outcome of the last attempt stands
    HttpRequest signed_request = Sign(request);
    // Each attempt gets only the time left, so the last cannot run past the wait end.
    signed_request.timeout_ms = left;
    outcome = ToOutcome(http_->Perform(signed_request));
    // Success and non-transient failures such as 404 end the loop at once.
    if (outcome.success || !IsTransient(outcome)) break;
  }
  // Only a failure with no answer at all may become FenceLost.
  if (!outcome.success && outcome.http_status == 0) ThrowIfWaitOutlastedLease(deadline, started);
  return outcome;
}

// Retries only each round's transient failures; the others keep their outcome. PerformAll keeps
// request order, so responses[j] belongs to pending[j].
std::vector<S3Outcome> S3Client::ExecuteAll(const std::vector<Request>& requests) {
  std::vector<S3Outcome> outcomes(requests.size());
  std::vector<size_t> pending(requests.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + ServerReplyTimeout();
  for (int attempt = 0; attempt < kMaxAttempts && !pending.empty(); ++attempt) {
    if (attempt > 0) Backoff(attempt - 1);
    const long left = TimeLeft(WaitEnd(deadline, started));
    if (left == 0) break;  // the outcomes of the last attempt stand
    std::vector<HttpRequest> batch;
    batch.reserve(pending.size());
    for (size_t i : pending) {
      batch.push_back(Sign(requests[i]));
      batch.back().timeout_ms = left;
    }
    std::vector<HttpResponse> responses = http_->PerformAll(batch);
    std::vector<size_t> again;
    for (size_t j = 0; j < pending.size(); ++j) {
      S3Outcome outcome = ToOutcome(std::move(responses[j]));
      if (!outcome.success && IsTransient(outcome)) again.push_back(pending[j]);
      outcomes[pending[j]] = std::move(outcome);
    }
    pending.swap(again);
  }
  // Requests still failing transiently after the last round, or left when time ran out, may turn
  // into FenceLost.
  if (!pending.empty()) ThrowIfWaitOutlastedLease(deadline, started);
  return outcomes;
}

S3Outcome S3Client::HeadBucket(const std::string& bucket) {
  Request request("HEAD", bucket, {}, true);
  return Execute(request);
}

S3Outcome S3Client::HeadObject(const std::string& bucket, const std::string& key) {
  return Execute(Request("HEAD", bucket, key));
}

S3Outcome S3Client::GetObject(const std::string& bucket, const std::string& key,
                              const std::string& if_none_match) {
  Request request("GET", bucket, key);
  // A matching ETag gives 304, which ToOutcome reports as unsuccessful with http_status 304.
  if (!if_none_match.empty()) request.headers.emplace_back("if-none-match", if_none_match);
  return Execute(request);
}

std::vector<S3Outcome> S3Client::GetObjects(const std::string& bucket,
                                            const std::vector<std::string>& keys) {
  std::vector<Request> requests;
  requests.reserve(keys.size());
  for (const auto& key : keys) requests.push_back(Request("GET", bucket, key));
  return ExecuteAll(requests);
}

S3Outcome S3Client::PutObject(const std::string& bucket, const std::string& key,
                              const unsigned char* data, size_t size, const std::string& if_match,
                              bool if_none_match) {
  // Replaces a null data pointer so the upload view always covers real memory: a view over no
  // memory fails every seek libcurl may need.
  static const unsigned char kNoBytes = 0;
  Request request("PUT", bucket, key);
  request.body = data != nullptr ? data : &kNoBytes;
  request.body_size = size;
  request.headers.emplace_back("content-type", "binary/octet-stream");
  if (!if_match.empty()) request.headers.emplace_back("if-match", if_match);
  if (if_none_match) request.headers.emplace_back("if-none-match", "*");
  return Execute(request);
}

S3Outcome S3Client::DeleteObject(const std::string& bucket, const std::string& key) {
  return Execute(Request("DELETE", bucket, key));
}

S3Outcome S3Client::ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                  const std::string& continuation_token, ListObjectsPage* page) {
  Request request("GET", bucket, {}, true);
  request.query.emplace_back("list-type", "2");
  request.query.emplace_back("prefix", prefix);
  if (!continuation_token.empty()) {
    request.query.emplace_back("continuation-token", continuation_token);
  }
  S3Outcome outcome = Execute(request);
  // The page is written only when the call succeeded and the body parsed; otherwise *page is left
  // as it was.
  if (!outcome.success) return outcome;
  auto parsed = ParseListObjectsV2(outcome.body);
  if (!parsed) {
    outcome.success = false;
    outcome.message = "malformed ListObjectsV2 response";
    return outcome;
  }
  *page = std::move(*parsed);
  return outcome;
}

S3Outcome S3Client::DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                                  std::vector<DeleteObjectsFailure>* failures) {
  // The body lives in this frame until Execute returns, as the borrowed request body requires.
  const std::string body = BuildDeleteObjectsBody(keys);
  Request request("POST", bucket, {}, true);
  request.query.emplace_back("delete", "");
  request.headers.emplace_back("content-type", "application/xml");
  request.headers.emplace_back("content-md5", Base64Md5(body));
  request.body = reinterpret_cast<const unsigned char*>(body.data());
  request.body_size = body.size();
  S3Outcome outcome = Execute(request);
  if (!outcome.success) return outcome;
  auto parsed = ParseDeleteObjectsResult(outcome.body);
  if (!parsed) {
    outcome.success = false;
    outcome.message = "malformed DeleteObjects response";
    return outcome;
  }
  *failures = std::move(*parsed);
  return outcome;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
