/*
 * Checks a telemetry server string by hand, one character class at a time, instead of with a URL
 * parser. It then rebuilds the events URL from the validated authority with a lowercase scheme and
 * the fixed path. It also reads the telemetry environment variables.
 */
#include "telemetry/telemetry_endpoint.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vorlix::internal {
namespace {

// No underscore, '@', '/' or '?', so user information, paths, queries and fragments all fail here.
bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

// Dots are allowed for an IPv4 address written inside an IPv6 one.
bool IsIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

bool ValidPort(std::string_view port) {
  // Five digits at most, so the unsigned value cannot overflow. Leading zeros are accepted, so
  // "080" gives 80; "0" and "65536" fail the range test.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool ValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    // close < 3 requires at least two characters between the brackets: "[::]" passes, "[:]" fails.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : authority.substr(1, close - 1)) {
      if (!IsIpv6Char(c)) return false;
    }
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    // The first colon splits host from port. Any further colon lands in the port and fails its
    // digit check.
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
      if (!IsHostChar(c)) return false;
    }
  }
  return !has_port || ValidPort(port);
}

}  // namespace

std::string TelemetryEventsUrl(const std::string& server) {
  constexpr std::string_view kScheme = "https://";
  if (server.size() <= kScheme.size()) throw std::invalid_argument(kInvalidTelemetryUrl);
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(server[i])) != kScheme[i]) {
      throw std::invalid_argument(kInvalidTelemetryUrl);
    }
  }
  std::string_view authority = std::string_view(server).substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (!ValidAuthority(authority)) throw std::invalid_argument(kInvalidTelemetryUrl);
  return "https://" + std::string(authority) + kTelemetryEventsPath;
}

std::optional<std::string> TelemetrySetting(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace vorlix::internal
