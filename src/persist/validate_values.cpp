// Value checks of a loaded model (validate_values.hpp).  Each rule holds for
// every model a fit of this system returns, so a model that breaks one was
// damaged or edited after it was saved; loading it would hand out attributes
// and predictions that no fit produced.
#include "persist/validate_values.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/format.hpp"
#include "outer/assemble.hpp"

namespace quarn {
namespace {

QuarnError broken(const std::string& text) { return QuarnError::invalid_parameter(text); }

const char* link_name(LinkKind link) {
  switch (link) {
    case LinkKind::Identity: return "Identity";
    case LinkKind::Log: return "Log";
    case LinkKind::Logit: return "Logit";
    case LinkKind::Inverse: return "Inverse";
  }
  return "unknown";
}

constexpr std::uint64_t kExponent = 0x7FF0000000000000ull;
constexpr std::uint64_t kExponentOne = 0x0010000000000000ull;

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Whether n doubles are all finite, in one pass of wide integer operations
// (and, add, or on every 64-bit lane): a double is not finite exactly when
// its exponent bits are all set, and then adding one to the exponent field
// carries into the top bit.  Only a failing array is searched again for its
// first bad entry, so a sound model (the usual case) is read once.
bool all_finite(const double* x, Index n) {
  std::uint64_t carried = 0;
  for (Index i = 0; i < n; ++i) carried |= (bits_of(x[i]) & kExponent) + kExponentOne;
  return (carried >> 63) == 0;
}

// The first entry that is not finite, as "{value} at {position}".
std::string first_non_finite(const Vector& v) {
  if (all_finite(v.data(), v.size())) return {};
  for (Index i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return format_real(v[i]) + " at entry " + std::to_string(i);
  }
  return {};
}

// The search runs by rows so the entry named is the first in reading order.
std::string first_non_finite(const Matrix& m) {
  if (all_finite(m.data(), m.size())) return {};
  for (Index i = 0; i < m.rows(); ++i) {
    for (Index j = 0; j < m.cols(); ++j) {
      if (!std::isfinite(m(i, j))) {
        return format_real(m(i, j)) + " at row " + std::to_string(i) + ", column " + std::to_string(j);
      }
    }
  }
  return {};
}

template <class A>
Status finite_in_converged(const char* field, const A& a) {
  const std::string where = first_non_finite(a);
  if (where.empty()) return ok_status();
  return broken(std::string(field) + " holds " + where + " in a model marked converged");
}

Status finite_in_converged(const char* field, double v) {
  if (std::isfinite(v)) return ok_status();
  return broken(std::string(field) + " is " + format_real(v) + " in a model marked converged");
}

// Whether v is finite and equals its transpose bit for bit, as a fitted
// covariance is: one pass over the diagonal and the upper triangle in square
// tiles, reading each entry once and keeping the entries (j, i) read across
// a tile in cache.  A matrix that fails is examined entry by entry by the
// checks below, which name the entry and admit rounding.
bool sound_covariance(const Matrix& v) {
  constexpr Index kTile = 32;
  const Index p = v.rows();
  if (v.cols() != p) return false;
  const double* d = v.data();
  std::uint64_t differ = 0;
  std::uint64_t carried = 0;
  for (Index i = 0; i < p; ++i) carried |= (bits_of(d[i + i * p]) & kExponent) + kExponentOne;
  for (Index jb = 0; jb < p; jb += kTile) {
    const Index j_end = std::min(jb + kTile, p);
    for (Index ib = 0; ib <= jb; ib += kTile) {
      for (Index j = jb; j < j_end; ++j) {
        const Index i_end = std::min(ib + kTile, j);
        for (Index i = ib; i < i_end; ++i) {
          const std::uint64_t upper = bits_of(d[i + j * p]);
          const std::uint64_t lower = bits_of(d[j + i * p]);
          differ |= upper ^ lower;
          carried |= (upper & kExponent) + kExponentOne;
        }
      }
    }
  }
  return differ == 0 && (carried >> 63) == 0;
}

Status check_converged_values(const FittedGam& m, bool sound_vcov) {
  QUARN_TRY_STATUS(finite_in_converged("beta", m.beta));
  QUARN_TRY_STATUS(finite_in_converged("rho", m.rho));
  QUARN_TRY_STATUS(finite_in_converged("lambda", m.lambda));
  QUARN_TRY_STATUS(finite_in_converged("scale", m.scale));
  QUARN_TRY_STATUS(finite_in_converged("edf_total", m.edf_total));
  QUARN_TRY_STATUS(finite_in_converged("edf_per_term", m.edf_per_term));
  if (!sound_vcov) QUARN_TRY_STATUS(finite_in_converged("vcov", m.vcov));
  return finite_in_converged("shape_params", m.shape_params);
}

// A dispersion is never negative.  It may be 0 in a converged model: a
// Gaussian fit that reproduces its response exactly has no residual spread.
Status check_scale(const FittedGam& m) {
  if (m.scale < 0.0) return broken("scale is " + format_real(m.scale) + ", a negative dispersion");
  return ok_status();
}

// vcov is computed exactly symmetric; the tolerance only admits a text
// written with fewer digits.  It is relative to sqrt(V_ii·V_jj), the size the
// entry (i, j) of a covariance has.
constexpr double kSymmetryTolerance = 1e-8;

// sound: sound_covariance(v), which leaves only the diagonal's sign to check.
Status check_vcov(const Matrix& v, bool sound) {
  const Index p = v.rows();
  Vector root(p);
  for (Index i = 0; i < p; ++i) {
    const double d = v(i, i);
    if (d < 0.0) {
      return broken("vcov has the negative variance " + format_real(d) + " on its diagonal at " + std::to_string(i));
    }
    root[i] = std::sqrt(d);  // NaN for a NaN entry: no pair with it passes the size test below
  }
  if (sound) return ok_status();
  for (Index i = 0; i < p; ++i) {
    for (Index j = i + 1; j < p; ++j) {
      const double a = v(i, j);
      const double b = v(j, i);
      if (a == b) continue;
      const bool both_finite = std::isfinite(a) && std::isfinite(b);
      if (!both_finite && !std::isfinite(a) && !std::isfinite(b)) continue;
      if (both_finite && std::abs(a - b) <= kSymmetryTolerance * root[i] * root[j]) continue;
      return broken("vcov is not symmetric: entry (" + std::to_string(i) + ", " + std::to_string(j) + ") is " +
                    format_real(a) + " but entry (" + std::to_string(j) + ", " + std::to_string(i) + ") is " +
                    format_real(b));
    }
  }
  return ok_status();
}

// The range the fit keeps edf in (keep_edf_in_range): [0, p] with a slack of
// kEdfRangeSlack·p for rounding.
bool edf_in_range(double edf, double p) {
  const double slack = kEdfRangeSlack * p;
  return !(edf < -slack || edf > p + slack);  // NaN passes: its finiteness is checked apart
}

Status check_edf(const FittedGam& m) {
  const double p = static_cast<double>(m.beta.size());
  const std::string range = ", outside [0, p] = [0, " + format_real(p) + "]";
  if (!edf_in_range(m.edf_total, p)) return broken("edf_total is " + format_real(m.edf_total) + range);
  // A fit that did not converge may leave its per-term edf anywhere.
  if (!m.converged) return ok_status();
  for (Index j = 0; j < m.edf_per_term.size(); ++j) {
    if (!edf_in_range(m.edf_per_term[j], p)) {
      return broken("edf_per_term holds " + format_real(m.edf_per_term[j]) + " at entry " + std::to_string(j) + range);
    }
  }
  return ok_status();
}

// What each family stores, by link: Logit (binomial, quasibinomial) and
// Inverse (Gamma) none; Log none (Poisson, quasi-Poisson, gamma, inverse
// Gaussian), [ln θ] (negative binomial), [ln φ] or [ln φ, power] (Tweedie);
// Identity none (Gaussian, quantile), [ln σ², ln(ν − 3)] (scaled t) or the
// n_cats − 2 >= 1 thresholds of an ordered-categorical model, whose scale
// is 1.
Status check_shape_length(const FittedGam& m) {
  const Index len = m.shape_params.size();
  const std::string held = "shape_params holds " + std::to_string(len) + (len == 1 ? " value" : " values") +
                           ", but a model with the " +
                           link_name(m.link_kind) + " link ";
  switch (m.link_kind) {
    case LinkKind::Logit:
    case LinkKind::Inverse:
      if (len != 0) return broken(held + "stores none");
      break;
    case LinkKind::Log:
      if (len > 2) return broken(held + "stores at most 2 (Tweedie)");
      break;
    case LinkKind::Identity:
      if (len != 0 && len != 2 && m.scale != 1.0) {
        return broken(held + "and scale " + format_real(m.scale) +
                      " stores 0 or 2 (ordered-categorical models, of scale 1, store n_cats - 2)");
      }
      break;
  }
  return ok_status();
}

}  // namespace

Status check_finite_array(const char* kind, const char* field, const Vector& v) {
  const std::string where = first_non_finite(v);
  if (where.empty()) return ok_status();
  return broken(std::string(kind) + ": stored " + field + " holds " + where);
}

Status check_finite_array(const char* kind, const char* field, const Matrix& m) {
  const std::string where = first_non_finite(m);
  if (where.empty()) return ok_status();
  return broken(std::string(kind) + ": stored " + field + " holds " + where);
}

Status check_model_values(const FittedGam& m) {
  const bool sound_vcov = sound_covariance(m.vcov);
  if (m.converged) QUARN_TRY_STATUS(check_converged_values(m, sound_vcov));
  QUARN_TRY_STATUS(check_scale(m));
  QUARN_TRY_STATUS(check_vcov(m.vcov, sound_vcov));
  QUARN_TRY_STATUS(check_edf(m));
  return check_shape_length(m);
}

}  // namespace quarn
