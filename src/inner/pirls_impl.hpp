// The body of pirls_fit (included by inner/pirls.hpp; not a public header).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "core/row_sum.hpp"
#include "core/local_span_pass.hpp"
#include "core/weighted_gram.hpp"
#include "family/vector_math.hpp"
#include "inner/pirls.hpp"

namespace quarn::inner_detail {

struct TrialValues {
  double deviance;  // Σᵢ aᵢ·d(yᵢ, μᵢ), summed in increasing i
  bool finite;      // every ηᵢ, μᵢ and unweighted d(yᵢ, μᵢ) is finite, and ηᵢ in the family's domain
};

// The prior weights aᵢ, or 1 for every row when there are none (so no
// n-vector of ones is formed; x·1.0 is x exactly).
struct PriorWeights {
  const double* a = nullptr;
  double operator[](Index i) const { return a != nullptr ? a[i] : 1.0; }
};

// Working weights and working response at (μ, η) into w and z.
template <class F>
void fill_working(const F& family, const Vector& y, const Vector& mu, const Vector& eta, PriorWeights a, Vector& w,
                  Vector& z) {
  const Index n = y.size();
  if constexpr (ArrayFisherPoint<F>) {
    family.fisher_point_n(y.data(), mu.data(), eta.data(), a.a, w.data(), z.data(), n);
    return;
  }
  for (Index i = 0; i < n; ++i) {
    const WorkingPoint wp = working_point(family, y[i], mu[i], eta[i], a[i]);
    w[i] = wp.w;
    z[i] = wp.z;
  }
}

// Whether ηᵢ, μᵢ and dᵢ are all finite for i < m: a test of the exponent
// bits, so that the loop vectorises.
QUARN_ARRAY_LOOP inline bool all_finite(const double* eta, const double* mu, const double* d, Index m) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000;
  std::uint64_t special = 0;
  for (Index i = 0; i < m; ++i) {
    const std::uint64_t e = std::bit_cast<std::uint64_t>(eta[i]) & kExponent;
    const std::uint64_t u = std::bit_cast<std::uint64_t>(mu[i]) & kExponent;
    const std::uint64_t v = std::bit_cast<std::uint64_t>(d[i]) & kExponent;
    special |= static_cast<std::uint64_t>(e == kExponent) | static_cast<std::uint64_t>(u == kExponent) |
               static_cast<std::uint64_t>(v == kExponent);
  }
  return special == 0;
}

// wzᵢ = wᵢ·zᵢ in place of zᵢ, i < m.
QUARN_ARRAY_LOOP inline void scale_by(const double* w, double* z, Index m) {
  for (Index i = 0; i < m; ++i) z[i] = w[i] * z[i];
}

// Families that form μ, the unit deviance and the working point of an
// observation in one evaluation (FusedPoint, family/family.hpp).
template <class F>
concept HasFusedPoint = requires(const F& f, double v) {
  { f.fused_point(v, v, v) } -> std::same_as<FusedPoint>;
};

// Families that offer the working point of the observed information, which
// they guarantee positive (newton_point(y, μ, η, a) → WorkingPoint): the
// solve turns to it where its scoring steps stop settling (pirls_solve).
template <class F>
concept HasNewtonPoint = requires(const F& f, double v) {
  { f.newton_point(v, v, v, v) } -> std::same_as<WorkingPoint>;
};

// Families whose observed information is negative in some rows (the
// inverse Gaussian where y < μ/2), and which offer it as
// observed_point(y, μ, η, a) → ObservedPoint: near the optimum the solve
// takes Newton steps on the penalised Hessian formed from it, which is
// positive definite there (pirls_solve).
template <class F>
concept HasSignedObservedPoint = requires(const F& f, double v) {
  { f.observed_point(v, v, v, v) } -> std::same_as<ObservedPoint>;
};

// The relative deviance change below which such a family's solve turns to
// its observed system.
inline constexpr double kSignedObservedFrom = 0.1;
// The share of the change at which it tries again after a refusal.
inline constexpr double kObservedRetry = 1e-2;

// Which working point a pass forms its system at.
enum class SystemWeights { Expected, Observed };

// Buffers of the row-block pass, kept for a whole solve.
struct PirlsWorkspace {
  GramWorkspace gram;
  SpanProductTables product;  // X·b through the row structure
  SpanSystemSums sums;        // XᵀWX through the row structure
  Vector w;    // working weights of one block
  Vector wz;   // wᵢ·zᵢ of one block
  Vector dev;  // unit deviances of one block (families with array operations)
};

// Where the passes read the rows of X.  With the design's row structure,
// where its tables pay (span_system_applies: one block, or a few blocks
// against many columns), XᵀWX and XᵀWz come from it (per-group and
// per-pair-of-groups sums, then a small assembly) and so does X·b (m
// multiply-adds per row and block instead of p): a pass never reads the
// stored matrix.  Otherwise the system comes from the stored matrix in the
// blocks of weighted_system, and X·b from the structure only in passes that
// form no system (a pass that does reads each block of X anyway, and the
// dense product on the cached block is cheaper than a sweep of the
// structure).  Either way the values are the same up to rounding.
struct PassRows {
  const Matrix& x;
  const LocalSpanDesign* span = nullptr;  // the row structure, when the design has one
  bool span_system = false;               // XᵀWX and XᵀWz from the row structure
  Index block = 0;                        // rows per block of a pass

  PassRows(const Matrix& x_in, const LocalSpanDesign* span_in) : x(x_in), span(span_in) {
    span_system = span != nullptr && span_system_applies(*span);
    // The system's blocks of the stored matrix; with the structure, blocks
    // only as large as keep the per-row buffers of a block in cache.
    block = span_system ? 1024 : gram_block_rows(x.cols());
  }
  void begin(const Matrix& s, PirlsWorkspace& ws, Matrix& h, Vector* r) const {
    if (span_system) {
      span_system_begin(*span, ws.sums);
    } else {
      weighted_system_begin(s, x.cols(), ws.gram, h, r);
    }
  }
  void add(Index start, Index m, const double* w, const double* wz, PirlsWorkspace& ws, Matrix& h, Vector* r) const {
    if (span_system) {
      span_system_add_block(*span, start, m, w, wz, ws.sums);
    } else {
      weighted_system_add_block(x, start, m, w, wz, ws.gram, h, r);
    }
  }
  void finish(const Matrix& s, PirlsWorkspace& ws, Matrix& h, Vector* r) const {
    if (span_system) {
      span_system_finish(*span, ws.sums, s, h, r);
    } else {
      weighted_system_finish(ws.gram, h, r);
    }
  }
  // Whether a pass forms X·b from the structure; `system`: the pass forms
  // the weighted system too.
  bool span_product(bool system) const { return span != nullptr && (span_system || !system); }
  // Called once per pass with the pass's coefficients, before `product`.
  void prepare(const Vector& b, bool system, PirlsWorkspace& ws) const {
    if (span_product(system)) span_prepare_product(*span, b, ws.product);
  }
  void product(Index start, Index m, const Vector& b, bool system, PirlsWorkspace& ws, double* out) const {
    if (span_product(system)) {
      span_block_product(*span, ws.product, start, m, out);
    } else {
      block_product(x, start, m, b, out);
    }
  }
};

// One pass over the rows of X, in the blocks of `rows` (PassRows):
//   η = X·b over the block when `b` is given (else `eta` is read as it stands);
//   μ = linkinv(η) into `mu`;
//   with `trial`: the deviance Σᵢ aᵢ·d(yᵢ, μᵢ) added in increasing i to a
//     RowSum (the families' total_deviance), and the finiteness scan of
//     `halving_check` (every ηᵢ, μᵢ and unweighted d(yᵢ, μᵢ) finite, ηᵢ in
//     the family's domain), one
//     unit deviance per observation instead of two;
//   with `h` (and `r`): H = S + XᵀWX and r = XᵀWz at the working point of
//     (μ, η); from the stored matrix bit for bit what weighted_system gives
//     with fill_working's weights.
// Each block of X is read from memory once and used while it is in cache, so
// a trial point's product, its deviance and the system of the iteration that
// would start from it cost one pass over X instead of two.  Within a block
// the working points are formed in a loop of their own, free of library
// calls, which the compiler can vectorise.
template <class F>
void row_pass(const F& family, const PassRows& rows, const Vector& y, PriorWeights a, const Vector* b, Vector& eta,
              Vector& mu, TrialValues* trial, const Matrix& s, PirlsWorkspace& ws, Matrix* h, Vector* r,
              SystemWeights weights = SystemWeights::Expected) {
  // The observed-information system takes the plain per-observation path.
  const bool observed = weights == SystemWeights::Observed;
  if constexpr (!HasNewtonPoint<F> && !HasSignedObservedPoint<F>)
    QUARN_CHECK(!observed, "row_pass: the family has no observed-information point");
  const Index n = y.size();
  const Index block = rows.block;
  if (h != nullptr) {
    rows.begin(s, ws, *h, r);
    if (ws.w.size() != block) ws.w.resize(block);
    if (ws.wz.size() != block) ws.wz.resize(block);
  }
  if (b != nullptr) rows.prepare(*b, h != nullptr, ws);
  RowSum dev;
  bool finite = true;
  for (Index start = 0; start < n; start += block) {
    const Index m = std::min(block, n - start);
    const Index end = start + m;
    if (b != nullptr) rows.product(start, m, *b, h != nullptr, ws, eta.data() + start);
    if constexpr (HasFusedPoint<F>) {
      // Families whose deviance and working point share most of their work
      // form both in one evaluation per observation.
      if (trial != nullptr && h != nullptr && !observed) {
        double* wb = ws.w.data();
        double* wzb = ws.wz.data();
        for (Index i = start; i < end; ++i) {
          const FusedPoint fp = family.fused_point(y[i], eta[i], a[i]);
          mu[i] = fp.mu;
          finite = finite && std::isfinite(eta[i]) && std::isfinite(fp.mu) && std::isfinite(fp.deviance) &&
                   eta_in_domain(family, eta[i]);
          dev.add(a[i] * fp.deviance);
          wb[i - start] = fp.w;
          wzb[i - start] = fp.w * fp.z;
        }
        rows.add(start, m, wb, wzb, ws, *h, r);
        continue;
      }
    }
    if constexpr (ArrayFamilyOps<F>) {
      static_assert(!HasNewtonPoint<F>, "row_pass: an array family's passes form the expected system only");
      // The block's means and unit deviances on the vector exp and log.
      family.linkinv_n(eta.data() + start, mu.data() + start, m);
      if (trial != nullptr) {
        if (ws.dev.size() < m) ws.dev.resize(block);
        const double* d = ws.dev.data();
        family.unit_deviance_n(y.data() + start, mu.data() + start, ws.dev.data(), m);
        // The sum keeps its order.
        finite = finite && all_finite(eta.data() + start, mu.data() + start, d, m);
        if constexpr (HasEtaDomain<F>) {
          for (Index i = start; i < end; ++i) finite = finite && family.valid_eta(eta[i]);
        }
        if (a.a == nullptr) {
          for (Index i = 0; i < m; ++i) dev.add(d[i]);
        } else {
          const double* ab = a.a + start;
          for (Index i = 0; i < m; ++i) dev.add(ab[i] * d[i]);
        }
      }
      if constexpr (ArrayFisherPoint<F>) {
        if (h != nullptr) {
          double* wb = ws.w.data();
          double* wzb = ws.wz.data();
          family.fisher_point_n(y.data() + start, mu.data() + start, eta.data() + start,
                                a.a != nullptr ? a.a + start : nullptr, wb, wzb, m);
          scale_by(wb, wzb, m);
          rows.add(start, m, wb, wzb, ws, *h, r);
        }
        continue;
      }
    } else if (trial != nullptr) {
      for (Index i = start; i < end; ++i) {
        const double mi = family.linkinv(eta[i]);
        mu[i] = mi;
        const double d = family.unit_deviance(y[i], mi);
        finite = finite && std::isfinite(eta[i]) && std::isfinite(mi) && std::isfinite(d) && eta_in_domain(family, eta[i]);
        dev.add(a[i] * d);
      }
    } else {
      for (Index i = start; i < end; ++i) mu[i] = family.linkinv(eta[i]);
    }
    if (h != nullptr) {
      double* wb = ws.w.data();
      double* wzb = ws.wz.data();
      for (Index i = start; i < end; ++i) {
        if constexpr (HasSignedObservedPoint<F>) {
          if (observed) {
            const ObservedPoint op = family.observed_point(y[i], mu[i], eta[i], a[i]);
            wb[i - start] = op.w;
            wzb[i - start] = op.wz;
            continue;
          }
        }
        WorkingPoint wp;
        if constexpr (HasNewtonPoint<F>) {
          wp = observed ? family.newton_point(y[i], mu[i], eta[i], a[i])
                        : working_point(family, y[i], mu[i], eta[i], a[i]);
        } else {
          wp = working_point(family, y[i], mu[i], eta[i], a[i]);
        }
        wb[i - start] = wp.w;
        wzb[i - start] = wp.w * wp.z;
      }
      rows.add(start, m, wb, wzb, ws, *h, r);
    }
  }
  if (h != nullptr) rows.finish(s, ws, *h, r);
  if (trial != nullptr) *trial = {dev.value(), finite};
}

// Whether a fitted mean is held at the family's clamp (families whose means
// are clamped only).  A mean that far out (odds beyond 1e15) is where the
// coefficients go when the data separate the rows and no finite estimate
// exists: the clamp then fixes the deviance (and the weights, at about
// 1e270 times the prior weight, freeze the coefficients), so a settled
// deviance says nothing about an estimate.
template <class F>
bool diverging(const F& family, const Vector& mu) {
  if constexpr (requires { family.mean_at_clamp(0.0); }) {
    for (Index i = 0; i < mu.size(); ++i)
      if (family.mean_at_clamp(mu[i])) return true;
  }
  return false;
}

// How far the jittered solve of factor_with_jitter left its solution from
// the exact Newton solution, in penalised deviance by the solve's quadratic
// model: the step solved H·β = r (h: H, l: its factor, beta: the solution)
// up to the residual r − H·β that the jitter left, and the exact solution
// H⁻¹r lies H⁻¹(r − H·β) away, worth e = ‖L⁻¹(r − H·β)‖².  The refined
// solve leaves rounding only, except along directions in which the data's
// curvature is minute beside the data's diagonal (columns that nearly
// coincide, under working weights that single out a few rows): there the
// jitter halts the coefficients at a fixed point short of the optimum, the
// deviance settles there, and the settled deviance says nothing about an
// optimum: at such a fixed point e is about half the deviance.  In fits of
// ordinary data e stays far below tol times the deviance; the iterate is
// taken as held beyond √tol times the deviance (jitter_holds), orders of
// magnitude from either.
inline double jitter_gap(const Matrix& h, const Matrix& l, const Vector& r, const Vector& beta) {
  const Vector residual = r - h.selfadjointView<Eigen::Lower>() * beta;
  return solve_lower_triangular(l, residual).squaredNorm();
}

inline bool jitter_holds(double gap, double tol, double deviance) {
  return gap > std::sqrt(tol) * std::abs(deviance);
}

// Whether every ηᵢ lies in the family's domain (always, for a family without one).
template <class F>
bool all_in_domain(const F& family, const Vector& eta) {
  if constexpr (HasEtaDomain<F>) {
    for (Index i = 0; i < eta.size(); ++i)
      if (!family.valid_eta(eta[i])) return false;
  }
  return true;
}

// Coefficients whose X·β is a constant inside the family's domain: the
// intercept at the link of the mean fitted mean μ̄ of the rows of positive
// weight (column 0 must be a constant c ≠ 0: β₀ = link(μ̄)/c).  The first
// iteration halves towards it a step that leaves the domain: that iteration
// starts from the means of the data, not from X·β, so its own β (zero) may
// lie outside the domain, and halving towards it would never come back in.
// The domain of a link is an interval, so every point between an iterate
// inside it and this one is inside too.  Absent when column 0 is not
// constant or the link of μ̄ is outside the domain.
template <class F>
std::optional<Vector> domain_anchor(const F& family, const Matrix& x, const Vector& mu, PriorWeights a) {
  const Index n = x.rows();
  if (n == 0 || x.cols() == 0) return std::nullopt;
  const double c = x(0, 0);
  if (!(c != 0.0) || !std::isfinite(c)) return std::nullopt;
  double total = 0.0;
  double weight = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (x(i, 0) != c) return std::nullopt;
    if (!(a[i] > 0.0)) continue;
    total += a[i] * mu[i];
    weight += a[i];
  }
  if (!(weight > 0.0)) return std::nullopt;
  const double eta = family.link(total / weight);
  if (!eta_in_domain(family, eta) || !std::isfinite(eta / c)) return std::nullopt;
  Vector beta = Vector::Zero(x.cols());
  beta[0] = eta / c;
  return beta;
}

// An n-vector on the memory of `from` (left empty) when it has any.
inline Vector reuse_vector(Vector& from, Index n) {
  Vector v;
  if (from.size() == n) {
    v.swap(from);
  } else {
    v = Vector(n);
  }
  return v;
}

template <PirlsFamily F>
Result<InnerFit> pirls_solve(const PirlsProblem<F>& problem, Matrix s_lambda, const Vector* beta_start,
                             InnerFit* storage) {
  const F& family = problem.family;
  const Matrix& x = problem.x;
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();
  QUARN_CHECK(y.size() == n, "pirls_fit: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "pirls_fit: prior weights length differs from the rows of X");
  QUARN_CHECK(!problem.eta_start || problem.eta_start->size() == n,
              "pirls_fit: eta_start length differs from the rows of X");
  QUARN_CHECK(s_lambda.rows() == p && s_lambda.cols() == p, "pirls_fit: S_lambda is not p x p");
  QUARN_CHECK(beta_start == nullptr || beta_start->size() == p, "pirls_fit: beta_start length differs from p");
  QUARN_CHECK(!problem.local_span || (problem.local_span->n == n && problem.local_span->p == p),
              "pirls_fit: the row structure is not of the design's size");
  const PassRows rows(x, problem.local_span.get());

  // The n-vectors below take over the memory of the caller's spare fit.
  InnerFit spare;
  if (storage != nullptr) {
    spare = std::move(*storage);
    *storage = InnerFit();
  }

  // Start.
  const PriorWeights a{problem.prior_weights ? problem.prior_weights->data() : nullptr};
  Vector eta = reuse_vector(spare.eta, n);
  // eta_start, when present, replaces any other start, so X·β_start is not formed then.
  const Vector* start_beta = problem.eta_start ? nullptr : beta_start;
  Vector mu;
  if (problem.eta_start) {
    eta = *problem.eta_start;
  } else if (beta_start == nullptr) {
    // μ's memory holds the initial means until the start pass overwrites it.
    mu = family.initial_mu(y);
    QUARN_CHECK(mu.size() == n, "pirls_fit: initial means not of length n");
    if constexpr (ArrayFamilyOps<F>) {
      family.link_n(mu.data(), eta.data(), n);
    } else {
      for (Index i = 0; i < n; ++i) eta[i] = family.link(mu[i]);
    }
  }  // else the start pass forms η = X·β_start
  if (mu.size() != n) mu = reuse_vector(spare.mu, n);
  PirlsWorkspace ws;  // row-block buffers, reused by every pass below
  // The system of the current iterate: formed by the pass that produced the
  // iterate (the start pass, then each accepted trial's pass).
  Matrix h(p, p);
  Vector r(p);
  const bool iterate = problem.max_iter > 0;
  TrialValues at_start{};
  row_pass(family, rows, y, a, start_beta, eta, mu, &at_start, s_lambda, ws, iterate ? &h : nullptr,
           iterate ? &r : nullptr);
  // A given start outside the family's domain (a warm start from elsewhere)
  // gives way to the start from the data's own means, which lies inside.
  bool start_from_beta = start_beta != nullptr;
  if (HasEtaDomain<F> && (problem.eta_start || beta_start != nullptr) && !all_in_domain(family, eta)) {
    const Vector mu0 = family.initial_mu(y);
    QUARN_CHECK(mu0.size() == n, "pirls_fit: initial means not of length n");
    for (Index i = 0; i < n; ++i) eta[i] = family.link(mu0[i]);
    start_from_beta = false;
    row_pass(family, rows, y, a, nullptr, eta, mu, &at_start, s_lambda, ws, iterate ? &h : nullptr,
             iterate ? &r : nullptr);
  }
  double dev = at_start.deviance;
  Vector beta = Vector::Zero(p);
  double pdev = dev + penalty_quadratic(s_lambda, beta);

  std::optional<Matrix> factor;
  u64 iterations = 0;
  bool converged = false;
  bool held_by_jitter = false;
  // The working point of the systems: the expected information (scoring)
  // until scoring stops settling, then, for families that offer it, the
  // observed information (Newton steps).  Scoring with a non-canonical link
  // converges only while the expected weights do not understate the
  // curvature too far: where a few heavy rows lie far from their means
  // (Tweedie responses many times their mean, prior weights up to 100) each
  // scoring step overshoots, the penalised deviance rises and falls within
  // the allowed rise, and the iterate circles the optimum without settling.
  // Newton steps on the observed information (positive for these families)
  // settle there quadratically; the optimum is the same, and the returned
  // factor is formed again at the expected information after the loop.
  SystemWeights weights = SystemWeights::Expected;
  bool factor_observed = false;  // `factor` belongs to an observed-information system
  // A family whose observed information is negative in some rows
  // (HasSignedObservedPoint) scores until the relative deviance change
  // falls below `observed_from`, then takes Newton steps on the observed
  // system: scoring converges only linearly there, as the expected weights
  // of those rows overstate the curvature.  Both kinds of step have the
  // same fixed point.  An observed system that is not positive definite, or
  // a Newton step that no halving lets descend, returns the solve to
  // scoring until the change has fallen a hundredfold below where that
  // happened (each such return costs one pass, and there are at most a few
  // before the change reaches the tolerance).
  double observed_from = kSignedObservedFrom;

  // The trial point; afterwards the memory of w and z.
  Vector eta_new, mu_new;
  if (iterate) {
    eta_new = reuse_vector(spare.working_weights, n);
    mu_new = reuse_vector(spare.working_response, n);
    Matrix h_new(p, p);
    Vector r_new(p);
    bool have_system = true;  // h and r belong to the current iterate
    double last_change = std::numeric_limits<double>::infinity();  // relative deviance change of the last step
    for (u64 k = 0; k < problem.max_iter; ++k) {
      if (check_interrupt()) return QuarnError::interrupted();
      if (!have_system) row_pass(family, rows, y, a, nullptr, eta, mu, nullptr, s_lambda, ws, &h, &r, weights);
      auto solved = factor_with_jitter(h, r, s_lambda);
      if constexpr (HasSignedObservedPoint<F>) {
        if (!solved.ok() && weights == SystemWeights::Observed &&
            solved.error().kind() == QuarnError::Kind::SingularSystem) {
          weights = SystemWeights::Expected;
          observed_from = std::min(observed_from, last_change) * kObservedRetry;
          have_system = false;
          if (k + 1 == problem.max_iter) iterations = problem.max_iter;
          continue;
        }
      }
      if (!solved.ok()) {
        // A system that factored at the start and fails at an accepted
        // iterate has lost the data's information to the rounding of the
        // penalty (fitted means so small that the working weights vanish
        // beside it): the current iterate, with the factor it came with,
        // stays the result, not converged.
        if (factor && solved.error().kind() == QuarnError::Kind::SingularSystem) {
          iterations = k + 1;
          converged = false;
          break;
        }
        return std::move(solved).error().with_context("PIRLS factor");
      }
      auto [l_new, beta_new] = std::move(solved).value();
      const double gap = jitter_gap(h, l_new, r, beta_new);

      StepCheckContext ctx;
      ctx.first = (k == 0);
      ctx.pdev_old = pdev;
      ctx.div_thresh = ((std::abs(pdev) + 0.1) * 10.0) * 1.4901161193847656e-08;

      // The next iteration's system is formed with each trial, on the chance
      // that the trial is accepted and does not end the solve; not when this
      // step will probably end it.  Near the solution the relative deviance
      // change falls about quadratically (c → K·c², K up to ~1e3), so a last
      // change c with 1e3·c² < tol predicts convergence now.  So does a step
      // whose predicted deviance change is small: the local quadratic model
      // lowers the penalised deviance by δᵀHδ (δ = β_new − β, H the system
      // just solved), and the penalty term moves by a change known before
      // the pass; their sum, with a quarter more for the model's error (it
      // is within a few percent near the solution), below tol·|D| predicts
      // convergence now (this catches the second step of a warm-started
      // solve, whose first change is not yet small).  A
      // wrong guess costs one separate pass for the system, never a
      // different result: the system is the same whichever pass forms it.
      bool likely_last = k >= 1 && 1e3 * last_change * last_change < problem.tol;
      if (k >= 1 && !likely_last) {
        const Vector delta = beta_new - beta;
        const double decrease = delta.dot(h * delta);
        const double penalty_change = std::abs(penalty_quadratic(s_lambda, beta_new) - (pdev - dev));
        likely_last = 1.25 * (std::abs(decrease) + penalty_change) < problem.tol * std::abs(dev);
      }
      const bool next_system = k + 1 < problem.max_iter && !likely_last;
      // The working point of the trial's system, the next iteration's.
      SystemWeights trial_weights = weights;
      if constexpr (HasSignedObservedPoint<F>) {
        if (weights == SystemWeights::Expected && k >= 1 && last_change < observed_from)
          trial_weights = SystemWeights::Observed;
      }
      double dev_new = 0.0;
      double pdev_new = 0.0;
      // Trial point at b: η_new, μ_new, its deviances; true when the step check rejects it.
      auto rejects = [&](const Vector& b) {
        TrialValues t{};
        row_pass(family, rows, y, a, &b, eta_new, mu_new, &t, s_lambda, ws, next_system ? &h_new : nullptr,
                 next_system ? &r_new : nullptr, trial_weights);
        dev_new = t.deviance;
        pdev_new = t.deviance + penalty_quadratic(s_lambda, b);
        return trial_rejected(pdev_new, t.finite, ctx);
      };
      bool rejected = rejects(beta_new);
      // The point the step is halved towards: the current β, except in the
      // first iteration of a family with a domain (domain_anchor), whose
      // current η is not X·β unless it came from starting coefficients.
      const Vector* toward = &beta;
      std::optional<Vector> anchor;
      if constexpr (HasEtaDomain<F>) {
        if (rejected && k == 0) {
          if (start_from_beta) {
            toward = beta_start;
          } else if ((anchor = domain_anchor(family, x, mu, a))) {
            toward = &*anchor;
          }
        }
      }
      for (int halvings = 0; rejected && halvings < 100; ++halvings) {
        beta_new = (beta_new + *toward) * 0.5;
        rejected = rejects(beta_new);
      }
      // Whether this iteration shows scoring not settling: its full step
      // failed, an accepted step raised the penalised deviance, or (from the
      // fifth iteration) the deviance change shrank less than fourfold over
      // the step: scoring converging linearly, its deviance swinging about
      // the optimum while the penalised deviance creeps down.
      const double change = std::abs(dev - dev_new) / (std::abs(dev) + 1e-30);
      const bool slow = k >= 4 && !rejected && change > 0.25 * last_change && change >= problem.tol;
      const bool scoring_stalls =
          k >= 1 && weights == SystemWeights::Expected && (rejected || pdev_new > pdev || slow);
      if (rejected && scoring_stalls && HasNewtonPoint<F>) {
        // The next iteration takes a Newton step from the current iterate.
        weights = SystemWeights::Observed;
        have_system = false;
        if (k + 1 == problem.max_iter) iterations = problem.max_iter;
        continue;
      }
      if constexpr (HasSignedObservedPoint<F>) {
        if (rejected && weights == SystemWeights::Observed) {
          weights = SystemWeights::Expected;
          observed_from = std::min(observed_from, last_change) * kObservedRetry;
          have_system = false;
          if (k + 1 == problem.max_iter) iterations = problem.max_iter;
          continue;
        }
      }
      if (rejected) {
        // The current iterate stays the result, with the factor it came with.
        iterations = k + 1;
        converged = false;
        break;
      }

      const double dev_old = dev;
      beta.swap(beta_new);
      eta.swap(eta_new);
      mu.swap(mu_new);
      h.swap(h_new);
      r.swap(r_new);
      have_system = next_system;
      dev = dev_new;
      pdev = pdev_new;
      factor = std::move(l_new);
      factor_observed = weights == SystemWeights::Observed;
      weights = trial_weights;

      last_change = std::abs(dev_old - dev) / (std::abs(dev_old) + 1e-30);
      if (k >= 1 && last_change < problem.tol && !diverging(family, mu)) {
        iterations = k + 1;
        converged = true;
        held_by_jitter = jitter_holds(gap, problem.tol, dev);
        break;
      }
      if (scoring_stalls && HasNewtonPoint<F>) {
        weights = SystemWeights::Observed;
        have_system = false;
      }
      if (k + 1 == problem.max_iter) {
        iterations = problem.max_iter;
        converged = false;
      }
    }
  }
  if (factor_observed) {
    // The result's factor is that of the expected-information system, as
    // the criteria read it: formed at the returned iterate.
    Matrix h_expected(p, p);
    Vector r_expected(p);
    row_pass(family, rows, y, a, nullptr, eta, mu, nullptr, s_lambda, ws, &h_expected, &r_expected);
    auto solved = factor_with_jitter(h_expected, r_expected, s_lambda);
    if (!solved.ok()) return std::move(solved).error().with_context("PIRLS factor");
    factor = std::move(solved).value().first;
  }

  InnerFit fit;
  if (factor) {
    fit.factor = std::move(*factor);
  } else {
    // No step was accepted: factor the prior-weight system, jittered by
    // 1e-12 of its largest diagonal entry (its own scale, not the data's units).
    Matrix h0;
    Vector ones;
    if (!problem.prior_weights) ones = Vector::Ones(n);
    const Vector& prior = problem.prior_weights ? *problem.prior_weights : ones;
    if (rows.span_system) {
      h0 = span_weighted_crossprod(*rows.span, prior) + s_lambda;
    } else {
      weighted_system(x, prior, nullptr, s_lambda, ws.gram, h0, nullptr);
    }
    double t = 0.0;
    for (Index i = 0; i < p; ++i) {
      const double d = std::abs(h0(i, i));
      if (d > t) t = d;  // NaN never compares greater, so it is skipped
    }
    h0.diagonal().array() += 1e-12 * t;
    QUARN_TRY(Matrix l0, cholesky_factor(std::move(h0)));
    fit.factor = std::move(l0);
  }

  Vector w = reuse_vector(iterate ? eta_new : spare.working_weights, n);
  Vector z = reuse_vector(iterate ? mu_new : spare.working_response, n);
  fill_working(family, y, mu, eta, a, w, z);
  double pearson = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double dz = z[i] - eta[i];
    pearson += w[i] * (dz * dz);
  }
  Vector dw_deta = spare.dw_deta ? reuse_vector(*spare.dw_deta, n) : Vector(n);
  if (a.a == nullptr) {
    for (Index i = 0; i < n; ++i) dw_deta[i] = family.working_weight_deriv(mu[i]);
  } else {
    for (Index i = 0; i < n; ++i) dw_deta[i] = a.a[i] * family.working_weight_deriv(mu[i]);
  }

  fit.beta = std::move(beta);
  fit.eta = std::move(eta);
  fit.mu = std::move(mu);
  fit.working_weights = std::move(w);
  fit.working_response = std::move(z);
  fit.deviance = dev;
  fit.pearson = pearson;
  fit.n = static_cast<u64>(n);
  fit.p = static_cast<u64>(p);
  fit.iterations = iterations;
  fit.dw_deta = std::move(dw_deta);
  fit.converged = converged;
  fit.held_by_jitter = held_by_jitter;
  return fit;
}

}  // namespace quarn::inner_detail
