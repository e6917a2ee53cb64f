// Random identifiers of telemetry events.
#pragma once

#include <string>

namespace vorlix::internal {

// A random version-4 UUID: 36 lowercase characters in groups of 8, 4, 4, 4 and 12 hex digits
// joined by hyphens; the third group begins with "4", the fourth with "8", "9", "a" or "b".
// Drawn from a 32-bit Mersenne Twister of the calling thread, seeded from std::random_device on
// the thread's first call. Not for secrets. Thread-safe (no shared state).
std::string GenerateUUID();

}  // namespace vorlix::internal
