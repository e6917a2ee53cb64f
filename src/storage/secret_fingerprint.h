// A short name for secret material (passwords, key pairs) that the process-wide registries can
// use as part of a key without holding the secret: two equal inputs give equal fingerprints within
// one process, and a fingerprint reveals nothing about its input, so keys holding one may appear
// in log lines.
#pragma once

#include <string>
#include <string_view>

namespace vorlix_encrypted_index::internal::backing_store {

// 16 lower-case hexadecimal digits: the first 8 bytes of HMAC-SHA256 of `material` under a key
// drawn at random once per process. Throws std::runtime_error when the random key or the HMAC
// cannot be computed. Thread-safe.
std::string SecretFingerprint(std::string_view material);

}  // namespace vorlix_encrypted_index::internal::backing_store
