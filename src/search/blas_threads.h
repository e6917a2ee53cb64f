// BLAS must stay single-threaded: every bulk distance computation already runs inside a parallel
// step of its caller, and a threaded BLAS underneath would oversubscribe the cores.
#pragma once

namespace vorlix {

// Pins BLAS to one thread. Before anything else, the loader runs blas_start.c, which sets
// "OPENBLAS_NUM_THREADS" to "1" when it is not set, before OpenBLAS's constructor reads it: the
// OpenBLAS this library links then starts no worker threads and maps no work buffers for them.
// Then, once the library's own code runs:
//  1. sets "OPENBLAS_NUM_THREADS" to "1" when it is not set (a set value, even an empty one, is
//     kept);
//  2. calls "openblas_set_num_threads" and "mkl_set_num_threads" with 1 when the running process
//     exposes them to a global symbol lookup;
//  3. calls the thread setter of the BLAS library that this library's own matrix products are
//     bound to, and of the OpenBLAS it links against. A module loaded with RTLD_LOCAL does not
//     expose its dependencies to the global lookup of step 2, and OpenBLAS has read its
//     environment before any static initialiser of ours runs, so step 3 pins an OpenBLAS that
//     another library loaded first or that the application set to more threads.
// Worker threads OpenBLAS started anyway are left alone, never joined: one that is still
// retrying the mapping of its buffer under an address-space cap would never end.
// Reports nothing: a missing symbol simply skips its step. Runs once automatically while the
// library's static initialisers run (before any distance kernel can be called); calling it again
// is harmless. Not thread-safe against concurrent setenv/getenv.
void InitBlasThreads();

}  // namespace vorlix
