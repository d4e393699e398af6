#include "basis/cr_basis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "basis/sorting.hpp"
#include "core/format.hpp"

// The row loop of CrRowWriter has an AVX-512 form, compiled through GCC's
// target pragma and chosen at run time; other compilers (the fuzzing build's
// clang) and other machines build the portable loop alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUARN_CR_WIDE 1
#include <immintrin.h>
#else
#define QUARN_CR_WIDE 0
#endif

namespace quarn {
namespace {

constexpr double kUniqueTolerance = 1e-12;  // relative to the column's spread

constexpr std::string_view kKnotsNotIncreasing = "CR spline knots must be strictly increasing";

QuarnError k_error(u64 k) {
  return QuarnError::invalid_parameter("CR spline needs k ≥ 3 (got " + std::to_string(k) + ")");
}

// Entry of one basis function on an interval, multiplied and added left to
// right: d·t·t·t + c·t·t + b·t + a.
inline double cubic(double a, double b, double c, double d, double t) {
  return d * t * t * t + c * t * t + b * t + a;
}

// What the basis computes from a knot spacing h must stay within the double
// range, whatever the units and location of the column:
//  - the penalty Dᵀ B⁻¹ D, whose entries are bounded by ‖Dᵀ‖·‖B⁻¹‖·‖D‖ ≤
//    (4/h)·(3/h)·(4/h) = 48/h³ for the narrowest spacing;
//  - the cubes t³ of the offsets t ≤ h of the values from their interval's
//    first knot, which the builders sum over the values of each interval:
//    at most (values in the interval)·h³.
Status check_knot_spacing(const Vector& knots, const Vector& sorted, u64 col) {
  constexpr double kMost = std::numeric_limits<double>::max();
  constexpr double kPenaltyBound = 48.0;
  const double* first = sorted.data();
  const double* last = first + sorted.size();
  for (Index i = 0; i + 1 < knots.size(); ++i) {
    const double h = knots[i + 1] - knots[i];
    if (!(h > 0.0)) continue;  // the knot check's to report
    const double cube = h * h * h;
    const double* from = std::lower_bound(first, last, knots[i]);
    const double* to = std::upper_bound(from, last, knots[i + 1]);
    const double values = static_cast<double>(std::max<std::ptrdiff_t>(to - from, 1));
    const bool narrow = !(kPenaltyBound / cube <= kMost);
    const bool wide = !(values * cube <= kMost);
    if (!narrow && !wide) continue;
    std::string text = "column " + std::to_string(col) + ": its values from " + format_shortest(sorted[0]) +
                       " to " + format_shortest(sorted[sorted.size() - 1]);
    text += wide ? " overflow the cubic regression spline basis: the cubes of the knot spacing " +
                       format_shortest(h) + ", summed over the values between two knots, exceed the double range"
                 : " lie too close together for the cubic regression spline basis: its penalty, of order 1/h³ "
                   "for the knot spacing h = " +
                       format_shortest(h) + ", exceeds the double range";
    return QuarnError::invalid_parameter(text + "; rescale the column");
  }
  return ok_status();
}

}  // namespace

Result<CrBasis> check_cr_knots(Vector knots) {
  const Index k = knots.size();
  if (k < 3) return k_error(static_cast<u64>(k));
  for (Index i = 0; i + 1 < k; ++i) {
    if (!(knots[i + 1] > knots[i])) {
      return QuarnError::invalid_parameter(std::string(kKnotsNotIncreasing));
    }
  }
  return CrBasis(std::move(knots));
}

bool is_knot_shortage(const QuarnError& error) {
  const std::string& text = error.message();
  return error.kind() == QuarnError::Kind::InvalidParameter && text.size() > kKnotsNotIncreasing.size() &&
         text.starts_with(kKnotsNotIncreasing) && text[kKnotsNotIncreasing.size()] == ':';
}

Result<CrBasis> place_knots(ColumnRef x, u64 k, u64 col, bool weighted_rows) {
  for (Index r = 0; r < x.size(); ++r) {
    if (!std::isfinite(x[r])) {
      return QuarnError::invalid_parameter("CR spline data has a non-finite value at row " +
                                           std::to_string(r));
    }
  }
  if (k < 3) return k_error(k);
  return place_knots_on_sorted(sorted_copy(x), k, col, weighted_rows);
}

Result<CrBasis> place_knots_on_sorted(const Vector& sorted, u64 k, u64 col, bool weighted_rows) {
  // Every k below 3 fails the knot check whatever the data; say so before
  // allocating anything.
  if (k < 3) return k_error(k);
  // Distinct values: each compared with the last value kept, not with its
  // sorted predecessor.  Values closer than 1e-12 of the column's spread
  // count as one, whatever the column's units and wherever it lies: a
  // tolerance taken from the largest magnitude would merge values of a
  // column far from zero (a latitude plus 1e6) that its own spread keeps
  // apart, and move the knots with the offset.
  // Halves first, so that the spread of a column reaching both ends of the
  // double range does not overflow.
  const double half_spread = sorted.size() > 0 ? 0.5 * sorted[sorted.size() - 1] - 0.5 * sorted[0] : 0.0;
  const double tolerance = 2.0 * kUniqueTolerance * half_spread;
  std::vector<double> unique;
  unique.reserve(static_cast<std::size_t>(sorted.size()));
  for (const double v : sorted) {
    if (unique.empty() || std::abs(v - unique.back()) > tolerance) unique.push_back(v);
  }
  const std::size_t m = unique.size();
  // k knots from min to max are strictly increasing only when min < max (an
  // empty column takes [0, 1]; the fit entries refuse it for its rows).
  if (m == 1) {
    return QuarnError::invalid_parameter(std::string(kKnotsNotIncreasing) + ": column " + std::to_string(col) +
                                         " has 1 distinct value" + (weighted_rows ? " in its rows of positive weight" : "") +
                                         ", fewer than the 2 a cr basis (k=" +
                                         std::to_string(k) + ") needs");
  }
  Vector knots(static_cast<Index>(k));
  if (m >= k) {
    const double last = static_cast<double>(m - 1);
    for (u64 i = 0; i < k; ++i) {
      const double pos = (static_cast<double>(i) / static_cast<double>(k - 1)) * last;
      // Clamp before converting: a position at or past the last value takes it.
      if (!(pos < last)) {
        knots[static_cast<Index>(i)] = unique[m - 1];
        continue;
      }
      const std::size_t j = pos > 0.0 ? static_cast<std::size_t>(pos) : 0;
      const double f = pos - static_cast<double>(j);
      knots[static_cast<Index>(i)] = (1.0 - f) * unique[j] + f * unique[j + 1];
    }
  } else {
    const double lo = m == 0 ? 0.0 : unique.front();
    const double hi = m == 0 ? 1.0 : unique.back();
    const double step = (hi - lo) / static_cast<double>(k - 1);
    for (u64 i = 0; i < k; ++i) knots[static_cast<Index>(i)] = static_cast<double>(i) * step + lo;
  }
  if (m > 0) QUARN_TRY_STATUS(check_knot_spacing(knots, sorted, col));
  return check_cr_knots(std::move(knots));
}

CrCoefficients cr_coefficients(const CrBasis& basis) {
  const Vector& kn = basis.knots();
  const Index k = kn.size();
  const Index ni = k - 1;  // intervals
  QUARN_CHECK(k >= 3, "cr basis with fewer than 3 knots");
  Vector h(ni);
  for (Index i = 0; i < ni; ++i) h[i] = kn[i + 1] - kn[i];

  CrCoefficients out;
  out.knots = kn;
  out.a = Matrix::Zero(ni, k);
  out.b = Matrix::Zero(ni, k);
  out.c = Matrix::Zero(ni, k);
  out.d = Matrix::Zero(ni, k);
  out.left_value.resize(k);
  out.left_slope.resize(k);
  out.right_value.resize(k);
  out.right_slope.resize(k);

  // Natural cubic spline through y = e_j for every basis function j.
  Vector y(k), alpha(k), l(k), mu(k), z(k), c(k);
  for (Index j = 0; j < k; ++j) {
    y.setZero();
    y[j] = 1.0;
    alpha.setZero();
    for (Index i = 1; i <= k - 2; ++i) {
      alpha[i] = (y[i + 1] - y[i]) * (3.0 / h[i]) - (y[i] - y[i - 1]) * (3.0 / h[i - 1]);
    }
    l[0] = 1.0;
    mu[0] = 0.0;
    z[0] = 0.0;
    for (Index i = 1; i <= k - 2; ++i) {
      l[i] = 2.0 * (h[i - 1] + h[i]) - mu[i - 1] * h[i - 1];
      mu[i] = h[i] / l[i];
      z[i] = (alpha[i] - h[i - 1] * z[i - 1]) / l[i];
    }
    l[k - 1] = 1.0;
    z[k - 1] = 0.0;
    c[k - 1] = 0.0;
    for (Index i = k - 2; i >= 0; --i) c[i] = z[i] - mu[i] * c[i + 1];
    for (Index i = 0; i < ni; ++i) {
      out.a(i, j) = y[i];
      out.b(i, j) = (y[i + 1] - y[i]) / h[i] - ((c[i] + c[i] + c[i + 1]) * h[i]) / 3.0;
      out.c(i, j) = c[i];
      out.d(i, j) = (c[i + 1] - c[i]) / (h[i] * 3.0);
    }
    const Index last = ni - 1;
    const double hl = h[last];
    out.left_value[j] = y[0];
    out.left_slope[j] = out.b(0, j);
    out.right_value[j] = y[k - 1];
    out.right_slope[j] = ((out.d(last, j) * 3.0) * hl) * hl + (out.c(last, j) + out.c(last, j)) * hl +
                         out.b(last, j);
  }
  return out;
}

Index cr_interval(const Vector& knots, double v) {
  // Largest i in [0, k−2] with knots[i] <= v, given knots[0] <= v.  Fixed trip
  // count and a conditional move instead of an unpredictable branch.
  Index base = 0;
  Index len = knots.size() - 1;
  while (len > 1) {
    const Index half = len / 2;
    base = knots[base + half] <= v ? base + half : base;
    len -= half;
  }
  return base;
}

Matrix cr_basis_matrix(const CrBasis& basis, ColumnRef x) {
  const CrCoefficients co = cr_coefficients(basis);
  const Vector& kn = co.knots;
  const Index k = kn.size();
  const double first = kn[0];
  const double last = kn[k - 1];
  Matrix out(x.size(), k);
  for (Index r = 0; r < x.size(); ++r) {
    const double v = x[r];
    double* row = out.data() + r * k;
    if (v >= first && v <= last) {
      const Index i = cr_interval(kn, v);
      const double t = v - kn[i];
      const double* a = co.a.data() + i * k;
      const double* b = co.b.data() + i * k;
      const double* c = co.c.data() + i * k;
      const double* d = co.d.data() + i * k;
      for (Index j = 0; j < k; ++j) row[j] = cubic(a[j], b[j], c[j], d[j], t);
    } else if (v > last) {
      const double dv = v - last;
      for (Index j = 0; j < k; ++j) row[j] = co.right_slope[j] * dv + co.right_value[j];
    } else {
      const double dv = v - first;
      for (Index j = 0; j < k; ++j) row[j] = co.left_slope[j] * dv + co.left_value[j];
    }
  }
  return out;
}

CrIntervalFinder::CrIntervalFinder(const Vector& knots) : knots_(knots) {
  const Index k = knots_.size();
  QUARN_CHECK(k >= 3, "cr basis with fewer than 3 knots");
  // Many cells per interval (up to a grid of 128 KiB), so that few cells
  // hold a knot and the walk rarely takes a step or mispredicts.
  const Index cells = std::min<Index>(64 * (k - 1), Index{1} << 14);
  const double first = knots_[0];
  const double width = knots_[k - 1] - first;
  scale_ = static_cast<double>(cells) / width;
  if (!(width > 0.0) || !std::isfinite(scale_)) {
    // A range too narrow or too wide for the grid: one cell, and the walk.
    scale_ = 0.0;
    start_.assign(1, 0);
    return;
  }
  start_.resize(static_cast<std::size_t>(cells));
  for (Index c = 0; c < cells; ++c)
    start_[static_cast<std::size_t>(c)] = cr_interval(knots_, first + static_cast<double>(c) / scale_);
}

CrRowWriter::CrRowWriter(const CrBasis& basis, const Matrix& proj) : interval_(basis.knots()) {
  const CrCoefficients co = cr_coefficients(basis);
  const Index k = co.knots.size();
  const Index q = proj.cols();
  QUARN_CHECK(proj.rows() == k, "cr projection has " + std::to_string(proj.rows()) +
                                    " rows for a basis of " + std::to_string(k) + " functions");
  // Row i of `tables_` is [A_i·P | B_i·P | C_i·P | D_i·P]: the cubic of each
  // projected column on interval i, so a row costs 4q operations, not k·q.
  tables_.resize(k - 1, 4 * q);
  tables_.middleCols(0, q).noalias() = co.a * proj;
  tables_.middleCols(q, q).noalias() = co.b * proj;
  tables_.middleCols(2 * q, q).noalias() = co.c * proj;
  tables_.middleCols(3 * q, q).noalias() = co.d * proj;
  left_value_ = (co.left_value.transpose() * proj).transpose();
  left_slope_ = (co.left_slope.transpose() * proj).transpose();
  right_value_ = (co.right_value.transpose() * proj).transpose();
  right_slope_ = (co.right_slope.transpose() * proj).transpose();
  const Vector& knots = interval_.knots();
  inv_width_.resize(k - 1);
  for (Index i = 0; i + 1 < k; ++i) inv_width_[i] = 1.0 / (knots[i + 1] - knots[i]);
  inv_range_ = 1.0 / (knots[k - 1] - knots[0]);
}

// What a row of CrRowWriter reads, as plain arrays, and where the rows'
// groups and offsets go when the structure is written with them.
struct CrRowTables {
  const CrIntervalFinder* interval;
  const double* knots;
  Index k;
  const double* tables;  // (k−1) x 4q
  Index q;
  const double *left_value, *left_slope, *right_value, *right_slope;
  const double* inv_width;        // k−1: 1/hᵢ
  double inv_range;               // 1/(knots[k−1] − knots[0])
  std::int32_t* group = nullptr;  // the rows' groups, or null
  double* offsets = nullptr;      // the rows' offsets, or null
};

namespace {

using RowTables = CrRowTables;

// Row r's group and offset in the structure: on interval i, s = t/hᵢ with
// t = v − knots[i]; outside, the group below the first knot (and NaN) or the
// one beyond the last, s the distance beyond the end knot over the range.
[[gnu::always_inline]] inline void interior_structure(const RowTables& tb, Index r, Index i, double t) {
  tb.group[r] = static_cast<std::int32_t>(i);
  tb.offsets[r] = t * tb.inv_width[i];
}
[[gnu::always_inline]] inline void exterior_structure(const RowTables& tb, Index r, double v) {
  const double first = tb.knots[0];
  const double last = tb.knots[tb.k - 1];
  const bool beyond = v > last;
  tb.group[r] = static_cast<std::int32_t>(beyond ? tb.k : tb.k - 1);
  tb.offsets[r] = (v - (beyond ? last : first)) * tb.inv_range;
}

// A row beyond the knots: each projected column's tangent line.  Never
// inlined, so that it is compiled for the baseline instruction set only and
// rounds the same whichever row loop calls it.
[[gnu::noinline]] void exterior_row(const RowTables& tb, double v, double* row) {
  const double first = tb.knots[0];
  const double last = tb.knots[tb.k - 1];
  if (v > last) {
    const double dv = v - last;
    for (Index j = 0; j < tb.q; ++j) row[j] = tb.right_slope[j] * dv + tb.right_value[j];
  } else {
    const double dv = v - first;
    for (Index j = 0; j < tb.q; ++j) row[j] = tb.left_slope[j] * dv + tb.left_value[j];
  }
}

// kStructure: the rows' groups and offsets written as well.
template <bool kStructure>
void write_rows_portable(const RowTables& tb, ColumnRef x, double* out, Index stride, bool ones_before) {
  const Index q = tb.q;
  const double first = tb.knots[0];
  const double last = tb.knots[tb.k - 1];
  for (Index r = 0; r < x.size(); ++r) {
    const double v = x[r];
    double* row = out + r * stride;
    if (ones_before) row[-1] = 1.0;
    if (v >= first && v <= last) {
      const Index i = (*tb.interval)(v);
      const double t = v - tb.knots[i];
      if constexpr (kStructure) interior_structure(tb, r, i, t);
      const double* ta = tb.tables + i * 4 * q;
      const double* tb_ = ta + q;
      const double* tc = tb_ + q;
      const double* td = tc + q;
      for (Index j = 0; j < q; ++j) row[j] = ((td[j] * t + tc[j]) * t + tb_[j]) * t + ta[j];
    } else {
      exterior_row(tb, v, row);
      if constexpr (kStructure) exterior_structure(tb, r, v);
    }
  }
}

#if QUARN_CR_WIDE
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12 flags the deliberately undefined pass-through operand inside its own
// rounded AVX-512 intrinsics as maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same rows eight columns at a time.  Every product and sum goes through
// an explicitly rounded intrinsic, which the compiler never fuses into a
// multiply-add, so each value is rounded exactly as in the portable loop and
// the rows agree bit for bit whichever loop wrote them.
template <bool kStructure>
void write_rows_avx512(const RowTables& tb, ColumnRef x, double* out, Index stride, bool ones_before) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION;
  const Index q = tb.q;
  const double first = tb.knots[0];
  const double last = tb.knots[tb.k - 1];
  const Index full = q / 8 * 8;
  const __mmask8 tail = static_cast<__mmask8>((1u << (q - full)) - 1u);
  for (Index r = 0; r < x.size(); ++r) {
    const double v = x[r];
    double* row = out + r * stride;
    if (ones_before) row[-1] = 1.0;
    if (!(v >= first && v <= last)) {
      exterior_row(tb, v, row);
      if constexpr (kStructure) exterior_structure(tb, r, v);
      continue;
    }
    const Index i = (*tb.interval)(v);
    const double tv = v - tb.knots[i];
    if constexpr (kStructure) interior_structure(tb, r, i, tv);
    const __m512d t = _mm512_set1_pd(tv);
    const double* ta = tb.tables + i * 4 * q;
    const double* tb_ = ta + q;
    const double* tc = tb_ + q;
    const double* td = tc + q;
    for (Index j = 0; j < q; j += 8) {
      const __mmask8 m = j < full ? static_cast<__mmask8>(0xff) : tail;
      __m512d acc = _mm512_mul_round_pd(_mm512_maskz_loadu_pd(m, td + j), t, kRound);
      acc = _mm512_add_round_pd(acc, _mm512_maskz_loadu_pd(m, tc + j), kRound);
      acc = _mm512_mul_round_pd(acc, t, kRound);
      acc = _mm512_add_round_pd(acc, _mm512_maskz_loadu_pd(m, tb_ + j), kRound);
      acc = _mm512_mul_round_pd(acc, t, kRound);
      acc = _mm512_add_round_pd(acc, _mm512_maskz_loadu_pd(m, ta + j), kRound);
      _mm512_mask_storeu_pd(row + j, m, acc);
    }
  }
}
#pragma GCC diagnostic pop
#pragma GCC pop_options

bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}
#endif

}  // namespace

namespace {

// The rows, and with tb.group set their structure, by the loop for this CPU.
template <bool kStructure>
void write_rows(const RowTables& tb, ColumnRef x, double* out, Index stride, bool ones_before) {
#if QUARN_CR_WIDE
  if (cpu_has_avx512()) {
    write_rows_avx512<kStructure>(tb, x, out, stride, ones_before);
    return;
  }
#endif
  write_rows_portable<kStructure>(tb, x, out, stride, ones_before);
}

}  // namespace

CrRowTables CrRowWriter::row_tables() const {
  const Vector& knots = interval_.knots();
  return RowTables{&interval_,          knots.data(),        knots.size(),       tables_.data(),
                   width(),             left_value_.data(),  left_slope_.data(), right_value_.data(),
                   right_slope_.data(), inv_width_.data(),   inv_range_};
}

void CrRowWriter::write(ColumnRef x, double* out, Index stride, bool ones_before) const {
  write_rows<false>(row_tables(), x, out, stride, ones_before);
}

void CrRowWriter::write(ColumnRef x, double* out, Index stride, bool ones_before, LocalSpanBlock& block,
                        Index first) const {
  QUARN_CHECK(block.width == width() && block.tables.rows() == interval_.knots().size() + 1 && first >= 0 &&
                  static_cast<Index>(block.group.size()) == block.offsets.size() &&
                  first + x.size() <= block.offsets.size(),
              "cr rows: the structure's block is not this writer's or its rows end before these");
  RowTables tb = row_tables();
  tb.group = block.group.data() + first;
  tb.offsets = block.offsets.data() + first;
  write_rows<true>(tb, x, out, stride, ones_before);
}

LocalSpanBlock CrRowWriter::local_span_tables(Index offset, Index n) const {
  const Vector& knots = interval_.knots();
  const Index k = knots.size();
  const Index q = width();
  const double range = knots[k - 1] - knots[0];
  LocalSpanBlock out;
  out.offset = offset;
  out.width = q;
  out.span = kSpanWeights;
  out.tables = Matrix::Zero(k + 1, kSpanWeights * q);
  for (Index i = 0; i + 1 < k; ++i) {
    const double h = knots[i + 1] - knots[i];
    double power = 1.0;
    for (Index c = 0; c < 4; ++c) {
      out.tables.row(i).segment(c * q, q) = tables_.row(i).segment(c * q, q) * power;
      power *= h;
    }
  }
  const Index left = k - 1;  // group of the values below the first knot
  const Index right = k;     // group of the values beyond the last knot
  out.tables.row(left).segment(0, q) = left_value_.transpose();
  out.tables.row(left).segment(q, q) = left_slope_.transpose() * range;
  out.tables.row(right).segment(0, q) = right_value_.transpose();
  out.tables.row(right).segment(q, q) = right_slope_.transpose() * range;
  out.group.resize(static_cast<std::size_t>(n));
  out.offsets.resize(n);
  return out;
}

LocalSpanBlock CrRowWriter::local_span_block(ColumnRef x, Index offset) const {
  LocalSpanBlock out = local_span_tables(offset, x.size());
  RowTables tb = row_tables();
  tb.group = out.group.data();
  tb.offsets = out.offsets.data();
  const double first = tb.knots[0];
  const double last = tb.knots[tb.k - 1];
  for (Index r = 0; r < x.size(); ++r) {
    const double v = x[r];
    if (v >= first && v <= last) {
      const Index i = interval_(v);
      interior_structure(tb, r, i, v - tb.knots[i]);
    } else {
      exterior_structure(tb, r, v);
    }
  }
  return out;
}

CrSmoothValues::CrSmoothValues(const CrRowWriter& writer, const double* coef) : interval_(writer.interval_) {
  const Index q = writer.width();
  const Eigen::Map<const Vector> c(coef, q);
  cubics_.resize(writer.tables_.rows(), 4);
  for (Index i = 0; i < writer.tables_.rows(); ++i)
    for (Index part = 0; part < 4; ++part) cubics_(i, part) = writer.tables_.row(i).segment(part * q, q).dot(c);
  left_value_ = writer.left_value_.dot(c);
  left_slope_ = writer.left_slope_.dot(c);
  right_value_ = writer.right_value_.dot(c);
  right_slope_ = writer.right_slope_.dot(c);
}

void CrSmoothValues::values(ColumnRef x, double* out) const {
  const Vector& knots = interval_.knots();
  const Index k = knots.size();
  const double first = knots[0];
  const double last = knots[k - 1];
  for (Index r = 0; r < x.size(); ++r) {
    const double v = x[r];
    if (v >= first && v <= last) {
      const Index i = interval_(v);
      const double t = v - knots[i];
      const double* cu = cubics_.data() + i * 4;
      out[r] = ((cu[3] * t + cu[2]) * t + cu[1]) * t + cu[0];
    } else if (v > last) {
      out[r] = right_slope_ * (v - last) + right_value_;
    } else {
      out[r] = left_slope_ * (v - first) + left_value_;
    }
  }
}

void cr_projected_rows(const CrBasis& basis, const Matrix& proj, ColumnRef x, Matrix& out,
                       Index first_col, bool ones_before) {
  const CrRowWriter writer(basis, proj);
  const Index q = writer.width();
  QUARN_CHECK(out.rows() == x.size() && first_col >= (ones_before ? 1 : 0) && first_col + q <= out.cols(),
              "cr projected rows do not fit the output matrix");
  writer.write(x, out.data() + first_col, out.cols(), ones_before);
}

std::vector<Matrix> cr_penalties(const CrBasis& basis) {
  const Vector& kn = basis.knots();
  const Index k = kn.size();
  QUARN_CHECK(k >= 3, "cr basis with fewer than 3 knots");
  const Index m = k - 2;
  Vector h(k - 1);
  for (Index i = 0; i < k - 1; ++i) h[i] = kn[i + 1] - kn[i];

  Matrix dmat = Matrix::Zero(m, k);
  for (Index i = 0; i < m; ++i) {
    dmat(i, i) = 1.0 / h[i];
    dmat(i, i + 1) = (-1.0 / h[i]) - (1.0 / h[i + 1]);
    dmat(i, i + 2) = 1.0 / h[i + 1];
  }
  Vector diag(m), off(m > 1 ? m - 1 : 0);
  for (Index i = 0; i < m; ++i) diag[i] = (h[i] + h[i + 1]) / 3.0;
  for (Index i = 0; i + 1 < m; ++i) off[i] = h[i + 1] / 6.0;

  // B⁻¹D column by column: B is symmetric positive definite and tridiagonal,
  // so elimination without pivoting is stable.
  Matrix binv_d(m, k);
  Vector dg(m), rhs(m);
  for (Index col = 0; col < k; ++col) {
    dg = diag;
    rhs = dmat.col(col);
    for (Index i = 0; i + 1 < m; ++i) {
      const double w = off[i] / dg[i];
      dg[i + 1] -= off[i] * w;
      rhs[i + 1] -= w * rhs[i];
    }
    binv_d(m - 1, col) = rhs[m - 1] / dg[m - 1];
    for (Index i = m - 2; i >= 0; --i) binv_d(i, col) = (rhs[i] - binv_d(i + 1, col) * off[i]) / dg[i];
  }
  Matrix s(k, k);
  s.noalias() = dmat.transpose() * binv_d;
  std::vector<Matrix> out;
  out.push_back(std::move(s));
  return out;
}

}  // namespace quarn
