// The Fellner-Schall iteration: the alternative to the damped Newton search
// that a thread can choose for the plain PIRLS families.
//
// Each iteration makes one penalised IRLS step at the current ρ (expected
// information weights, no step halving) and then moves every smoothing
// parameter by the multiplicative update
//   λⱼ ← λⱼ · (rⱼ/λⱼ − tr(H⁻¹Sⱼ)) / (β̂ᵀSⱼβ̂ / φ),
// whose fixed point is the stationary point of the REML/LAML criterion in ρ
// when the working weights are held fixed (rⱼ/λⱼ standing for the derivative
// of log|S(ρ)|₊).  The scale φ is the one the criterion itself profiles: 1 for
// the known-scale families, Dp/(n − Mp) for the estimated-scale ones and the
// Gamma stationarity solve for both Gamma links, each at the step's β̂.  It
// never evaluates the criterion, so it reports a score of 0.
#pragma once

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "core/local_span_pass.hpp"
#include "core/types.hpp"
#include "core/weighted_gram.hpp"
#include "inner/pirls.hpp"
#include "outer/options.hpp"
#include "score/envelope/criterion_family.hpp"
#include "score/envelope/gamma_scale.hpp"

namespace quarn {

// Constants of the iteration.
inline constexpr double kFellnerSchallRhoLower = -20.72326583694641;  // ln 1e-9
inline constexpr double kFellnerSchallRhoUpper = 16.11809565095832;   // ln 1e7
inline constexpr double kFellnerSchallMaxStep = 3.0;                  // |Δρⱼ| per iteration
inline constexpr double kFellnerSchallTol = 1e-6;                     // stop when max |Δρⱼ| < this
inline constexpr u64 kFellnerSchallMaxIter = 200;
// Retreats from a ρ whose step system has no factor before the error stands.
inline constexpr int kFellnerSchallRetreats = 4;

// One multiplicative update of ρ from the quantities of one step, penalty by
// penalty (all from the same β̂ and H⁻¹):
//   λⱼ = max(exp ρⱼ, 1e-20),
//   ratio = max(rⱼ/λⱼ − traceⱼ, 1e-10) / max(bsbⱼ/scale, 1e-10),
//   ρⱼ′ = clamp(ρⱼ + clamp(ln ratio, −3, 3), ln 1e-9, ln 1e7);
// max_change is the largest |ρⱼ′ − ρⱼ| (NaN changes passed over, 0 when M = 0).
// ranks, trace and bsb need at least M = rho.size() entries (internal fault).
struct FellnerSchallUpdate {
  Vector rho;
  double max_change = 0.0;
};
FellnerSchallUpdate fellner_schall_update(const Vector& rho, const std::vector<u64>& ranks, const Vector& trace,
                                          const Vector& bsb, double scale);

// The scale φ of the update for a family whose criterion uses `rule`, from the
// step's deviance D, penalty P = β̂ᵀS(ρ)β̂ and effective degrees of freedom:
// Known → 1; Estimated → (D + P)/(n − Mp); GammaSolved → the criterion's
// Gamma stationarity solve.  Where the criterion could not form a scale (no
// residual degrees of freedom, a non-positive or non-finite value) the update
// runs unscaled, φ = 1.
double fellner_schall_scale(ScaleRule rule, u64 n, u64 mp, double deviance, double penalty, double edf);

// Runs the iteration on the fit's problem record: from ρ = 0, at most 200
// iterations, stopping when the largest change of a ρⱼ falls below 1e-6.
// Returns x = the final ρ, score 0, grad_norm = the last largest change (NaN
// when the cap ended it), iterations = the number of steps, converged = the
// change test passed.  Counts one outer iteration, one inner call and one
// inner iteration per step; nothing else.  A ρ whose step system has no
// factor is a rejected update: the iteration retreats halfway back to the
// last ρ that factored (from the start, to 5 heavier smoothing), up to
// kFellnerSchallRetreats times in a row; only then is the failure the
// error SingularSystem "PIRLS single-step factor: {…}" (other errors unchanged);
// an interruption between iterations (core/interrupt.hpp) ends it with
// QuarnError::interrupted().
// Reads the penalties, ranks, null-space dimension, X, y and prior weights of
// the record; a rank list shorter than the penalty list is an internal fault.
template <PirlsFamily F>
  requires PlainCriterionFamily<F>
Result<OuterResult> fellner_schall(PirlsProblem<F>& problem) {
  const F& family = problem.family;
  const Matrix& x = problem.x;
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();
  const Index m = static_cast<Index>(problem.penalties.size());
  QUARN_CHECK(problem.penalty_ranks.size() >= problem.penalties.size(),
              "fellner_schall: fewer penalty ranks than penalties");
  QUARN_CHECK(y.size() == n, "fellner_schall: response length differs from the rows of X");
  QUARN_CHECK(!problem.prior_weights || problem.prior_weights->size() == n,
              "fellner_schall: prior weights length differs from the rows of X");

  Vector rho = Vector::Zero(m);
  for (Index j = 0; j < m; ++j) rho[j] = std::min(std::max(rho[j], kFellnerSchallRhoLower), kFellnerSchallRhoUpper);

  const Vector omega = problem.prior_weights ? *problem.prior_weights : Vector::Ones(n);
  Vector eta(n);
  {
    const Vector mu0 = family.initial_mu(y);
    for (Index i = 0; i < n; ++i) eta[i] = family.link(mu0[i]);
  }
  Vector mu(n), w(n), wz(n), eta_next(n), rhs(p), trace(m), bsb(m);
  GramWorkspace workspace;
  // The design's row structure, where the record carries one, gives the
  // same system and X·β as the stored matrix (up to rounding) for less work,
  // as in the inner solves.
  const LocalSpanDesign* span = problem.local_span.get();
  QUARN_CHECK(span == nullptr || (span->n == n && span->p == p),
              "fellner_schall: the row structure is not of the design's size");
  const bool span_system = span != nullptr && span_system_applies(*span);
  SpanSystemSums sums;
  SpanProductTables product;
  Matrix h;
  u64 k = 0;
  Vector rho_factored;  // the last ρ whose system factored (empty before the first)
  int retreats = 0;
  for (;;) {
    if (check_interrupt()) return QuarnError::interrupted();
    problem.stats.outer_iterations += 1;
    const Matrix s = assemble_penalty(problem.penalties, rho, p);
    for (Index i = 0; i < n; ++i) {
      mu[i] = family.linkinv(eta[i]);
      const double g1 = family.link_deriv(mu[i]);
      w[i] = omega[i] / (family.variance(mu[i]) * g1 * g1);
      wz[i] = w[i] * (eta[i] + (y[i] - mu[i]) * g1);
    }
    if (span_system) {
      span_system_begin(*span, sums);
      span_system_add_block(*span, 0, n, w.data(), wz.data(), sums);
      span_system_finish(*span, sums, s, h, &rhs);
    } else {
      weighted_system(x, w, &wz, s, workspace, h, &rhs);
    }
    auto solved = factor_with_jitter(h, rhs, s);
    if (!solved.ok() && solved.error().kind() == QuarnError::Kind::SingularSystem &&
        retreats < kFellnerSchallRetreats) {
      ++retreats;
      if (rho_factored.size() == 0) {
        rho = (rho.array() + 5.0).min(kFellnerSchallRhoUpper);
      } else {
        rho = 0.5 * (rho + rho_factored);
      }
      continue;
    }
    if (!solved.ok()) return std::move(solved).error().with_context("PIRLS single-step factor");
    retreats = 0;
    rho_factored = rho;
    const auto& [factor, beta] = solved.value();
    problem.stats.inner_pirls_calls += 1;
    problem.stats.inner_pirls_iterations_total += 1;

    const Matrix h_inv = cholesky_inverse(factor);
    double penalty = 0.0;
    double trace_s = 0.0;
    for (Index j = 0; j < m; ++j) {
      const Matrix& sj = problem.penalties[static_cast<std::size_t>(j)];
      double t = 0.0;
      for (Index a = 0; a < p; ++a)
        for (Index b = 0; b < p; ++b) t += h_inv(a, b) * sj(b, a);
      trace[j] = t;
      bsb[j] = penalty_quadratic(sj, beta);
      const double lambda = std::exp(rho[j]);
      penalty += lambda * bsb[j];
      trace_s += lambda * t;
    }

    if (span != nullptr) {
      span_prepare_product(*span, beta, product);
      span_block_product(*span, product, 0, n, eta_next.data());
    } else {
      eta_next.noalias() = x * beta;
    }
    double scale = 1.0;
    if constexpr (CriterionFamilyTraits<F>::scale != ScaleRule::Known) {
      for (Index i = 0; i < n; ++i) mu[i] = family.linkinv(eta_next[i]);
      const double deviance = family.total_deviance(y, mu, omega);
      // tr(H⁻¹XᵀWX) = p − tr(H⁻¹S(ρ)).
      const double edf = static_cast<double>(p) - trace_s;
      // Rows of zero prior weight are no observations.
      const u64 observed = static_cast<u64>((omega.array() > 0.0).count());
      scale = fellner_schall_scale(CriterionFamilyTraits<F>::scale, observed, problem.null_space_dim, deviance,
                                   penalty, edf);
    }

    FellnerSchallUpdate next = fellner_schall_update(rho, problem.penalty_ranks, trace, bsb, scale);
    rho = std::move(next.rho);
    eta.swap(eta_next);
    k += 1;
    if (next.max_change < kFellnerSchallTol) return OuterResult{std::move(rho), 0.0, next.max_change, k, true};
    if (k == kFellnerSchallMaxIter)
      return OuterResult{std::move(rho), 0.0, std::numeric_limits<double>::quiet_NaN(), k, false};
  }
}

}  // namespace quarn
