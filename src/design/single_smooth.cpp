#include "design/single_smooth.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "basis/sorting.hpp"
#include "core/format.hpp"
#include "core/lapack.hpp"
#include "design/constraints.hpp"

namespace quarn {
namespace {

QuarnError k_error(u64 k) {
  return QuarnError::invalid_parameter("CR spline needs k ≥ 3 (got " + std::to_string(k) + ")");
}

QuarnError too_large(u64 rows, u64 cols, std::string_view what) {
  return QuarnError::invalid_parameter(std::string(what) + " of " + std::to_string(rows) + " x " +
                                       std::to_string(cols) + " doubles is too large to allocate");
}

QuarnError no_columns() {
  return QuarnError::invalid_parameter("design needs at least one covariate column (x has 0 columns)");
}

void check_col(const Matrix& x, u64 col) {
  QUARN_CHECK(col < static_cast<u64>(x.cols()), "term reads column " + std::to_string(col) +
                                                    " of a matrix of " + std::to_string(x.cols()) +
                                                    " columns");
}

ColumnRef column(const Matrix& x, u64 col) { return x.col(static_cast<Index>(col)); }

// Largest row sum of absolute values, rows whose sum is NaN passed over.
double inf_norm(const Matrix& a) {
  double best = 0.0;
  for (Index i = 0; i < a.rows(); ++i) {
    double s = 0.0;
    for (Index j = 0; j < a.cols(); ++j) s += std::abs(a(i, j));
    if (s > best) best = s;
  }
  return best;
}

// What a cr term fixes from the fitting column, everything but its block.
struct CrFitted {
  CrBasis basis;
  Matrix centring;  // Z, k x (k−1)
  Matrix penalty;   // Zᵀ S′ Z
};

// ‖X‖∞ and the column sums of the raw basis X at the fitting values, without
// forming X.  The values are walked in sorted order, so each interval's
// points are one contiguous run; the column sums come from per-interval power
// sums of t (Σ over rows of a + b·t + c·t² + d·t³).
struct RawBasisSummary {
  double inf_norm = 0.0;
  Vector column_sums;
};

// Adds Σⱼ |row entry j| for a batch of points on one interval to `acc`.  The
// loop over the batch is innermost so that it vectorises and the sums do not
// wait on each other.
constexpr int kBatch = 8;

void add_abs_rows(const CrCoefficients& co, Index interval, const double* t, int count, double* acc) {
  const Index k = co.knots.size();
  const double* a = co.a.data() + interval * k;
  const double* b = co.b.data() + interval * k;
  const double* c = co.c.data() + interval * k;
  const double* d = co.d.data() + interval * k;
  for (Index j = 0; j < k; ++j) {
    for (int q = 0; q < count; ++q) {
      const double tq = t[q];
      acc[q] += std::abs(d[j] * tq * tq * tq + c[j] * tq * tq + b[j] * tq + a[j]);
    }
  }
}

// Row norms L(t) = Σⱼ |Pⱼ(t)| at the sorted points sorted[from … to) of one
// interval; returns their maximum.
double max_row_norm(const CrCoefficients& co, Index interval, const Vector& sorted, Index from, Index to) {
  const double base = co.knots[interval];
  double best = 0.0;
  double t[kBatch];
  for (Index r = from; r < to; r += kBatch) {
    const int count = static_cast<int>(std::min<Index>(kBatch, to - r));
    for (int q = 0; q < count; ++q) t[q] = sorted[r + q] - base;
    double acc[kBatch] = {};
    add_abs_rows(co, interval, t, count, acc);
    for (int q = 0; q < count; ++q) best = std::max(best, acc[q]);
  }
  return best;
}

// G with |L'(t)| ≤ Σⱼ |Pⱼ'(t)| ≤ G on [0, h]: each |Pⱼ'| = |b + 2ct + 3dt²| is
// largest at an end of the interval or at the vertex t = −c/(3d).
double row_norm_lipschitz(const CrCoefficients& co, Index interval, double h) {
  const Index k = co.knots.size();
  double g = 0.0;
  for (Index j = 0; j < k; ++j) {
    const double b = co.b(interval, j), c = co.c(interval, j), d = co.d(interval, j);
    auto slope = [&](double t) { return std::abs(b + 2.0 * c * t + 3.0 * d * t * t); };
    double m = std::max(slope(0.0), slope(h));
    if (d != 0.0) {
      const double vertex = -c / (3.0 * d);
      if (vertex > 0.0 && vertex < h) m = std::max(m, slope(vertex));
    }
    g += m;
  }
  return g * (1.0 + 1e-9);  // cover rounding in the bound itself
}

// The largest row norm over the points of each interval.  Row norms are
// evaluated at every kAnchorGap-th point first; a run of points between two
// anchors a, b can exceed max(L) only if (L_a + L_b + G·(t_b − t_a))/2 does
// (L is G-Lipschitz), so runs below the best anchor value are skipped.  On
// dense data this evaluates a small fraction of the points; the result is the
// maximum over all points (up to rounding in a skipped run, 1e-12 relative).
constexpr Index kAnchorGap = 32;

double max_interior_row_norm(const CrCoefficients& co, const Vector& sorted, const std::vector<Index>& starts) {
  const Index ni = static_cast<Index>(starts.size()) - 1;
  std::vector<std::vector<double>> anchor_norm(static_cast<std::size_t>(ni));
  double best = 0.0;
  for (Index i = 0; i < ni; ++i) {
    const Index from = starts[i], to = starts[i + 1];
    auto& an = anchor_norm[static_cast<std::size_t>(i)];
    for (Index r = from; r < to; r += kAnchorGap) an.push_back(max_row_norm(co, i, sorted, r, r + 1));
    for (double v : an) best = std::max(best, v);
  }
  const double margin = best * 1e-12;
  for (Index i = 0; i < ni; ++i) {
    const Index from = starts[i], to = starts[i + 1];
    if (to - from < 2) continue;
    const double g = row_norm_lipschitz(co, i, co.knots[i + 1] - co.knots[i]);
    const auto& an = anchor_norm[static_cast<std::size_t>(i)];
    for (std::size_t a = 0; a < an.size(); ++a) {
      const Index ra = from + static_cast<Index>(a) * kAnchorGap;
      // The run after the last anchor has no right anchor: bound from the left only.
      const bool closed = a + 1 < an.size();
      const Index rb = closed ? ra + kAnchorGap : to;  // one past the run
      if (rb - ra < 2) continue;
      const double span = (closed ? sorted[rb] : sorted[rb - 1]) - sorted[ra];
      const double bound = closed ? 0.5 * (an[a] + an[a + 1] + g * span) : an[a] + g * span;
      if (bound + margin < best) continue;
      best = std::max(best, max_row_norm(co, i, sorted, ra + 1, rb));
    }
  }
  return best;
}

// Per knot interval, the sums of the powers 0 … 3 of the values' offsets from
// the interval's first knot, and beyond either end knot the count and the
// sum of the offsets, each value with its weight: the raw basis's column
// sums follow from them in O(k²), without its n x k rows.
struct IntervalMoments {
  explicit IntervalMoments(Index intervals)
      : s0(Vector::Zero(intervals)), s1(Vector::Zero(intervals)), s2(Vector::Zero(intervals)),
        s3(Vector::Zero(intervals)) {}
  void inside(Index interval, double t, double w) {
    const double t2 = t * t;
    s0[interval] += w;
    s1[interval] += w * t;
    s2[interval] += w * t2;
    s3[interval] += w * (t2 * t);
  }
  Vector column_sums(const CrCoefficients& co) const {
    Vector sums = co.a.transpose() * s0 + co.b.transpose() * s1 + co.c.transpose() * s2 + co.d.transpose() * s3;
    sums += right_n * co.right_value + right_sum * co.right_slope;
    sums += left_n * co.left_value + left_sum * co.left_slope;
    return sums;
  }
  Vector s0, s1, s2, s3;
  double left_n = 0.0, left_sum = 0.0, right_n = 0.0, right_sum = 0.0;
};

RawBasisSummary summarise_raw_basis(const CrCoefficients& co, const Vector& sorted) {
  const Vector& kn = co.knots;
  const Index k = kn.size();
  const Index ni = k - 1;
  const double first = kn[0];
  const double last = kn[k - 1];
  IntervalMoments moments(ni);
  double outside_norm = 0.0;
  // starts[i] … starts[i+1] is the run of sorted points on interval i.
  std::vector<Index> starts(static_cast<std::size_t>(ni) + 1, 0);
  Index i = 0;
  Index r = 0;
  const Index n = sorted.size();
  // Below the first knot (never, as the first knot is the minimum; kept for safety).
  for (; r < n && sorted[r] < first; ++r) {
    const double dv = sorted[r] - first;
    moments.left_n += 1.0;
    moments.left_sum += dv;
    double row_abs = 0.0;
    for (Index j = 0; j < k; ++j) row_abs += std::abs(co.left_slope[j] * dv + co.left_value[j]);
    outside_norm = std::max(outside_norm, row_abs);
  }
  for (Index m = 0; m <= ni; ++m) starts[static_cast<std::size_t>(m)] = r;
  for (; r < n && sorted[r] <= last; ++r) {
    const double v = sorted[r];
    while (i < ni - 1 && kn[i + 1] <= v) starts[static_cast<std::size_t>(++i)] = r;
    moments.inside(i, v - kn[i], 1.0);
  }
  for (Index m = i + 1; m <= ni; ++m) starts[static_cast<std::size_t>(m)] = r;
  // Beyond the last knot: only values within the unique-value tolerance of it.
  for (; r < n; ++r) {
    const double dv = sorted[r] - last;
    moments.right_n += 1.0;
    moments.right_sum += dv;
    double row_abs = 0.0;
    for (Index j = 0; j < k; ++j) row_abs += std::abs(co.right_slope[j] * dv + co.right_value[j]);
    outside_norm = std::max(outside_norm, row_abs);
  }
  RawBasisSummary out;
  out.inf_norm = std::max(outside_norm, max_interior_row_norm(co, sorted, starts));
  out.column_sums = moments.column_sums(co);
  return out;
}

// Σᵢ wᵢ·B(vᵢ), the raw basis's column sums with each value weighted, from
// the same per-interval moments as summarise_raw_basis but with the values
// in row order: each finds its interval by bisection among the knots, so no
// sort is needed.
Vector weighted_column_sums(const CrCoefficients& co, ColumnRef values, const Vector& weights) {
  QUARN_CHECK(weights.size() == values.size(), "weighted_column_sums: the weights are not one per value");
  const Vector& kn = co.knots;
  const Index ni = kn.size() - 1;
  IntervalMoments moments(ni);
  // The interior knots kn[1] … kn[ni − 1]: a value's interval is the number
  // of them at or below it.
  const double* interior = kn.data() + 1;
  const double* interior_end = kn.data() + ni;
  for (Index r = 0; r < values.size(); ++r) {
    const double v = values[r] + 0.0;
    const double w = weights[r];
    if (v < kn[0]) {
      moments.left_n += w;
      moments.left_sum += w * (v - kn[0]);
    } else if (v > kn[ni]) {
      moments.right_n += w;
      moments.right_sum += w * (v - kn[ni]);
    } else {
      const auto i = static_cast<Index>(std::upper_bound(interior, interior_end, v) - interior);
      moments.inside(i, v - kn[i], w);
    }
  }
  return moments.column_sums(co);
}

// `basis_stored`: the caller stores the n x k basis (in a term block or a
// design matrix), whose size is then refused here, before any work; a
// streamed design never stores it.  `shaping`, when given, holds the rows
// that shape the basis (basis_rows.hpp): the knots, the penalty's scale and
// the centring come from its column, the centring weighted by its row
// weights; the checks come from x's column.
Result<CrFitted> fit_cr(const Matrix& x, u64 col, u64 k, bool basis_stored, const BasisRows* shaping) {
  check_col(x, col);
  if (k < 3) return k_error(k);
  QUARN_TRY_STATUS(check_finite_column(x, col));
  const u64 n = static_cast<u64>(x.rows());
  if (basis_stored) QUARN_TRY_STATUS(check_matrix_size(n, k, "cr basis"));
  QUARN_TRY_STATUS(check_matrix_size(k, k, "cr penalty"));
  const ColumnRef values = column(shaping != nullptr ? shaping->rows(x) : x, col);
  const Vector sorted = sorted_copy(values);
  QUARN_TRY(CrBasis basis, place_knots_on_sorted(sorted, k, col, shaping != nullptr && shaping->kept));
  const CrCoefficients co = cr_coefficients(basis);
  RawBasisSummary raw = summarise_raw_basis(co, sorted);
  if (const Vector* weights = shaping != nullptr ? shaping->row_weights() : nullptr) {
    raw.column_sums = weighted_column_sums(co, values, *weights);
  }

  const Matrix s = std::move(cr_penalties(basis).front());
  const double norm_s = inf_norm(s);
  // Scale the penalty to the basis so that smoothing parameters are
  // comparable across covariate units.
  const double scale = norm_s > 0.0 ? raw.inf_norm * raw.inf_norm / norm_s : 1.0;
  Matrix z = constraint_null_space(raw.column_sums);
  // S′ = c·S is formed first: left inside the product, the scalar would be
  // applied to Zᵀ·S instead, a different rounding that the ill-conditioned
  // penalties of widely spread knots amplify.
  const Matrix scaled = scale * s;
  Matrix zt_s = z.transpose() * scaled;
  Matrix penalty = zt_s * z;
  return CrFitted{std::move(basis), std::move(z), std::move(penalty)};
}

// What a cr_stable term fixes: the cr term plus the rotation V.
struct CrStableFitted {
  CrFitted cr;
  Matrix reparam_v;
  Matrix penalty;  // Vᵀ (ZᵀS′Z) V
};

Result<CrStableFitted> fit_cr_stable(const Matrix& x, u64 col, u64 k, bool basis_stored, const BasisRows* shaping) {
  QUARN_TRY(CrFitted cr, fit_cr(x, col, k, basis_stored, shaping));
  const Matrix& a = cr.penalty;
  const Index m = static_cast<Index>(k) - 1;
  if (a.rows() != m || a.cols() != m) {
    return QuarnError::invalid_parameter(
        "StableReparam: inner_penalty must be (" + std::to_string(m) + ", " + std::to_string(m) +
        "); got (" + std::to_string(a.rows()) + ", " + std::to_string(a.cols()) + ")");
  }
  auto eig = lapack::syev(a);
  if (!eig.ok()) return eig.error().rewrap(QuarnError::Kind::Linalg, "eigh failed in StableReparam");
  // Decreasing eigenvalue order; eigenvector signs are left as computed.
  Matrix v = eig.value().vectors.rowwise().reverse();
  Matrix vt_a = v.transpose() * a;
  Matrix penalty = vt_a * v;
  return CrStableFitted{std::move(cr), std::move(v), std::move(penalty)};
}

// Bit-distinct sorted values; -0.0 has already been read as +0.0.
std::vector<double> distinct_levels(const Vector& sorted) {
  std::vector<double> levels;
  for (double v : sorted) {
    if (levels.empty() || std::bit_cast<u64>(v) != std::bit_cast<u64>(levels.back())) levels.push_back(v);
  }
  return levels;
}

Result<std::vector<double>> fit_re(const Matrix& x, u64 col) {
  check_col(x, col);
  QUARN_TRY_STATUS(check_finite_column(x, col));
  if (x.rows() == 0) return QuarnError::invalid_parameter("Re basis: x is empty");
  std::vector<double> levels = distinct_levels(sorted_copy(column(x, col)));
  // One level's indicator column is the intercept's column of ones: its
  // coefficient and the intercept are told apart by the penalty alone, so
  // the fitted "group effect" and any variance read from λ mean nothing.
  if (levels.size() == 1) {
    return QuarnError::invalid_parameter(
        "Re basis: column " + std::to_string(col) + " has a single level (" + format_short(levels[0]) +
        "): a random effect with one level is not identifiable beside the intercept, whose column its indicator "
        "repeats; drop the term, or give it a column with at least two groups");
  }
  return levels;
}

Result<Matrix> cr_block(const CrBasis& basis, const Matrix& proj, ColumnRef v) {
  QUARN_TRY(Matrix block, allocate_matrix(static_cast<u64>(v.size()), static_cast<u64>(proj.cols()),
                                          "cr term block"));
  cr_projected_rows(basis, proj, v, block, 0);
  return block;
}

// The Design of one smooth: its embedded p x p penalty `s` with its summary.
Result<Design> single_penalty_design(Predictor predictor, Matrix s, PenaltySummary summary, Matrix xmat) {
  const Index p = xmat.cols();
  Design d;
  d.predictor = std::move(predictor);
  d.penalties.push_back(std::move(s));
  d.penalty_ranks.push_back(summary.rank);
  d.penalty_log_dets.push_back(summary.log_det);
  d.x = std::move(xmat);
  QUARN_TRY(u64 null_dim, null_space_dimension(d.penalties, d.penalty_ranks, p));
  d.null_space_dim = null_dim;
  return d;
}

Result<Design> finish_design(Predictor predictor, const Matrix& term_penalty, Matrix xmat) {
  Matrix s = embed_penalty(term_penalty, 1, xmat.cols());
  QUARN_TRY(PenaltySummary summary, penalty_rank_logdet(s));
  return single_penalty_design(std::move(predictor), std::move(s), summary, std::move(xmat));
}

// Writes the rows [1 | writer's rows of v] into the n x (q + 1) design matrix
// and returns their row structure.
std::shared_ptr<const LocalSpanDesign> write_cr_design(const CrRowWriter& writer, ColumnRef v, Matrix& xmat) {
  QUARN_CHECK(xmat.rows() == v.size() && xmat.cols() == writer.width() + 1,
              "cr design rows do not fit the design matrix");
  std::vector<LocalSpanBlock> blocks;
  blocks.push_back(writer.local_span_tables(1, v.size()));
  writer.write(v, xmat.data() + 1, xmat.cols(), true, blocks[0], 0);
  return make_local_span(v.size(), xmat.cols(), std::move(blocks));
}

// The indicator rows of write_indicator_rows at out + r·stride (and 1.0 one
// place before each with `ones_before`); the caller guarantees the room.
void indicator_rows(const std::vector<double>& levels, ColumnRef v, double* out, Index stride, bool ones_before) {
  const Index nl = static_cast<Index>(levels.size());
  for (Index i = 0; i < v.size(); ++i) {
    double* row = out + i * stride;
    if (ones_before) row[-1] = 1.0;
    std::fill(row, row + nl, 0.0);
    const double value = v[i];
    // A NaN or infinite group id is no group: the row has no prediction.
    // (Fitting data are finite; a finite id not among the levels is the
    // population level, a row of zeros.)
    if (!std::isfinite(value)) {
      std::fill(row, row + nl, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    if (nl == 0) continue;
    // First level not below the value, by a search with a fixed trip count
    // (no unpredictable branch per row).  Compared by value: -0.0 meets the
    // level +0.0.
    const double* base = levels.data();
    Index len = nl;
    while (len > 1) {
      const Index half = len / 2;
      base = base[half] < value ? base + half : base;
      len -= half;
    }
    const Index j = (base - levels.data()) + (*base < value ? 1 : 0);
    if (j < nl && levels[static_cast<std::size_t>(j)] == value) row[j] = 1.0;
  }
}

// The rows [1 | cr rows of column 0] of a single cr or cr_stable design.
class CrDesignRows final : public DesignRows {
 public:
  CrDesignRows(Matrix x, CrRowWriter writer) : x_(std::move(x)), writer_(std::move(writer)) {}
  Index rows() const override { return x_.rows(); }
  Index cols() const override { return writer_.width() + 1; }
  void write(Index first, Index count, double* out) const override {
    QUARN_CHECK(first >= 0 && count >= 0 && first + count <= x_.rows(), "cr design rows: block outside the rows");
    writer_.write(x_.col(0).segment(first, count), out + 1, cols(), true);
  }
  // The intercept plus the smooth's values, from the tables collapsed by
  // the coefficients once: one cubic per row instead of a row of q values.
  void products(const Vector& b, Index block, const RowProductVisitor& visit) const override {
    const Index n = rows();
    QUARN_CHECK(b.size() == cols() && block >= 1, "cr design rows: coefficients not of length p or an empty block");
    const CrSmoothValues smooth(writer_, b.data() + 1);
    Vector values(std::min(block, n));
    for (Index first = 0; first < n; first += block) {
      const Index m = std::min(block, n - first);
      smooth.values(x_.col(0).segment(first, m), values.data());
      for (Index i = 0; i < m; ++i) values[i] = b[0] + values[i];
      visit(first, m, values.data());
    }
  }

 private:
  Matrix x_;
  CrRowWriter writer_;
};

// The rows [1 | indicators of column 0] of a single re design.
class ReDesignRows final : public DesignRows {
 public:
  ReDesignRows(Matrix x, std::vector<double> levels) : x_(std::move(x)), levels_(std::move(levels)) {}
  Index rows() const override { return x_.rows(); }
  Index cols() const override { return static_cast<Index>(levels_.size()) + 1; }
  void write(Index first, Index count, double* out) const override {
    QUARN_CHECK(first >= 0 && count >= 0 && first + count <= x_.rows(), "re design rows: block outside the rows");
    indicator_rows(levels_, x_.col(0).segment(first, count), out + 1, cols(), true);
  }

 private:
  Matrix x_;
  std::vector<double> levels_;
};

// An allocation the system refuses ends the build with the sizes asked for.
template <class F>
auto guard_allocation(u64 rows, u64 cols, std::string_view what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return too_large(rows, cols, what);
  }
}

// The distinct values of column 0 of a single re design; a column copy the
// system refuses is named as such.
Result<std::vector<double>> re_levels(const Matrix& x) {
  return guard_allocation(static_cast<u64>(x.rows()), 1, "re term column",
                          [&]() -> Result<std::vector<double>> { return fit_re(x, 0); });
}

// The Design of a single re smooth of `levels` with matrix `xmat` (n x p or,
// streamed, 0 x p), p = L + 1: its penalty diag(0, 1, …, 1), checked before
// it is allocated, has rank L and log pseudo-determinant 0 by its structure.
Result<Design> finish_re_design(std::vector<double> levels, Matrix xmat, u64 p) {
  const Index width = static_cast<Index>(p);
  QUARN_TRY(Matrix s, embedded_identity_penalty(1, width - 1, width, "re penalty"));
  return single_penalty_design(RePredictor{std::move(levels)}, std::move(s), identity_penalty_summary(p - 1),
                               std::move(xmat));
}

}  // namespace

Result<SmoothTermFit> fit_cr_term(const Matrix& x, u64 col, u64 k, const BasisRows* shaping) {
  return guard_allocation(static_cast<u64>(x.rows()), k, "cr term", [&]() -> Result<SmoothTermFit> {
    QUARN_TRY(CrFitted f, fit_cr(x, col, k, true, shaping));
    SmoothTermFit out;
    out.kind = SmoothTermFit::Kind::Cr;
    out.knots = f.basis.knots();
    out.basis = std::move(f.basis);
    out.projection = f.centring;
    out.centring = std::move(f.centring);
    out.penalty = std::move(f.penalty);
    return out;
  });
}

Result<SmoothTermFit> fit_cr_stable_term(const Matrix& x, u64 col, u64 k, const BasisRows* shaping) {
  return guard_allocation(static_cast<u64>(x.rows()), k, "cr_stable term", [&]() -> Result<SmoothTermFit> {
    QUARN_TRY(CrStableFitted f, fit_cr_stable(x, col, k, true, shaping));
    SmoothTermFit out;
    out.kind = SmoothTermFit::Kind::CrStable;
    out.knots = f.cr.basis.knots();
    out.basis = std::move(f.cr.basis);
    out.projection = f.cr.centring * f.reparam_v;
    out.centring = std::move(f.cr.centring);
    out.reparam_v = std::move(f.reparam_v);
    out.penalty = std::move(f.penalty);
    return out;
  });
}

Result<SmoothTermFit> fit_re_term(const Matrix& x, u64 col) {
  return guard_allocation(static_cast<u64>(x.rows()), 1, "re term column", [&]() -> Result<SmoothTermFit> {
    QUARN_TRY(std::vector<double> levels, fit_re(x, col));
    SmoothTermFit out;
    out.kind = SmoothTermFit::Kind::Re;
    out.levels = std::move(levels);
    return out;
  });
}

TermRowWriter::TermRowWriter(const SmoothTermFit& fit) : fit_(&fit) {
  if (fit.kind == SmoothTermFit::Kind::Re) return;
  QUARN_CHECK(fit.basis.has_value(), "TermRowWriter: a cr term without its basis");
  cr_.emplace(*fit.basis, fit.projection);
}

std::optional<LocalSpanBlock> TermRowWriter::local_span_block(ColumnRef v, Index offset) const {
  if (!cr_) return std::nullopt;
  return cr_->local_span_block(v, offset);
}

std::optional<LocalSpanBlock> TermRowWriter::local_span_tables(Index offset, Index n) const {
  if (!cr_) return std::nullopt;
  return cr_->local_span_tables(offset, n);
}

void TermRowWriter::write(ColumnRef v, double* out, Index stride, LocalSpanBlock& block, Index first) const {
  QUARN_CHECK(cr_.has_value(), "TermRowWriter: a row structure for an re term");
  cr_->write(v, out, stride, false, block, first);
}

void TermRowWriter::write(ColumnRef v, double* out, Index stride) const {
  if (cr_) {
    cr_->write(v, out, stride, false);
  } else {
    indicator_rows(fit_->levels, v, out, stride, false);
  }
}

Result<CrTerm> build_cr_term(const Matrix& x, u64 col, u64 k) {
  return guard_allocation(static_cast<u64>(x.rows()), k, "cr term", [&]() -> Result<CrTerm> {
    QUARN_TRY(CrFitted f, fit_cr(x, col, k, true, nullptr));
    QUARN_TRY(Matrix block, cr_block(f.basis, f.centring, column(x, col)));
    return CrTerm{f.basis.knots(), std::move(f.centring), std::move(block), std::move(f.penalty)};
  });
}

Result<CrStableTerm> build_cr_stable_term(const Matrix& x, u64 col, u64 k) {
  return guard_allocation(static_cast<u64>(x.rows()), k, "cr_stable term", [&]() -> Result<CrStableTerm> {
    QUARN_TRY(CrStableFitted f, fit_cr_stable(x, col, k, true, nullptr));
    const Matrix proj = f.cr.centring * f.reparam_v;
    QUARN_TRY(Matrix block, cr_block(f.cr.basis, proj, column(x, col)));
    return CrStableTerm{f.cr.basis.knots(), std::move(f.cr.centring), std::move(f.reparam_v),
                        std::move(block), std::move(f.penalty)};
  });
}

Result<ReTerm> build_re_term(const Matrix& x, u64 col) {
  return guard_allocation(static_cast<u64>(x.rows()), 1, "re term column", [&]() -> Result<ReTerm> {
    QUARN_TRY(std::vector<double> levels, fit_re(x, col));
    QUARN_TRY(Matrix block, allocate_matrix(static_cast<u64>(x.rows()), levels.size(), "re term block"));
    write_indicator_rows(levels, column(x, col), block, 0);
    return ReTerm{std::move(levels), std::move(block)};
  });
}

Matrix re_indicator_matrix(const std::vector<double>& levels, ColumnRef v) {
  Matrix out(v.size(), static_cast<Index>(levels.size()));
  write_indicator_rows(levels, v, out, 0);
  return out;
}

void write_indicator_rows(const std::vector<double>& levels, ColumnRef v, Matrix& out, Index first_col,
                          bool ones_before) {
  const Index nl = static_cast<Index>(levels.size());
  QUARN_CHECK(out.rows() == v.size() && first_col >= (ones_before ? 1 : 0) && first_col + nl <= out.cols(),
              "indicator block does not fit the output matrix");
  indicator_rows(levels, v, out.data() + first_col, out.cols(), ones_before);
}

Result<Design> build_design_cr(const Matrix& x, u64 k, const BasisRows* shaping) {
  if (x.cols() == 0) return no_columns();
  return guard_allocation(static_cast<u64>(x.rows()), k, "design matrix", [&]() -> Result<Design> {
    QUARN_TRY(CrFitted f, fit_cr(x, 0, k, true, shaping));
    QUARN_TRY(Matrix xmat, allocate_matrix(static_cast<u64>(x.rows()), k, "design matrix"));
    const CrRowWriter writer(f.basis, f.centring);
    auto span = write_cr_design(writer, column(x, 0), xmat);
    CrPredictor predictor{f.basis.knots(), std::move(f.centring)};
    QUARN_TRY(Design d, finish_design(std::move(predictor), f.penalty, std::move(xmat)));
    d.local_span = std::move(span);
    return d;
  });
}

Result<Design> build_design_cr_stable(const Matrix& x, u64 k, const BasisRows* shaping) {
  if (x.cols() == 0) return no_columns();
  return guard_allocation(static_cast<u64>(x.rows()), k, "design matrix", [&]() -> Result<Design> {
    QUARN_TRY(CrStableFitted f, fit_cr_stable(x, 0, k, true, shaping));
    QUARN_TRY(Matrix xmat, allocate_matrix(static_cast<u64>(x.rows()), k, "design matrix"));
    const CrRowWriter writer(f.cr.basis, f.cr.centring * f.reparam_v);
    auto span = write_cr_design(writer, column(x, 0), xmat);
    CrStablePredictor predictor{f.cr.basis.knots(), std::move(f.cr.centring), std::move(f.reparam_v)};
    QUARN_TRY(Design d, finish_design(std::move(predictor), f.penalty, std::move(xmat)));
    d.local_span = std::move(span);
    return d;
  });
}

Result<Design> build_design_re(const Matrix& x) {
  if (x.cols() == 0) return no_columns();
  QUARN_TRY(std::vector<double> levels, re_levels(x));
  const u64 n = static_cast<u64>(x.rows());
  const u64 p = levels.size() + 1;
  QUARN_TRY_STATUS(check_design_fits(n, p, 1, "re design"));
  return guard_allocation(n, p, "re design matrix", [&]() -> Result<Design> {
    QUARN_TRY(Matrix xmat, allocate_matrix(n, p, "re design matrix"));
    write_indicator_rows(levels, column(x, 0), xmat, 1, true);
    return finish_re_design(std::move(levels), std::move(xmat), p);
  });
}

Result<Design> build_streamed_design_cr(Matrix x, u64 k, const BasisRows* shaping) {
  if (x.cols() == 0) return no_columns();
  return guard_allocation(static_cast<u64>(x.rows()), k, "design matrix", [&]() -> Result<Design> {
    QUARN_TRY(CrFitted f, fit_cr(x, 0, k, false, shaping));
    CrRowWriter writer(f.basis, f.centring);
    const Index p = writer.width() + 1;
    CrPredictor predictor{f.basis.knots(), std::move(f.centring)};
    QUARN_TRY(Design d, finish_design(std::move(predictor), f.penalty, Matrix(0, p)));
    d.streamed = std::make_shared<const CrDesignRows>(std::move(x), std::move(writer));
    return d;
  });
}

Result<Design> build_streamed_design_cr_stable(Matrix x, u64 k, const BasisRows* shaping) {
  if (x.cols() == 0) return no_columns();
  return guard_allocation(static_cast<u64>(x.rows()), k, "design matrix", [&]() -> Result<Design> {
    QUARN_TRY(CrStableFitted f, fit_cr_stable(x, 0, k, false, shaping));
    const Matrix proj = f.cr.centring * f.reparam_v;
    CrRowWriter writer(f.cr.basis, proj);
    const Index p = writer.width() + 1;
    CrStablePredictor predictor{f.cr.basis.knots(), std::move(f.cr.centring), std::move(f.reparam_v)};
    QUARN_TRY(Design d, finish_design(std::move(predictor), f.penalty, Matrix(0, p)));
    d.streamed = std::make_shared<const CrDesignRows>(std::move(x), std::move(writer));
    return d;
  });
}

Result<Design> build_streamed_design_re(Matrix x) {
  if (x.cols() == 0) return no_columns();
  QUARN_TRY(std::vector<double> levels, re_levels(x));
  const u64 p = levels.size() + 1;
  return guard_allocation(p, p, "re penalty", [&]() -> Result<Design> {
    QUARN_TRY(Design d, finish_re_design(levels, Matrix(0, static_cast<Index>(p)), p));
    d.streamed = std::make_shared<const ReDesignRows>(std::move(x), std::move(levels));
    return d;
  });
}

}  // namespace quarn
