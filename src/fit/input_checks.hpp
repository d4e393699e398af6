// The data checks every fit entry shares, in their fixed order: the lengths
// of y and of the prior weights first, then (after any checks of the entry's
// own shape arguments) the values of the response and of the weights.
//
//   check_lengths:
//     "y must have one value per row of x; got {len} values of y for the {n} rows of x"
//     "weights must have one value per row of x; got {len} weights for the {n} rows of x"
//   check_values, scanning y from row 0 and stopping at the first row that
//   breaks the family's rule, or that is not finite (the rule first):
//     "{label} requires y > 0; got y={y} at row {i}"
//     "{label} requires y ≥ 0; got y={y} at row {i}"
//     "{label} requires y in [0, 1]; got y={y} at row {i}", and for a finite
//       y above 1 "; binomial data with several trials are passed as
//       proportions (successes / trials) with the trials as prior weights"
//     "{label} requires finite y; got y={y} at row {i}"
//   then the prior weights, stopping at the first negative or non-finite one:
//     "{label} requires finite prior weights ≥ 0; got weight={w} at row {i}"
//   and last, when nothing is left to fit:
//     "{label} needs at least one observation; got n=0"
//     "{label} needs a positive prior weight; all {n} prior weights are 0"
// Every failure is InvalidParameter; reals are written by format_real.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/local_span.hpp"
#include "core/types.hpp"

namespace quarn {

enum class ResponseRule { Any, Positive, NonNegative, UnitInterval };

Status check_lengths(u64 n, const Vector& y, const std::optional<Vector>& prior_weights);
Status check_values(std::string_view label, ResponseRule rule, const Vector& y,
                    const std::optional<Vector>& prior_weights);
// The prior-weight scan of check_values alone (absent weights pass).
Status check_prior_weight_values(std::string_view label, const std::optional<Vector>& prior_weights);

// For the families whose shape is estimated from the positive responses
// (negative binomial θ, Tweedie p and φ): some row of positive prior weight
// (every row without prior weights) has y > 0, else InvalidParameter
// "{label} needs a positive response to estimate {estimated}; every y of positive weight is 0".
Status check_some_positive_response(std::string_view label, std::string_view estimated, const Vector& y,
                                    const std::optional<Vector>& prior_weights);

// The model's unpenalised coefficients (the intercept and each term's
// unpenalised functions: null_space_dim) are fitted by the data alone, so
// the rows of positive weight (every row without prior weights) must number
// at least as many; fewer leave the working system singular at every
// smoothing parameter.  InvalidParameter "{label} fit: {rows} rows of
// positive weight cannot determine the model's {mp} unpenalised coefficients
// (the intercept and each term's unpenalised part, which no penalty
// restrains); it needs at least {mp} rows".  Runs after check_values.
Status check_rows_cover_null_space(std::string_view label, u64 null_space_dim, const Vector& y,
                                   const std::optional<Vector>& prior_weights);

// The largest count of a count family (Poisson, quasi-Poisson, negative
// binomial) beside the prior-weighted mean of the other rows' counts (rows
// of positive weight).  Absent when there is no other row or their counts
// are all 0.
struct OutlyingCount {
  Index row = 0;
  double y = 0.0;
  double rest_mean = 0.0;  // > 0
  double ratio() const { return y / rest_mean; }
};
std::optional<OutlyingCount> outlying_count(const Vector& y, const std::optional<Vector>& prior_weights);

// The working weights of the count families are the fitted means, so a
// count 2^52 (1/ε) or more times the mean of the others leaves their share
// of the working system below its rounding unit: refused before the fit with
// InvalidParameter "{label}: y={y} at row {i} is {ratio} times the mean of
// the other counts ({mean}): the fit weights each row by its mean, and beside
// a weight that large the others' are lost to rounding, so its working
// system cannot be factored; check that count, or fit it apart from the
// others" (y in shortest round-trip form, ratio and mean to six digits).
Status check_outlying_count(std::string_view label, const std::optional<OutlyingCount>& count);

// A fit of such data that ended without a Cholesky factor (SingularSystem)
// while its largest count is 2^26 (1/√ε) or more times the others' mean is
// reported by the same message; any other error is returned unchanged.
QuarnError explain_count_failure(std::string_view label, const std::optional<OutlyingCount>& count,
                                 QuarnError error);

// The work a fit does after its entry has checked the data, as far as its
// working memory goes.  The design (and the entry's copies of the caller's
// arrays) exist by then: they are mapped already, so memory_limit_bytes()
// has counted them, and the estimate covers only what the fit allocates
// beyond them.
enum class FitWork {
  // Gaussian identity: the cross-products of a stored design (taken over,
  // not copied) and a search in p-space.
  GaussianStored,
  // The same from a design that is not stored: its rows are written in
  // blocks as the passes over X need them.
  GaussianStreamed,
  // PIRLS inner fits and the envelope criterion (the plain families).
  Pirls,
  // The LAML criterion with per-observation shape derivatives (negative
  // binomial, Tweedie, scaled t, ordered categorical).
  ShapeLaml,
  // The extended-loss quantile fit.
  Quantile,
  // The Gaussian location-scale fit: alternating Gaussian fits of two blocks,
  // each pass building its block's design afresh.
  Gaulss,
  // The sinh-arcsinh location-scale-shape fit: a joint Newton inner solve over
  // the four blocks' coefficients.
  Shash,
};

struct FitSize {
  u64 n = 0;          // rows
  u64 p = 0;          // coefficients (Gaulss: of its wider block)
  u64 penalties = 0;  // smoothing parameters
  u64 shapes = 0;     // shape parameters (ShapeLaml)
  // The criterion's Hessian over the outer parameters is formed (false only
  // for a gradient-only evaluation).
  bool with_hessian = true;
  // Pirls on a design with a row structure: the pairs of groups of its pairs
  // of blocks (span_group_pairs), each a table of sums in the passes over X.
  u64 span_pairs = 0;
  // Arrays the fit will hold that are not allocated when the check runs (a
  // design checked before it is built), in bytes, charged on top of the work.
  long double unbuilt_bytes = 0.0L;
};

// Σ over pairs of blocks a < b of groups_a · groups_b: the pairs of groups a
// pass over a row-structured design keeps sums for.
u64 span_group_pairs(const LocalSpanDesign& design);

// The bytes `work` allocates at its peak beyond the design and the data, in
// long double so that no product overflows for any u64 counts.  Counted from
// the arrays each path holds at once: its n-vectors and n x K derivative
// columns, the n x k(k+1)/2 second shape derivatives, the p x p matrices of
// the inner solve and the criterion, and the blocks of rows a pass writes.
long double fit_working_bytes(FitWork work, const FitSize& size);

// A fit whose working memory (fit_working_bytes) is more than
// memory_limit_bytes() allows is refused before it allocates:
// InvalidParameter "{what} needs about {bytes} bytes of working memory
// (n={n}, p={p}); only {limit} bytes can be allocated".
Status check_fit_memory(std::string_view what, FitWork work, const FitSize& size);

// Instrumentation for the test suite: when set, `observer` is called with
// every estimate check_fit_memory forms (its `what` and the bytes), before
// the comparison.  None is set by default.
using FitMemoryObserver = void (*)(std::string_view what, long double bytes);
void set_fit_memory_observer(FitMemoryObserver observer);

// "{label} requires {requirement}; got {what}={value} at row {row}".
std::string row_message(std::string_view label, std::string_view requirement, std::string_view what, double value,
                        Index row);

// For the families whose prior weights scale the data's information against
// a penalty whose starting size does not follow them (negative binomial,
// scaled t, Tweedie: the start's smoothing parameters are those of unit
// weights): the mean prior weight over the rows of positive weight must reach
// the rounding unit ε (2.2e-16), else the data's share of the penalised system
// at the start is lost to rounding and the inner fit has no Cholesky factor.
// Below it, InvalidParameter "{label} prior weights average {mean} over the
// rows of positive weight, below the rounding unit 2.2e-16: the data's
// information, which they scale, is lost to rounding against the penalty the
// fit starts from; scale the weights up" (the mean in shortest round-trip
// form).  Runs after check_values: the weights are finite, ≥ 0 and some are
// positive.
Status check_prior_weight_size(std::string_view label, const std::optional<Vector>& prior_weights);

}  // namespace quarn
