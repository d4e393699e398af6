// The sinh-arcsinh outer search: the log smoothing parameters ρ (one per
// penalised block) that maximise the LAML V(ρ) of the inner solve, by damped
// Newton ascent with an analytic gradient.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "gamlss/shash_gradient.hpp"
#include "gamlss/shash_inner.hpp"
#include "gamlss/shash_likelihood.hpp"

namespace quarn {

// The result of the search.
struct ShashFitResult {
  Vector rho;                 // final ρ, m entries (empty for m = 0)
  u64 outer_iterations = 0;   // iterations whose analytic gradient was formed
  u64 inner_solves = 0;       // inner solves made, the final one included
  u64 newton_iterations = 0;  // their Newton iterations, summed
  Vector beta;                // joint coefficients of the final inner solve
  double laml = 0.0;
  double edf = 0.0;
  double log_lik = 0.0;
  double log_det_hp = 0.0;
  bool inner_converged = false;  // the final inner solve's flag
  bool converged = false;        // the outer verdict
  // Whether the final solve is a regular, firm maximum (see shash_reml_fit).
  bool firm = false;
};

// Damped Newton ascent on V from ρ0 (m entries; internal fault "rho0 length
// {} must equal the number of penalised blocks {}" otherwise) and the start
// coefficients β0.  The first inner solve at ρ0 is continued from where it
// stopped (up to four more solves) while it has not converged.
//
// A point is regular when its inner solve converged (no iteration cap, no
// shift in the final factor) with finite V and edf in (0, P], and firm when
// Hp − ½S_λ is positive definite as well (see shash_inner_newton).  Near a
// fold of the inner maximum V has a spike of no statistical meaning, where
// edf falls below zero; once the current point is regular, no trial that is
// not is accepted.
//
// Each iteration, at the current point (ρ, β̂):
//   1. the analytic gradient g.  A coordinate whose |g_j| is below
//      outer_grad_tol, or that is at its bound ±30 with the gradient pointing
//      further out, is held where it is (left out of steps 2 and 3); stop
//      (converged) when no coordinate is left free (a NaN entry never
//      passes);
//   2. the Hessian of V over the free coordinates by forward differences of
//      the analytic gradient at ρ + h e_j (h = fd_step), evaluated at the
//      first-order prediction β̂ + h dβ̂/dρ_j of the coefficients there (off
//      by O(h²), like the difference itself), then symmetrised;
//   3. the Newton direction d = (−H + cI)⁻¹ g on the free coordinates (0 on
//      held ones), with c from the shift ladder (32 attempts), or d = g when
//      every shift fails; a downward component −1 < d_j < 0 becomes
//      log(1 + d_j), Newton's step for a gradient linear in λ_j (kept only
//      when the result is still an ascent direction);
//   4. trials ρ' = clamp(ρ + t d, ±30) for t = 1, 1/2, …, 2^−outer_max_halvings,
//      each inner solve started from β̂ (from β̂ + (dβ̂/dρ)(ρ' − ρ) when no
//      entry of ρ' − ρ exceeds 1 in size); the first whose V is finite and
//      strictly above the current V is accepted.  A trial with an entry of
//      ρ' − ρ above 1 in size is screened: its solve stops as soon as its
//      quadratic model shows V cannot reach the current V (see
//      shash_inner_newton) and the trial counts as rejected; when no trial
//      is accepted after one was screened out, the trials are made again
//      without the screen.  None accepted: stop, converged when the current
//      V and g are finite, the current point is regular, no trial was
//      turned down for not being regular alone (the search then stands at
//      the edge of the regular points, not at a maximum of V), and the stall
//      verdict of the other outer searches (outer/stall.hpp) holds for −V on
//      the free coordinates, with s = 1 + min(|V|, 2000): the step only
//      presses the bounds ±30; or a coordinate is at a bound and the gradient
//      on those not pinned there is below min(0.1·s, 0.01); or the Hessian
//      has a flat direction and the gradient off it is below min(0.1·s,
//      0.01); or the whole gradient is below min(0.001·s, 0.01); or one of
//      these holds once every free smooth on its plateau (below) whose
//      gradient is below min(0.1·s, 0.01) is held as the flat direction it
//      is (the difference Hessian reads rounding there, not flatness);
//      A search whose current point has σ = exp(η_τ) + b off its bound
//      accepts no trial whose σ sits at the bound on every row (exp(η_τ)
//      below 1e-3 of b): that branch of inner maxima (the skewness and
//      kurtosis taking over the scale) stands for no fitted scale, and its V
//      can rise above the regular maxima beside it;
//   5. stop when max |t d_j| < outer_step_tol: a line search halved that far
//      is a stall, converged on the terms of step 4 (no trial turned down
//      for not being regular, and the stall verdict on the gradient and
//      Hessian of the point it left); stop after outer_max_iter
//      iterations, not converged unless the last step gained less than 1e-7
//      of s and the stall verdict held at the point it left (a climb that
//      creeps at a maximum whose last digits the difference Hessian does not
//      resolve).
// A climb that stops with a smooth on the plateau of V at large ρ_j — its
// penalty suppressing all but 2% of its penalised directions (a straight
// line) — may stand far from the maximum, since V no
// longer changes along that ρ_j and the gradient test passes there.  The
// search then probes V (inner solves from the end's coefficients) with that
// smooth at its balance point, where its penalty matches the data's
// curvature on its columns (the median over the penalised columns of
// D_cc/S_cc, D the data part of Hp at the end), and 3 and 6 further towards
// the plateau, the other ρ where they are; with several such smooths, also
// with all of them at their balance points.  From the highest probe that beats the end (by 1e-3; the
// probes' solves give up once they cannot) and is a regular, firm maximum,
// the search climbs again, twice at most; should that climb end at no
// higher maximum, up to two more start from the next such probes, highest
// first.  From a regular end every smooth off its plateau is also probed 4
// both ways (solved again from β0 where the end's coefficients lead to no
// probe that counts) and at the bound 30 of ρ (a straight line; solved
// again from the maximum of the model with that smooth held to its
// penalty's null space, unless the end's coefficients led to a regular
// maximum off the bound of σ).  From an end that is no regular
// maximum, the probes' solves start from β0 and the best regular, firm one
// is the next start whatever its V.  Where no probe starts a climb from a
// climb that ended converged at a regular, firm maximum, the
// inner solve at the end's ρ from β0 does when it lands on a higher inner
// maximum (the climbs follow the maximum their warm starts lead to; the
// likelihood has others) that is regular and firm, and off the bound of σ
// unless the end is on it; so do the solves there from the last firm
// coefficients of each climb that ran into the spike of a fold (the inner
// maximum that climb followed), the highest of them.  Of two climbs the one that ends higher
// is kept, unless only the other ends converged at a regular, firm maximum.
// A search that so far ends anywhere but converged at a regular, firm
// maximum climbs once more (with its probes, as above) from the latest firm
// point it passed, accepting firm points only; that climb is the result
// when it ends converged at a firm maximum, and the earlier end otherwise.
// One that ends converged at a firm maximum below the highest firm point it
// passed (by more than 1e-3: a climb from a probe that rose past the end and
// then ran into the spike of a fold is set aside whole) climbs so from that
// point instead, and its end is the result when it is a converged firm
// maximum above the earlier one.  Each climb that ran into the spike of a
// fold also gives a climb on firm points from its last firm point (the
// inner maximum it followed can lead to a maximum the other climbs never
// met), after those above and two such climbs at most in all; each in turn
// is kept when it ends at a converged firm maximum above the end kept so
// far, or when that end is none.
// The search ends with one more inner solve at the final ρ from the final
// coefficients; both flags are false when its V or a coefficient is not
// finite.  When that solve is not regular and firm, the result is instead
// the solve at the highest firm point the search passed (if there was one:
// the climbs' points and the probes it climbed from, whatever ends it went
// back to), and the outer verdict is false either way.
// A search that ends with σ = exp(η_τ) + b at its bound on every row
// (exp(η_τ) below 1e-3 of b) ends at no maximum: the scale's curvature
// vanishes with exp(η_τ) and −½ log |Hp| grows as a solve pushes η_τ down,
// so V there depends on where the solve stopped.  The whole search then runs
// again with every such solve taken for no regular point (no climb from a
// regular point steps onto one, and the climbs from one look for regular
// points as from any end that is no regular maximum); its end is the result
// when it is converged and off the bound, and otherwise the first end
// stands, with both flags false.  A search (all of the above) that ends short
// of a converged fit runs again from ρ0 + 5 in every coordinate; that end is
// the result when it says more for itself (converged, else firm, else a
// regular inner solve, where the first end is not), and the first end stands
// otherwise; the counts add up both.  Any inner solve's error ends the search and is returned; so does
// an interruption (core/interrupt.hpp), checked before each iteration and
// before each of its inner solves, as QuarnError::interrupted().
Result<ShashFitResult> shash_reml_fit(const ShashProblem& problem, const Vector& rho0, const Vector& beta0,
                                      const ShashFitOptions& options);

}  // namespace quarn
