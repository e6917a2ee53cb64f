// The work buffers BLAS takes for matrix products.
//
// What this relies on in OpenBLAS. The OpenBLAS this library links keeps one process-wide table
// of work buffers (blas_memory_alloc / blas_memory_free): a product on the calling thread takes a
// free buffer from it for its length, and when every buffer is taken it maps a new one of
// BUFFER_SIZE (128 MiB of address space on x86-64, almost none of it touched) and keeps it for the
// life of the process. When the address space has no room for it (a process under RLIMIT_AS),
// OpenBLAS retries that mapping forever instead of failing. So this library never lets one of its
// products make that mapping: it reserves buffers in the table ahead, where a failure can still
// be reported, and lets no more of its products run at once than it reserved buffers for.
//
// How many. Buffers are reserved when first needed, one at a time: the first lease reserves one;
// a lease that finds every reserved buffer leased reserves one more only when the address space
// has room for it and kBlasBufferHeadroom besides (otherwise it waits for a buffer to come back).
// So the table holds as many buffers as products of this library ran at once (at most the
// widest thread count of its parallel steps, and never more than 32): one for a process whose
// clients use one thread (cpu_threads=1), and reserving never takes the last room of a capped
// address space from the application.
//
// When that does not hold:
//  - Other users of the same library (an application calling the same libopenblas, not the
//    private copy numpy's wheels bring): their products take buffers from the same table without
//    a lease. One of ours may then find no free buffer and map a new one inside the product; with
//    no room left, OpenBLAS spins there as before. Nothing else goes wrong (buffers are only ever
//    added).
//  - OPENBLAS_NUM_THREADS: products must run on the calling thread, which search/blas_threads.h
//    ensures whatever the variable says; it also ends the worker threads OpenBLAS started at load
//    (their buffers stay in the table, free, and are the first ones reserved here). A BLAS that
//    ran its own threads again (an application raising OpenBLAS's thread count) would have each
//    of them map a buffer of its own when it starts, outside the count above and unchecked.
//  - Another BLAS (no blas_memory_alloc symbol): leases do nothing, and that BLAS allocates as it
//    does.
#pragma once

#include <cstddef>

namespace vorlix {

// Address space that must remain free beside a buffer for a second or later buffer to be
// reserved.
inline constexpr size_t kBlasBufferHeadroom = size_t{256} << 20;

// A permit to run one BLAS product on the calling thread, held for the lease's life.
//
// Takes a reserved buffer that no other lease holds, reserving one as the header says when there
// is none. Throws std::bad_alloc when not even one buffer can be reserved. While every reserved
// buffer is leased and no more can be reserved, a new lease waits for one to be returned (a lease
// is held only across one product, which waits for nothing else, so waiting cannot deadlock).
// Reserving a buffer waits until no lease is held, for the table to hold only free buffers then.
// Does nothing when the linked BLAS has no such buffers. Thread-safe; not copyable or movable.
class BlasBufferLease {
 public:
  BlasBufferLease();
  ~BlasBufferLease();
  BlasBufferLease(const BlasBufferLease&) = delete;
  BlasBufferLease& operator=(const BlasBufferLease&) = delete;

  // The buffers reserved so far in this process (for tests).
  static int Reserved();
};

}  // namespace vorlix
