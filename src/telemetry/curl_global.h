// libcurl's process-wide state.
#pragma once

namespace vorlix::internal {

// Initialises libcurl's global state (all features) once per process; later calls do nothing.
// It is never cleaned up: aggregators may live until the very end of the process (held by objects
// destroyed after exit handlers), and libcurl's clean-up must not run while one exists.
// Thread-safe. Throws std::runtime_error "[Telemetry] Failed to initialize libcurl" when libcurl
// refuses; a later call tries again.
void InitializeCurl();

}  // namespace vorlix::internal
