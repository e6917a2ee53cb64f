/* The first code of the process's new libraries to run when the extension module (or a test
 * program) is loaded: the linker lists this library after OpenBLAS, and the dynamic loader runs
 * the constructors of libraries that do not depend on each other in the reverse of that order.
 * OpenBLAS's own constructor reads its thread count from the environment and starts one worker
 * thread per extra thread, each of which maps a work buffer of its own; with the count set to one
 * here first, it starts none. A value the application set is kept. */
#include <stdlib.h>

__attribute__((constructor)) static void PinBlasBeforeItStarts(void) {
  if (getenv("OPENBLAS_NUM_THREADS") == NULL) setenv("OPENBLAS_NUM_THREADS", "1", 0);
}

/* Referenced by the library, so that no linker drops this library as unused. */
int vorlix_blas_start_linked(void) { return 1; }
