#include "fit/input_checks.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "design/design.hpp"

namespace quarn {
namespace {

// Comparisons with NaN are false, so NaN passes the two sign rules (and is
// then caught by the finiteness test) and breaks the unit-interval rule.
std::optional<std::string_view> broken_rule(ResponseRule rule, double y) {
  switch (rule) {
    case ResponseRule::Any:
      return std::nullopt;
    case ResponseRule::Positive:
      if (y <= 0.0) return "y > 0";
      return std::nullopt;
    case ResponseRule::NonNegative:
      if (y < 0.0) return "y ≥ 0";
      return std::nullopt;
    case ResponseRule::UnitInterval:
      if (!(0.0 <= y && y <= 1.0)) return "y in [0, 1]";
      return std::nullopt;
  }
  return std::nullopt;
}

constexpr std::string_view kTrialsHint =
    "; binomial data with several trials are passed as proportions (successes / trials) with the trials as prior "
    "weights";

std::atomic<FitMemoryObserver> g_fit_memory_observer{nullptr};

}  // namespace

void set_fit_memory_observer(FitMemoryObserver observer) { g_fit_memory_observer.store(observer); }

std::string row_message(std::string_view label, std::string_view requirement, std::string_view what, double value,
                        Index row) {
  std::string msg(label);
  msg += " requires ";
  msg += requirement;
  msg += "; got ";
  msg += what;
  msg += '=';
  msg += format_real(value);
  msg += " at row ";
  msg += std::to_string(row);
  return msg;
}

Status check_lengths(u64 n, const Vector& y, const std::optional<Vector>& prior_weights) {
  if (static_cast<u64>(y.size()) != n) {
    return QuarnError::invalid_parameter("y must have one value per row of x; got " + std::to_string(y.size()) +
                                         " values of y for the " + std::to_string(n) + " rows of x");
  }
  if (prior_weights && static_cast<u64>(prior_weights->size()) != n) {
    return QuarnError::invalid_parameter("weights must have one value per row of x; got " +
                                         std::to_string(prior_weights->size()) + " weights for the " +
                                         std::to_string(n) + " rows of x");
  }
  return ok_status();
}

Status check_prior_weight_values(std::string_view label, const std::optional<Vector>& prior_weights) {
  if (!prior_weights) return ok_status();
  const Vector& w = *prior_weights;
  for (Index i = 0; i < w.size(); ++i) {
    if (!std::isfinite(w[i]) || w[i] < 0.0) {
      return QuarnError::invalid_parameter(row_message(label, "finite prior weights ≥ 0", "weight", w[i], i));
    }
  }
  return ok_status();
}

Status check_values(std::string_view label, ResponseRule rule, const Vector& y,
                    const std::optional<Vector>& prior_weights) {
  for (Index i = 0; i < y.size(); ++i) {
    if (const auto broken = broken_rule(rule, y[i])) {
      std::string message = row_message(label, *broken, "y", y[i], i);
      // A count above 1 is most likely binomial data with several trials.
      if (rule == ResponseRule::UnitInterval && y[i] > 1.0 && std::isfinite(y[i])) message += kTrialsHint;
      return QuarnError::invalid_parameter(std::move(message));
    }
    if (!std::isfinite(y[i])) return QuarnError::invalid_parameter(row_message(label, "finite y", "y", y[i], i));
  }
  QUARN_TRY_STATUS(check_prior_weight_values(label, prior_weights));
  // Nothing to fit: refused here rather than left to fail as a singular
  // system (or to pass as a converged fit of nothing) further on.
  if (y.size() == 0) {
    return QuarnError::invalid_parameter(std::string(label) + " needs at least one observation; got n=0");
  }
  if (prior_weights && !(prior_weights->array() > 0.0).any()) {
    return QuarnError::invalid_parameter(std::string(label) + " needs a positive prior weight; all " +
                                         std::to_string(prior_weights->size()) + " prior weights are 0");
  }
  return ok_status();
}

Status check_some_positive_response(std::string_view label, std::string_view estimated, const Vector& y,
                                    const std::optional<Vector>& prior_weights) {
  for (Index i = 0; i < y.size(); ++i) {
    if (y[i] > 0.0 && (!prior_weights || (*prior_weights)[i] > 0.0)) return ok_status();
  }
  return QuarnError::invalid_parameter(std::string(label) + " needs a positive response to estimate " +
                                       std::string(estimated) + "; every y of positive weight is 0");
}

Status check_rows_cover_null_space(std::string_view label, u64 null_space_dim, const Vector& y,
                                   const std::optional<Vector>& prior_weights) {
  const u64 rows = prior_weights ? static_cast<u64>((prior_weights->array() > 0.0).count()) : y.size();
  if (rows >= null_space_dim) return ok_status();
  const std::string mp = std::to_string(null_space_dim);
  return QuarnError::invalid_parameter(std::string(label) + " fit: " + std::to_string(rows) +
                                       " rows of positive weight cannot determine the model's " + mp +
                                       " unpenalised coefficients (the intercept and each term's unpenalised part, "
                                       "which no penalty restrains); it needs at least " + mp + " rows");
}

std::optional<OutlyingCount> outlying_count(const Vector& y, const std::optional<Vector>& prior_weights) {
  const auto weight = [&](Index i) { return prior_weights ? (*prior_weights)[i] : 1.0; };
  std::optional<Index> top;
  for (Index i = 0; i < y.size(); ++i) {
    if (weight(i) > 0.0 && (!top || y[i] > y[*top])) top = i;
  }
  if (!top) return std::nullopt;
  double sum_w = 0.0, sum_wy = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    if (i == *top || !(weight(i) > 0.0)) continue;
    sum_w += weight(i);
    sum_wy += weight(i) * y[i];
  }
  if (!(sum_w > 0.0 && sum_wy > 0.0)) return std::nullopt;
  return OutlyingCount{*top, y[*top], sum_wy / sum_w};
}

namespace {

// Six significant digits, in exponent form where that is shorter.
std::string format_six_digits(double value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

QuarnError outlying_count_error(std::string_view label, const OutlyingCount& count) {
  return QuarnError::invalid_parameter(
      std::string(label) + ": y=" + format_short(count.y) + " at row " + std::to_string(count.row) + " is " +
      format_six_digits(count.ratio()) + " times the mean of the other counts (" +
      format_six_digits(count.rest_mean) +
      "): the fit weights each row by its mean, and beside a weight that large the others' are lost to rounding, "
      "so its working system cannot be factored; check that count, or fit it apart from the others");
}

}  // namespace

Status check_outlying_count(std::string_view label, const std::optional<OutlyingCount>& count) {
  if (count && count->ratio() >= 0x1p52) return outlying_count_error(label, *count);
  return ok_status();
}

QuarnError explain_count_failure(std::string_view label, const std::optional<OutlyingCount>& count,
                                 QuarnError error) {
  if (error.kind() == QuarnError::Kind::SingularSystem && count && count->ratio() >= 0x1p26) {
    return outlying_count_error(label, *count);
  }
  return error;
}

u64 span_group_pairs(const LocalSpanDesign& design) {
  u64 pairs = 0, groups_before = 0;
  for (const LocalSpanBlock& b : design.blocks) {
    const u64 groups = static_cast<u64>(b.tables.rows());
    pairs += groups_before * groups;
    groups_before += groups;
  }
  return pairs;
}

long double fit_working_bytes(FitWork work, const FitSize& size) {
  using LD = long double;
  const LD n = static_cast<LD>(size.n), p = static_cast<LD>(size.p), m = static_cast<LD>(size.penalties);
  const LD k = static_cast<LD>(size.shapes);
  const LD kk = m + k;                  // outer parameters
  const LD pairs = k * (k + 1.0L) / 2;  // shape pairs
  const LD pp = p * p;
  // The exact outer Hessian (at most two smoothing parameters) keeps one
  // weighted gram Xᵀdiag(·)X per parameter, with its accumulator beside it.
  const LD grams = size.with_hessian && size.penalties <= 2 ? 2.0L * m : 0.0L;
  LD doubles = 0.0L;
  switch (work) {
    case FitWork::GaussianStored:
    case FitWork::GaussianStreamed:
      // XᵀX, the factors, inverses and penalty sums of the p-space search; no
      // n-vector but the closed form's fitted values when nothing is penalised
      // (η, μ, weights, working response and a residual).
      doubles = pp * (6.0L + 2.0L * m) + (size.penalties == 0 ? 5.0L * n : 0.0L);
      // A streamed design writes its rows in blocks, one pass at a time: at
      // most 1024 rows and their weighted copy for the cross-products, 2048
      // rows for the products with the coefficients.
      if (work == FitWork::GaussianStreamed) doubles += std::min(n, 2048.0L) * p;
      break;
    case FitWork::Pirls:
      // The inner fit and the search's spare (η, μ, weights, working response,
      // the weights' derivative), the trial iterate, the criterion's weight
      // derivatives and leverages: nine n-vectors; ∂η̂/∂ρ (n x M) once, as an
      // evaluation takes over its spare's memory for it (and for its weight
      // derivatives and leverages) rather than holding both.  The p x p side:
      // the penalised system, its factor and inverse, the criterion's
      // products with the penalties.
      // With a row structure, the passes keep their per-pair sums (16 doubles
      // a pair of groups) in the system, the leverages' forms and the
      // products with X, each with its copies (eight tables; the n-vectors
      // above are charged generously beside them).
      // The second look's probe screen keeps the end's η, weights and
      // leverages (three n-vectors), a copy of the factor and one penalty's
      // products with H⁻¹ (p x p at most) while its probes run.
      doubles = n * (9.0L + m) + pp * (10.0L + grams) + 8.0L * 16.0L * static_cast<LD>(size.span_pairs);
      if (size.penalties > 0) doubles += 3.0L * n + 2.0L * pp;
      break;
    case FitWork::ShapeLaml:
      // The inner fit; the shape derivatives, five n-vectors, five n x k
      // arrays (three without the Hessian) and, with the Hessian, three
      // n x k(k+1)/2, beside the families' own per-row intermediates of the
      // n x k shapes; ∂η̂/∂θ and the weights' derivatives along it (n x K each).
      doubles = n * (10.0L + (size.with_hessian ? 10.0L * k + 3.0L * pairs : 6.0L * k) + 2.0L * kk) +
                pp * (10.0L + (size.with_hessian ? 2.0L * kk : 0.0L));
      break;
    case FitWork::Quantile:
      // The inner fit keeps its own copy of X (n x p) beside the solve's
      // n-vectors and the criterion's derivative arrays.
      doubles = n * (p + 18.0L + 2.5L * m) + pp * (10.0L + 2.0L * m);
      break;
    case FitWork::Gaulss:
      // Each pass builds its block's design afresh and fits it, beside the
      // pass's n-vectors (means, log scales, weights, working responses).
      doubles = n * (p + 10.0L) + pp * (6.0L + 2.0L * m);
      break;
    case FitWork::Shash:
      // The starting least-squares fits' residuals and working response and
      // the standardised response; the likelihood and its derivatives are
      // summed over blocks of rows.  The p x p side: the joint Hessian over
      // all blocks' coefficients, its factor and inverse, the penalties.
      // The second look's solve at the limit of a smooth's plateau works on
      // a copy of the blocks' designs and the response (n x (P + 1) at most).
      doubles = 4.0L * n + n * (p + 1.0L) + pp * (12.0L + 2.0L * m);
      break;
  }
  // The outer Hessian and the search's copies, and a fixed 2 MiB for the
  // small vectors, workspaces and LAPACK buffers of the solves.
  if (size.with_hessian) doubles += 4.0L * kk * kk;
  doubles += 262144.0L;
  return doubles * static_cast<LD>(sizeof(double));
}

Status check_fit_memory(std::string_view what, FitWork work, const FitSize& size) {
  using LD = long double;
  const LD bytes = fit_working_bytes(work, size) + size.unbuilt_bytes;
  if (const FitMemoryObserver observe = g_fit_memory_observer.load()) observe(what, bytes);
  const u64 limit = memory_limit_bytes();
  if (bytes <= static_cast<LD>(limit)) return ok_status();
  const LD max_u64 = static_cast<LD>(std::numeric_limits<u64>::max());
  const std::string need = bytes >= max_u64 ? "more than " + std::to_string(std::numeric_limits<u64>::max())
                                             : std::to_string(static_cast<u64>(bytes));
  return QuarnError::invalid_parameter(std::string(what) + " needs about " + need +
                                       " bytes of working memory (n=" + std::to_string(size.n) +
                                       ", p=" + std::to_string(size.p) + "); only " + std::to_string(limit) +
                                       " bytes can be allocated");
}

Status check_prior_weight_size(std::string_view label, const std::optional<Vector>& prior_weights) {
  if (!prior_weights || prior_weights->size() == 0) return ok_status();
  const Vector& w = *prior_weights;
  const double largest = w.maxCoeff();
  if (!(largest > 0.0)) return ok_status();  // check_values' to report
  // The mean in units of the largest weight: no overflow for any weights.
  const Index positive = (w.array() > 0.0).count();
  const double mean = (w / largest).sum() / static_cast<double>(positive) * largest;
  constexpr double kRounding = std::numeric_limits<double>::epsilon();
  if (mean >= kRounding) return ok_status();
  return QuarnError::invalid_parameter(std::string(label) + " prior weights average " + format_shortest(mean) +
                                       " over the rows of positive weight, below the rounding unit 2.2e-16: the "
                                       "data's information, which they scale, is lost to rounding against the "
                                       "penalty the fit starts from; scale the weights up");
}

}  // namespace quarn
