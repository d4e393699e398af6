// The sinh-arcsinh fit from term lists: the design of each block, the checks
// of the data, the start values, the outer search and the fitted model.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "design/predictor.hpp"
#include "gamlss/shash_inner.hpp"
#include "gamlss/shash_likelihood.hpp"
#include "gamlss/shash_model.hpp"

namespace quarn {

// The design of one block.
struct ShashBlockDesign {
  Matrix x;                             // n × p_k, column 0 the intercept
  std::optional<BlockPenalty> penalty;  // the block's single penalty, if any
  std::optional<Predictor> predictor;   // absent for an intercept-only block
};

// An empty term list gives the n × 1 intercept column, no penalty and no
// predictor.  Otherwise the additive design of the terms (its error
// unchanged; dependent unpenalised columns are named for the model
// "fit_shash ({name} terms)", design/identifiability.hpp); a design with
// more than one penalty matrix is InvalidParameter "fit_shash: {name}_terms
// gives the {name} predictor {m} smoothing penalties; each predictor takes at
// most one, ..." (each predictor has one smoothing parameter).
Result<ShashBlockDesign> build_shash_designs(const std::vector<TermSpec>& terms, const Matrix& x,
                                             std::string_view name);

using ShashTermLists = std::array<std::vector<TermSpec>, kShashBlockCount>;

// Fits the model.  Checks, in this order (InvalidParameter):
//   y empty: "fit_shash: empty response";
//   rows of x ≠ n: "fit_shash: x has {rows} rows but y has {n} entries";
//   a non-finite y: "fit_shash: y must be finite; got y={y} at row {i}";
//   a non-finite x: "fit_shash: x must be finite; got x={v} at row {i}, column {j}";
//   b given but negative or not finite: "fit_shash: b must be finite and ≥ 0; got b={b}";
// then the block designs in block order, a fit whose working memory exceeds
// what can be allocated (fit/input_checks.hpp, FitWork::Shash): "fit_shash
// needs about {bytes} bytes of working memory (n={n}, p={p}); only {limit}
// bytes can be allocated", p all blocks' coefficients; the start values and
// the search.
//
// The fit runs on the standardised response (y − ȳ)/s_y (s_y the standard
// deviation with divisor n, 1 when it is 0) and is mapped back exactly, so
// rescaling or shifting y rescales or shifts the fitted μ and σ and leaves
// ε, δ, edf and the convergence flags unchanged; ρ of a penalised mu block
// and the LAML move by the corresponding constants.  The bound b is in the
// units of y: when omitted it is 0.01·s_y, relative to the data's own scale.
// Likewise each block's unpenalised columns beside the intercept (parametric
// columns) enter the fit centred and scaled to about unit standard deviation
// (design/standard_columns.hpp), and
// their coefficients are mapped back exactly: a column in other units or
// with an offset gives the same fitted parameters, edf, ρ and flags, its
// coefficient and the intercept follow the change of variables, and the
// LAML moves by the log of the Jacobian.
Result<ShashGamFit> fit_shash_model(const ShashTermLists& terms, const Matrix& x, const Vector& y,
                                    std::optional<double> b, const ShashFitOptions& options = {});

// The model of fit_shash_model evaluated at given log smoothing parameters
// (one per penalised block, in the units of the fit's `rho`; InvalidParameter
// "shash_laml_at: rho has {} entries but the model has {} penalised blocks"
// otherwise) instead of searched: the inner solve there, its LAML, edf and
// coefficients in the fit's units, with `converged` telling whether the
// solve there is a regular, firm maximum (see shash_reml_fit).  It is the
// criterion the search maximises, for checking where a search ended.
Result<ShashGamFit> shash_laml_at(const ShashTermLists& terms, const Matrix& x, const Vector& y,
                                  std::optional<double> b, const Vector& rho);

}  // namespace quarn
