// FittedGam predictions on new data: design rows, linear predictor, response
// scale, Wald intervals and contrasts.
//
// All of them rebuild the design rows from the stored predictor and check
// their width against the coefficients (and, for intervals, the covariance
// against p x p) before any product, so a model whose parts disagree (only
// possible for a hand-made saved model) is refused with a ValueError instead
// of being read out of range.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "design/rows.hpp"
#include "fit/normal_quantile.hpp"
#include "python/args.hpp"
#include "python/fitted_gam_items.hpp"
#include "python/fitted_gam_type.hpp"
#include "python/numpy_api.hpp"

namespace quarn::py {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PyError value_error(std::string text) { return PyError::lazy(PyExc_ValueError, std::move(text)); }

// μ = g⁻¹(η) for the stored link, NaN for a NaN η (a row with a NaN covariate
// has no prediction).  The logistic form keeps the exponential's argument at
// or below 0 so nothing overflows.  The inverse link's means are positive:
// an η at or below 0 has left the link's domain on the side where μ = 1/η
// grows without bound, and gives +∞ (so an interval's bound stays in range).
inline double inverse_link(LinkKind link, double eta) {
  switch (link) {
    case LinkKind::Identity:
      return eta;
    case LinkKind::Log:
      return std::exp(eta);
    case LinkKind::Logit:
      if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
      return std::exp(eta) / (1.0 + std::exp(eta));
    case LinkKind::Inverse:
      if (std::isnan(eta)) return eta;
      return eta > 0.0 ? 1.0 / eta : std::numeric_limits<double>::infinity();
  }
  internal_fault("inverse_link: unknown link kind");
}

void apply_inverse_link(LinkKind link, double* values, Index n) {
  if (link == LinkKind::Identity) return;
  for (Index i = 0; i < n; ++i) values[i] = inverse_link(link, values[i]);
}

// Design rows of `x_new` from the stored predictor, checked against len(beta).
PyResult<Matrix> model_rows(const FittedGam& model, const ArrayArg& x_new) {
  const Matrix x = copy_matrix(x_new);
  Result<Matrix> rows = predictor_design_rows(model.predictor, x);
  if (!rows.ok()) return error_to_python_exception(rows.error());
  Matrix design = std::move(rows).value();
  if (design.cols() != model.beta.size()) {
    return value_error("FittedGam: the stored predictor builds " + std::to_string(design.cols()) +
                       " design columns but the model has " + std::to_string(model.beta.size()) +
                       " coefficients");
  }
  return design;
}

PyStatus check_vcov(const FittedGam& model) {
  const Index p = model.beta.size();
  if (model.vcov.rows() != p || model.vcov.cols() != p) {
    return value_error("FittedGam: the stored vcov is " + std::to_string(model.vcov.rows()) + " x " +
                       std::to_string(model.vcov.cols()) + " but the model has " + std::to_string(p) +
                       " coefficients");
  }
  return Unit{};
}

PyStatus check_level(double level) {
  if (!(level > 0.0 && level < 1.0)) return value_error("level must be in (0, 1); got level=" + format_real(level));
  return Unit{};
}

// The two-sided standard normal quantile of `level` (in (0, 1)).
double normal_z(double level) {
  const double p = (level + 1.0) * 0.5;
  if (p < 1.0) return normal_quantile(p);
  // Levels within an ulp of 1 round (level + 1)/2 to exactly 1; the
  // upper-tail probability (1 − level)/2 is still representable there.
  return -normal_quantile((1.0 - level) * 0.5);
}

// q_i = d_i · (V d_i) for every row d_i of `rows`, written to `out`.  Rows are
// taken in blocks so that V is applied by matrix products; only the diagonal
// of D V Dᵀ is ever formed.
void quadratic_forms(const Matrix& rows, const Matrix& v, double* out) {
  const Index n = rows.rows();
  const Index p = rows.cols();
  if (p == 0) {
    std::fill(out, out + n, 0.0);
    return;
  }
  const Index block = std::max<Index>(1, std::min<Index>(n, 1 << 9));
  Matrix dv(block, p);
  for (Index start = 0; start < n; start += block) {
    const Index len = std::min(block, n - start);
    dv.topRows(len).noalias() = rows.middleRows(start, len) * v;
    for (Index i = 0; i < len; ++i) out[start + i] = rows.row(start + i).dot(dv.row(i));
  }
}

// se_i = sqrt(max(q_i, 0)) for the forms q of quadratic_forms, in place.  A
// form that overflowed (±inf, or NaN from inf − inf inside the sum) on a
// finite row is formed again from the row divided by its largest magnitude
// s, as s·sqrt(q(row/s)): an se beyond the double range is +inf, never NaN.
void standard_errors(const Matrix& rows, const Matrix& v, double* se) {
  for (Index i = 0; i < rows.rows(); ++i) {
    const double q = se[i];
    if (!std::isfinite(q) && rows.cols() > 0) {
      const double s = rows.row(i).cwiseAbs().maxCoeff();
      if (std::isfinite(s) && s > 0.0) {
        const Vector d = rows.row(i).transpose() / s;
        const double qs = d.dot(v * d);
        se[i] = std::isnan(qs) ? qs : s * std::sqrt(std::max(qs, 0.0));
        continue;
      }
    }
    se[i] = std::sqrt(std::max(q, 0.0));  // NaN stays NaN
  }
}

// One Wald interval from the estimate and its standard error.  A NaN se (the
// covariance gives no variance) makes the whole row NaN, never a zero-width
// interval; a bound that leaves the double range is ±inf, also where an
// infinite estimate meets an infinite se.
inline void wald_interval(double estimate, double se, double z, double& mid, double& lo, double& hi) {
  if (std::isnan(se)) {
    mid = lo = hi = kNaN;
    return;
  }
  mid = estimate;
  lo = estimate - se * z;
  hi = se * z + estimate;
  if (!std::isnan(estimate)) {
    if (std::isnan(lo)) lo = -std::numeric_limits<double>::infinity();
    if (std::isnan(hi)) hi = std::numeric_limits<double>::infinity();
  }
}

struct IntervalArrays {
  NewVectorArray mid;
  NewVectorArray lo;
  NewVectorArray hi;
};

PyResult<IntervalArrays> new_interval_arrays(Index n) {
  QPY_TRY(NewVectorArray mid, new_vector_array(n));
  QPY_TRY(NewVectorArray lo, new_vector_array(n));
  QPY_TRY(NewVectorArray hi, new_vector_array(n));
  return IntervalArrays{std::move(mid), std::move(lo), std::move(hi)};
}

PyResult<PyRef> interval_tuple(IntervalArrays arrays) {
  PyObject* tuple = PyTuple_Pack(3, arrays.mid.array.get(), arrays.lo.array.get(), arrays.hi.array.get());
  if (tuple == nullptr) return PyError::fetch();
  return PyRef::steal(tuple);
}

// Fills the three arrays from estimates (already in arrays.mid) and se.
void fill_intervals(IntervalArrays& arrays, const Vector& se, double z) {
  for (Index i = 0; i < se.size(); ++i) {
    wald_interval(arrays.mid.data[i], se[i], z, arrays.mid.data[i], arrays.lo.data[i], arrays.hi.data[i]);
  }
}

constexpr Signature<1> kEvaluateLpmatrixSignature{"FittedGam.evaluate_lpmatrix()", {"x_new"}, 1};
constexpr Signature<1> kPredictSignature{"FittedGam.predict()", {"x_new"}, 1};
constexpr Signature<1> kPredictResponseSignature{"FittedGam.predict_response()", {"x_new"}, 1};
constexpr Signature<3> kPredictCiSignature{"FittedGam.predict_ci()", {"x_new", "level", "scale"}, 1};
constexpr Signature<3> kPredictDiffSignature{"FittedGam.predict_diff()", {"x_a", "x_b", "level"}, 2};

// η = X β written into a new array of length n.
PyResult<NewVectorArray> linear_predictor(const FittedGam& model, const Matrix& rows) {
  QPY_TRY(NewVectorArray eta, new_vector_array(rows.rows()));
  Eigen::Map<Vector>(eta.data, rows.rows()).noalias() = rows * model.beta;
  return eta;
}

PyResult<PyRef> predict_on_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 const Signature<1>& signature, bool response) {
  QPY_TRY(const auto bound, bind_arguments(signature, args, nargs, kwnames));
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  QPY_TRY(const ArrayArg x_new, convert("x_new", bound[0], to_array_2d));
  QPY_TRY(const Matrix rows, model_rows(model.get(), x_new));
  QPY_TRY(NewVectorArray eta, linear_predictor(model.get(), rows));
  // The response is mapped in place: η is computed once, no second array.
  if (response) apply_inverse_link(model.get().link_kind, eta.data, rows.rows());
  return std::move(eta.array);
}

}  // namespace

PyResult<PyRef> fitted_gam_evaluate_lpmatrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kEvaluateLpmatrixSignature, args, nargs, kwnames));
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  QPY_TRY(const ArrayArg x_new, convert("x_new", bound[0], to_array_2d));
  QPY_TRY(Matrix rows, model_rows(model.get(), x_new));
  // The result owns its storage like every array handed out (one n_new x p copy).
  return matrix_to_array(rows);
}

PyResult<PyRef> fitted_gam_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return predict_on_scale(self, args, nargs, kwnames, kPredictSignature, false);
}

PyResult<PyRef> fitted_gam_predict_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  return predict_on_scale(self, args, nargs, kwnames, kPredictResponseSignature, true);
}

PyResult<PyRef> fitted_gam_predict_ci(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kPredictCiSignature, args, nargs, kwnames));
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  QPY_TRY(const ArrayArg x_new, convert("x_new", bound[0], to_array_2d));
  QPY_TRY(const double level, convert_or("level", bound[1], 0.95, to_real));
  QPY_TRY(const std::string_view scale, convert_or("scale", bound[2], std::string_view("response"), to_text));
  bool response = true;
  if (scale == "link") {
    response = false;
  } else if (scale != "response") {
    return value_error("scale must be 'link' or 'response', got " + std::string(scale));
  }
  QPY_TRY_STATUS(check_level(level));
  const double z = normal_z(level);

  const FittedGam& m = model.get();
  QPY_TRY(const Matrix rows, model_rows(m, x_new));
  QPY_TRY_STATUS(check_vcov(m));
  const Index n = rows.rows();
  QPY_TRY(IntervalArrays out, new_interval_arrays(n));
  Eigen::Map<Vector>(out.mid.data, n).noalias() = rows * m.beta;
  Vector se(n);
  quadratic_forms(rows, m.vcov, se.data());
  standard_errors(rows, m.vcov, se.data());
  fill_intervals(out, se, z);
  if (response) {
    apply_inverse_link(m.link_kind, out.mid.data, n);
    apply_inverse_link(m.link_kind, out.lo.data, n);
    apply_inverse_link(m.link_kind, out.hi.data, n);
    // The inverse link is non-increasing (μ = 1/η, +∞ at η ≤ 0): the upper
    // bound of η maps to the lower bound of μ, so lo ≤ mean ≤ hi again.
    if (m.link_kind == LinkKind::Inverse) std::swap(out.lo, out.hi);
  }
  return interval_tuple(std::move(out));
}

PyResult<PyRef> fitted_gam_predict_diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kPredictDiffSignature, args, nargs, kwnames));
  QPY_TRY(const SharedModel model, SharedModel::take(self));
  QPY_TRY(const ArrayArg x_a, convert("x_a", bound[0], to_array_2d));
  QPY_TRY(const ArrayArg x_b, convert("x_b", bound[1], to_array_2d));
  QPY_TRY(const double level, convert_or("level", bound[2], 0.95, to_real));
  QPY_TRY_STATUS(check_level(level));

  const FittedGam& m = model.get();
  const auto rows_of = [&m](const ArrayArg& x) -> PyResult<Matrix> {
    Result<Matrix> rows = predictor_design_rows(m.predictor, copy_matrix(x));
    if (!rows.ok()) return error_to_python_exception(rows.error());
    return std::move(rows).value();
  };
  QPY_TRY(const Matrix rows_a, rows_of(x_a));
  QPY_TRY(const Matrix rows_b, rows_of(x_b));
  if (rows_a.cols() != rows_b.cols()) {
    return value_error("predict_diff: design width mismatch (a=" + std::to_string(rows_a.cols()) +
                       ", b=" + std::to_string(rows_b.cols()) + ")");
  }
  if (rows_a.cols() != m.beta.size()) {
    return value_error("FittedGam: the stored predictor builds " + std::to_string(rows_a.cols()) +
                       " design columns but the model has " + std::to_string(m.beta.size()) + " coefficients");
  }
  QPY_TRY_STATUS(check_vcov(m));
  const Index r_a = rows_a.rows();
  const Index r_b = rows_b.rows();
  if (!(r_a == r_b || r_a == 1 || r_b == 1)) {
    return value_error("predict_diff: row counts must match or one must be 1 (broadcast); got a=" +
                       std::to_string(r_a) + ", b=" + std::to_string(r_b));
  }
  const Index count = (r_a == r_b || r_a != 1) ? r_a : r_b;
  const double z = normal_z(level);

  // The contrast is formed on the design rows before β, so its standard
  // error includes the covariance between the two predictions.
  Matrix d(count, rows_a.cols());
  for (Index i = 0; i < count; ++i) {
    d.row(i) = rows_a.row(r_a == 1 ? 0 : i) - rows_b.row(r_b == 1 ? 0 : i);
  }
  QPY_TRY(IntervalArrays out, new_interval_arrays(count));
  Eigen::Map<Vector>(out.mid.data, count).noalias() = d * m.beta;
  Vector se(count);
  quadratic_forms(d, m.vcov, se.data());
  standard_errors(d, m.vcov, se.data());
  fill_intervals(out, se, z);
  return interval_tuple(std::move(out));
}

}  // namespace quarn::py
