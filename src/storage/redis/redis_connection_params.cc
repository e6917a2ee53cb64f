/*
 * Turns a Redis connection string into a key/value map, checks it, and derives the port, the TLS
 * choices and a cache identity from it. ParseConnectionString only splits the text and refuses
 * nothing. ValidateConnectionParams and RedisPort do the checking, and RedisBackEndIdentity calls
 * both, so it throws their errors. TlsRequested and TlsVerificationRequested match only the exact
 * accepted spellings, relying on CheckFlag to have refused any others.
 */
#include "storage/redis/redis_connection_params.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <openssl/crypto.h>

#include "storage/secret_fingerprint.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

// The keys a connection string may hold.
constexpr const char* kKnownKeys[] = {"host",    "port",    "db",   "ssl",  "ssl_verify", "ca_cert",
                                      "ca_path", "cert",    "key",  "user", "password"};
// Spells out the same keys as kKnownKeys, for the error message only; adding a key means changing
// both.
constexpr char kKnownKeysText[] =
    "host, port, db, ssl, ssl_verify, ca_cert, ca_path, cert, key, user and password";

bool IsKnownKey(const std::string& key) {
  for (const char* known : kKnownKeys) {
    if (key == known) return true;
  }
  return false;
}

// Whether an unknown key may be shown in a message: a short word. Anything else may be a piece of
// a secret that a missing ":" or "," ran into the key.
bool ShowableKey(const std::string& key) {
  // Keys that are empty or longer than 40 bytes are never shown, however they are spelt.
  if (key.empty() || key.size() > 40) return false;
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == ' ';
  });
}

void CheckFlag(const ConnectionParams& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end()) return;
  const std::string& value = it->second;
  // Exact match only: "TRUE", "yes" or " 1" with a blank are refused.
  if (value != "true" && value != "1" && value != "false" && value != "0") {
    throw std::invalid_argument(std::string("Invalid Redis ") + key + " value: '" + value +
                                "' (use true, 1, false or 0)");
  }
}

// False when the key is absent, so an absent ssl means no TLS and an absent ssl_verify means
// verification stays on.
bool HasValue(const ConnectionParams& params, const char* key, const char* a, const char* b) {
  auto it = params.find(key);
  return it != params.end() && (it->second == a || it->second == b);
}

}  // namespace

ConnectionParams ParseConnectionString(const std::string& text) {
  ConnectionParams params;
  size_t pos = 0;
  while (pos < text.size()) {
    // Example: "host:a:b,port:1" gives host "a:b" and port "1". A middle piece "x" in "x,host:a"
    // gives the key "x,host".
    size_t colon = text.find(':', pos);
    if (colon == std::string::npos) break;  // a key without value: dropped
    std::string key = text.substr(pos, colon - pos);
    size_t value_start = colon + 1;
    // "db:" at the very end breaks here, so that key is dropped rather than kept with an empty
    // value.
    if (value_start == text.size()) break;  // the text ends right after the ":": no value
    size_t comma = text.find(',', value_start);
    if (comma == std::string::npos) {
      params[std::move(key)] = text.substr(value_start);
      break;
    }
    // An empty value such as "db:,port:1" is stored as "" because the comma sits at value_start.
    params[std::move(key)] = text.substr(value_start, comma - value_start);
    pos = comma + 1;
  }
  return params;
}

int ValidateConnectionParams(const ConnectionParams& params) {
  // The map has no order; the first unknown key is named by its smallest spelling so that one
  // text always gives one message.
  const std::string* unknown = nullptr;
  for (const auto& [key, value] : params) {
    // Keeps the byte-wise smallest unknown key, because unordered_map iteration order is not
    // fixed.
    if (!IsKnownKey(key) && (unknown == nullptr || key < *unknown)) unknown = &key;
  }
  if (unknown != nullptr) {
    const std::string shown =
        ShowableKey(*unknown) ? "'" + *unknown + "'" : std::string("(not shown: not a word)");
    throw std::invalid_argument("Unknown Redis key: " + shown + " (the keys are " +
                                kKnownKeysText + ")");
  }
  CheckFlag(params, "ssl");
  CheckFlag(params, "ssl_verify");
  for (const char* key : {"host", "port", "db"}) {
    if (!params.contains(key)) {
      throw std::invalid_argument(std::string("Missing Redis key: '") + key + "'");
    }
  }
  const std::string& db = params.at("db");
  size_t used = 0;
  int number = 0;
  try {
    number = std::stoi(db, &used, 10);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Invalid Redis DB value (not a number): " + db);
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("Invalid Redis DB value (out of range): " + db);
  }
  // stoi stops at the first non-digit: "2x" sets used to 1 against a size of 2, so it is refused
  // here.
  if (used != db.size()) throw std::invalid_argument("Invalid Redis DB value: " + db);
  if (params.contains("user") && !params.contains("password")) {
    throw std::invalid_argument("Missing Redis key: 'password'");
  }
  return number;
}

int RedisPort(const ConnectionParams& params) {
  const auto it = params.find("port");
  if (it == params.end()) throw std::invalid_argument("Missing Redis key: 'port'");
  const std::string& port = it->second;
  long number = 0;
  try {
    // With no end index, trailing text is ignored: "6379abc" gives 6379.
    number = std::stol(port, nullptr, 10);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Invalid Redis port value (not a number): " + port);
  } catch (const std::out_of_range&) {
    // Turns an overflow into -1 so that the range check below gives the out-of-range message.
    number = -1;
  }
  if (number < 1 || number > 65535) {
    throw std::invalid_argument("Invalid Redis port value (out of range): " + port);
  }
  return static_cast<int>(number);
}

bool TlsRequested(const ConnectionParams& params) { return HasValue(params, "ssl", "true", "1"); }

bool TlsVerificationRequested(const ConnectionParams& params) {
  return !HasValue(params, "ssl_verify", "false", "0");
}

std::string RedisBackEndIdentity(const ConnectionParams& params) {
  const int db = ValidateConnectionParams(params);
  // Lowering the host case makes "LocalHost" and "localhost" give one identity.
  std::string host = params.at("host");
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string identity = host + "|" + std::to_string(RedisPort(params)) + "|" +
                         std::to_string(db) + "|";
  auto password = params.find("password");
  // Example: host "Redis", port "06379", db "0" gives "redis|6379|0|no-auth".
  if (password == params.end()) return identity + "no-auth";
  // A password alone authenticates the user "default".
  auto user = params.find("user");
  std::string material = user == params.end() ? std::string("default") : user->second;
  // The NUL keeps user "ab" with password "c" apart from user "a" with password "bc".
  material.push_back('\0');
  material += password->second;
  identity += "auth:" + SecretFingerprint(material);
  // Overwrites the copy that held the password once its fingerprint has been taken.
  OPENSSL_cleanse(material.data(), material.size());
  return identity;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
