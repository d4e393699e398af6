#include "score/envelope/criterion_numerics.hpp"

#include <algorithm>

#include "core/fault.hpp"

namespace quarn::envelope_detail {

Vector row_quadratic_forms(const Matrix& x, const Matrix& a) {
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(a.rows() == p && a.cols() == p, "row_quadratic_forms: A is not p x p");
  Vector h(n);
  Matrix z(std::min(kRowBlock, n), p);
  for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
    const Index b = std::min(kRowBlock, n - r0);
    z.topRows(b).noalias() = x.middleRows(r0, b) * a;
    h.segment(r0, b) = (z.topRows(b).array() * x.middleRows(r0, b).array()).rowwise().sum();
  }
  return h;
}

std::vector<Matrix> weighted_grams(const Matrix& x, const Matrix& v) {
  const Index n = x.rows();
  const Index p = x.cols();
  const Index k = v.cols();
  QUARN_CHECK(v.rows() == n, "weighted_grams: weight rows differ from the rows of X");
  Matrix acc = Matrix::Zero(p, k * p);
  Matrix scaled(std::min(kRowBlock, n), k * p);
  for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
    const Index b = std::min(kRowBlock, n - r0);
    const auto xb = x.middleRows(r0, b);
    for (Index c = 0; c < k; ++c)
      scaled.block(0, c * p, b, p).noalias() = v.col(c).segment(r0, b).asDiagonal() * xb;
    acc.noalias() += xb.transpose() * scaled.topRows(b);
  }
  std::vector<Matrix> out(static_cast<std::size_t>(k));
  for (Index c = 0; c < k; ++c) {
    const auto g = acc.middleCols(c * p, p);
    out[static_cast<std::size_t>(c)] = (g + g.transpose()) * 0.5;
  }
  return out;
}

double trace_of_product(const Matrix& a, const Matrix& b) {
  QUARN_CHECK(a.rows() == b.cols() && a.cols() == b.rows(), "trace_of_product: shapes do not match");
  return (a.array() * b.transpose().array()).sum();
}

}  // namespace quarn::envelope_detail
