// A read-only std::streambuf over bytes it does not own, so that an upload streams straight from
// the caller's buffer without a copy. The get area is always [data, data + size); reading drains
// it. Seeking moves only the read position and fails (returning -1, changing nothing) for a
// target outside [data, data + size], for an unknown direction, and for a view over no memory.
// The bytes must outlive the buffer. Not synchronised: one reader at a time.
#pragma once

#include <cstddef>
#include <streambuf>

namespace vorlix_encrypted_index::internal::backing_store {

class PreallocatedStreamBuf : public std::streambuf {
 public:
  PreallocatedStreamBuf(const unsigned char* data, size_t size);
  ~PreallocatedStreamBuf() override = default;

  size_t size() const { return size_; }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;

 private:
  char* first_;
  size_t size_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
