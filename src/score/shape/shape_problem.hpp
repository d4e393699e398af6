// The problem record of a shape family's outer search and the inner fit at a
// joint point θ = [ρ₁ … ρ_M, v₁ … v_k] (log smoothing parameters, then the
// family's unconstrained shape vector).
//
// ShapeAwareProblem<F> is the family's inner problem (PirlsProblem<F>: the
// penalties with their ranks and log pseudo-determinants, X, y, the prior
// weights, the family value the search started from, a fixed start η, the
// iteration limit and tolerance, the six fit counters) plus what the shape
// criterion keeps during one search: the linear predictor of the last
// successful inner fit, which seeds the next one, and the negative-binomial
// warm start.  It is built once per fit (every counter 0, both caches empty)
// and dropped with the fit.  The inner solves read it in place: X, y and the
// penalties are never copied per fit.
//
// Tolerances the builders set: scaled t 1e-8, Tweedie 1e-9, negative binomial
// 1e-6, ocat 1e-8 (1e-9 in the ocat REML diagnostic); max_iter 50.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "family/family.hpp"
#include "inner/pirls.hpp"

namespace quarn {

// A value behind a single-thread borrow counter: 0 free, k > 0 readers, −1
// one writer.  A refused borrow is an internal fault.
template <class T>
struct BorrowedSlot {
  mutable std::int64_t borrow_count = 0;
  std::optional<T> value;

  // A copy of the value (when present), read under a shared borrow.
  std::optional<T> read() const {
    QUARN_CHECK(borrow_count >= 0, "shape criterion: shared borrow requested while a writer holds the cache");
    borrow_count += 1;
    std::optional<T> out = value;
    borrow_count -= 1;
    return out;
  }
  // Replaces the value under the exclusive borrow.
  void write(T v) {
    QUARN_CHECK(borrow_count == 0, "shape criterion: exclusive borrow requested while the cache is borrowed");
    borrow_count = -1;
    value = std::move(v);
    borrow_count = 0;
  }
};

// One stored evaluation of the negative-binomial criterion, from which the
// profile-shape driver predicts the coefficients of its trial fits:
// β(ρ) ≈ beta + dbeta_drho·(ρ − log lambda) at the same log θ.
struct NegBinWarmEntry {
  Vector lambda;      // M, λ = exp(ρ) at the stored point
  Vector shape;       // θ[M..] at the stored point (one entry, log θ_nb, for a well-formed θ)
  Vector beta;        // p, β̂ there
  Matrix dbeta_drho;  // p x M, column j = ∂β̂/∂ρⱼ there
};
using NegBinWarmStart = BorrowedSlot<NegBinWarmEntry>;

// The negative-binomial saturated log-likelihood (an O(n) sum of log-gamma
// terms that depends on θ alone, y and the prior weights being the
// problem's own for its life) at the last few θ it was formed for.  The
// second look scores every probe at the end's θ and its profile step at
// the same two neighbours of that θ, so most of those sums repeat.
struct NegBinSaturatedMemo {
  static constexpr std::size_t kEntries = 8;
  std::array<double, kEntries> theta = empty();
  std::array<double, kEntries> value{};
  // When each entry was last read or formed; the least recent one is
  // replaced, so the end's θ and its two neighbours stay while the points
  // of the profile steps come and go.
  std::array<std::uint64_t, kEntries> used{};
  std::uint64_t clock = 0;

  // The value at θ (compared bit for bit), formed by `form` when not held.
  template <class Form>
  double at(double theta_nb, Form&& form) {
    clock += 1;
    std::size_t oldest = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
      if (theta[i] == theta_nb) {
        used[i] = clock;
        return value[i];
      }
      if (used[i] < used[oldest]) oldest = i;
    }
    const double v = form();
    theta[oldest] = theta_nb;
    value[oldest] = v;
    used[oldest] = clock;
    return v;
  }

 private:
  // NaN never equals a θ, so an empty entry is never read.
  static constexpr std::array<double, kEntries> empty() {
    std::array<double, kEntries> out{};
    out.fill(std::numeric_limits<double>::quiet_NaN());
    return out;
  }
};

template <Family F>
struct ShapeAwareProblem : PirlsProblem<F> {
  // Linear predictor of the last successful inner fit of this search.
  BorrowedSlot<Vector> cached_eta;
  // Written by negbin_score_grad_hess only; read by the profile-shape driver.
  NegBinWarmStart negbin_warm_start;
  // Read and filled by the negative-binomial scores only.
  mutable NegBinSaturatedMemo negbin_saturated;
};

// The search problem of a shape family's fit on `design`: its matrix and
// penalties are moved over (the predictor stays in `design`), iteration limit
// 50, the family at its starting shape and the family's inner tolerance.
template <Family F>
ShapeAwareProblem<F> shape_problem(Design& design, Vector y, std::optional<Vector> prior_weights,
                                   const F& family, double tol) {
  ShapeAwareProblem<F> problem;
  problem.penalties = std::move(design.penalties);
  problem.penalty_ranks = std::move(design.penalty_ranks);
  problem.penalty_log_dets = std::move(design.penalty_log_dets);
  problem.x = std::move(design.x);
  problem.y = std::move(y);
  problem.prior_weights = std::move(prior_weights);
  problem.family = family;
  problem.null_space_dim = design.null_space_dim;
  problem.max_iter = 50;
  problem.tol = tol;
  return problem;
}

// The inner fit at θ with the family value it was made with.
template <Family F>
struct ShapeFit {
  InnerFit fit;
  F family;
};

// How each shape family runs its inner solve and decodes θ; specialised with
// the family's criterion terms in score/shape/shape_families.hpp.
template <class F>
struct ShapeInnerSolve;

// fit_at_theta(problem, θ): decode θ[M..] into a copy of the problem's family
// value (set_shape_params; the problem's own value is not changed), start
// from the problem's eta_start when present, else from the cached linear
// predictor when it has n entries, else the solve's own start; run the
// family's inner solve at ρ = θ[0..M).  On success inner_pirls_calls += 1,
// inner_pirls_iterations_total += its iterations and the cache holds the
// fit's η; on failure the error is returned unchanged and neither moves.
// θ shorter than M plus the family's shape size is an internal fault.
template <Family F>
Result<ShapeFit<F>> fit_at_theta(ShapeAwareProblem<F>& problem, const Vector& theta) {
  using Solve = ShapeInnerSolve<F>;
  const Index m = static_cast<Index>(problem.penalties.size());
  QUARN_CHECK(theta.size() >= m, "fit_at_theta: theta shorter than the number of penalties");
  const Vector rho = theta.head(m);
  const Vector v = theta.tail(theta.size() - m);
  F decoded = problem.family;
  Solve::decode(decoded, v);

  std::optional<Vector> start = problem.eta_start;
  if (!start) {
    std::optional<Vector> cached = problem.cached_eta.read();
    if (cached && cached->size() == problem.y.size()) start = std::move(cached);
  }
  // The solve reads the problem in place, with the decoded family and the
  // chosen start swapped in for its duration.
  std::swap(problem.family, decoded);
  std::swap(problem.eta_start, start);
  Result<InnerFit> solved = Solve::solve(static_cast<const PirlsProblem<F>&>(problem), rho);
  std::swap(problem.family, decoded);
  std::swap(problem.eta_start, start);
  if (!solved.ok()) return std::move(solved).error();
  InnerFit fit = std::move(solved).value();
  problem.stats.inner_pirls_calls += 1;
  problem.stats.inner_pirls_iterations_total += fit.iterations;
  problem.cached_eta.write(fit.eta);
  return ShapeFit<F>{std::move(fit), std::move(decoded)};
}

}  // namespace quarn
