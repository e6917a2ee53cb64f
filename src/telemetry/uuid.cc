/*
 * Builds a version-4 UUID from four 32-bit draws of a per-thread Mersenne Twister. The version and
 * variant bits are forced by the masks.
 */
#include "telemetry/uuid.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace vorlix::internal {

std::string GenerateUUID() {
  thread_local std::mt19937 generator(std::random_device{}());
  const uint32_t a = generator();
  const uint32_t b = generator();
  const uint32_t c = generator();
  const uint32_t d = generator();
  char text[37];
  // b >> 16 fills the second group. The third is 4 plus 12 bits of b, the fourth is binary 10 plus
  // 14 bits of c, and the last 12 digits come from c's low half and d.
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%04x%08x", a, b >> 16,
                0x4000u | (b & 0x0FFFu), 0x8000u | ((c >> 16) & 0x3FFFu), c & 0xFFFFu, d);
  return std::string(text, 36);
}

}  // namespace vorlix::internal
