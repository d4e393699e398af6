// The closed-form inner solve of the Gaussian family (identity link).
//
// With the identity link and unit variance the penalised fit at fixed ρ is a
// penalised least-squares problem.  The cross-products XᵀWX, XᵀWy and yᵀWy do
// not depend on ρ: `make_gaussian_problem` forms them once per fit (the only
// O(n·p²) work), and every later solve at a new ρ adds the new penalty to the
// cached p × p matrix and refactors.
//
//   gaussian_coefficients(problem, ρ)  p-space only, O(M·p² + p³): the factor,
//       β and the deviance from the cached cross-products; never touches n.
//   gaussian_criterion_fit(problem, ρ) what the criterion reads of a fit
//       (β, factor, deviance), in p-space whenever the cached cross-products
//       give the deviance to about 1e-12; for the criterion's evaluations.
//   closed_form_solve(problem, ρ)      the full InnerFit (η = Xβ, residual
//       deviance): one extra n × p matrix-vector product and O(n).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/design_rows.hpp"
#include "core/error.hpp"
#include "core/penalty_root.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "inner/pirls.hpp"

namespace quarn {

// The inner problem of the Gaussian family; read only by the solves.
struct GaussianProblem {
  std::vector<Matrix> penalties;        // S₁ … S_M, each p × p
  Matrix x;                             // design, n × p, column 0 the intercept; 0 × p when streamed
  // A design that is not stored: every pass over X writes its row blocks
  // from here instead (bit for bit the rows x would hold).
  std::shared_ptr<const DesignRows> streamed;
  Vector y;                             // response, n
  Matrix xtwx;                          // Xᵀ diag(w) X (XᵀX without prior weights), p × p
  Vector xtwy;                          // Xᵀ diag(w) y (Xᵀy without prior weights), p
  std::optional<Vector> prior_weights;  // absent means 1 for every row
  double ytwy = 0.0;                    // yᵀ diag(w) y, for the p-space deviance
  // Criterion context, copied from the design by the builder (not read by the solves).
  std::vector<u64> penalty_ranks;
  std::vector<double> penalty_log_dets;
  u64 null_space_dim = 0;
  FitStatsSnapshot stats;
  mutable PenaltyRootCache roots;  // the criterion's square roots of the penalties
};

// Takes over the design, response and weights and forms xtwx, xtwy and ytwy
// (xtwx by one symmetric rank-n update).  The criterion fields stay empty for
// the caller to fill.  Preconditions: y and prior weights of length n; every
// penalty p × p.
GaussianProblem make_gaussian_problem(std::vector<Matrix> penalties, Matrix x, Vector y,
                                      std::optional<Vector> prior_weights);

// The same for a design whose rows are written on demand (x left 0 × p): the
// cross-products come from one stream of its row blocks, each added while it
// is in cache, bit for bit those of the stored design.
GaussianProblem make_gaussian_problem(std::vector<Matrix> penalties, std::shared_ptr<const DesignRows> rows, Vector y,
                                      std::optional<Vector> prior_weights);

// Rows of the problem's design, stored or streamed.
inline Index design_rows(const GaussianProblem& problem) {
  return problem.streamed ? problem.streamed->rows() : problem.x.rows();
}

// The p-space solution at ρ.
struct GaussianCoefficients {
  Matrix factor;    // lower Cholesky factor of H = XᵀWX + S(ρ) (unjittered)
  Vector beta;      // solves Hβ = XᵀWy (factor_with_jitter's refined solve)
  // yᵀWy − 2βᵀXᵀWy + βᵀXᵀWXβ, the weighted residual sum of squares from the
  // cached cross-products.  Its absolute rounding error is about
  // p·ε·yᵀWy, so relative to the deviance it loses log10(yᵀWy / D) digits;
  // the criterion's trial points tolerate that, closed_form_solve does not
  // use it.
  double deviance = 0.0;
  double penalty = 0.0;  // βᵀS(ρ)β
};

// S = assemble_penalty(penalties, ρ, p); H = xtwx + S; (L, β) =
// factor_with_jitter(H, xtwy, S), jittered relative to xtwx's diagonal.  A failed factorisation returns the
// SingularSystem "Cholesky failed: {}" unchanged (no context added).
// Preconditions: ρ at least as long as the penalty list; xtwx p × p; xtwy p.
Result<GaussianCoefficients> gaussian_coefficients(const GaussianProblem& problem, const Vector& rho);

// The fit the criterion evaluates at ρ: β and factor as gaussian_coefficients;
// deviance = pearson = Σᵢ wᵢ(yᵢ − xᵢᵀβ)², iterations 1, converged true, n and
// p set; η, μ, working weights and working response empty, dw_deta and x
// absent.  The deviance is gaussian_coefficients' p-space value when the
// cancellation in it is mild: with A = yᵀWy + 2|β|ᵀ|XᵀWy| + |β|ᵀ|XᵀWX||β|
// (the size of the terms it adds), A ≤ 1e3·deviance keeps its relative
// rounding error near 1e-12 (about 1e-15·A/deviance in practice).  Otherwise
// (a response far from zero against its residual spread) it is summed over
// the rows in blocks, as closed_form_solve sums it, without storing η.
// Errors as gaussian_coefficients.
Result<InnerFit> gaussian_criterion_fit(const GaussianProblem& problem, const Vector& rho);

// The same record with the deviance always summed over the rows, as
// closed_form_solve sums it, and no n-vector formed: the fit the Gaussian
// path keeps once ρ is chosen (its scale estimate reads the deviance).
Result<InnerFit> gaussian_final_fit(const GaussianProblem& problem, const Vector& rho);

// The InnerFit of the Gaussian family at ρ: β and factor as above; η = Xβ;
// μ a copy of η; working weights the prior weights (or ones); working
// response a copy of y; deviance = pearson = Σᵢ wᵢ(yᵢ − ηᵢ)² from the
// residuals; iterations 1; converged true; dw_deta and x absent.
// Errors as gaussian_coefficients.
Result<InnerFit> closed_form_solve(const GaussianProblem& problem, const Vector& rho);

}  // namespace quarn
