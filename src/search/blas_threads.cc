#include "search/blas_threads.h"

#include <dlfcn.h>

#include <cstdlib>

// Both symbols come from the OpenBLAS the library links. This file must not include the matrix
// library, whose own declaration of sgemm_ has a full prototype.
extern "C" void openblas_set_num_threads(int num_threads);
extern "C" void sgemm_();
// From the library that sets the thread count before OpenBLAS starts (blas_start.c).
extern "C" int vorlix_blas_start_linked(void);

namespace vorlix {
namespace {

using SetThreadsFn = void (*)(int);

void CallSetter(void* handle, const char* name) {
  if (void* symbol = dlsym(handle, name)) reinterpret_cast<SetThreadsFn>(symbol)(1);
}

}  // namespace

void InitBlasThreads() {
  static_cast<void>(vorlix_blas_start_linked());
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
  if (blas != nullptr) dlclose(blas);
}

}  // namespace vorlix
