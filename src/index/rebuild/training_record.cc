/*
 * Turns training records and rewrite batches into byte strings and back, and keeps the
 * process-wide state the rebuild code shares. The Writer and Reader mirror each other: a format
 * byte first, then fields in a fixed order, integers little-endian and floats as their raw 32-bit
 * patterns. The parsers return nullopt for a wrong format byte, a short read, bad lengths or
 * trailing bytes. The rest makes random 16-byte owner ids, keeps the lease length, counts the
 * owners alive in this process, and packs an owner id with its lease into a fence token that can
 * be read back.
 */
#include "index/rebuild/training_record.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "crypto/random_bytes.h"

namespace vorlix {

namespace {

// Parse functions reject any other first byte, so records in a different layout are read as absent
// rather than misread.
constexpr uint8_t kFormat = 1;
constexpr uint8_t kBatchFormat = 1;

class Writer {
 public:
  void Reserve(size_t bytes) { out_.reserve(bytes); }
  void Byte(uint8_t v) { out_.push_back(v); }
  void U32(uint32_t v) {
    // Little-endian: 1 is written as 01 00 00 00.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Floats(const std::vector<float>& values) {
    U64(values.size());
    FloatBits(values);
  }
  void FloatBits(const std::vector<float>& values) {
    for (float f : values) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      U32(bits);
    }
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Reads the record's fields in order; any read past the end sets failed().
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& in) : in_(in) {}
  bool failed() const { return failed_; }
  bool at_end() const { return pos_ == in_.size(); }
  uint8_t Byte() { return Take(1) ? in_[pos_ - 1] : 0; }
  uint32_t U32() {
    if (!Take(4)) return 0;
    uint32_t v = 0;
    // Rebuilds the value from the last of the four bytes taken down to the first, undoing U32 of
    // the Writer.
    for (int i = 3; i >= 0; --i) v = (v << 8) | in_[pos_ - 4 + i];
    return v;
  }
  uint64_t U64() {
    if (!Take(8)) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in_[pos_ - 8 + i];
    return v;
  }
  // A length that must fit in what is left at `unit` bytes per element.
  uint64_t Count(size_t unit) {
    const uint64_t n = U64();
    // Compares against what is left divided by `unit`, not n times `unit`, so a huge n cannot
    // overflow. With 10 bytes left and unit 4, n of 2 passes and n of 3 fails.
    if (n > (in_.size() - pos_) / unit) failed_ = true;
    return failed_ ? 0 : n;
  }
  std::vector<float> Floats() { return FloatBits(Count(4)); }
  // `n` floats, which must fit in what is left.
  std::vector<float> FloatBits(uint64_t n) {
    if (n > (in_.size() - pos_) / 4) failed_ = true;
    // On failure the vector is empty, so no reads are made for a bogus count.
    std::vector<float> values(failed_ ? 0 : n);
    for (float& f : values) {
      const uint32_t bits = U32();
      std::memcpy(&f, &bits, 4);
    }
    return values;
  }

 private:
  bool Take(size_t n) {
    // The failure is sticky: every later read returns 0, so callers check failed() once at the
    // end.
    if (failed_ || in_.size() - pos_ < n) {
      failed_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }
  const std::vector<uint8_t>& in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Atomic so that SetTrainingLease and TrainingLease may run on different threads.
std::atomic<int64_t> lease_ms{30000};

std::mutex& LiveMutex() {
  static std::mutex m;
  return m;
}
// A multiset, so an owner added twice stays live until removed twice. It is never destroyed, so
// calls made while other statics are torn down still find it.
std::multiset<std::array<uint8_t, 16>>& Live() {
  static auto* live = new std::multiset<std::array<uint8_t, 16>>();
  return *live;
}

}  // namespace

std::string TrainingRecordName(const std::string& index_name) { return index_name + ".vtr"; }

std::vector<uint8_t> SerializeTrainingRecord(const TrainingRecord& r) {
  Writer w;
  w.Byte(kFormat);
  // The 16 owner bytes go raw, with no length, and Parse reads exactly 16 back.
  for (uint8_t b : r.owner) w.Byte(b);
  w.U64(r.renewals);
  w.U32(r.lease_ms);
  w.Byte(static_cast<uint8_t>(r.stage));
  w.Byte(r.released ? 1 : 0);
  w.U64(r.old_lists);
  w.U64(r.new_lists);
  w.U64(r.fence_lists);
  w.U32(r.old_version);
  w.Byte(r.old_trained ? 1 : 0);
  w.Byte(r.old_sq ? 1 : 0);
  if (r.old_sq) {
    w.U32(static_cast<uint32_t>(r.old_sq->bits));
    w.Floats(r.old_sq->min);
    w.Floats(r.old_sq->scale);
  }
  w.U64(r.old_counters.size());
  for (uint32_t c : r.old_counters) w.U32(c);
  return w.Take();
}

std::optional<TrainingRecord> ParseTrainingRecord(const std::vector<uint8_t>& bytes) {
  Reader in(bytes);
  if (in.Byte() != kFormat) return std::nullopt;
  TrainingRecord r;
  for (uint8_t& b : r.owner) b = in.Byte();
  r.renewals = in.U64();
  r.lease_ms = in.U32();
  const uint8_t stage = in.Byte();
  // Rejected before the cast, so a Stage past the last enumerator is never made.
  if (stage > static_cast<uint8_t>(TrainingRecord::Stage::kOldPostingsDeleted)) return std::nullopt;
  r.stage = static_cast<TrainingRecord::Stage>(stage);
  r.released = in.Byte() != 0;
  r.old_lists = in.U64();
  r.new_lists = in.U64();
  r.fence_lists = in.U64();
  r.old_version = in.U32();
  r.old_trained = in.Byte() != 0;
  if (in.Byte() != 0) {
    SQQuantizer sq;
    sq.bits = static_cast<int32_t>(in.U32());
    sq.min = in.Floats();
    sq.scale = in.Floats();
    // Each min needs its scale; unequal lengths reject the record.
    if (sq.min.size() != sq.scale.size()) return std::nullopt;
    r.old_sq = std::move(sq);
  }
  r.old_counters.resize(in.Count(4));
  for (uint32_t& c : r.old_counters) c = in.U32();
  // Bytes left over also reject, so a record followed by extra data is not taken as valid.
  if (in.failed() || !in.at_end()) return std::nullopt;
  return r;
}

std::string RewriteBatchName(const std::string& index_name) { return index_name + ".vtb"; }

std::vector<uint8_t> SerializeRewriteBatch(const RewriteBatch& b) {
  Writer w;
  // Sized once: no reallocation leaves a copy of the plaintext vectors behind.
  w.Reserve(1 + 4 + 8 + 8 + 8 * b.item_keys.size() + 4 * b.vectors.size());
  w.Byte(kBatchFormat);
  w.U32(b.version);
  w.U64(b.dimension);
  w.U64(b.item_keys.size());
  for (uint64_t key : b.item_keys) w.U64(key);
  w.FloatBits(b.vectors);
  return w.Take();
}

std::optional<RewriteBatch> ParseRewriteBatch(const std::vector<uint8_t>& bytes) {
  Reader in(bytes);
  if (in.Byte() != kBatchFormat) return std::nullopt;
  RewriteBatch b;
  b.version = in.U32();
  b.dimension = in.U64();
  b.item_keys.resize(in.Count(8));
  for (uint64_t& key : b.item_keys) key = in.U64();
  // A dimension of zero with keys would pass the size check below for any key count, so it is
  // rejected here.
  if (in.failed() || (b.dimension == 0 && !b.item_keys.empty())) return std::nullopt;
  // Checked against the bytes left before the product is formed: no overflow, no huge vector.
  if (b.dimension != 0 && b.item_keys.size() > bytes.size() / 4 / b.dimension) return std::nullopt;
  b.vectors = in.FloatBits(b.item_keys.size() * b.dimension);
  if (in.failed() || !in.at_end()) return std::nullopt;
  return b;
}

std::array<uint8_t, 16> NewTrainingOwner() {
  std::array<uint8_t, 16> owner{};
  if (!vorlix_encrypted_index::internal::cryptography::FillRandomBytes(owner.data(),
                                                                        owner.size())) {
    throw std::runtime_error("The random generator failed");
  }
  return owner;
}

std::chrono::milliseconds TrainingLease() { return std::chrono::milliseconds(lease_ms.load()); }

void SetTrainingLease(std::chrono::milliseconds lease) {
  // Zero or negative leases become 1 ms, so the lease is always positive.
  lease_ms.store(std::max<int64_t>(1, lease.count()));
}

void AddLiveTraining(const std::array<uint8_t, 16>& owner) {
  std::lock_guard<std::mutex> lock(LiveMutex());
  Live().insert(owner);
}

void RemoveLiveTraining(const std::array<uint8_t, 16>& owner) {
  std::lock_guard<std::mutex> lock(LiveMutex());
  auto it = Live().find(owner);
  // Erases a single copy through the iterator; erasing by value would drop every copy of this
  // owner.
  if (it != Live().end()) Live().erase(it);
}

bool IsLiveTraining(const std::array<uint8_t, 16>& owner) {
  std::lock_guard<std::mutex> lock(LiveMutex());
  return Live().count(owner) > 0;
}

bool AnyLiveTraining() {
  std::lock_guard<std::mutex> lock(LiveMutex());
  return !Live().empty();
}

std::vector<uint8_t> OwnerFenceToken(const std::array<uint8_t, 16>& owner,
                                     std::chrono::milliseconds lease) {
  std::vector<uint8_t> token(owner.begin(), owner.end());
  // Leases above UINT32_MAX ms are capped. The token is 20 bytes: 16 owner bytes, then the lease
  // little-endian.
  const auto ms = static_cast<uint32_t>(std::min<int64_t>(lease.count(), UINT32_MAX));
  for (int i = 0; i < 4; ++i) token.push_back(static_cast<uint8_t>(ms >> (8 * i)));
  return token;
}

bool TokenNamesOwner(const std::vector<uint8_t>& token, const std::array<uint8_t, 16>& owner) {
  // Compares only the first 16 bytes, so a token with a lease suffix still names its owner.
  return token.size() >= owner.size() && std::equal(owner.begin(), owner.end(), token.begin());
}

std::optional<std::chrono::milliseconds> LeaseOfToken(const std::vector<uint8_t>& token) {
  // Only a 20-byte token carries a lease, and a lease of zero counts as none.
  if (token.size() != 16 + 4) return std::nullopt;
  uint32_t ms = 0;
  for (int i = 0; i < 4; ++i) ms |= static_cast<uint32_t>(token[16 + i]) << (8 * i);
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace vorlix
