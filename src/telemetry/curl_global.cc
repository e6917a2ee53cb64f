/*
 * Runs libcurl's global initialisation once per process. If it throws, std::call_once leaves the
 * flag unset, so a later call tries again.
 */
#include "telemetry/curl_global.h"

#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

namespace vorlix::internal {

void InitializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      throw std::runtime_error("[Telemetry] Failed to initialize libcurl");
    }
  });
}

}  // namespace vorlix::internal
