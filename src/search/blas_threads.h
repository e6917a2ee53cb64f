// BLAS must stay single-threaded: every bulk distance computation already runs inside a parallel
// step of its caller, and a threaded BLAS underneath would oversubscribe the cores.
#pragma once

namespace vorlix {

// Pins BLAS to one thread:
//  1. sets "OPENBLAS_NUM_THREADS" to "1" when it is not set (a set value, even an empty one, is
//     kept);
//  2. calls "openblas_set_num_threads" and "mkl_set_num_threads" with 1 when the running process
//     exposes them to a global symbol lookup;
//  3. calls the thread setter of the BLAS library that this library's own matrix products are
//     bound to, and of the OpenBLAS it links against. A module loaded with RTLD_LOCAL does not
//     expose its dependencies to the global lookup of step 2, and OpenBLAS has read its
//     environment before any static initialiser of ours runs, so step 3 is what actually pins it.
//  4. ends the idle worker threads the OpenBLAS of step 3 started at load ("blas_thread_shutdown_"),
//     which would otherwise map a work buffer each whenever they first run: under an address-space
//     cap set meanwhile, OpenBLAS retries that mapping forever.
// Reports nothing: a missing symbol simply skips its step. Runs once automatically while the
// library's static initialisers run (before any distance kernel can be called); calling it again
// is harmless. Not thread-safe against concurrent setenv/getenv.
void InitBlasThreads();

}  // namespace vorlix
