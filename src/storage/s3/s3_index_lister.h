// Which indexes have a stored configuration in an S3 location.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

namespace vorlix_encrypted_index {

// The names of the indexes with a config object ending in ".vvs" or ".vei" under the location's
// prefix, suffix removed, each once, in ascending byte order. Builds a short-lived CONFIG-role
// S3Keystore (same parsing, client sharing and bucket check) and destroys it before returning.
// Throws std::invalid_argument "Database connection string is missing in the configuration."
// when the DBConfig has no connection string; the keystore's own failures pass on.
std::vector<std::string> ListS3Indexes(const vorlix::DBConfig& config);

}  // namespace vorlix_encrypted_index
