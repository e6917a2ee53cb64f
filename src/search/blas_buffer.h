// The work buffers BLAS takes for matrix products.
//
// The OpenBLAS this library links keeps one process-wide table of work buffers: a product takes a
// free buffer from it for its length, and when every buffer is taken it maps a new one of
// BUFFER_SIZE (128 MiB of address space on x86-64, almost none of it touched) and keeps it for the
// life of the process. When the address space has no room for it (a process under RLIMIT_AS),
// OpenBLAS retries that allocation forever instead of failing. So this library never lets a
// product make that allocation: it reserves buffers ahead, where a failure can still be reported,
// and lets no more of its products run at once than it reserved buffers for.
#pragma once

namespace vorlix {

// A permit to run one BLAS product on the calling thread, held for the lease's life.
//
// The first lease of the process reserves up to one buffer per hardware thread, each after
// checking that the address space has room for it (by mapping and releasing that much); a later
// lease taken while no other is held reserves more if fewer were reserved. Throws std::bad_alloc
// when not even one buffer can be reserved. While every reserved buffer is leased, a new lease
// waits for one to be returned (a lease is held only across one product, which waits for nothing
// else, so waiting cannot deadlock). Does nothing when the linked BLAS has no such buffers.
// Thread-safe; not copyable or movable.
class BlasBufferLease {
 public:
  BlasBufferLease();
  ~BlasBufferLease();
  BlasBufferLease(const BlasBufferLease&) = delete;
  BlasBufferLease& operator=(const BlasBufferLease&) = delete;
};

}  // namespace vorlix
