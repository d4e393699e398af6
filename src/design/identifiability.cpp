#include "design/identifiability.hpp"

#include <Eigen/Householder>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "design/constraints.hpp"

namespace quarn {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

std::string tuple_text(const std::vector<u64>& values) {
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + ")";
}

// A term's unpenalised directions: an orthonormal w x r basis V of the
// common null space of its penalties, and the factor w·κ by which the
// computed V's error exceeds ε (κ the condition of the summed penalty over
// its non-null eigenvalues; 1 where V is exact).
struct NullBasis {
  Matrix v;
  double error_gain = 1.0;
};

Result<NullBasis> term_null_basis(const std::vector<Matrix>& penalties, Index w) {
  NullBasis out;
  const std::size_t count = penalties.size();
  if (count == 0) {
    out.v = Matrix::Identity(w, w);
    return out;
  }
  for (const Matrix& s : penalties)
    QUARN_CHECK(s.rows() == w && s.cols() == w, "UnpenalisedRankTest: a penalty is not of its block's order");
  bool diagonal = true;
  for (std::size_t m = 0; m < count && diagonal; ++m) {
    const Matrix& s = penalties[m];
    for (Index a = 0; a < w && diagonal; ++a)
      for (Index b = 0; b < w; ++b)
        if (a != b && s(a, b) != 0.0) {
          diagonal = false;
          break;
        }
  }
  // Each penalty divided by its Frobenius norm, so that none hides another's
  // range whatever their scales.
  std::vector<double> norms(count);
  for (std::size_t m = 0; m < count; ++m) {
    const double f = penalties[m].norm();
    norms[m] = f > 0.0 && std::isfinite(f) ? f : 0.0;
  }
  if (diagonal) {
    Vector d = Vector::Zero(w);
    for (std::size_t m = 0; m < count; ++m)
      if (norms[m] > 0.0) d += penalties[m].diagonal() / norms[m];
    const double tol = penalty_rank_tolerance(d);
    std::vector<Index> null;
    for (Index a = 0; a < w; ++a)
      if (d[a] <= tol) null.push_back(a);  // a NaN entry is not null
    out.v = Matrix::Zero(w, static_cast<Index>(null.size()));
    for (std::size_t c = 0; c < null.size(); ++c) out.v(null[c], static_cast<Index>(c)) = 1.0;
    return out;
  }
  Matrix total = Matrix::Zero(w, w);
  for (std::size_t m = 0; m < count; ++m)
    if (norms[m] > 0.0) total += penalties[m] / norms[m];
  auto eig = lapack::syev(total);
  if (!eig.ok()) return eig.error().rewrap(QuarnError::Kind::Linalg, "penalty eigendecomposition failed");
  const Vector& values = eig.value().values;
  const double tol = penalty_rank_tolerance(values);
  std::vector<Index> null;
  double smallest = std::numeric_limits<double>::infinity();
  double largest = 0.0;
  for (Index a = 0; a < w; ++a) {
    if (values[a] <= tol) {
      null.push_back(a);
    } else if (values[a] > tol) {
      smallest = std::min(smallest, values[a]);
      largest = std::max(largest, values[a]);
    }
  }
  out.v.resize(w, static_cast<Index>(null.size()));
  for (std::size_t c = 0; c < null.size(); ++c) out.v.col(static_cast<Index>(c)) = eig.value().vectors.col(null[c]);
  out.error_gain = static_cast<double>(w) * (std::isfinite(smallest) ? largest / smallest : 1.0);
  return out;
}

// ‖block‖_F by the plain sum of squares, or by the scaled sum where that
// overflows or loses its digits to underflow; 1 for a block of zeros or
// non-finite values (its columns then stay as they are).
double frobenius_norm(const Eigen::Block<const Matrix>& block) {
  constexpr double kSafeSquare = std::numeric_limits<double>::min() / kEps;
  const double squared = block.squaredNorm();
  const double f = std::isfinite(squared) && squared >= kSafeSquare ? std::sqrt(squared) : block.stableNorm();
  return f > 0.0 && std::isfinite(f) ? f : 1.0;
}

using Group = UnpenalisedRankTest::Group;

// Rows per block of the passes over the design: a block of the row-major
// design stays in cache while every group reads its columns.
Index block_rows(Index q) { return std::max<Index>(1024, 4 * q); }

// Rows r0 … r0 + m − 1 of the unpenalised columns, each less its shift and
// divided by its group's scale, into the first m rows of `rows` (q columns).
void write_unpenalised_rows(const Matrix& x, const std::vector<Group>& groups, const Eigen::RowVectorXd& shift,
                            Index r0, Index m, Eigen::MatrixXd& rows) {
  Index at = 0;
  for (const Group& g : groups) {
    const Index r = g.v.cols();
    if (g.term < 0) {
      rows.block(0, at, m, 1).setConstant(1.0 / g.scale);
    } else {
      rows.block(0, at, m, r).noalias() = x.block(r0, g.first, m, g.width) * g.v;
      rows.block(0, at, m, r).rowwise() -= shift.segment(at, r);
      if (g.scale != 1.0) rows.block(0, at, m, r) /= g.scale;
    }
    at += r;
  }
}

// Whether the Gram matrix of the unpenalised columns (accumulated
// unscaled) proves them independent: scaled to a unit diagonal, its entries
// carry a rounding error of at most n·ε and its eigenvalues q·ε more, so
// λ_min > 2·(n + q)·q·ε + ε proves σ_min² > ε for the unit columns.  Entries
// that overflow or underflow prove nothing.
bool gram_proves_independence(const Eigen::MatrixXd& gram, Index n) {
  const Index q = gram.rows();
  constexpr double kSafeSquare = std::numeric_limits<double>::min() / kEps;
  Vector inv_norm(q);
  for (Index c = 0; c < q; ++c) {
    const double d = gram(c, c);
    if (!(std::isfinite(d) && d >= kSafeSquare)) return false;
    inv_norm[c] = 1.0 / std::sqrt(d);
  }
  const Matrix unit = (inv_norm.asDiagonal() * gram * inv_norm.asDiagonal()).eval();
  if (!unit.allFinite()) return false;
  auto eig = lapack::syev(unit);
  if (!eig.ok()) return false;
  const double nq = static_cast<double>(n + q) * static_cast<double>(q);
  return eig.value().values[0] > 2.0 * nq * kEps + kEps;
}

// "terms 0 (0, 'cr', 8) and 1 (0, 'cr', 10)", "term 0 (…) and the intercept", "term 0 (…)".
std::string involved_text(const std::vector<std::size_t>& involved, bool intercept,
                          const std::vector<TermSpec>& terms) {
  auto one = [&](std::size_t j) { return std::to_string(j) + " " + term_text(terms[j]); };
  if (involved.size() == 1) return "term " + one(involved[0]) + (intercept ? " and the intercept" : "");
  std::string out = "terms ";
  for (std::size_t i = 0; i < involved.size(); ++i) {
    if (i > 0) out += i + 1 == involved.size() ? " and " : ", ";
    out += one(involved[i]);
  }
  return out;
}

// What the caller can do about the dependence.  A te or te_multi smooth
// beside a main effect (cr, cr_stable) of one of its columns repeats that
// main effect's straight line, which an interaction-only 'ti' term leaves
// out; two smooths of the same columns otherwise repeat each other, and a
// parametric column beside a smooth of it repeats the smooth's straight line;
// otherwise the columns themselves repeat each other or the intercept, and no
// other basis changes that.
std::string dependence_advice(const std::vector<std::size_t>& involved, bool intercept,
                              const std::vector<TermSpec>& terms) {
  const auto is_tensor = [](const TermSpec& t) {
    return std::holds_alternative<term::Tensor>(t) || std::holds_alternative<term::TensorMulti>(t);
  };
  const auto is_main_effect = [](const TermSpec& t) {
    return std::holds_alternative<term::Cr>(t) || std::holds_alternative<term::CrStable>(t);
  };
  bool shared_smooths = false;
  bool shared_with_parametric = false;
  for (std::size_t a = 0; a < involved.size(); ++a) {
    const TermSpec& ta = terms[involved[a]];
    const std::vector<u64> ca = columns_of(ta);
    for (std::size_t b = a + 1; b < involved.size(); ++b) {
      const TermSpec& tb = terms[involved[b]];
      for (const u64 c : columns_of(tb)) {
        if (std::find(ca.begin(), ca.end(), c) == ca.end()) continue;
        if ((is_tensor(ta) && is_main_effect(tb)) || (is_main_effect(ta) && is_tensor(tb))) {
          return "drop one of the terms, or use 'ti' for an interaction beside its main effects";
        }
        if (std::holds_alternative<term::Parametric>(ta) || std::holds_alternative<term::Parametric>(tb)) {
          shared_with_parametric = true;
        } else {
          shared_smooths = true;
        }
      }
    }
  }
  if (shared_smooths) return "drop one of the terms: smooths of the same columns hold the same unpenalised part";
  if (shared_with_parametric) {
    return "drop one of the terms: a smooth of a column already holds that column's straight line";
  }
  if (involved.size() >= 2) {
    return "drop one of the terms: their columns are collinear (a column is a copy or a linear combination of "
           "the others)";
  }
  if (intercept) return "drop the term: its column is constant, which the intercept already holds";
  return "drop the term: its columns are collinear (a column is a copy or a linear combination of the others)";
}

}  // namespace

StreamedTriangle::StreamedTriangle(Index q) : r_(Eigen::MatrixXd::Zero(q, q)) {}

void StreamedTriangle::add_rows(const Eigen::MatrixXd& block) {
  const Index q = r_.cols();
  QUARN_CHECK(block.cols() == q, "StreamedTriangle: block of " + std::to_string(block.cols()) +
                                     " columns for a factor of " + std::to_string(q));
  const Index m = block.rows();
  if (m == 0) return;
  if (stack_.rows() < q + m || stack_.cols() != q) stack_.resize(q + m, q);
  stack_.topRows(q) = r_;
  stack_.middleRows(q, m) = block;
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stack_.topRows(q + m));
  r_ = qr.matrixQR().topRows(q).triangularView<Eigen::Upper>();
}

std::optional<ColumnDependence> first_dependent_column(const Eigen::MatrixXd& r, const Vector& tol) {
  const Index q = r.cols();
  QUARN_CHECK(r.rows() == q && tol.size() == q, "first_dependent_column: R must be q x q with q tolerances");
  Vector norms(q);
  for (Index k = 0; k < q; ++k) {
    norms[k] = r.col(k).head(k + 1).stableNorm();
    const bool zero = norms[k] == 0.0;
    if (!zero && !(std::fabs(r(k, k)) <= tol[k] * norms[k])) continue;  // a NaN is not dependent
    ColumnDependence out;
    out.column = k;
    out.combination = Vector::Zero(k + 1);
    out.combination[k] = -1.0;
    if (zero || k == 0) return out;
    // Columns 0 … k−1 passed the test, so their diagonal is nonzero.
    const Vector a = r.topLeftCorner(k, k).triangularView<Eigen::Upper>().solve(r.col(k).head(k));
    for (Index i = 0; i < k; ++i) out.combination[i] = a[i] * norms[i] / norms[k];
    return out;
  }
  return std::nullopt;
}

std::vector<u64> columns_of(const TermSpec& spec) {
  return std::visit(
      [](const auto& t) -> std::vector<u64> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Tensor>) {
          return {t.col_a, t.col_b};
        } else if constexpr (std::is_same_v<T, term::TensorMulti> || std::is_same_v<T, term::TensorInteraction> ||
                             std::is_same_v<T, term::Tps>) {
          return t.cols;
        } else {
          return {t.col};
        }
      },
      spec);
}

std::string term_text(const TermSpec& spec) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Cr>) {
          return "(" + std::to_string(t.col) + ", 'cr', " + std::to_string(t.k) + ")";
        } else if constexpr (std::is_same_v<T, term::CrStable>) {
          return "(" + std::to_string(t.col) + ", 'cr_stable', " + std::to_string(t.k) + ")";
        } else if constexpr (std::is_same_v<T, term::Re>) {
          return "(" + std::to_string(t.col) + ", 're')";
        } else if constexpr (std::is_same_v<T, term::Tensor>) {
          return "(" + tuple_text({t.col_a, t.col_b}) + ", 'te', " + tuple_text({t.k_a, t.k_b}) + ")";
        } else if constexpr (std::is_same_v<T, term::TensorMulti>) {
          return "(" + tuple_text(t.cols) + ", 'te_multi', " + tuple_text(t.k) + ")";
        } else if constexpr (std::is_same_v<T, term::TensorInteraction>) {
          return "(" + tuple_text(t.cols) + ", 'ti', " + tuple_text(t.k) + ")";
        } else if constexpr (std::is_same_v<T, term::Tps>) {
          return "(" + tuple_text(t.cols) + ", 'tp', " + std::to_string(t.k) + ")";
        } else {
          static_assert(std::is_same_v<T, term::Parametric>);
          return "(" + std::to_string(t.col) + ", 'parametric')";
        }
      },
      spec);
}

Result<UnpenalisedRankTest> UnpenalisedRankTest::start(const std::vector<TermPenalties>& blocks, Index n, Index p) {
  UnpenalisedRankTest t;
  t.n_ = n;
  Group intercept;
  intercept.v = Matrix::Ones(1, 1);
  t.groups_.push_back(std::move(intercept));
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const TermPenalties& b = blocks[j];
    QUARN_CHECK(b.penalties != nullptr && b.first >= 1 && b.width >= 0 && b.first + b.width <= p,
                "UnpenalisedRankTest: term block outside the design");
    if (b.full_rank) continue;
    QUARN_TRY(NullBasis basis, term_null_basis(*b.penalties, b.width));
    if (basis.v.cols() == 0) continue;
    Group g;
    g.term = static_cast<std::ptrdiff_t>(j);
    g.first = b.first;
    g.width = b.width;
    g.v = std::move(basis.v);
    g.error_gain = basis.error_gain;
    g.raw = b.penalties->empty() && b.width == 1;
    t.groups_.push_back(std::move(g));
  }
  for (std::size_t g = 0; g < t.groups_.size(); ++g) {
    t.groups_[g].column = t.q_;
    for (Index c = 0; c < t.groups_[g].v.cols(); ++c, ++t.q_) t.group_of_column_.push_back(static_cast<Index>(g));
  }
  // The intercept alone is independent; more unpenalised columns than rows
  // are dependent whatever they hold, and the fit's own checks of its size
  // and of p against n report such a model.
  t.active_ = t.groups_.size() > 1 && t.q_ <= n;
  if (t.active_) {
    t.gram_ = Eigen::MatrixXd::Zero(t.q_, t.q_);
    t.buffer_.resize(block_rows(t.q_), t.q_);
  }
  t.blocks_ = blocks.size();
  return t;
}

void UnpenalisedRankTest::add_rows(const Matrix& x, Index r0, Index m) {
  QUARN_CHECK(r0 == added_ && m >= 0 && r0 + m <= n_ && x.rows() == n_,
              "UnpenalisedRankTest: rows added out of order");
  added_ += m;
  if (!active_) return;
  // Rows are read a buffer at a time, the last buffer's worth of the design
  // being still in cache: one product per group and buffer.
  while (added_ - folded_ >= buffer_.rows()) fold(x, buffer_.rows());
}

void UnpenalisedRankTest::fold(const Matrix& x, Index m) {
  // Every column but the intercept's is taken less its value in the first
  // row: with the intercept in the model this leaves the span of the
  // columns, and so the verdict, unchanged, while a column far from zero
  // (a year, a timestamp plus its spread) no longer looks like a multiple of
  // the intercept to within rounding.
  if (folded_ == 0) {
    shift_ = Eigen::RowVectorXd::Zero(q_);
    write_unpenalised_rows(x, groups_, shift_, 0, 1, buffer_);
    shift_ = buffer_.row(0);
    shift_[0] = 0.0;
    if (!shift_.allFinite()) shift_.setZero();
  }
  write_unpenalised_rows(x, groups_, shift_, folded_, m, buffer_);
  gram_.selfadjointView<Eigen::Lower>().rankUpdate(buffer_.topRows(m).transpose());
  folded_ += m;
}

Status UnpenalisedRankTest::finish(const Matrix& x, const std::vector<TermSpec>& terms, std::string_view model) {
  QUARN_CHECK(terms.size() == blocks_, "UnpenalisedRankTest: terms and blocks differ in number");
  QUARN_CHECK(added_ == n_, "UnpenalisedRankTest: finished before every row was added");
  if (!active_) return ok_status();
  if (added_ > folded_) fold(x, added_ - folded_);
  gram_.triangularView<Eigen::StrictlyUpper>() = gram_.transpose();
  if (gram_proves_independence(gram_, n_)) return ok_status();

  // The precise test: the columns scaled to norm at most 1 (‖X_j·v‖ ≤ ‖X_j‖_F
  // for a unit v, so no square overflows whatever the units of x) and folded
  // into R a row block at a time.
  const Index n = n_;
  const Index q = q_;
  std::vector<Group>& groups = groups_;
  const std::vector<Index>& group_of_column = group_of_column_;
  groups[0].scale = std::sqrt(static_cast<double>(n));
  for (std::size_t g = 1; g < groups.size(); ++g) {
    Group& group = groups[g];
    if (group.raw) {
      // A column of the data itself: exact, so its error is rounding
      // relative to the shifted column, whose norm the Gram diagonal holds.
      const Index c = group.column;
      const double norm = std::sqrt(gram_(c, c));
      group.scale = norm > 0.0 && std::isfinite(norm)
                        ? norm
                        : frobenius_norm(x.middleCols(group.first, group.width));
    } else {
      group.scale = frobenius_norm(x.middleCols(group.first, group.width));
    }
  }
  StreamedTriangle triangle(q);
  for (Index r0 = 0; r0 < n; r0 += buffer_.rows()) {
    if (check_interrupt()) return QuarnError::interrupted();
    const Index m = std::min(buffer_.rows(), n - r0);
    write_unpenalised_rows(x, groups, shift_, r0, m, buffer_);
    triangle.add_rows(buffer_.topRows(m));
  }

  // ‖R(:, c)‖ = ‖column c‖ / its scale, so the error estimate of a column is
  // ε·w·κ times ‖X_j‖_F / ‖X_j·v‖ = ε·w·κ / ‖R(:, c)‖.
  const Eigen::MatrixXd& r = triangle.r();
  const double cap = std::sqrt(kEps);
  Vector tol(q);
  double largest_error = 0.0;
  for (Index k = 0; k < q; ++k) {
    const Group& g = groups[static_cast<std::size_t>(group_of_column[static_cast<std::size_t>(k)])];
    const double relative_norm = r.col(k).head(k + 1).stableNorm();
    const double error = kEps * g.error_gain / relative_norm;
    largest_error = std::isnan(error) ? std::numeric_limits<double>::infinity() : std::max(largest_error, error);
    const double count = static_cast<double>(k + 1);
    tol[k] = std::min(cap, 4.0 * std::sqrt(count) * std::max(count * kEps, largest_error));
  }
  const std::optional<ColumnDependence> dep = first_dependent_column(r, tol);
  if (!dep) return ok_status();

  // A column belongs to the dependence when its share of the combination is
  // above the test's own tolerance.
  //
  // The columns were shifted by their first-row values; the intercept's
  // share of the dependence among the columns as given is its own entry less
  // what the shifts carry: b₀ = d₀ − √n·Σₖ dₖ·sₖ / (scaleₖ·‖R(:, k)‖), each
  // column k entering the combination as (column − sₖ)/(scaleₖ·‖R(:, k)‖)
  // and the intercept as 1/√n.  A constant column (zero once shifted) is a
  // multiple of the intercept unless it is zero itself.
  const Vector& d = dep->combination;
  const double threshold = tol[dep->column] * d.cwiseAbs().maxCoeff();
  double shifted = 0.0;
  for (Index i = 1; i < d.size(); ++i) {
    const double norm = r.col(i).head(i + 1).stableNorm();
    const Group& g = groups[static_cast<std::size_t>(group_of_column[static_cast<std::size_t>(i)])];
    if (d[i] != 0.0 && norm > 0.0) shifted += d[i] * shift_[i] / (g.scale * norm);
  }
  const double intercept_share = d[0] - std::sqrt(static_cast<double>(n)) * shifted;
  const bool constant_column =
      r.col(dep->column).head(dep->column + 1).stableNorm() == 0.0 && shift_[dep->column] != 0.0;
  std::vector<std::size_t> involved;
  bool with_intercept = constant_column || std::fabs(intercept_share) > threshold;
  for (Index i = 0; i < d.size(); ++i) {
    if (!(std::fabs(d[i]) > threshold)) continue;
    const std::ptrdiff_t term = groups[static_cast<std::size_t>(group_of_column[static_cast<std::size_t>(i)])].term;
    if (term < 0) {
      continue;  // counted through its share above
    } else if (involved.empty() || involved.back() != static_cast<std::size_t>(term)) {
      involved.push_back(static_cast<std::size_t>(term));
    }
  }
  return QuarnError::invalid_parameter(std::string(model) + ": the unpenalised columns of " +
                                       involved_text(involved, with_intercept, terms) +
                                       " are linearly dependent, so the model is not identifiable at any "
                                       "smoothing parameter; " +
                                       dependence_advice(involved, with_intercept, terms));
}

}  // namespace quarn

namespace quarn {
namespace {

// Whether some level of the indicator block (columns first … end − 1) holds
// two or more rows of positive weight; `rows_counted` returns the number of
// such rows.  Rows are read from the stored matrix or, for a streamed
// design, written a block at a time.
bool level_shared(const Design& design, const std::optional<Vector>& prior_weights, Index first, Index end,
                  Index& rows_counted) {
  const Index n = design_row_count(design);
  const Index p = design.streamed ? design.streamed->cols() : design.x.cols();
  QUARN_CHECK(first >= 1 && first <= end && end <= p, "check_re_beside_estimated_scale: term columns outside the design");
  std::vector<unsigned char> seen(static_cast<std::size_t>(end - first), 0);
  constexpr Index kBlock = 256;
  Matrix buffer;
  rows_counted = 0;
  for (Index start = 0; start < n; start += kBlock) {
    const Index m = std::min(kBlock, n - start);
    if (design.streamed) {
      buffer.resize(m, p);
      design.streamed->write(start, m, buffer.data());
    }
    for (Index r = 0; r < m; ++r) {
      const Index i = start + r;
      if (prior_weights && !((*prior_weights)[i] > 0.0)) continue;
      ++rows_counted;
      const double* row = design.streamed ? buffer.data() + r * p : design.x.data() + i * p;
      for (Index j = first; j < end; ++j) {
        if (row[j] == 0.0) continue;
        unsigned char& s = seen[static_cast<std::size_t>(j - first)];
        if (s != 0) return true;
        s = 1;
      }
    }
  }
  return false;
}

// Whether the positive prior weights are all equal (no weights: all 1).
bool equal_positive_weights(const std::optional<Vector>& prior_weights) {
  if (!prior_weights) return true;
  double first = 0.0;
  for (Index i = 0; i < prior_weights->size(); ++i) {
    const double a = (*prior_weights)[i];
    if (!(a > 0.0)) continue;
    if (first == 0.0) {
      first = a;
    } else if (a != first) {
      return false;
    }
  }
  return true;
}

Status refuse_re_term(std::string_view label, const std::string& which, Index rows) {
  return QuarnError::invalid_parameter(
      std::string(label) + " fit: " + which + " gives each of the " + std::to_string(rows) +
      " rows of positive weight a level of its own, so its random effect and the residual cannot be told apart "
      "while the family's scale is estimated; group the rows so that some level holds two or more of them, drop "
      "the term, or use a family of known scale");
}

}  // namespace

Status check_re_beside_estimated_scale(const Design& design, const std::optional<Vector>& prior_weights,
                                       std::string_view label) {
  if (!equal_positive_weights(prior_weights)) return ok_status();
  Index rows = 0;
  if (const auto* re = std::get_if<RePredictor>(&design.predictor.value)) {
    const Index end = 1 + static_cast<Index>(re->levels.size());
    if (!level_shared(design, prior_weights, 1, end, rows) && rows > 0) {
      return refuse_re_term(label, "the 're' design", rows);
    }
    return ok_status();
  }
  const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value);
  if (additive == nullptr) return ok_status();
  QUARN_CHECK(additive->term_col_ranges.size() == additive->term_predictors.size() &&
                  additive->cols_used.size() == additive->term_predictors.size(),
              "check_re_beside_estimated_scale: additive predictor lists differ in length");
  for (std::size_t j = 0; j < additive->term_predictors.size(); ++j) {
    if (!std::holds_alternative<RePredictor>(additive->term_predictors[j].value)) continue;
    const auto [first, end] = additive->term_col_ranges[j];
    QUARN_CHECK(additive->cols_used[j].size() == 1, "check_re_beside_estimated_scale: a re term reads one column");
    if (level_shared(design, prior_weights, static_cast<Index>(first), static_cast<Index>(end), rows) || rows == 0) {
      continue;
    }
    const TermSpec spec = term::Re{additive->cols_used[j][0]};
    return refuse_re_term(label, "term " + std::to_string(j) + " " + term_text(spec), rows);
  }
  return ok_status();
}

}  // namespace quarn
