// The LAML score of a shape family with its exact gradient and Hessian over
// the outer vector θ = [ρ₁ … ρ_M, v₁ … v_k] (log smoothing parameters, then
// the family's shape parameters), written once over per-observation
// derivative arrays so that it knows nothing of any particular family.
//
// The inner fit β̂(θ) minimises Q(β, θ) = ½·Σᵢ dᵢ(ηᵢ, v) + ½·βᵀS(ρ)β, dᵢ the
// deviance of observation i (prior weight included), η = Xβ.  The score is
//   V(θ) = Q̂·e^(−ℓ) − ls(v) + ½·log|H| − ½·log|S(ρ)|₊ − (Mp/2)·(log 2π + ℓ),
// Q̂ = Q(β̂(θ), θ) = Dp/2, ℓ = log φ (0 for the families with unit scale;
// linear in v where it moves), ls the family's saturated log-likelihood, and
// H = Xᵀdiag(W)X + S(ρ) the matrix of the inner solve (W its working
// weights, which need not be the curvature of Q: Fisher weights, for one).
//
// With H_D = Xᵀdiag(½∂²d/∂η²)X + S(ρ) the Hessian of Q in β, the implicit
// function theorem gives Bₐ = ∂β̂/∂θₐ = −H_D⁻¹Fₐ (Fₐ = λₐSₐβ̂ for a smoothing
// entry, Xᵀ(½∂²d/∂η∂vₛ) for a shape entry), and to second order
//   H_D·Bₐᵦ = −[Xᵀ(½d‴⊙Eₐ⊙Eᵦ + ½∂³d/∂η²∂vₜ⊙Eₐ + ½∂³d/∂η²∂vₛ⊙Eᵦ + ½∂³d/∂η∂vₛ∂vₜ)
//             + λᵦSᵦBₐ + λₐSₐBᵦ + δₐᵦλₐSₐβ̂]          (Eₐ = XBₐ; terms by entry kind).
// Q̂ moves only explicitly (β̂ is stationary): Q̂ₐ = ∂ₐQ, Q̂ₐᵦ = ∂²ₐᵦQ + FₐᵀBᵦ.
// ½·log|H| moves through S(ρ) and through W(η̂(θ), v):
//   Hₐ = Xᵀdiag(Ẇₐ)X + λₐSₐ,  Ẇₐ = W′⊙Eₐ + ∂W/∂vₛ,
//   ∂ₐ½log|H| = ½·tr(H⁻¹Hₐ),  ∂²ₐᵦ½log|H| = ½·tr(H⁻¹Hₐᵦ) − ½·tr(H⁻¹HₐH⁻¹Hᵦ),
// where tr(H⁻¹Xᵀdiag(v)X) = Σᵢ hᵢvᵢ with the leverages hᵢ = xᵢᵀH⁻¹xᵢ, and the
// second derivative of β̂ enters only as cᵀBₐᵦ = −eᵀ(…) with c = Xᵀ(W′⊙h),
// e = H_D⁻¹c: no n × p work per pair.  The only O(n·p²) work is one gram
// Xᵀdiag(Ẇₐ)X per outer entry (Hessian only) and the leverages.
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/penalty_root.hpp"
#include "core/types.hpp"
#include "inner/pirls.hpp"

namespace quarn {

// Per-observation derivatives of the deviance and of the working weights at
// the fit, for one shape family at one θ (k shape parameters; n rows; the
// shape-pair arrays have k(k+1)/2 columns, the pair (s, t), s ≤ t, in the
// order (0,0), (0,1), …, (0,k−1), (1,1), …).  Every entry includes the prior
// weight.  "½" arrays hold half the derivative of dᵢ.
struct ShapeJets {
  // Derivatives of ½dᵢ in η (the inner fit's objective); q_ee is needed only
  // when H_D is not the score's H (see w_is_objective).
  Vector q_ee;   // ½∂²d/∂η²
  Vector q_eee;  // ½∂³d/∂η³ (Hessian only)
  Matrix q_v;    // n x k, ½∂d/∂vₛ
  Matrix q_ev;   // n x k, ½∂²d/∂η∂vₛ
  Matrix q_eev;  // n x k, ½∂³d/∂η²∂vₛ (Hessian only)
  Matrix q_vv;   // n x k(k+1)/2, ½∂²d/∂vₛ∂vₜ (Hessian only)
  Matrix q_evv;  // n x k(k+1)/2, ½∂³d/∂η∂vₛ∂vₜ (Hessian only)
  // The working weights W of the score's H and their derivatives.
  Vector w_e;    // ∂W/∂η
  Vector w_ee;   // ∂²W/∂η² (Hessian only)
  Matrix w_v;    // n x k, ∂W/∂vₛ
  Matrix w_ev;   // n x k, ∂²W/∂η∂vₛ (Hessian only)
  Matrix w_vv;   // n x k(k+1)/2, ∂²W/∂vₛ∂vₜ (Hessian only)
  // W = q_ee for every observation, so H_D is the score's H.
  bool w_is_objective = false;
};

// Sets every shape array of `j` to n x 0 (a criterion over ρ alone).
inline void clear_shape_columns(ShapeJets& j, Index n) {
  for (Matrix* a : {&j.q_v, &j.q_ev, &j.q_eev, &j.q_vv, &j.q_evv, &j.w_v, &j.w_ev, &j.w_vv}) a->setZero(n, 0);
}

// The β-free terms of the score: ls with its derivatives over v, and ℓ = log φ
// with its (constant) gradient over v.
struct LamlScalars {
  double ls = 0.0;
  Vector ls_v;    // k
  Matrix ls_vv;   // k x k
  double log_phi = 0.0;
  Vector log_phi_v;  // k (empty: ℓ does not move)
};

// The matrix whose log-determinant the score takes, when it is not the fit's
// own factor: half its log |determinant| and its inverse (empty when only the
// score is wanted).
struct ScoreCurvature {
  double half_log_det = 0.0;
  Matrix h_inv;
  // H's weights are the curvature of the inner objective (ShapeJets::w_is_objective).
  bool weights_are_objective = true;
};

enum class LamlDepth { Score, Gradient, Full };

// Everything fixed for one evaluation.  `ranks` are the ranks after the
// family's rank rule; the penalties and X are those of the inner fit.
struct LamlInputs {
  const Matrix& x;
  const std::vector<Matrix>& penalties;
  const std::vector<u64>& ranks;
  const std::vector<double>& log_dets;
  u64 null_space_dim;
  const Vector& rho;     // M entries (extra entries are ignored)
  const InnerFit& fit;   // β̂, its deviance and (unless overridden) its factor
  // Whether the Hessian's products Xᵀdiag(Ẇₐ)X are formed by the symmetric
  // kernels of the inner solve (X read once, half the products) rather than
  // one general product per row block.  The two agree to rounding; the
  // negative-binomial criterion, whose second look evaluates many points,
  // takes the kernels.
  bool grams_by_kernels = false;
  // Square roots of the penalties (core/penalty_root.hpp), one per penalty,
  // for S·β̂ and β̂ᵀSβ̂; formed for this evaluation when absent.
  const std::vector<PenaltyRoot>* roots = nullptr;
};

// The inputs of an evaluation of a problem record that holds the design, its
// penalties with their ranks, log-determinants and square roots (formed here
// on first use); `ranks` (the family's rank rule), `rho` and `fit` must
// outlive the inputs.
template <class P>
LamlInputs laml_inputs(const P& problem, const std::vector<u64>& ranks, const Vector& rho, const InnerFit& fit,
                       bool grams_by_kernels) {
  return LamlInputs{problem.x,
                    problem.penalties,
                    ranks,
                    problem.penalty_log_dets,
                    problem.null_space_dim,
                    rho,
                    fit,
                    grams_by_kernels,
                    &penalty_roots(problem.roots, problem.penalties, problem.penalty_ranks, problem.x.cols())};
}

struct LamlResult {
  double score = 0.0;
  Vector gradient;  // M + k (Gradient and Full)
  Matrix hessian;   // (M + k) x (M + k), exactly symmetric (Full)
};

// Score, and by depth its gradient and Hessian.  `jets` is read at Gradient
// and Full depth (k = its q_v columns; may be null at Score depth), `curv`
// replaces the fit's factor as the score's H when given.  Errors: Linalg "shape
// criterion: the Hessian of the penalised deviance is singular" when H_D
// must be formed and has no usable inverse.  Internal faults: array sizes
// that disagree with n, p, M or k.  Cost: Score O(M·p² + p³); Gradient
// O(n·p·(p + K)); Full O(K·n·p² + K²·(n + p³)).
Result<LamlResult> laml_evaluate(const LamlInputs& in, const ShapeJets* jets, const LamlScalars& sc,
                                 const std::optional<ScoreCurvature>& curv, LamlDepth depth);

// Index of the shape pair (s, t), s ≤ t < k, among the k(k+1)/2 pair columns.
inline Index shape_pair(Index s, Index t, Index k) {
  if (s > t) std::swap(s, t);
  return s * k - s * (s - 1) / 2 + (t - s);
}

}  // namespace quarn
