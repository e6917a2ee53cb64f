/*
 * Implements Signature Version 4 for S3 as free functions that AuthorizationHeader chains. The
 * request is canonicalized (method, path, sorted encoded query, lower-case sorted headers, payload
 * hash) and hashed into a string to sign. That string is signed with a key derived by four nested
 * HMACs from the secret, the date, the region and the service. The seed holding the secret and
 * each intermediate key are wiped with OPENSSL_cleanse once used. Failures of OpenSSL's SHA-256 or
 * HMAC become std::runtime_error.
 */
#include "storage/s3/sigv4_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace vorlix_encrypted_index::internal::backing_store {

AwsCredentials::~AwsCredentials() {
  // OPENSSL_cleanse zeroes the buffer in a way the compiler may not drop; each copy of the
  // credentials wipes its own buffers when it is destroyed.
  OPENSSL_cleanse(secret_access_key.data(), secret_access_key.size());
  OPENSSL_cleanse(session_token.data(), session_token.size());
}

namespace sigv4 {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Trims the value and folds runs of blanks into one space.
std::string CanonicalHeaderValue(const std::string& value) {
  // Example: "  a \t b  " gives "a b". Leading blanks are dropped because out is still empty, and
  // trailing ones because a space is written only before the next non-blank character.
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Header names in lower case with their canonical values, sorted by name; repeated names are
// joined with ','.
std::vector<std::pair<std::string, std::string>> CanonicalHeaders(const Params& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers) sorted.emplace_back(Lower(name), CanonicalHeaderValue(value));
  // Names are compared bytewise after lower-casing. stable_sort keeps repeated names in their
  // given order, so their values are joined in the order sent.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& entry : sorted) {
    // Example: ("X-A","1") then ("x-a","2") merge into one entry, "x-a" with "1,2".
    if (!merged.empty() && merged.back().first == entry.first) {
      merged.back().second += "," + entry.second;
    } else {
      merged.push_back(std::move(entry));
    }
  }
  return merged;
}

}  // namespace

std::string HexEncode(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high nibble is written first, so byte 0xAB becomes "ab".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string Sha256Hex(const unsigned char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length must be exactly 32, the SHA-256 size, so the result is always 64 hex digits.
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 computation failed");
  }
  return HexEncode(digest, length);
}

Digest HmacSha256(const unsigned char* key, size_t key_size, const std::string& message) {
  Digest out{};
  unsigned int length = 0;
  // OpenSSL's HMAC takes the key length as int. The length check guarantees that all 32 bytes of
  // the fixed-size Digest were written.
  if (HMAC(EVP_sha256(), key, static_cast<int>(key_size),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &length) == nullptr ||
      length != out.size()) {
    throw std::runtime_error("HMAC-SHA256 computation failed");
  }
  return out;
}

std::string UriEncode(const std::string& text, bool encode_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    // Bytes are tested as unsigned, so every byte above 0x7F is percent-encoded: "é" in UTF-8 (C3
    // A9) becomes %C3%A9, and a space becomes %20.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

std::string CanonicalQueryString(const Params& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(UriEncode(name, true), UriEncode(value, true));
  }
  // Sorting runs on the encoded text, ordering by name and then by value for repeated names; "x/y"
  // has already become x%2Fy.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    // An empty value still writes '=', giving "b=".
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

std::pair<std::string, std::string> AmzDate(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  // gmtime_r converts to UTC whatever the process's time zone, and it does not share a static
  // buffer between threads.
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
  std::string amz_date = stamp;
  // The first eight characters of "YYYYMMDDTHHMMSSZ" are the date stamp YYYYMMDD.
  return {amz_date, amz_date.substr(0, 8)};
}

std::string SignedHeaders(const SignableRequest& request) {
  std::string out;
  // This recomputes CanonicalHeaders, so a repeated name appears only once in the list, in the
  // same order as in the header block.
  for (const auto& [name, value] : CanonicalHeaders(request.headers)) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const SignableRequest& request) {
  std::string out = request.method + "\n" + request.canonical_uri + "\n" +
                    CanonicalQueryString(request.query) + "\n";
  for (const auto& [name, value] : CanonicalHeaders(request.headers)) {
    out += name + ":" + value + "\n";
  }
  // Each header line already ends in a newline, so this extra "\n" leaves the blank line that
  // separates the header block from the signed-header list.
  out += "\n" + SignedHeaders(request) + "\n" + request.payload_hash;
  return out;
}

std::string CredentialScope(const std::string& date, const std::string& region,
                            const std::string& service) {
  return date + "/" + region + "/" + service + "/aws4_request";
}

std::string StringToSign(const std::string& amz_date, const std::string& scope,
                         const std::string& canonical_request) {
  return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);
}

Digest DeriveSigningKey(const std::string& secret, const std::string& date,
                        const std::string& region, const std::string& service) {
  std::string seed = "AWS4" + secret;
  // seed holds a copy of the secret, so it is wiped as soon as kDate has been computed from it.
  Digest k_date = HmacSha256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), date);
  OPENSSL_cleanse(seed.data(), seed.size());
  Digest k_region = HmacSha256(k_date.data(), k_date.size(), region);
  Digest k_service = HmacSha256(k_region.data(), k_region.size(), service);
  Digest k_signing = HmacSha256(k_service.data(), k_service.size(), "aws4_request");
  OPENSSL_cleanse(k_date.data(), k_date.size());
  OPENSSL_cleanse(k_region.data(), k_region.size());
  OPENSSL_cleanse(k_service.data(), k_service.size());
  return k_signing;
}

std::string Signature(const Digest& signing_key, const std::string& string_to_sign) {
  Digest mac = HmacSha256(signing_key.data(), signing_key.size(), string_to_sign);
  return HexEncode(mac.data(), mac.size());
}

std::string AuthorizationHeader(const AwsCredentials& credentials, const SignableRequest& request,
                                const std::string& amz_date, const std::string& region,
                                const std::string& service) {
  // The date stamp is cut from amz_date rather than passed in separately, so the scope and the
  // string to sign always name the same day.
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = CredentialScope(date, region, service);
  Digest key = DeriveSigningKey(credentials.secret_access_key, date, region, service);
  // The canonical request is hashed into the string to sign, and that string is then signed with
  // the derived key. The key is wiped right after, before the header text is assembled.
  std::string signature = Signature(key, StringToSign(amz_date, scope, CanonicalRequest(request)));
  OPENSSL_cleanse(key.data(), key.size());
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
         ",SignedHeaders=" + SignedHeaders(request) + ",Signature=" + signature;
}

}  // namespace sigv4
}  // namespace vorlix_encrypted_index::internal::backing_store
