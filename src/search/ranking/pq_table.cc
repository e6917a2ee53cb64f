/*
 * Chooses at run time between the x86-64-v3 code and the baseline code, for both the slice
 * distances and the row-table sums, asking CpuHasX86_64V3 on every call. The header requires both
 * paths to give the same values, so a ranking does not depend on which one ran.
 */
#include "search/ranking/pq_table.h"

#include "common/cpu_features.h"
#include "search/ranking/pq_slice_loops.h"
#include "search/ranking/pq_table_x86_64_v3.h"

namespace vorlix {
namespace {

template <typename Code>
void PortableRows(const float* table, size_t m, size_t k, const Code* codes, const uint32_t* rows,
                  size_t n, float* out, float bound) {
  // Row i's codes start rows[i] * m codes into the matrix.
  TableDistances(table, m, k, n, [&](size_t i) { return codes + static_cast<size_t>(rows[i]) * m; },
                 out, bound);
}

template <typename Code>
void Rows(const float* table, size_t m, size_t k, const Code* codes, const uint32_t* rows, size_t n,
          float* out, float bound) {
  // The vector path returns how many leading rows it wrote, and the portable loop takes the rest.
  // Without x86-64-v3, done stays 0 and the portable loop does all n rows.
  size_t done = 0;
  if (CpuHasX86_64V3()) {
    done = internal::x86_64_v3::TableDistancesOfRowGroups(table, m, k, codes, rows, n, out, bound);
  }
  PortableRows(table, m, k, codes, rows + done, n - done, out + done, bound);
}

}  // namespace

namespace internal {
namespace {
// Instantiating the loops with this file-local tag keeps the baseline copy apart from the
// x86-64-v3 copy.
struct BaselineFile {};  // this file's copy of the slice loops
}  // namespace

void SquaredL2SliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                             float* out) {
  if (CpuHasX86_64V3()) {
    x86_64_v3::SquaredL2SliceDistances(x, columns, d_sub, k, out);
  } else {
    SquaredL2SliceLoops<BaselineFile>(x, columns, d_sub, k, out);
  }
}

void CosineSliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                          float* out) {
  if (CpuHasX86_64V3()) {
    x86_64_v3::CosineSliceDistances(x, columns, d_sub, k, out);
  } else {
    CosineSliceLoops<BaselineFile>(x, columns, d_sub, k, out);
  }
}

}  // namespace internal

// The two overloads differ only in code width and share Rows.
void TableDistancesOfRows(const float* table, size_t m, size_t k, const uint32_t* codes,
                          const uint32_t* rows, size_t n, float* out, float bound) {
  Rows(table, m, k, codes, rows, n, out, bound);
}

void TableDistancesOfRows(const float* table, size_t m, size_t k, const uint8_t* codes,
                          const uint32_t* rows, size_t n, float* out, float bound) {
  Rows(table, m, k, codes, rows, n, out, bound);
}

}  // namespace vorlix
