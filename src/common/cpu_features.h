// Instruction sets of the processor the library runs on, for the kernels that keep a copy built
// for a wider instruction set beside the baseline one. Each answer is read once per process
// (the compiler's processor check, which also asks whether the operating system saves the wide
// registers) and is false on other architectures. Thread-safe.
//
// The one way to build such a kernel:
//  - The wide copy lives in a source file of its own, named after its instruction set
//    (keccak_avx2.cc, pq_table_x86_64_v3.cc, ...), and only that file is compiled with the set's
//    flags, through set_source_files_properties in CMakeLists.txt. No function attributes
//    (target, target_clones) anywhere else.
//  - The baseline file keeps the portable copy and picks one with a check from this header; it
//    calls the wide copy only when the check holds. A file built with -march=x86-64-v3 is checked
//    with CpuHasX86_64V3(), one built with -mavx2 with CpuHasAvx2(), and so on.
//  - The wide file's functions have names of their own (a namespace named after the set, declared
//    in a header with nothing but declarations), and it calls no inline function or template of
//    another header other than the compiler's intrinsics: such a function, compiled once with the
//    wide flags and once without, is one symbol to the linker, which may keep the wide copy for
//    every caller. A loop written once for both copies is a template that each file instantiates
//    with a tag type of its own anonymous namespace, which makes each copy the file's own
//    (search/ranking/pq_slice_loops.h).
//  - The global flags stay in force (-ffp-contract=off above all): the wide copy performs the
//    operations of the portable one, in the same order, and gives the same bits.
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

// The x86-64-v3 level: AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT, MOVBE and XSAVE.
inline bool CpuHasX86_64V3() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("x86-64-v3"));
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
