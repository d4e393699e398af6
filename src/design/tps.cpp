#include "design/tps.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/format.hpp"
#include "core/lapack.hpp"
#include "design/design.hpp"

namespace quarn {
namespace {

constexpr double kEightPi = 25.132741228718345;
// Rows per block when the radial basis is rotated straight into the output.
constexpr Index kRowBlock = 256;

// Euclidean distance of two points of d coordinates, squares summed in
// coordinate order.  The distance of a predictor saved without a coordinate
// scale.
double distance(const double* a, const double* b, Index d) {
  double s = 0.0;
  for (Index c = 0; c < d; ++c) {
    const double diff = a[c] - b[c];
    s += diff * diff;
  }
  return std::sqrt(s);
}

// The same distance in units of the coordinate scale: each difference is
// multiplied by 1/scale before it is squared, so no square overflows where
// the unit-free distance is in range.
double scaled_distance(const double* a, const double* b, Index d, double inv_scale) {
  double s = 0.0;
  for (Index c = 0; c < d; ++c) {
    const double diff = (a[c] - b[c]) * inv_scale;
    s += diff * diff;
  }
  return std::sqrt(s);
}

// The distance of a predictor: scaled when it carries a coordinate scale.
// The choice is a template argument, so the loops over rows and knots carry
// no branch.
template <bool Scaled>
struct RadialDistance {
  double inv_scale = 1.0;
  double operator()(const double* a, const double* b, Index d) const {
    if constexpr (Scaled) {
      return scaled_distance(a, b, d, inv_scale);
    } else {
      return distance(a, b, d);
    }
  }
};

// Calls f(distance) with the predictor's distance function.
template <class F>
decltype(auto) with_radial_distance(const TpsPredictor& p, F&& f) {
  if (p.coord_scale) return f(RadialDistance<true>{1.0 / *p.coord_scale});
  return f(RadialDistance<false>{});
}

// Distance of two points that overflows only when the true distance does:
// the differences are divided by the largest of them first.
double distance_without_overflow(const double* a, const double* b, Index d) {
  double largest = 0.0;
  for (Index c = 0; c < d; ++c) largest = std::max(largest, std::abs(a[c] - b[c]));
  if (largest == 0.0 || !std::isfinite(largest)) return largest;
  double s = 0.0;
  for (Index c = 0; c < d; ++c) {
    const double ratio = (a[c] - b[c]) / largest;
    s += ratio * ratio;
  }
  return largest * std::sqrt(s);
}

void check_radial_shapes(const TpsPredictor& predictor, const Matrix& x) {
  QUARN_CHECK(static_cast<Index>(predictor.cols.size()) <= predictor.knots.cols(),
              "tps radial basis: " + std::to_string(predictor.cols.size()) + " cols but knots have " +
                  std::to_string(predictor.knots.cols()) + " columns");
  QUARN_CHECK(!predictor.coord_scale || (std::isfinite(*predictor.coord_scale) && *predictor.coord_scale > 0.0),
              "tps radial basis: coordinate scale is not a positive finite number");
  for (const u64 c : predictor.cols) {
    QUARN_CHECK(c < static_cast<u64>(x.cols()), "tps radial basis: column " + std::to_string(c) +
                                                    " beyond the " + std::to_string(x.cols()) +
                                                    " columns of x");
  }
}

// Radial entries of rows first … first + rows − 1 of x into `dst` (rows x k).
// `point` is a caller-owned buffer of d doubles, so no row allocates.
template <class Dst>
void radial_rows(const TpsPredictor& predictor, const Matrix& x, Index first, Index rows,
                 std::vector<double>& point, Dst&& dst) {
  const Index d = static_cast<Index>(predictor.cols.size());
  const Index k = predictor.knots.rows();
  const u64 du = static_cast<u64>(d);
  with_radial_distance(predictor, [&](const auto dist) {
    for (Index i = 0; i < rows; ++i) {
      for (Index c = 0; c < d; ++c) point[c] = x(first + i, static_cast<Index>(predictor.cols[c]));
      for (Index j = 0; j < k; ++j) {
        dst(i, j) = tps_eta(du, dist(point.data(), predictor.knots.row(j).data(), d));
      }
    }
  });
}

// The index list 0 … k−1 ordered by decreasing |λ|, stably: an index moves
// ahead of another only when its |λ| is strictly greater, so ties and NaN keep
// the ascending-eigenvalue order.  Insertion sort is exact about that for NaN,
// where a library sort would need a strict weak order; k is small next to the
// cubic eigendecomposition.
std::vector<Index> order_by_decreasing_abs(const Vector& lambda) {
  const Index k = lambda.size();
  std::vector<Index> order(static_cast<std::size_t>(k));
  for (Index i = 0; i < k; ++i) {
    Index pos = i;
    const double a = std::abs(lambda[i]);
    while (pos > 0 && a > std::abs(lambda[order[pos - 1]])) {
      order[pos] = order[pos - 1];
      --pos;
    }
    order[pos] = i;
  }
  return order;
}

// The radial functions of the distances between points, which the basis and
// the fit's cross-products square and sum over the rows, overflow: refused,
// naming the column of `cols` with the widest range (compared by halves, so
// that no difference overflows).
QuarnError radial_overflow(const Matrix& x, const std::vector<u64>& cols) {
  u64 widest = cols.front();
  double widest_half = -1.0;
  for (const u64 c : cols) {
    const auto v = x.col(static_cast<Index>(c));
    const double half = v.maxCoeff() * 0.5 - v.minCoeff() * 0.5;
    if (half > widest_half) {
      widest_half = half;
      widest = c;
    }
  }
  return QuarnError::invalid_parameter(column_range_text(x, widest) +
                                       " overflow the thin-plate spline basis: its radial functions of the "
                                       "distances between the points, squared and summed over the rows, exceed "
                                       "the double range; rescale the column");
}

// Whether the sum of squares of some column of `m` leaves the double range.
bool column_squares_overflow(const Matrix& m) {
  Vector squares = Vector::Zero(m.cols());
  for (Index i = 0; i < m.rows(); ++i)
    for (Index j = 0; j < m.cols(); ++j) squares[j] += m(i, j) * m(i, j);
  for (Index j = 0; j < m.cols(); ++j)
    if (!(squares[j] <= std::numeric_limits<double>::max())) return true;
  return false;
}

// The rows of x that first hold each distinct point of the columns `cols`, in
// row order (-0.0 and +0.0 are one value).  A row repeated, or its copies
// appended, leaves the list as it was, so that a weight of c and the row c
// times choose the same knots.  One pass with an open-addressing table of
// row indices, hashed on the points' bits.
std::vector<Index> first_distinct_rows(const Matrix& x, const std::vector<u64>& cols) {
  const Index n = x.rows();
  const std::size_t d = cols.size();
  const auto value = [&](Index r, std::size_t c) { return x(r, static_cast<Index>(cols[c])) + 0.0; };
  const auto hash = [&](Index r) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::size_t c = 0; c < d; ++c) {
      h ^= std::bit_cast<std::uint64_t>(value(r, c));
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    return h;
  };
  std::size_t size = 16;
  while (size < 2 * static_cast<std::size_t>(n)) size *= 2;
  std::vector<Index> table(size, -1);
  std::vector<Index> rows;
  for (Index r = 0; r < n; ++r) {
    std::size_t slot = static_cast<std::size_t>(hash(r)) & (size - 1);
    while (true) {
      const Index held = table[slot];
      if (held < 0) {
        table[slot] = r;
        rows.push_back(r);
        break;
      }
      bool same = true;
      for (std::size_t c = 0; c < d && same; ++c) same = value(held, c) == value(r, c);
      if (same) break;
      slot = (slot + 1) & (size - 1);
    }
  }
  return rows;
}

// Rows that size the block's columns: every row up to kSizingRows, otherwise
// that many spread evenly over the row order (as the knots are), so sizing
// costs a fixed share of the one pass that builds the block.
constexpr u64 kSizingRows = 512;

// The rotated radial rows of the sizing rows (at most kSizingRows x k), spread
// over `candidates` (rows of x, in order) as the knots are, read from the
// term's own columns of x only.
Matrix sizing_rows(const TpsPredictor& predictor, const Matrix& x, const std::vector<Index>& candidates) {
  const u64 n = static_cast<u64>(candidates.size());
  const Index m = static_cast<Index>(std::min(n, kSizingRows));
  const Index d = static_cast<Index>(predictor.cols.size());
  std::vector<Index> rows = tps_knot_rows(n, static_cast<u64>(m));
  for (Index& r : rows) r = candidates[static_cast<std::size_t>(r)];
  TpsPredictor local = predictor;
  Matrix points(m, d);
  for (Index c = 0; c < d; ++c) {
    local.cols[static_cast<std::size_t>(c)] = static_cast<u64>(c);
    for (Index i = 0; i < m; ++i) points(i, c) = x(rows[static_cast<std::size_t>(i)], static_cast<Index>(predictor.cols[c]));
  }
  Matrix out(m, predictor.v_rot.cols());
  tps_rotated_rows_into(local, points, out, 0);
  return out;
}

// Rescales the rotated columns to one size: column j of `v_rot` is divided by
// the typical size sⱼ of block column j over the rows (by 1e-4 of the largest
// when sⱼ is below that), and its penalty multiplied by the square of the
// same factor, so the term is the same smooth with the same penalty.
// Straight from the eigenvectors the columns' sizes follow the eigenvalues
// over several decades, and a solve whose jitter is relative to the largest
// diagonal would drown the small ones.  The typical size is the median of
// |column| over the sizing rows (its root mean square when that median is
// 0), so a few outlying rows do not set it for the rest.  Nothing changes
// when the sizes are all 0 or not finite (an overflow the block's own check
// then reports).
void balance_columns(const Matrix& block, Matrix& v_rot, Matrix& penalty) {
  const Index n = block.rows();
  const Index k = block.cols();
  Vector size(k);
  std::vector<double> column(static_cast<std::size_t>(n));
  const auto mid = column.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
  for (Index j = 0; j < k; ++j) {
    double squares = 0.0;
    for (Index i = 0; i < n; ++i) {
      column[static_cast<std::size_t>(i)] = std::abs(block(i, j));
      squares += block(i, j) * block(i, j);
    }
    std::nth_element(column.begin(), mid, column.end());
    size[j] = *mid > 0.0 ? *mid : std::sqrt(squares / static_cast<double>(n));
  }
  double largest = 0.0;
  for (Index j = 0; j < k; ++j) largest = std::max(largest, size[j]);  // NaN never wins: checked below
  if (!(largest > 0.0) || !std::isfinite(largest) || !size.allFinite()) return;
  for (Index j = 0; j < k; ++j) {
    const double factor = 1.0 / std::max(size[j], 1e-4 * largest);
    v_rot.col(j) *= factor;
    penalty(j, j) *= factor * factor;
  }
}

}  // namespace

double tps_eta(u64 d, double r) {
  if (r < 1e-12) return 0.0;
  switch (d) {
    case 0: return 0.0;  // no coordinates: every distance is 0 anyway
    case 1: return r * r * r / 12.0;
    case 2: return r * r * std::log(r) / kEightPi;
    case 3: return r * -0.125;
    default: return std::log(r);
  }
}

double max_abs(const Vector& v) {
  double m = 0.0;
  for (Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v[i]);
    if (a > m) m = a;  // false for NaN: the running value is kept
  }
  return m;
}

double tps_coord_scale(const Matrix& knots) {
  const Index k = knots.rows();
  const Index d = knots.cols();
  std::vector<double> distances;
  distances.reserve(static_cast<std::size_t>(k > 1 ? k * (k - 1) / 2 : 0));
  for (Index i = 0; i < k; ++i) {
    for (Index j = i + 1; j < k; ++j) {
      const double r = distance_without_overflow(knots.row(i).data(), knots.row(j).data(), d);
      if (r != 0.0) distances.push_back(r);  // coincident knots say nothing of the spread
    }
  }
  if (distances.empty()) return 1.0;  // every distance is 0 in any units
  // The lower median: one of the distances itself, so the scale follows a
  // change of units exactly.
  const auto mid = distances.begin() + static_cast<std::ptrdiff_t>((distances.size() - 1) / 2);
  std::nth_element(distances.begin(), mid, distances.end());
  return *mid;
}

std::pair<double, double> tps_knot_distance_range(const Matrix& knots) {
  const Index k = knots.rows();
  const Index d = knots.cols();
  double lo = 0.0;
  double hi = 0.0;
  for (Index i = 0; i < k; ++i) {
    for (Index j = i + 1; j < k; ++j) {
      const double r = distance_without_overflow(knots.row(i).data(), knots.row(j).data(), d);
      if (r == 0.0) continue;
      lo = lo == 0.0 ? r : std::min(lo, r);
      hi = std::max(hi, r);
    }
  }
  return {lo, hi};
}

std::vector<Index> tps_knot_rows(u64 n, u64 k) {
  QUARN_CHECK(k >= 1 && k <= n, "tps knot rows need 1 <= k <= n (k=" + std::to_string(k) +
                                    ", n=" + std::to_string(n) + ")");
  std::vector<Index> rows(static_cast<std::size_t>(k));
  if (k == n) {
    for (u64 i = 0; i < k; ++i) rows[i] = static_cast<Index>(i);
    return rows;
  }
  const double last = static_cast<double>(n - 1);
  for (u64 i = 0; i < k; ++i) {
    const double q = static_cast<double>(i) / static_cast<double>(k - 1) * last;
    // std::round takes halves away from zero; clamp in doubles before the cast.
    double r = std::round(q);
    if (!(r >= 0.0)) r = 0.0;  // NaN (k = 1) or negative
    if (r > last) r = last;
    rows[i] = static_cast<Index>(r);
  }
  return rows;
}

Matrix tps_radial_basis(const TpsPredictor& predictor, const Matrix& x) {
  check_radial_shapes(predictor, x);
  Matrix e(x.rows(), predictor.knots.rows());
  std::vector<double> point(predictor.cols.size());
  radial_rows(predictor, x, 0, x.rows(), point, e);
  return e;
}

void tps_rotated_rows_into(const TpsPredictor& predictor, const Matrix& x, Matrix& out,
                           Index first_col) {
  check_radial_shapes(predictor, x);
  const Index n = x.rows();
  const Index k = predictor.knots.rows();
  QUARN_CHECK(predictor.v_rot.rows() == k, "tps rows: v_rot has " + std::to_string(predictor.v_rot.rows()) +
                                               " rows for " + std::to_string(k) + " knots");
  const Index q = predictor.v_rot.cols();
  QUARN_CHECK(out.rows() == n && first_col >= 0 && first_col + q <= out.cols(),
              "tps rows: output of " + std::to_string(out.rows()) + " x " + std::to_string(out.cols()) +
                  " cannot take " + std::to_string(n) + " x " + std::to_string(q) + " at column " +
                  std::to_string(first_col));
  if (n == 0) return;
  std::vector<double> point(predictor.cols.size());
  Matrix chunk(std::min(n, kRowBlock), k);
  for (Index first = 0; first < n; first += kRowBlock) {
    const Index rows = std::min(kRowBlock, n - first);
    auto e = chunk.topRows(rows);
    radial_rows(predictor, x, first, rows, point, e);
    out.block(first, first_col, rows, q).noalias() = e * predictor.v_rot;
  }
}

namespace {

// A column constant over the rows gives the smooth no spread along it, and
// two columns equal in every row put the points on a line: either way the
// radial basis is that of fewer columns and its penalty is singular along
// the rest.  Refused, naming the columns.
Status check_tps_spread(const Matrix& x, const std::vector<u64>& cols, const std::string& term) {
  const Index n = x.rows();
  if (n == 0) return ok_status();
  for (const u64 c : cols) {
    const auto column = x.col(static_cast<Index>(c));
    if ((column.array() == column[0]).all()) {
      return QuarnError::invalid_parameter(term + ": column " + std::to_string(c) + " is constant (every row holds " +
                                           format_real(column[0]) +
                                           "), so the smooth has no spread along it; drop it from the term");
    }
  }
  for (std::size_t a = 0; a < cols.size(); ++a) {
    for (std::size_t b = a + 1; b < cols.size(); ++b) {
      if (x.col(static_cast<Index>(cols[a])) == x.col(static_cast<Index>(cols[b]))) {
        return QuarnError::invalid_parameter(term + ": columns " + std::to_string(cols[a]) + " and " +
                                             std::to_string(cols[b]) +
                                             " hold the same value in every row, so the points lie on a line; "
                                             "smooth one of them alone");
      }
    }
  }
  return ok_status();
}

}  // namespace

Result<TpsTerm> build_tps_term(const Matrix& x, const std::vector<u64>& cols, u64 k, const BasisRows* shaping) {
  const u64 d = cols.size();
  const u64 n = static_cast<u64>(x.rows());
  std::string named = "tp term of columns (";
  for (u64 i = 0; i < d; ++i) named += (i > 0 ? ", " : "") + std::to_string(cols[i]);
  named += ")";
  if (d < 2) {
    return QuarnError::invalid_parameter("tp term needs at least 2 columns (got " + std::to_string(d) + ")");
  }
  for (u64 i = 0; i < d; ++i) {
    for (u64 j = i + 1; j < d; ++j) {
      if (cols[i] == cols[j]) {
        return QuarnError::invalid_parameter(named + ": column " + std::to_string(cols[i]) +
                                             " is given twice; a tp term takes distinct columns");
      }
    }
  }
  if (k <= d + 1) {
    return QuarnError::invalid_parameter(named + " needs k > " + std::to_string(d + 1) +
                                         ", more basis functions than its unpenalised constant and " +
                                         std::to_string(d) + " slopes; got k=" + std::to_string(k));
  }
  if (k > n) {
    return QuarnError::invalid_parameter(named + ": k=" + std::to_string(k) + " cannot exceed the " +
                                         std::to_string(n) + " rows of x, from which its knots are taken");
  }
  for (const u64 c : cols) QUARN_TRY_STATUS(check_finite_column(x, c));
  QUARN_TRY_STATUS(check_tps_spread(x, cols, named));
  // The knots are rows of positive weight when some rows weigh 0: the same
  // checks, on those rows.
  const Matrix& shape = shaping != nullptr ? shaping->rows(x) : x;
  const u64 shaping_rows = static_cast<u64>(shape.rows());
  if (shaping != nullptr && shaping->kept) {
    if (k > shaping_rows) {
      return QuarnError::invalid_parameter(named + ": k=" + std::to_string(k) + " cannot exceed the " +
                                           std::to_string(shaping_rows) +
                                           " rows of x with a positive weight, from which its knots are taken");
    }
    QUARN_TRY_STATUS(check_tps_spread(shape, cols, named + " in its rows of positive weight"));
  }
  // The knot matrix, the eigendecomposition's copy and vectors, and the
  // rotation with the penalty: four k x k matrices at the peak.
  QUARN_TRY_STATUS(check_matrix_size(k, k, "tps knot matrix", 4));
  QUARN_TRY(Matrix block, allocate_matrix(n, k, "tps term block"));

  // Knots: k rows spread evenly over the row order of the data's distinct points.
  const Index ki = static_cast<Index>(k);
  const Index di = static_cast<Index>(d);
  TpsPredictor predictor;
  predictor.cols = cols;
  predictor.knots.resize(ki, di);
  // Spread over the distinct points, when there are k of them; otherwise
  // over every row, and some knots repeat.
  std::vector<Index> candidates = first_distinct_rows(shape, cols);
  if (candidates.size() < static_cast<std::size_t>(k)) {
    candidates.resize(static_cast<std::size_t>(shaping_rows));
    for (std::size_t r = 0; r < candidates.size(); ++r) candidates[r] = static_cast<Index>(r);
  }
  const std::vector<Index> rows = tps_knot_rows(static_cast<u64>(candidates.size()), k);
  for (Index i = 0; i < ki; ++i) {
    const Index row = candidates[static_cast<std::size_t>(rows[static_cast<std::size_t>(i)])];
    for (Index c = 0; c < di; ++c) predictor.knots(i, c) = shape(row, static_cast<Index>(cols[c]));
  }

  // Unit-free coordinates: the distances in units of the knots' own spread.
  const double coord_scale = tps_coord_scale(predictor.knots);
  if (!std::isfinite(coord_scale)) return radial_overflow(x, cols);
  predictor.coord_scale = coord_scale;

  // Knot-to-knot radial matrix, made exactly symmetric.
  Matrix kk(ki, ki);
  with_radial_distance(predictor, [&](const auto dist) {
    for (Index i = 0; i < ki; ++i) {
      for (Index j = 0; j < ki; ++j) {
        kk(i, j) = tps_eta(d, dist(predictor.knots.row(i).data(), predictor.knots.row(j).data(), di));
      }
    }
  });
  for (Index i = 0; i < ki; ++i) {
    for (Index j = i + 1; j < ki; ++j) {
      const double mean = (kk(i, j) + kk(j, i)) * 0.5;
      kk(i, j) = mean;
      kk(j, i) = mean;
    }
  }

  if (column_squares_overflow(kk)) return radial_overflow(x, cols);
  auto eig = lapack::syev(kk);
  if (!eig.ok()) return eig.error().rewrap(QuarnError::Kind::Linalg, "eigh failed in tps build");
  const Vector& lambda = eig.value().values;
  const Matrix& u = eig.value().vectors;
  const double scale = max_abs(lambda);
  const std::vector<Index> order = order_by_decreasing_abs(lambda);

  predictor.v_rot.resize(ki, ki);
  Matrix penalty = Matrix::Zero(ki, ki);
  for (Index j = 0; j < ki; ++j) {
    predictor.v_rot.col(j) = u.col(order[j]);
    double dj = std::abs(lambda[order[j]]);
    if (scale > 0.0) dj /= scale;
    penalty(j, j) = dj > 1e-4 ? dj : 1e-4;  // the floor keeps full rank; NaN becomes the floor
  }

  balance_columns(sizing_rows(predictor, shape, candidates), predictor.v_rot, penalty);
  tps_rotated_rows_into(predictor, x, block, 0);
  if (column_squares_overflow(block)) return radial_overflow(x, cols);
  TpsTerm term{std::move(block), {}, std::move(predictor)};
  term.penalties.push_back(std::move(penalty));
  return term;
}

}  // namespace quarn
