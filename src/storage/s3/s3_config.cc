#include "storage/s3/s3_config.h"

#include <openssl/crypto.h>

#include <cctype>
#include <stdexcept>

#include "storage/secret_fingerprint.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

// Maps one hexadecimal digit of either case to 0..15; -1 marks any other character, and UrlDecode
// then keeps the '%' literal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsIpv4Address(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start || i - start > 3) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// Tags the credential source: "default" unless both keys are set, else a fingerprint of access
// key, a NUL and secret key, so the pairs ("ab","c") and ("a","bc") differ; the joined copy is
// wiped before returning.
std::string CredentialFingerprint(const S3Config& config) {
  if (!config.HasStaticCredentials()) return "default";
  std::string material = config.access_key;
  material.push_back('\0');
  material += config.secret_key;
  std::string fingerprint = SecretFingerprint(material);
  OPENSSL_cleanse(material.data(), material.size());
  return "static:" + fingerprint;
}

constexpr char kKnownParameters[] =
    "region, prefix, endpoint, access_key, secret_key and use_path_style";

// Whether a parameter name may be shown in a message: a short word. Anything else may be a piece
// of a secret that a missing "=" or "&" ran into the name.
bool ShowableName(const std::string& name) {
  if (name.empty() || name.size() > 40) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

[[noreturn]] void RefuseParameter(const std::string& name) {
  const std::string shown =
      ShowableName(name) ? "'" + name + "'" : std::string("(not shown: not a word)");
  throw std::invalid_argument("Unknown S3 URL parameter: " + shown + " (the parameters are " +
                              kKnownParameters + ", each written name=value)");
}

// Applies pieces in order, so a repeated name keeps its last value; only the value is URL-decoded,
// and looping while pos <= size reads the last piece and ends an empty query after one empty
// piece.
void ApplyQuery(const std::string& query, S3Config& config) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;  // "&&" or a trailing "&"
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      OPENSSL_cleanse(piece.data(), piece.size());
      // An empty name makes RefuseParameter print "(not shown: not a word)", since the whole piece
      // may be a bare secret.
      RefuseParameter(std::string());  // may be a secret written without its name
    }
    std::string name = piece.substr(0, eq);
    std::string value = UrlDecode(piece.substr(eq + 1));
    OPENSSL_cleanse(piece.data(), piece.size());
    if (name == "region") {
      config.region = value;
    } else if (name == "prefix") {
      config.prefix = value;
      if (!config.prefix.empty() && config.prefix.back() != '/') config.prefix.push_back('/');
    } else if (name == "endpoint") {
      config.endpoint = value;
    } else if (name == "access_key") {
      config.access_key = value;
    } else if (name == "secret_key") {
      config.secret_key = value;
    } else if (name == "use_path_style") {
      if (value == "1" || value == "true") {
        config.use_path_style = true;
      } else if (value == "0" || value == "false") {
        config.use_path_style = false;
      } else {
        throw std::invalid_argument("Invalid S3 use_path_style value: '" + value +
                                    "' (use true, 1, false or 0)");
      }
    } else {
      OPENSSL_cleanse(value.data(), value.size());
      RefuseParameter(name);
    }
    OPENSSL_cleanse(value.data(), value.size());
  }
}

void CheckBucket(const std::string& bucket) {
  if (!IsValidBucketName(bucket)) {
    throw std::invalid_argument(
        "Invalid S3 bucket name: must be 3 to 63 characters of lower-case letters, digits, '.' "
        "and '-', starting and ending with a letter or digit");
  }
}

}  // namespace

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A '%' needs two characters after it: "%41" gives "A", while "100%", a final "%4" or "%zz"
    // keep the '%' and decoding goes on with the next character.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      out.push_back(c);
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsValidBucketName(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : bucket) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  if (bucket.find("..") != std::string::npos) return false;
  if (bucket.find(".-") != std::string::npos || bucket.find("-.") != std::string::npos) return false;
  return !IsIpv4Address(bucket);
}

std::string EndpointWithoutUserInfo(const std::string& endpoint) {
  size_t authority = endpoint.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  size_t end = endpoint.find_first_of("/?#", authority);
  if (end == std::string::npos) end = endpoint.size();
  size_t at = endpoint.rfind('@', end);
  if (at == std::string::npos || at < authority) return endpoint;
  return endpoint.substr(0, authority) + endpoint.substr(at + 1);
}

std::string S3Config::GetCacheKey() const {
  return bucket + "|" + region + "|" + EndpointWithoutUserInfo(endpoint) + "|" +
         (PathStyle() ? "path" : "virtual") + "|" + CredentialFingerprint(*this);
}

std::string S3Config::BackEndIdentity() const { return GetCacheKey() + "|" + prefix; }

S3Config ParseS3ConnectionString(const std::string& text) {
  S3Config config;
  const bool https = text.rfind("https://", 0) == 0;
  const bool http = text.rfind("http://", 0) == 0;
  if (https || http) {
    std::string rest = text.substr(text.find("://") + 3);
    std::string host = rest;
    // User information is split at the first '@' and then at the first ':' into access and secret
    // key, both URL-decoded; without ':' only the access key is set.
    size_t at = rest.find('@');
    if (at != std::string::npos) {
      std::string credentials = rest.substr(0, at);
      host = rest.substr(at + 1);
      size_t colon = credentials.find(':');
      if (colon != std::string::npos) {
        config.access_key = UrlDecode(credentials.substr(0, colon));
        config.secret_key = UrlDecode(credentials.substr(colon + 1));
      } else {
        config.access_key = UrlDecode(credentials);
      }
      OPENSSL_cleanse(credentials.data(), credentials.size());
      OPENSSL_cleanse(rest.data(), rest.size());
    }
    // Only the authority is the host: a path, query or fragment after it is not read.
    host = host.substr(0, host.find_first_of("/?#"));
    // The first ".s3." splits bucket from region, and the region runs to the next '.':
    // "my-bucket.s3.eu-west-1.amazonaws.com" gives "my-bucket" and "eu-west-1"; endpoint and path
    // style stay unset in this form.
    size_t s3 = host.find(".s3.");
    if (s3 == std::string::npos) {
      throw std::invalid_argument(
          "Invalid HTTPS S3 URI: host must contain '.s3.' (expected "
          "BUCKET.s3.REGION.amazonaws.com)");
    }
    config.bucket = host.substr(0, s3);
    if (config.bucket.empty()) {
      throw std::invalid_argument("Invalid HTTPS S3 URI: bucket name is empty");
    }
    size_t region_start = s3 + 4;
    size_t dot = host.find('.', region_start);
    config.region = host.substr(region_start, dot == std::string::npos ? std::string::npos
                                                                        : dot - region_start);
    if (config.region.empty()) {
      throw std::invalid_argument("Invalid HTTPS S3 URI: region is empty");
    }
    CheckBucket(config.bucket);
    return config;
  }
  if (text.rfind("s3://", 0) != 0) {
    throw std::invalid_argument(
        "Invalid S3 connection string: must start with 's3://' or 'https://'");
  }
  // Everything before '?' is the bucket; the query is applied first, so a bad parameter is
  // reported before a bad bucket name.
  std::string rest = text.substr(5);
  size_t question = rest.find('?');
  if (question != std::string::npos) {
    config.bucket = rest.substr(0, question);
    ApplyQuery(rest.substr(question + 1), config);
    OPENSSL_cleanse(rest.data(), rest.size());
  } else {
    config.bucket = rest;
  }
  if (config.bucket.empty()) {
    throw std::invalid_argument("S3 bucket name is required in connection string");
  }
  CheckBucket(config.bucket);
  return config;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
