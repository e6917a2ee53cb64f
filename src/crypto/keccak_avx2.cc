// Four Keccak-f[1600] states at once with AVX2 (this file alone is compiled for it; the caller
// checks the processor first).
#include "crypto/keccak_lanes.h"

namespace vorlix_encrypted_index::internal::cryptography::cpu {

void KeccakFx4Avx2(uint64_t* lanes) {
  typedef uint64_t V __attribute__((vector_size(32)));
  lanes::KeccakFLanes<V, 4>(lanes);
}

}  // namespace vorlix_encrypted_index::internal::cryptography::cpu
