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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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
__attribute__((target_clones("avx512f", "avx2", "default"))) bool all_finite(const double* x, Index n) {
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
//
// The leading 8·(p / 8) rows and columns are read in 8 x 8 blocks on and
// above the diagonal (the block scan, which may run on wide registers; a
// diagonal block is held against its own transpose), the last p mod 8
// columns pair by pair.
struct SymmetryScan {
  std::uint64_t differ = 0;   // or of upper ^ lower over the pairs scanned
  std::uint64_t carried = 0;  // bit 63 set once an entry read is not finite
  void pair(std::uint64_t upper, std::uint64_t lower) {
    differ |= upper ^ lower;
    carried |= (upper & kExponent) + kExponentOne;
  }
};

// Every pair (i, j), i <= j < blocked.
void scan_blocks_portable(const double* d, Index p, Index blocked, SymmetryScan& scan) {
  constexpr Index kTile = 32;
  for (Index jb = 0; jb < blocked; jb += kTile) {
    const Index j_end = std::min(jb + kTile, blocked);
    for (Index ib = 0; ib <= jb; ib += kTile) {
      for (Index j = jb; j < j_end; ++j) {
        const Index i_end = std::min(ib + kTile, j + 1);
        for (Index i = ib; i < i_end; ++i) scan.pair(bits_of(d[i * p + j]), bits_of(d[j * p + i]));
      }
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARN_SYMMETRY_AVX512 1

// Each 8 x 8 block U of rows I, columns J, J >= I, is held against the block
// L of rows J, columns I, transposed in registers: three rounds of 64-bit unpacks and
// 128-bit lane shuffles, 24 in all for 64 pairs.
__attribute__((target("avx512f"))) void scan_blocks_avx512(const double* d, Index p, Index blocked,
                                                             SymmetryScan& scan) {
  const __m512i exponent = _mm512_set1_epi64(static_cast<long long>(kExponent));
  const __m512i one = _mm512_set1_epi64(static_cast<long long>(kExponentOne));
  __m512i differ = _mm512_setzero_si512();
  __m512i carried = _mm512_setzero_si512();
  for (Index ib = 0; ib < blocked; ib += 8) {
    for (Index jb = ib; jb < blocked; jb += 8) {
      __m512i r[8];
      for (int k = 0; k < 8; ++k) r[k] = _mm512_loadu_si512(d + (jb + k) * p + ib);
      __m512i t[8];
      for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm512_unpacklo_epi64(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_epi64(r[2 * k], r[2 * k + 1]);
      }
      // u[0..3] from rows 0-3, u[4..7] from rows 4-7; lanes hold column
      // pairs {0,4}, {2,6}, {1,5}, {3,7}.
      __m512i u[8];
      for (int h = 0; h < 2; ++h) {
        u[4 * h + 0] = _mm512_shuffle_i64x2(t[4 * h], t[4 * h + 2], 0x88);
        u[4 * h + 1] = _mm512_shuffle_i64x2(t[4 * h], t[4 * h + 2], 0xDD);
        u[4 * h + 2] = _mm512_shuffle_i64x2(t[4 * h + 1], t[4 * h + 3], 0x88);
        u[4 * h + 3] = _mm512_shuffle_i64x2(t[4 * h + 1], t[4 * h + 3], 0xDD);
      }
      constexpr int kColumn[4][2] = {{0, 4}, {2, 6}, {1, 5}, {3, 7}};
      for (int k = 0; k < 4; ++k) {
        const __m512i lo = _mm512_shuffle_i64x2(u[k], u[k + 4], 0x88);  // column kColumn[k][0] of L
        const __m512i hi = _mm512_shuffle_i64x2(u[k], u[k + 4], 0xDD);  // column kColumn[k][1] of L
        const __m512i up_lo = _mm512_loadu_si512(d + (ib + kColumn[k][0]) * p + jb);
        const __m512i up_hi = _mm512_loadu_si512(d + (ib + kColumn[k][1]) * p + jb);
        differ = _mm512_ternarylogic_epi64(differ, up_lo, lo, 0xF6);  // differ | (up_lo ^ lo)
        differ = _mm512_ternarylogic_epi64(differ, up_hi, hi, 0xF6);
        carried = _mm512_or_si512(carried, _mm512_add_epi64(_mm512_and_si512(up_lo, exponent), one));
        carried = _mm512_or_si512(carried, _mm512_add_epi64(_mm512_and_si512(up_hi, exponent), one));
      }
    }
  }
  scan.differ |= static_cast<std::uint64_t>(_mm512_reduce_or_epi64(differ));
  scan.carried |= static_cast<std::uint64_t>(_mm512_reduce_or_epi64(carried));
}

bool has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") != 0;
  return has;
}
#endif

}  // namespace

namespace {

// The last p mod 8 columns, then the verdict.
bool finish_scan(const double* d, Index p, Index blocked, SymmetryScan& scan) {
  for (Index j = blocked; j < p; ++j) {
    for (Index i = 0; i <= j; ++i) scan.pair(bits_of(d[i * p + j]), bits_of(d[j * p + i]));
  }
  return scan.differ == 0 && (scan.carried >> 63) == 0;
}

}  // namespace

bool sound_covariance(const Matrix& v) {
#ifdef QUARN_SYMMETRY_AVX512
  const Index p = v.rows();
  if (!has_avx512()) return sound_covariance_portable(v);
  if (v.cols() != p) return false;
  const Index blocked = p - p % 8;
  SymmetryScan scan;
  scan_blocks_avx512(v.data(), p, blocked, scan);
  return finish_scan(v.data(), p, blocked, scan);
#else
  return sound_covariance_portable(v);
#endif
}

bool sound_covariance_portable(const Matrix& v) {
  const Index p = v.rows();
  if (v.cols() != p) return false;
  const Index blocked = p - p % 8;
  SymmetryScan scan;
  scan_blocks_portable(v.data(), p, blocked, scan);
  return finish_scan(v.data(), p, blocked, scan);
}

namespace {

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
  for (Index i = 0; i < p; ++i) {
    const double d = v(i, i);
    if (d < 0.0) {
      return broken("vcov has the negative variance " + format_real(d) + " on its diagonal at " + std::to_string(i));
    }
  }
  if (sound) return ok_status();
  // NaN for a NaN entry: no pair with it passes the size test below.
  const Vector root = v.diagonal().cwiseSqrt();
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
  const auto range = [p] { return ", outside [0, p] = [0, " + format_real(p) + "]"; };
  if (!edf_in_range(m.edf_total, p)) return broken("edf_total is " + format_real(m.edf_total) + range());
  // A fit that did not converge may leave its per-term edf anywhere.
  if (!m.converged) return ok_status();
  for (Index j = 0; j < m.edf_per_term.size(); ++j) {
    if (!edf_in_range(m.edf_per_term[j], p)) {
      return broken("edf_per_term holds " + format_real(m.edf_per_term[j]) + " at entry " + std::to_string(j) + range());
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
  const auto held = [&] {
    return "shape_params holds " + std::to_string(len) + (len == 1 ? " value" : " values") + ", but a model with the " +
           link_name(m.link_kind) + " link ";
  };
  switch (m.link_kind) {
    case LinkKind::Logit:
    case LinkKind::Inverse:
      if (len != 0) return broken(held() + "stores none");
      break;
    case LinkKind::Log:
      if (len > 2) return broken(held() + "stores at most 2 (Tweedie)");
      break;
    case LinkKind::Identity:
      if (len != 0 && len != 2 && m.scale != 1.0) {
        return broken(held() + "and scale " + format_real(m.scale) +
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
