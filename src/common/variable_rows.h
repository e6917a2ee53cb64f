// Rows of different lengths in one buffer, as a batch read of variable-length values returns
// them: one allocation for the batch instead of one per row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vorlix {

// Row r is bytes [starts[r], starts[r + 1]) of `bytes` (starts.back() bytes, not cleared when
// made: every byte is written); an empty row stands for a missing value.
struct VariableRows {
  std::unique_ptr<unsigned char[]> bytes;
  std::vector<size_t> starts;

  // `n` empty rows.
  explicit VariableRows(size_t n = 0) : starts(n + 1, 0) {}

  // The rows of `values`, copied.
  static VariableRows Of(const std::vector<std::vector<unsigned char>>& values) {
    VariableRows rows(values.size());
    for (size_t r = 0; r < values.size(); ++r) {
      rows.starts[r + 1] = rows.starts[r] + values[r].size();
    }
    rows.bytes = std::make_unique_for_overwrite<unsigned char[]>(rows.starts.back());
    for (size_t r = 0; r < values.size(); ++r) {
      std::copy(values[r].begin(), values[r].end(), rows.bytes.get() + rows.starts[r]);
    }
    return rows;
  }

  size_t size() const { return starts.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const unsigned char> operator[](size_t r) const {
    return {bytes.get() + starts[r], starts[r + 1] - starts[r]};
  }
};

}  // namespace vorlix
