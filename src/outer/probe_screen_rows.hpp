// What the probe screen (outer/probe_screen.hpp) asks of a family, and the
// row loops its estimates run over a block of rows at a time.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>

#include "core/types.hpp"
#include "family/family.hpp"
#include "family/vector_math.hpp"
#include "inner/pirls.hpp"
#include "score/envelope/criterion_family.hpp"

namespace quarn {

// Families whose inner objective has an observed information of its own,
// other than the Fisher weights of their criterion (non-canonical links):
// newton_point(y, μ, η, a) is its working point, positive by contract; or
// the criterion's traits give its observed weight per unit prior weight
// (gamma with log link, whose inner solve keeps to scoring steps).
template <class F>
concept ObservedCurvatureFamily = PirlsFamily<F> && (requires(const F& f, double v) {
  { f.newton_point(v, v, v, v) } -> std::same_as<WorkingPoint>;
} || requires(double v) {
  requires CriterionFamilyTraits<F>::curvature == CurvatureRule::ConstantObservedDiffers;
  { CriterionFamilyTraits<F>::observed_weight(v, v) } -> std::same_as<double>;
});

// The observed weight of a row with prior weight a.
template <ObservedCurvatureFamily F>
double observed_curvature_weight(const F& family, double y, double mu, double eta, double a) {
  if constexpr (requires { family.newton_point(y, mu, eta, a); }) {
    return family.newton_point(y, mu, eta, a).w;
  } else {
    return a * CriterionFamilyTraits<F>::observed_weight(y, mu);
  }
}

// Families whose criterion solves its scale φ at each point from the
// penalised deviance (Gamma) instead of holding it.
template <class F>
concept SolvedScaleFamily = requires { requires CriterionFamilyTraits<F>::scale == ScaleRule::GammaSolved; };

// Families whose criterion estimates its scale from the penalised deviance,
// φ = Dp/(n₊ − Mp) (quasi-Poisson, quasi-binomial, inverse Gaussian).
template <class F>
concept EstimatedScaleFamily = requires { requires CriterionFamilyTraits<F>::scale == ScaleRule::Estimated; };

// Canonical links whose criterion solves its scale (gamma with the inverse
// link): the Fisher weights are the inner objective's curvature, as for
// Poisson and Bernoulli, and the screen reads the family's scalar forms.
template <class F>
concept CanonicalSolvedScaleFamily =
    PirlsFamily<F> && SolvedScaleFamily<F> && F::pirls_takes_beta_start &&
    requires { requires CriterionFamilyTraits<F>::curvature == CurvatureRule::Canonical; };

// The quasi forms of the canonical families, whose scale the criterion
// estimates.  Their inner solve starts from the initial means, not from
// coefficients; on a canonical link its optimum is unique, and a probe's
// estimate of it starts from the end's fit all the same.
template <class F>
concept CanonicalEstimatedScaleFamily =
    PirlsFamily<F> && ArrayFamilyOps<F> && ArrayFisherPoint<F> && EstimatedScaleFamily<F> &&
    requires { requires CriterionFamilyTraits<F>::curvature == CurvatureRule::Canonical; };

// Families whose inner solve steps on the observed information and whose
// criterion takes that same matrix, XᵀW_oX + S_λ at the fit, for its H (the
// negative binomial, the ordered categorical family): as on a canonical
// link, H is the Hessian of the inner objective as well as the criterion's
// matrix, and the screen reads the solve's own working weights through the
// family's scalar forms.
template <class F>
concept NewtonCriterionFamily = Family<F> && !ObservedCurvatureFamily<F> && requires {
  requires F::working_weights == WorkingWeights::Newton || F::working_weights == WorkingWeights::Custom;
  requires F::criterion_takes_newton_weights;
};

template <class F>
concept ScreenableFamily = (PirlsFamily<F> && ArrayFamilyOps<F> && ArrayFisherPoint<F> && F::pirls_takes_beta_start) ||
                           ObservedCurvatureFamily<F> || CanonicalSolvedScaleFamily<F> ||
                           CanonicalEstimatedScaleFamily<F> || NewtonCriterionFamily<F>;

namespace probe_screen_detail {

// Lanes of the row sums below: each lane takes every kLanes-th row of a
// block, so that the loops vectorise, with the same operations in the same
// order on every instruction set.
inline constexpr Index kLanes = 8;

// Σᵢ aᵢ·dᵢ over n rows (Σᵢ dᵢ for a null `a`).
QUARN_ARRAY_LOOP inline double lane_sum(const double* d, const double* a, Index n) {
  double lane[kLanes] = {};
  Index i = 0;
  if (a == nullptr) {
    for (; i + kLanes <= n; i += kLanes)
      for (Index l = 0; l < kLanes; ++l) lane[l] += d[i + l];
  } else {
    for (; i + kLanes <= n; i += kLanes)
      for (Index l = 0; l < kLanes; ++l) lane[l] += a[i + l] * d[i + l];
  }
  for (; i < n; ++i) lane[i % kLanes] += a == nullptr ? d[i] : a[i] * d[i];
  double total = 0.0;
  for (Index l = 0; l < kLanes; ++l) total += lane[l];
  return total;
}

// How the weights moved from w to w̃ over n rows: Σᵢ w̃ᵢ·hᵢ added to
// `weighted`, and over the rows with wᵢ > 0 the largest share |w̃ᵢ/wᵢ − 1| into
// `moved` and the largest 1 − w̃ᵢ/wᵢ into `fell` (each raised, never
// lowered; a NaN share passes over them).  The share is divided out for
// every row and replaced by 0, which raises neither, where wᵢ ≤ 0, so that
// the loop has no branch.  The rows read w̃, w and h alone: the first-order
// sum Σᵢ (w̃ᵢ − wᵢ)·hᵢ is `weighted` less the Σᵢ wᵢhᵢ known beforehand.
struct WeightShift {
  double weighted = 0.0;
  double moved = 0.0;
  double fell = 0.0;
};
QUARN_ARRAY_LOOP inline void weight_shift(const double* w_t, const double* w, const double* h, Index n,
                                          WeightShift& out) {
  double weighted[kLanes] = {}, moved[kLanes] = {}, fell[kLanes] = {};
  const auto row = [&](Index i, Index l) {
    weighted[l] += w_t[i] * h[i];
    const double ratio = w_t[i] / w[i];
    const double share = w[i] > 0.0 ? ratio - 1.0 : 0.0;
    const double up = std::abs(share);
    const double down = -share;
    moved[l] = moved[l] < up ? up : moved[l];
    fell[l] = fell[l] < down ? down : fell[l];
  };
  Index i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (Index l = 0; l < kLanes; ++l) row(i + l, l);
  for (; i < n; ++i) row(i, i % kLanes);
  double sum = 0.0;
  for (Index l = 0; l < kLanes; ++l) {
    sum += weighted[l];
    out.moved = std::max(out.moved, moved[l]);
    out.fell = std::max(out.fell, fell[l]);
  }
  out.weighted += sum;
}

// A hint to fetch the cache lines of n doubles at p into the second-level
// cache (no value changes).
inline void prefetch_rows(const double* p, Index n) {
  for (Index i = 0; i < n; i += 8) __builtin_prefetch(p + i, 0, 2);
}

}  // namespace probe_screen_detail

}  // namespace quarn
