// The additive design: any list of terms in one Design.
//
// The design matrix is [1 | C₁ | … | C_t], one block per term in term order;
// every term penalty is embedded at its term's columns of the full p x p
// coefficient space (one smoothing parameter each), with its rank and log
// pseudo-determinant.  The Additive predictor rebuilds the same rows for new
// data.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/types.hpp"
#include "design/basis_rows.hpp"
#include "design/design.hpp"

namespace quarn {

// Builds the design of `terms` over the covariate matrix x (n x d).  Errors,
// in the order they can occur:
//   no terms: InvalidParameter "Additive: terms list must be non-empty";
//   any column of any term >= d, checked for every term before any is built:
//     InvalidParameter "{model}: term {j} reads column {c} but x has only {d}
//     columns" ("Additive term {j} ..." without a `model`);
//   a term with an unpenalised part (cr, cr_stable, te, te_multi, ti, parametric)
//     given twice with the same columns and dimensions, checked before any term
//     is built (the model is then singular at every smoothing parameter):
//     InvalidParameter "{model}: term {j} repeats term {i}: …" ("Additive
//     term {j} repeats term {i}: …" without a `model`);
//   the first failing term builder's error, unchanged (cr and cr_stable:
//     single_smooth.hpp; te, te_multi, ti: tensor.hpp; tp: tps.hpp; re and
//     parametric: the non-finite column check, "Re basis: x is empty"; re:
//     a column with a single level);
//   a design whose matrix, penalties and build work do not fit what the
//     process can allocate, checked before any term is built (a re term's
//     width is its number of levels, fitted first): InvalidParameter
//     "additive design of {n} x {p} with {M} penalties of {p} x {p} is too large to allocate";
//   then, when given and when some penalty is not a re term's identity (so
//     that the build decomposes penalties of order p, its long step), the
//     error of `fit_check` on the design's sizes;
//   a design matrix or penalty too large to allocate (InvalidParameter with the sizes);
//   Linalg "penalty eigendecomposition failed: {}";
//   when `model` is given (the fit entries give it; a design built only for
//     its rows or layout need not be identifiable), unpenalised columns (the
//     intercept, each term's penalty null space, parametric columns) that are
//     linearly dependent, tested once the rows are written and before the
//     penalties are embedded: the InvalidParameter of UnpenalisedRankTest
//     (design/identifiability.hpp), whose message begins with `model`, the
//     entry and predictor the design is for;
//   QuarnError::interrupted() when an interruption (core/interrupt.hpp) is
//     seen between terms, row blocks or penalties.
// null_space_dim = p − rank(Σ penalties at unit weight), floored at 0: a
// tensor term's margin penalties share columns, so their ranks do not add.
// A re term's identity penalty is summarised from its structure (rank L, log
// pseudo-determinant 0) with no eigendecomposition; every other penalty is
// decomposed at order p, one LAPACK call each.
// `shaping`, when given, holds the rows that shape the smooths' bases and
// their weights (basis_rows.hpp): the knots, penalty scales and weighted
// centring come from them, the checks and the design's rows from x.
Result<Design> build_additive_design(const std::vector<TermSpec>& terms, const Matrix& x,
                                     std::optional<std::string_view> model = std::nullopt,
                                     const DesignSizeCheck& fit_check = {}, const BasisRows* shaping = nullptr);

}  // namespace quarn
