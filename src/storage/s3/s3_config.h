// Connection settings of an S3 keystore and the parsing of its connection string.
//
// Two forms are accepted (scheme tests are exact and case-sensitive):
//   s3://BUCKET[?name=value&...]        names: region, prefix, endpoint, access_key, secret_key,
//                                       use_path_style; values are URL-decoded ('+' is a space,
//                                       so a plus sign is written %2B); use_path_style takes
//                                       true, 1, false or 0; any other name, a piece without
//                                       "=", or another use_path_style value is refused
//   https://[KEY[:SECRET]@]BUCKET.s3.REGION.DOMAIN[/...]   (http:// too) virtual-hosted form;
//                                       only the credentials, the bucket and the region are read
// The bucket must be a valid S3 bucket name (3 to 63 characters of a-z, 0-9, '.' and '-',
// starting and ending with a letter or digit, no "..", not an IPv4 address); error texts never
// repeat the connection string, since it may hold a secret.
#pragma once

#include <string>

namespace vorlix_encrypted_index::internal::backing_store {

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // Put in front of every object name; when set through the s3 form it ends in "/".
  std::string prefix;
  // Endpoint override for S3-compatible services ("http://host:port", "https://host", "host").
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  bool use_path_style = false;

  // True when both keys are set: the keystore signs with them. Otherwise the credentials come
  // from the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN) or the
  // shared credentials file.
  bool HasStaticCredentials() const { return !access_key.empty() && !secret_key.empty(); }
  // Path-style addressing is used with a custom endpoint or when asked for.
  bool PathStyle() const { return use_path_style || !endpoint.empty(); }

  // Names the shared S3 client of this config in S3ConnectionManager:
  //   bucket|region|endpoint|addressing|credentials
  // where the endpoint is written without user information and the credentials part is
  // "default" or "static:" + a 16-hex-digit keyed fingerprint of the key pair (a keyed hash
  // with a per-process random key: it identifies the pair within this process and reveals
  // nothing about the secret). Keystores share a client only when all five parts agree.
  std::string GetCacheKey() const;
  // Names the data this config reaches, for the RAM caches: the cache key followed by "|" and the
  // prefix. Equal for two configs exactly when their keystores of one role share every object.
  // Holds no secret.
  std::string BackEndIdentity() const;
};

// Parses a connection string as described above. Throws std::invalid_argument:
//   "Invalid S3 connection string: must start with 's3://' or 'https://'"
//   "S3 bucket name is required in connection string"
//   "Invalid HTTPS S3 URI: host must contain '.s3.' (expected BUCKET.s3.REGION.amazonaws.com)"
//   "Invalid HTTPS S3 URI: bucket name is empty"
//   "Invalid HTTPS S3 URI: region is empty"
//   "Invalid S3 bucket name: ..." (the rules above)
//   "Unknown S3 URL parameter: '<name>' (the parameters are region, prefix, endpoint, access_key,
//   secret_key and use_path_style, each written name=value)" (the value is never shown; a name
//   that is not a short word of letters, digits, '_' and '-', or a piece without "=", is written
//   "(not shown: not a word)" instead of '<name>')
//   "Invalid S3 use_path_style value: '<value>' (use true, 1, false or 0)"
S3Config ParseS3ConnectionString(const std::string& text);

// Decodes %XX escapes (two hexadecimal digits) and '+' as a space; any other '%' is kept as is.
std::string UrlDecode(const std::string& text);

// True for a bucket name S3 accepts (the rules above).
bool IsValidBucketName(const std::string& bucket);

// The endpoint without "user:password@" (for logs and cache keys).
std::string EndpointWithoutUserInfo(const std::string& endpoint);

}  // namespace vorlix_encrypted_index::internal::backing_store
