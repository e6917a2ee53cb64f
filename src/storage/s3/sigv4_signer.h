// Signature Version 4 request signing for S3, over OpenSSL's SHA-256 and HMAC-SHA256.
//
// The signer is a set of pure functions: the caller gives the request as it will be sent (method,
// the already URI-encoded path, the raw query parameters, the headers and the payload hash) and
// gets back the value of the Authorization header. Nothing here logs; the canonical request, the
// string to sign and the derived keys are secrets-adjacent and must never be logged either.
// Derived keys are wiped before they are released.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vorlix_encrypted_index::internal::backing_store {

// A key pair with an optional session token. The secret and the token are wiped on destruction.
struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;

  AwsCredentials() = default;
  AwsCredentials(std::string access_key, std::string secret, std::string token = {})
      : access_key_id(std::move(access_key)),
        secret_access_key(std::move(secret)),
        session_token(std::move(token)) {}
  AwsCredentials(const AwsCredentials&) = default;
  AwsCredentials& operator=(const AwsCredentials&) = default;
  ~AwsCredentials();

  // No usable key pair: requests go out unsigned.
  bool empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

namespace sigv4 {

using Digest = std::array<unsigned char, 32>;
using Params = std::vector<std::pair<std::string, std::string>>;

// Lower-case hexadecimal of `size` bytes.
std::string HexEncode(const unsigned char* data, size_t size);
// SHA-256 of the bytes, as 64 lower-case hexadecimal digits. Throws std::runtime_error when
// the digest cannot be computed.
std::string Sha256Hex(const unsigned char* data, size_t size);
inline std::string Sha256Hex(const std::string& text) {
  return Sha256Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
// HMAC-SHA256. Throws std::runtime_error when it cannot be computed.
Digest HmacSha256(const unsigned char* key, size_t key_size, const std::string& message);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - _ . ~ (and '/'
// unless `encode_slash`), with upper-case hexadecimal digits. Object keys are encoded with
// encode_slash = false; query names and values with true.
std::string UriEncode(const std::string& text, bool encode_slash);

// The query parameters encoded and sorted by name, then value: "a=1&b=&c=x%2Fy".
std::string CanonicalQueryString(const Params& query);

// The request as it is sent. `canonical_uri` is the encoded path ("/", "/bucket/a%23b").
struct SignableRequest {
  std::string method;
  std::string canonical_uri;
  Params query;
  Params headers;  // names in any case; values as sent
  std::string payload_hash;
};

// "x-amz-date" value and the date stamp of a moment, both UTC: "20130524T000000Z", "20130524".
std::pair<std::string, std::string> AmzDate(long long unix_seconds);

std::string CanonicalRequest(const SignableRequest& request);
// "host;range;x-amz-date": the lower-case header names, sorted, joined by ';'.
std::string SignedHeaders(const SignableRequest& request);
std::string CredentialScope(const std::string& date, const std::string& region,
                            const std::string& service);
std::string StringToSign(const std::string& amz_date, const std::string& scope,
                         const std::string& canonical_request);
// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service), "aws4_request").
Digest DeriveSigningKey(const std::string& secret, const std::string& date,
                        const std::string& region, const std::string& service);
// The hexadecimal signature of a string to sign.
std::string Signature(const Digest& signing_key, const std::string& string_to_sign);

// The complete Authorization header value:
//   AWS4-HMAC-SHA256 Credential=KEY/SCOPE,SignedHeaders=...,Signature=...
// `request.headers` must already hold every header to sign (host, x-amz-date,
// x-amz-content-sha256, x-amz-security-token when a token is used).
std::string AuthorizationHeader(const AwsCredentials& credentials, const SignableRequest& request,
                                const std::string& amz_date, const std::string& region,
                                const std::string& service);

}  // namespace sigv4
}  // namespace vorlix_encrypted_index::internal::backing_store
