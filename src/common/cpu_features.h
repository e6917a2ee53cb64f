// Instruction sets of the processor the library runs on, for the kernels that keep a copy built
// for a wider instruction set beside the baseline one. Each answer is read once per process
// (the compiler's processor check, which also asks whether the operating system saves the wide
// registers) and is false on other architectures. Thread-safe.
#pragma once

namespace vorlix {

inline bool CpuHasAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
#else
  return false;
#endif
}

inline bool CpuHasAvx512F() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
  return has;
#else
  return false;
#endif
}

// AES and carry-less multiplication on 512-bit registers: AES-NI, PCLMULQDQ, VAES, VPCLMULQDQ
// and AVX-512 F/BW/VL.
inline bool CpuHasWideAes() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has =
      (__builtin_cpu_init(),
       __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vaes") &&
           __builtin_cpu_supports("vpclmulqdq"));
  return has;
#else
  return false;
#endif
}

}  // namespace vorlix
