// Shared pieces of the shape-criterion tests: seeded responses of the shape
// families and their problem records, with the family erased.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "score/shape/negbin_criterion.hpp"
#include "score/shape/shape_criterion.hpp"
#include "score/shape/shape_families.hpp"
#include "score_test_support.hpp"

namespace quarn::test {

enum class ShapeFam { TDist, TweedieFixed, TweedieProfile, NegBin, Ocat };

inline const char* shape_fam_name(ShapeFam f) {
  switch (f) {
    case ShapeFam::TDist: return "tdist";
    case ShapeFam::TweedieFixed: return "tweedie_fixed_p";
    case ShapeFam::TweedieProfile: return "tweedie_profile_p";
    case ShapeFam::NegBin: return "negbin";
    case ShapeFam::Ocat: return "ocat";
  }
  return "?";
}

// A response of the family around the signal of the covariates.
inline Vector make_shape_response(ShapeFam f, const Matrix& x, std::mt19937_64& rng) {
  const Index n = x.rows();
  Vector y(n);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (Index i = 0; i < n; ++i) {
    const double s = signal(x, i);
    switch (f) {
      case ShapeFam::TDist: {
        // Student t on 5 degrees of freedom, scale 0.4.
        const double chi = std::gamma_distribution<double>(2.5, 2.0)(rng);
        y[i] = s + 0.4 * nd(rng) / std::sqrt(chi / 5.0);
        break;
      }
      case ShapeFam::TweedieFixed:
      case ShapeFam::TweedieProfile: {
        // Compound Poisson–gamma with p = 1.5, φ = 1.
        const double mu = std::exp(0.3 + s), p = 1.5, phi = 1.0;
        const int count = std::poisson_distribution<int>(std::pow(mu, 2.0 - p) / (phi * (2.0 - p)))(rng);
        double total = 0.0;
        for (int c = 0; c < count; ++c)
          total += std::gamma_distribution<double>((2.0 - p) / (p - 1.0), phi * (p - 1.0) * std::pow(mu, p - 1.0))(rng);
        y[i] = total;
        break;
      }
      case ShapeFam::NegBin: {
        const double mu = std::exp(0.8 + s), theta = 3.0;
        const double lam = std::gamma_distribution<double>(theta, mu / theta)(rng);
        y[i] = static_cast<double>(std::poisson_distribution<int>(lam)(rng));
        break;
      }
      case ShapeFam::Ocat: {
        // Latent 1.5·s + logistic noise, cut at −1, 0, 1: categories 1 … 4.
        const double uu = u(rng);
        const double z = 1.5 * s + std::log(uu / (1.0 - uu));
        y[i] = z <= -1.0 ? 1.0 : z <= 0.0 ? 2.0 : z <= 1.0 ? 3.0 : 4.0;
        break;
      }
    }
  }
  return y;
}

// The problem record, with inner solves run to a tight tolerance so that
// differences of the score see the criterion, not the solve's stopping rule.
template <class F>
std::shared_ptr<ShapeAwareProblem<F>> make_shape_problem(const Design& d, Vector y, std::optional<Vector> prior,
                                                         F family, double tol) {
  auto pr = std::make_shared<ShapeAwareProblem<F>>();
  pr->penalties = d.penalties;
  pr->penalty_ranks = d.penalty_ranks;
  pr->penalty_log_dets = d.penalty_log_dets;
  pr->null_space_dim = d.null_space_dim;
  pr->x = d.x;
  pr->y = std::move(y);
  pr->prior_weights = std::move(prior);
  pr->family = std::move(family);
  pr->max_iter = 200;
  pr->tol = tol;
  return pr;
}

// One shape family's criterion on one problem, family erased.  `derivs` is
// the number of leading entries of θ the gradient covers (all of θ, or ρ
// alone for the negative binomial).
struct ShapeCriterion {
  std::function<Result<ScoreGradHess>(const Vector&)> full;
  std::function<Result<double>(const Vector&)> score;
  std::function<Result<Vector>(const Vector&)> gradient;
  std::function<FitStatsSnapshot()> stats;
  Vector theta0;
  Index derivs = 0;
};

template <class F>
ShapeCriterion wrap_shape(std::shared_ptr<ShapeAwareProblem<F>> pr, Vector theta0) {
  ShapeCriterion c;
  c.full = [pr](const Vector& t) { return shape_aware_score_grad_hess(*pr, t); };
  c.score = [pr](const Vector& t) { return score_at_theta(*pr, t); };
  c.gradient = [pr](const Vector& t) -> Result<Vector> {
    QUARN_TRY(ShapeScoreGradient sg, shape_aware_score_gradient(*pr, t));
    return std::move(sg.gradient);
  };
  c.stats = [pr]() { return pr->stats; };
  c.derivs = theta0.size();
  c.theta0 = std::move(theta0);
  return c;
}

inline ShapeCriterion wrap_negbin(std::shared_ptr<ShapeAwareProblem<NegBin>> pr, Vector theta0) {
  ShapeCriterion c;
  c.full = [pr](const Vector& t) -> Result<ScoreGradHess> {
    QUARN_TRY(NegBinEvaluation ev, negbin_score_grad_hess(*pr, t));
    return std::move(ev.sgh);
  };
  c.score = [pr](const Vector& t) { return score_at_theta(*pr, t); };
  c.gradient = [pr](const Vector& t) -> Result<Vector> {
    QUARN_TRY(NegBinEvaluation ev, negbin_score_grad_hess(*pr, t));
    return std::move(ev.sgh.gradient);
  };
  c.stats = [pr]() { return pr->stats; };
  c.derivs = theta0.size() - 1;
  c.theta0 = std::move(theta0);
  return c;
}

// The criterion of family f on design d with the starting point θ₀ = [ρ, shape near the truth].
inline ShapeCriterion make_shape_criterion(ShapeFam f, const Design& d, Vector y, std::optional<Vector> prior,
                                           const Vector& rho) {
  const Index m = rho.size();
  auto theta = [&](std::initializer_list<double> shape) {
    Vector t(m + static_cast<Index>(shape.size()));
    t.head(m) = rho;
    Index k = m;
    for (double v : shape) t[k++] = v;
    return t;
  };
  switch (f) {
    case ShapeFam::TDist:
      return wrap_shape(make_shape_problem(d, y, prior, tdist_identity(5.0, 0.16), 1e-13),
                        theta({std::log(0.16), std::log(2.0)}));
    case ShapeFam::TweedieFixed:
      return wrap_shape(make_shape_problem(d, y, prior, tweedie_log(1.5, 1.0, false), 1e-13), theta({0.1}));
    case ShapeFam::TweedieProfile:
      return wrap_shape(make_shape_problem(d, y, prior, tweedie_log(1.5, 1.0, true), 1e-13), theta({0.1, 0.2}));
    case ShapeFam::NegBin:
      return wrap_negbin(make_shape_problem(d, y, prior, negbin_log(3.0), 1e-13), theta({std::log(3.0)}));
    case ShapeFam::Ocat:
      return wrap_shape(make_shape_problem(d, y, prior, ocat_identity(4), 1e-12), theta({0.1, -0.1}));
  }
  return {};
}

}  // namespace quarn::test
