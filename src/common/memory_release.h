// Handing memory that a large step freed back to the system.
//
// The C library's allocator keeps freed memory for later allocations: below the top of its heaps,
// in the heaps of its per-thread arenas, and in chunks a little above its threshold for separate
// mappings, all of which stay resident. After a step that frees much at once (a training's
// rebuild: every stored item read, re-encoded and written again) that is hundreds of bytes per
// stored item that the process keeps without using.
#pragma once

namespace vorlix {

// Gives the free pages of every heap of the allocator back to the system (glibc's malloc_trim(0));
// nothing where the allocator offers no such call. It walks the free chunks of each arena under
// that arena's lock, which takes milliseconds for gigabytes of heap: call it after a large step,
// not in a loop. Thread-safe; never throws.
void ReleaseFreedMemory() noexcept;

}  // namespace vorlix
