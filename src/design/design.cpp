#include "design/design.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <limits>
#include <new>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "core/format.hpp"
#include "core/huge_pages.hpp"
#include "core/interrupt.hpp"

namespace quarn {
namespace {

QuarnError too_large(u64 rows, u64 cols, std::string_view what) {
  return QuarnError::invalid_parameter(std::string(what) + " of " + std::to_string(rows) + " x " +
                                       std::to_string(cols) + " doubles is too large to allocate");
}

// Writes one value per page of a fresh matrix, a few MiB at a time with an
// interrupt check between them, so that the kernel's first touch of the pages
// happens here rather than inside a row loop that cannot be interrupted.  A
// first touch can be slow (a virtual machine whose memory the host backs on
// demand zeroes and maps pages at well under 1 GB/s), and at n = 1e6 rows the
// design alone is tens of MiB.  False when the fit was interrupted.  The
// values written are overwritten by the caller: the matrix is uninitialised.
bool fault_in(Matrix& m) {
  constexpr std::size_t kPage = 4096 / sizeof(double);
  constexpr std::size_t kChunk = (std::size_t{4} << 20) / sizeof(double);
  double* data = m.data();
  const std::size_t size = static_cast<std::size_t>(m.size());
  for (std::size_t begin = 0; begin < size; begin += kChunk) {
    if (check_interrupt()) return false;
    const std::size_t end = std::min(size, begin + kChunk);
    for (std::size_t i = begin; i < end; i += kPage) data[i] = 0.0;
  }
  return true;
}

}  // namespace

Matrix prepend_intercept_column(const Matrix& b) {
  Matrix out(b.rows(), b.cols() + 1);
  out.col(0).setOnes();
  out.rightCols(b.cols()) = b;
  return out;
}

Status check_finite_column(const Matrix& x, u64 col) {
  QUARN_CHECK(col < static_cast<u64>(x.cols()),
              "column " + std::to_string(col) + " read from a matrix of " + std::to_string(x.cols()) +
                  " columns");
  const Index c = static_cast<Index>(col);
  for (Index r = 0; r < x.rows(); ++r) {
    if (!std::isfinite(x(r, c))) {
      return QuarnError::invalid_parameter("column " + std::to_string(col) +
                                           " has a non-finite value at row " + std::to_string(r));
    }
  }
  return ok_status();
}

std::string column_range_text(const Matrix& x, u64 col) {
  QUARN_CHECK(col < static_cast<u64>(x.cols()),
              "column " + std::to_string(col) + " read from a matrix of " + std::to_string(x.cols()) +
                  " columns");
  const auto c = x.col(static_cast<Index>(col));
  const double lo = c.size() > 0 ? c.minCoeff() : 0.0;
  const double hi = c.size() > 0 ? c.maxCoeff() : 0.0;
  return "column " + std::to_string(col) + ": its values from " + format_shortest(lo) + " to " + format_shortest(hi);
}

Status check_column_squares(const Matrix& x, u64 col) {
  QUARN_CHECK(col < static_cast<u64>(x.cols()),
              "column " + std::to_string(col) + " read from a matrix of " + std::to_string(x.cols()) +
                  " columns");
  const auto c = x.col(static_cast<Index>(col));
  double squares = 0.0;
  for (Index r = 0; r < c.size(); ++r) squares += c[r] * c[r];
  if (squares <= std::numeric_limits<double>::max()) return ok_status();
  return QuarnError::invalid_parameter(column_range_text(x, col) +
                                       " overflow the design's cross-products: the sum of their squares over the "
                                       "rows exceeds the double range; rescale the column");
}

u64 memory_limit_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  u64 limit = 0;
  if (pages <= 0 || page_size <= 0 ||
      __builtin_mul_overflow(static_cast<u64>(pages), static_cast<u64>(page_size), &limit)) {
    limit = std::numeric_limits<u64>::max();
  }
  // Under an address-space limit (ulimit -v) only the part of it that this
  // process has not mapped yet can still be allocated.
  struct rlimit as {};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    const u64 cap = static_cast<u64>(as.rlim_cur);
    u64 mapped = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      unsigned long long vm_pages = 0;
      if (std::fscanf(statm, "%llu", &vm_pages) == 1 && page_size > 0 &&
          __builtin_mul_overflow(static_cast<u64>(vm_pages), static_cast<u64>(page_size), &mapped)) {
        mapped = cap;
      }
      std::fclose(statm);
    }
    const u64 unmapped = mapped < cap ? cap - mapped : 0;
    if (unmapped < limit) limit = unmapped;
  }
  return limit;
}

Status check_matrix_size(u64 rows, u64 cols, std::string_view what, u64 copies) {
  // The element count must fit Eigen's signed index and the byte count the
  // address space and the machine's memory; a larger matrix is refused before
  // any work instead of paging the machine to a halt.
  constexpr u64 max_elements = static_cast<u64>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
  if (rows != 0 && cols > max_elements / rows) return too_large(rows, cols, what);
  const long double all = static_cast<long double>(rows * cols) * static_cast<long double>(std::max<u64>(copies, 1));
  if (all > static_cast<long double>(memory_limit_bytes() / sizeof(double))) return too_large(rows, cols, what);
  return ok_status();
}

Status check_design_fits(u64 n, u64 p, u64 penalties, std::string_view what, long double work_doubles) {
  // n·p + M·p² doubles and the work, in long double so that no product overflows.
  const long double doubles = static_cast<long double>(n) * static_cast<long double>(p) +
                              static_cast<long double>(penalties) * static_cast<long double>(p) *
                                  static_cast<long double>(p) +
                              std::max(work_doubles, 0.0L);
  if (doubles * sizeof(double) > static_cast<long double>(memory_limit_bytes())) {
    return QuarnError::invalid_parameter(std::string(what) + " of " + std::to_string(n) + " x " +
                                         std::to_string(p) + " with " + std::to_string(penalties) +
                                         " penalties of " + std::to_string(p) + " x " + std::to_string(p) +
                                         " is too large to allocate");
  }
  return ok_status();
}

Result<Matrix> allocate_matrix(u64 rows, u64 cols, std::string_view what) {
  QUARN_TRY_STATUS(check_matrix_size(rows, cols, what));
  try {
    Matrix m(static_cast<Index>(rows), static_cast<Index>(cols));
    prefer_huge_pages(m.data(), static_cast<std::size_t>(m.size()) * sizeof(double));
    if (!fault_in(m)) return QuarnError::interrupted();
    return m;
  } catch (const std::bad_alloc&) {
    return too_large(rows, cols, what);
  }
}

Result<Matrix> embedded_identity_penalty(Index first, Index w, Index p, std::string_view what) {
  QUARN_CHECK(first >= 0 && w >= 0 && first + w <= p,
              "identity of order " + std::to_string(w) + " at column " + std::to_string(first) +
                  " does not fit a design of " + std::to_string(p) + " columns");
  QUARN_TRY_STATUS(check_matrix_size(static_cast<u64>(p), static_cast<u64>(p), what));
  Matrix s = Matrix::Zero(p, p);
  s.diagonal().segment(first, w).setOnes();
  return s;
}

std::shared_ptr<const LocalSpanDesign> make_local_span(Index n, Index p, std::vector<LocalSpanBlock> blocks) {
  auto d = std::make_shared<LocalSpanDesign>();
  d->n = n;
  d->p = p;
  d->intercept = true;
  d->blocks = std::move(blocks);
  check_local_span(*d);
  return d;
}

}  // namespace quarn
