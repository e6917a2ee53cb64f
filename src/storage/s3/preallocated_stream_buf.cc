/*
 * Implements a read-only streambuf over borrowed bytes: the get area spans the whole range, and
 * seeking only moves the read pointer after checking the target lies within it; seekpos is seekoff
 * from the beginning.
 */
#include "storage/s3/preallocated_stream_buf.h"

namespace vorlix_encrypted_index::internal::backing_store {

PreallocatedStreamBuf::PreallocatedStreamBuf(const unsigned char* data, size_t size)
    // The get area is read only; std::streambuf merely wants non-const pointers.
    : first_(reinterpret_cast<char*>(const_cast<unsigned char*>(data))), size_(size) {
  setg(first_, first_, first_ + size_);
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekoff(off_type off,
                                                               std::ios_base::seekdir dir,
                                                               std::ios_base::openmode) {
  const pos_type failed(off_type(-1));
  char* base = nullptr;
  if (dir == std::ios_base::beg) {
    base = first_;
  } else if (dir == std::ios_base::cur) {
    base = gptr();
  } else if (dir == std::ios_base::end) {
    base = first_ == nullptr ? nullptr : first_ + size_;
  } else {
    return failed;
  }
  // A view built over a null pointer has no base, so every seek fails.
  if (base == nullptr) return failed;
  // Compare offsets, not pointers, so that no pointer outside the range is ever formed.
  const off_type from_first = static_cast<off_type>(base - first_);
  // Example: size 10 and read position 4 allow offsets -4 to 6 from cur; 6 lands on the end, 7
  // fails.
  if (off > static_cast<off_type>(size_) - from_first || off < -from_first) return failed;
  const off_type target = from_first + off;
  setg(first_, first_ + target, first_ + size_);
  return pos_type(target);
}

PreallocatedStreamBuf::pos_type PreallocatedStreamBuf::seekpos(pos_type pos,
                                                               std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace vorlix_encrypted_index::internal::backing_store
