// A narrow S3 client: the handful of bucket and object requests the S3 keystore needs, signed
// with Signature Version 4 and sent through HttpClient.
//
// Addressing. Without an endpoint override requests go to the provider's regional host, with the
// bucket in the host name (virtual-hosted: https://BUCKET.s3.REGION.amazonaws.com/KEY) unless
// path style is asked for or the bucket name holds a '.', which a TLS wildcard certificate does
// not cover (then https://s3.REGION.amazonaws.com/BUCKET/KEY). With an endpoint override the
// addressing is always path style: ENDPOINT/BUCKET/KEY. Object keys are percent-encoded as the
// signature rules require ('/' kept) and sent as they are, so "..", "?" and "#" inside a key
// stay part of that key.
//
// Outcomes. No member throws for a failed request: each returns an S3Outcome (but for a thread
// whose rebuild lease bounds its waits, storage/server_wait.h: a request still unanswered when
// that lease ends throws FenceLost kWaitOutlastedLease). Transient failures
// (no response, HTTP 429, 500, 502, 503, 504) are retried up to 3 attempts in all, with a short
// growing pause, all within ServerReplyTimeout() (storage/server_wait.h): a request and its
// retries together end by then, and a server that does not answer gives an outcome with no
// response (http_status 0). Error messages never hold credentials or signatures.
//
// Thread-safe; meant to be shared by every keystore of one bucket, region, endpoint, addressing
// style and key pair.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/s3/http_client.h"
#include "storage/s3/s3_xml.h"
#include "storage/s3/sigv4_signer.h"

namespace vorlix_encrypted_index::internal::backing_store {

struct S3ClientSettings {
  std::string region = "us-east-1";
  // Empty for the provider's own hosts; else "http://host:port[/base]", "https://host" or "host"
  // (https is assumed). User information in it is dropped.
  std::string endpoint;
  bool path_style = false;
  AwsCredentials credentials;
  HttpClientOptions http;
};

struct S3Outcome {
  bool success = false;
  long http_status = 0;     // 0 when no response arrived
  std::string error_code;   // the S3 error code ("NoSuchKey"), when the answer named one
  std::string message;      // readable failure text; empty on success
  std::vector<unsigned char> body;
  std::string etag;         // as the answer gives it (quotes included)

  // The key (or bucket) does not exist: HTTP 404 with no code, "NoSuchKey" or "NotFound".
  // "NoSuchBucket" is not a missing object.
  bool IsNotFound() const;
  // The store refused a conditional write: HTTP 409 or 412.
  bool IsConditionFailed() const { return http_status == 409 || http_status == 412; }
  // A conditional read found the object unchanged: HTTP 304.
  bool IsNotModified() const { return http_status == 304; }
};

class S3Client {
 public:
  // Throws std::invalid_argument "Invalid S3 endpoint: ..." for an endpoint that is not http or
  // https or has no host.
  explicit S3Client(S3ClientSettings settings);

  // Where a request goes: the URL, the Host header and the encoded path that is signed. An empty
  // key with `bucket_level` addresses the bucket itself.
  struct Target {
    std::string url;
    std::string host;
    std::string canonical_uri;
  };
  Target ResolveTarget(const std::string& bucket, const std::string& key,
                       bool bucket_level = false) const;

  S3Outcome HeadBucket(const std::string& bucket);
  S3Outcome HeadObject(const std::string& bucket, const std::string& key);
  // With `if_none_match` not empty the request carries If-None-Match with that ETag, and a store
  // whose object still carries it answers HTTP 304 without a body (IsNotModified).
  S3Outcome GetObject(const std::string& bucket, const std::string& key,
                      const std::string& if_none_match = {});
  // Every object at once (up to the connection limit); outcomes in key order.
  std::vector<S3Outcome> GetObjects(const std::string& bucket,
                                    const std::vector<std::string>& keys);
  // Writes the object from the caller's bytes (no copy). With `if_match` not empty the write
  // carries If-Match; with `if_none_match` it carries If-None-Match: *.
  S3Outcome PutObject(const std::string& bucket, const std::string& key,
                      const unsigned char* data, size_t size, const std::string& if_match = {},
                      bool if_none_match = false);
  S3Outcome DeleteObject(const std::string& bucket, const std::string& key);
  // One page of ListObjectsV2 (the store's page size); `page` is filled on success.
  S3Outcome ListObjectsV2(const std::string& bucket, const std::string& prefix,
                          const std::string& continuation_token, ListObjectsPage* page);
  // Deletes up to 1000 keys in one request. On success `failures` lists the keys the store
  // reported as not deleted.
  S3Outcome DeleteObjects(const std::string& bucket, const std::vector<std::string>& keys,
                          std::vector<DeleteObjectsFailure>* failures);

  const std::string& region() const { return settings_.region; }

 private:
  struct Request {
    Request(std::string method, std::string bucket, std::string key = {},
            bool bucket_level = false)
        : method(std::move(method)), bucket(std::move(bucket)), key(std::move(key)),
          bucket_level(bucket_level) {}
    std::string method;
    std::string bucket;
    std::string key;
    bool bucket_level = false;
    sigv4::Params query;
    sigv4::Params headers;
    const unsigned char* body = nullptr;
    size_t body_size = 0;
  };
  HttpRequest Sign(const Request& request) const;
  S3Outcome Execute(const Request& request);
  std::vector<S3Outcome> ExecuteAll(const std::vector<Request>& requests);
  static S3Outcome ToOutcome(HttpResponse response);
  static bool IsTransient(const S3Outcome& outcome);

  S3ClientSettings settings_;
  std::string scheme_;
  std::string endpoint_host_;  // host[:port] of the override, empty without one
  std::string base_path_;      // path of the override without a trailing '/'
  std::unique_ptr<HttpClient> http_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
