// Eight Keccak-f[1600] states at once with AVX-512 (this file alone is compiled for it; the
// caller checks the processor first).
#include "crypto/keccak_lanes.h"

namespace vorlix_encrypted_index::internal::cryptography::cpu {

void KeccakFx8Avx512(uint64_t* lanes) {
  typedef uint64_t V __attribute__((vector_size(64)));
  lanes::KeccakFLanes<V, 8>(lanes);
}

}  // namespace vorlix_encrypted_index::internal::cryptography::cpu
