#include "search/blas_threads.h"

#include <dlfcn.h>

#include <cstdlib>

// Both symbols come from the OpenBLAS the library links. This file must not include the matrix
// library, whose own declaration of sgemm_ has a full prototype.
extern "C" void openblas_set_num_threads(int num_threads);
extern "C" void sgemm_();

namespace vorlix {
namespace {

using SetThreadsFn = void (*)(int);

void CallSetter(void* handle, const char* name) {
  if (void* symbol = dlsym(handle, name)) reinterpret_cast<SetThreadsFn>(symbol)(1);
}

// Ends the worker threads OpenBLAS started when it was loaded (one per core when
// OPENBLAS_NUM_THREADS was not set then). Pinned to one thread it gives them no work, but each
// maps its own work buffer when it first runs, which may be after the application has capped its
// address space: OpenBLAS then retries that mapping forever, and the process hangs at exit
// waiting for the thread. OpenBLAS starts them again by itself should anyone ask it for more
// threads later.
void EndIdleWorkers(void* handle) {
  using ShutdownFn = int (*)();
  if (void* symbol = dlsym(handle, "blas_thread_shutdown_")) {
    reinterpret_cast<ShutdownFn>(symbol)();
  }
}

}  // namespace

void InitBlasThreads() {
  if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) setenv("OPENBLAS_NUM_THREADS", "1", 0);

  if (void* process = dlopen(nullptr, RTLD_LAZY)) {
    CallSetter(process, "openblas_set_num_threads");
    CallSetter(process, "mkl_set_num_threads");
    dlclose(process);
  }

  // The library that serves our own matrix products, found through the address our references to
  // sgemm_ are bound to; RTLD_NOLOAD only takes a handle on an object that is already loaded.
  Dl_info info{};
  void* blas = nullptr;
  if (dladdr(reinterpret_cast<void*>(&sgemm_), &info) != 0 && info.dli_fname != nullptr) {
    blas = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (blas != nullptr) CallSetter(blas, "openblas_set_num_threads");
  }
  openblas_set_num_threads(1);
  // Last: setting the thread count starts OpenBLAS's workers when none are running.
  if (blas != nullptr) {
    EndIdleWorkers(blas);
    dlclose(blas);
  }
}

}  // namespace vorlix
