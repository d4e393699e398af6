// The fit entries of the Gaussian family and the seven plain PIRLS families:
// one `fit_family` per family value.  Each checks the data in a fixed order,
// then hands the design, the response and the prior weights to the family's
// fit path, whose FittedGam or error it returns unchanged.
//
// Checks, in this order (every failure is InvalidParameter; reals are written
// by format_real, rows counted from 0):
//   1. y's length differs from n:
//        "y must have one value per row of x; got {len} values of y for the {n} rows of x"
//   2. prior weights given with a length other than n:
//        "weights must have one value per row of x; got {len} weights for the {n} rows of x"
//   3. the response, scanned from row 0, stopping at the first row that
//        breaks the family's rule:
//        y > 0 (inverse Gaussian, both Gamma links):
//          "{label} requires y > 0; got y={y} at row {i}"
//        y ≥ 0 (Poisson, quasi-Poisson):
//          "{label} requires y ≥ 0; got y={y} at row {i}"
//        0 ≤ y ≤ 1 (Bernoulli, quasi-binomial; NaN breaks it):
//          "{label} requires y in [0, 1]; got y={y} at row {i}"
//      or that is not finite (every family, the Gaussian included):
//          "{label} requires finite y; got y={y} at row {i}"
//      (the family's rule is tested first at each row);
//   4. the prior weights, scanned from row 0, stopping at the first weight
//        that is negative or not finite:
//          "{label} requires finite prior weights ≥ 0; got weight={w} at row {i}"
//   5. nothing left to fit: no rows, or prior weights none of which is positive:
//          "{label} needs at least one observation; got n=0"
//          "{label} needs a positive prior weight; all {n} prior weights are 0"
//   5a. Poisson and Bernoulli, whose prior weights scale the log-likelihood
//      as given (the other families' are divided by their mean): weights
//      averaging below the rounding unit over the rows of positive weight
//      (fit/input_checks.hpp: check_prior_weight_size):
//          "{label} prior weights average {mean} over the rows of positive weight, below the rounding unit 2.2e-16: ..."
//   6. a fit whose working memory for its n, p and penalties exceeds what can
//      be allocated (fit/input_checks.hpp: check_fit_memory):
//          "{label} fit needs about {bytes} bytes of working memory (n={n}, p={p}); only {limit} bytes can be allocated"
//   7. fewer rows of positive weight than the model's unpenalised
//      coefficients (fit/input_checks.hpp: check_rows_cover_null_space):
//          "{label} fit: {rows} rows of positive weight cannot determine the model's {mp} unpenalised ..."
//   8. Poisson and quasi-Poisson: a count 2^52 or more times the mean of
//      the others (check_outlying_count):
//          "{label}: y={y} at row {i} is {ratio} times the mean of the other counts ({mean}): ..."
//      which also reports a fit that ends without a Cholesky factor while
//      that ratio is 2^26 or more (explain_count_failure);
// Labels: "Gaussian", "Bernoulli", "Poisson", "QuasiPoisson", "QuasiBinomial",
// "Gamma" (both links), "InverseGaussian".
//
// The fit itself runs with the prior weights (families with an estimated
// dispersion) and the response (Gaussian, Gamma, inverse Gaussian) divided by
// their own size, and the model is moved back to the caller's units
// (fit/units.hpp): the same data in other units give the same fit.
//
// The design must have been built from n rows (its matrix has n rows; an
// internal fault otherwise).  y and the prior weights are taken by value: the
// fit keeps them as its own copies, so a caller that already holds copies
// moves them in and nothing is copied again.
#pragma once

#include <optional>
#include <variant>

#include "core/error.hpp"
#include "core/types.hpp"
#include "design/design.hpp"
#include "family/families.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

Result<FittedGam> fit_family(const Gaussian& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
Result<FittedGam> fit_family(const Bernoulli& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
Result<FittedGam> fit_family(const Poisson& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
Result<FittedGam> fit_family(const QuasiPoisson& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
Result<FittedGam> fit_family(const QuasiBinomial& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
Result<FittedGam> fit_family(const GammaInverse& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
Result<FittedGam> fit_family(const GammaLog& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);
Result<FittedGam> fit_family(const InverseGaussian& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);

// Any of the eight family values, for a caller that resolves the family by
// name at run time; the fit itself is the statically bound entry above.
using PlainFamilyValue =
    std::variant<Gaussian, Bernoulli, Poisson, QuasiPoisson, QuasiBinomial, GammaInverse, GammaLog, InverseGaussian>;

Result<FittedGam> fit_family(const PlainFamilyValue& family, Design design, u64 n, Vector y,
                             std::optional<Vector> prior_weights);

}  // namespace quarn
