// Where telemetry goes. The endpoint is a setting of the deployment: VORLIX_TELEMETRY_URL names the
// server as "https://host" or "https://host:port" (the events path "/v1/telemetry/events" is
// fixed), VORLIX_TELEMETRY_CA_FILE optionally names the CA bundle that certifies it. Without a URL
// telemetry is off: nothing is sent and no network call is made.
#pragma once

#include <optional>
#include <string>

namespace vorlix::internal {

inline constexpr char kTelemetryUrlVariable[] = "VORLIX_TELEMETRY_URL";
inline constexpr char kTelemetryCaFileVariable[] = "VORLIX_TELEMETRY_CA_FILE";
inline constexpr char kTelemetryEventsPath[] = "/v1/telemetry/events";

inline constexpr char kInvalidTelemetryUrl[] =
    "Invalid telemetry URL: expected https://host or https://host:port";

// The events URL of a server named "https://host[:port]" with an optional trailing "/": the
// scheme (https only, any case), a DNS name, IPv4 address or bracketed IPv6 address, and a port of
// 1 to 65535. Throws std::invalid_argument kInvalidTelemetryUrl for anything else (another scheme,
// user information, a path, query or fragment); the text never repeats the value.
std::string TelemetryEventsUrl(const std::string& server);

// The value of an environment variable, or std::nullopt when it is unset or empty.
std::optional<std::string> TelemetrySetting(const char* variable);

}  // namespace vorlix::internal
