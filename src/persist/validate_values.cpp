// Value checks of a loaded model (validate_values.hpp).  Each rule holds for
// every model a fit of this system returns, so a model that breaks one was
// damaged or edited after it was saved; loading it would hand out attributes
// and predictions that no fit produced.
#include "persist/validate_values.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "persist/symmetry_block.hpp"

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
// covariance is: one pass that reads each entry of the diagonal and the
// lower triangle once, beside its mirror.  A matrix that fails is examined
// entry by entry by the checks below, which name the entry and admit
// rounding.
//
// The leading 8·(p / 8) rows and columns are read a strip of eight rows at
// a time (so a strip can be examined as soon as it is written), in 8 x 8
// blocks on and left of the diagonal, each held against its mirror block
// above the diagonal (the block scan, which may run on wide registers; a
// diagonal block is held against its own transpose); the last p mod 8
// columns pair by pair.
struct SymmetryScan {
  std::uint64_t differ = 0;   // or of upper ^ lower over the pairs scanned
  std::uint64_t carried = 0;  // bit 63 set once an entry read is not finite
  void pair(std::uint64_t upper, std::uint64_t lower) {
    differ |= upper ^ lower;
    carried |= (upper & kExponent) + kExponentOne;
  }
};

// Every pair (i, j), i <= j, j in the rows [from, to) (multiples of 8, at
// most blocked): the strips of eight rows from..to against the columns of
// the rows above them.
void scan_strips_portable(const double* d, Index p, Index from, Index to, SymmetryScan& scan) {
  for (Index jb = from; jb < to; jb += 8) {
    for (Index i = 0; i < jb + 8; ++i) {
      for (Index j = std::max(i, jb); j < jb + 8; ++j) scan.pair(bits_of(d[i * p + j]), bits_of(d[j * p + i]));
    }
  }
}

#ifdef QUARN_SYMMETRY_AVX512

// Each 8 x 8 block on and left of the diagonal in the strips of rows
// from..to, against its mirror block above the diagonal (compare_block).
__attribute__((target("avx512f"))) void scan_strips_avx512(const double* d, Index p, Index from, Index to,
                                                             SymmetryScan& scan) {
  symmetry::BlockScan blocks{_mm512_setzero_si512(), _mm512_setzero_si512()};
  const __m512i even = symmetry::even_columns();
  const __m512i odd = symmetry::odd_columns();
  for (Index jb = from; jb < to; jb += 8) {
    for (Index ib = 0; ib <= jb; ib += 8) symmetry::compare_block(d, p, jb, ib, even, odd, blocks);
  }
  scan.differ |= static_cast<std::uint64_t>(_mm512_reduce_or_epi64(blocks.differ));
  scan.carried |= static_cast<std::uint64_t>(_mm512_reduce_max_epu64(blocks.top)) + kExponentOne;
}

bool has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") != 0;
  return has;
}

// The same blocks on 256-bit registers (processors without AVX-512): each
// 8 x 8 block pair as four 4 x 4 pairs, the mirror rows transposed by 64-bit
// unpacks and lane permutes (eight shuffles for sixteen pairs).  The entries
// below the diagonal are checked for finiteness; one equal to its mirror
// bit for bit shares its exponent, and one that is not is found anyway.
__attribute__((target("avx2"))) void scan_strips_avx2(const double* d, Index p, Index from, Index to,
                                                        SymmetryScan& scan) {
  __m256i differ = _mm256_setzero_si256();
  __m256i carried = _mm256_setzero_si256();
  const __m256i exponent = _mm256_set1_epi64x(static_cast<long long>(kExponent));
  const __m256i one = _mm256_set1_epi64x(static_cast<long long>(kExponentOne));
  for (Index jb = from; jb < to; jb += 8) {
    for (Index ib = 0; ib <= jb; ib += 8) {
      for (Index r = jb; r < jb + 8; r += 4) {
        for (Index c = ib; c < ib + 8; c += 4) {
          // Rows r.. and columns c.. below, rows c.. and columns r.. above.
          const double* low = d + r * p + c;
          const double* up = d + c * p + r;
          const __m256d u0 = _mm256_loadu_pd(up);
          const __m256d u1 = _mm256_loadu_pd(up + p);
          const __m256d u2 = _mm256_loadu_pd(up + 2 * p);
          const __m256d u3 = _mm256_loadu_pd(up + 3 * p);
          const __m256d t0 = _mm256_unpacklo_pd(u0, u1);
          const __m256d t1 = _mm256_unpackhi_pd(u0, u1);
          const __m256d t2 = _mm256_unpacklo_pd(u2, u3);
          const __m256d t3 = _mm256_unpackhi_pd(u2, u3);
          const __m256d m[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                                _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
          for (int k = 0; k < 4; ++k) {
            const __m256i l = _mm256_castpd_si256(_mm256_loadu_pd(low + k * p));
            differ = _mm256_or_si256(differ, _mm256_xor_si256(l, _mm256_castpd_si256(m[k])));
            carried = _mm256_or_si256(carried, _mm256_add_epi64(_mm256_and_si256(l, exponent), one));
          }
        }
      }
    }
  }
  alignas(32) std::uint64_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), differ);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), carried);
  scan.differ |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
  scan.carried |= lanes[4] | lanes[5] | lanes[6] | lanes[7];
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif

}  // namespace

CovarianceScan::CovarianceScan(const double* data, Index p, CovarianceKernel kernel)
    : d_(data), p_(p), blocked_(p - p % 8), kernel_(Kernel::Portable) {
#ifdef QUARN_SYMMETRY_AVX512
  if (kernel == CovarianceKernel::Best && has_avx512()) {
    kernel_ = Kernel::Avx512;
  } else if (kernel != CovarianceKernel::Portable && has_avx2()) {
    kernel_ = Kernel::Avx2;
  }
#else
  (void)kernel;
#endif
}

void CovarianceScan::rows_ready(Index rows) {
  const Index to = std::min(rows - rows % 8, blocked_);
  if (to <= scanned_) return;
  SymmetryScan scan{differ_, carried_};
#ifdef QUARN_SYMMETRY_AVX512
  switch (kernel_) {
    case Kernel::Avx512: scan_strips_avx512(d_, p_, scanned_, to, scan); break;
    case Kernel::Avx2: scan_strips_avx2(d_, p_, scanned_, to, scan); break;
    case Kernel::Portable: scan_strips_portable(d_, p_, scanned_, to, scan); break;
  }
#else
  scan_strips_portable(d_, p_, scanned_, to, scan);
#endif
  differ_ = scan.differ;
  carried_ = scan.carried;
  scanned_ = to;
}

// The last p mod 8 columns, then the verdict.
bool CovarianceScan::verdict() {
  rows_ready(p_);
  SymmetryScan scan{differ_, carried_};
  for (Index j = blocked_; j < p_; ++j) {
    for (Index i = 0; i <= j; ++i) scan.pair(bits_of(d_[i * p_ + j]), bits_of(d_[j * p_ + i]));
  }
  return scan.differ == 0 && (scan.carried >> 63) == 0;
}

bool sound_covariance(const Matrix& v) {
  if (v.cols() != v.rows()) return false;
  CovarianceScan scan(v.data(), v.rows());
  return scan.verdict();
}

bool sound_covariance_portable(const Matrix& v) {
  if (v.cols() != v.rows()) return false;
  CovarianceScan scan(v.data(), v.rows(), CovarianceKernel::Portable);
  return scan.verdict();
}

bool sound_covariance_avx2(const Matrix& v) {
  if (v.cols() != v.rows()) return false;
  CovarianceScan scan(v.data(), v.rows(), CovarianceKernel::Avx2);
  return scan.verdict();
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

Status check_model_values(const FittedGam& m, std::optional<bool> vcov_sound) {
  const bool sound_vcov = vcov_sound ? *vcov_sound : sound_covariance(m.vcov);
  if (m.converged) QUARN_TRY_STATUS(check_converged_values(m, sound_vcov));
  QUARN_TRY_STATUS(check_scale(m));
  QUARN_TRY_STATUS(check_vcov(m.vcov, sound_vcov));
  QUARN_TRY_STATUS(check_edf(m));
  return check_shape_length(m);
}

}  // namespace quarn
