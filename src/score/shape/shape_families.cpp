/*
 * Turns a converged inner fit into the family-specific terms of the LAML score: the saturated
 * log-likelihood with its shape derivatives, the half-deviance derivatives, and H where it differs
 * from the fit's own factor. The evaluation takes the scalars first, then the curvature, and asks
 * for the jets only when derivatives are wanted. For the scaled t that order matters, because its
 * jets must differentiate the same weights that the curvature step settled on. The other families
 * ignore the curvature argument in their jets.
 */
#include "score/shape/shape_families.hpp"

#include <cmath>
#include <utility>

#include "core/fault.hpp"
#include "core/lapack.hpp"
#include "score/shape/negbin_criterion.hpp"
#include "score/shape/tdist_level2.hpp"
#include "score/shape/tweedie_jets.hpp"

namespace quarn {
namespace {

constexpr double kPi = 3.141592653589793;

double prior(const std::optional<Vector>& a, Index i) { return a ? (*a)[i] : 1.0; }

// Absent weights count as ones, so the sum is then the row count n.
double prior_sum(const std::optional<Vector>& a, Index n) { return a ? a->head(n).sum() : static_cast<double>(n); }

}  // namespace

// The comparison comes before the subtraction because the ranks are unsigned and would wrap. With
// offset 2, rank 5 gives 3, while rank 1 gives 0 and is then lifted to 1.
std::vector<u64> shape_rank_rule(const std::vector<u64>& ranks, u64 offset) {
  std::vector<u64> out(ranks.size());
  for (std::size_t j = 0; j < ranks.size(); ++j) {
    const u64 r = ranks[j] > offset ? ranks[j] - offset : 0;
    out[j] = r < 1 ? 1 : r;
  }
  return out;
}

// ---- scaled t ----------------------------------------------------------------------

LamlScalars ShapeCriterionTraits<TDist>::scalars(const ShapeAwareProblem<TDist>& pr, const ShapeFit<TDist>& sf,
                                                  LamlDepth depth) {
  const TDist& f = sf.family;
  const double nu = f.nu;
  const double sw = prior_sum(pr.prior_weights, pr.y.size());
  LamlScalars sc;
  // At μ = y only the normalising constant of the t density is left. It is the same for every row,
  // so the sum over rows is that constant times the total weight.
  sc.ls = sw * (ln_gamma((nu + 1.0) / 2.0) - ln_gamma(nu / 2.0) - 0.5 * std::log(kPi * nu * f.sigma2));
  if (depth == LamlDepth::Score) return sc;
  sc.ls_v = tdist_nu_terms(static_cast<u64>(pr.y.size()), pr.prior_weights, nu);
  // Only the (1, 1) entry is filled below, since log σ² enters ls linearly and apart from ν.
  sc.ls_vv = Matrix::Zero(2, 2);
  // ∂²ls/∂(log(ν − 3))²; ls is linear in log σ².
  const double t = nu - 3.0;
  const double a = nu / 2.0, b = (nu + 1.0) / 2.0;
  // Chain rule with ν = 3 + exp(v₁), whose first and second derivatives are both t: t² times the
  // second ν-derivative plus t times the first. For ν = 5, t / ν is 0.4 and the two terms without
  // gamma functions give 0.08 − 0.2 = −0.12 per unit of weight.
  sc.ls_vv(1, 1) = sw * ((t / nu) * (t / nu) * 0.5 + (digamma(b) - digamma(a)) * t * 0.5 +
                         (trigamma(b) - trigamma(a)) * t * t * 0.25 - (t / nu) * 0.5);
  return sc;
}

std::optional<TDistObservedSystem> tdist_observed_system(const Matrix& x, const std::vector<Matrix>& penalties,
                                                         const Vector& rho, const Vector& y, const Vector& eta,
                                                         const std::optional<Vector>& prior, const TDist& family,
                                                         bool fisher_tails) {
  const Index n = x.rows();
  QUARN_CHECK(y.size() == n && eta.size() == n && (!prior || prior->size() == n),
              "tdist_observed_system: response, predictor or prior weights not of the rows of X");
  TDistObservedSystem out;
  out.w.resize(n);
  out.observed = !fisher_tails;
  for (Index i = 0; i < n; ++i) {
    const double w = fisher_tails ? family.fallback_weight(y[i], eta[i]) : family.observed_weight(y[i], eta[i]);
    out.w[i] = (prior ? (*prior)[i] : 1.0) * w;
  }
  // Stops before the cross product, where a single non-finite weight would spread into the whole
  // matrix.
  if (!out.w.allFinite()) return std::nullopt;
  Matrix h = assemble_penalty(penalties, rho, x.cols());
  h += weighted_crossprod(x, out.w);
  if (!lapack::potrf_lower(h).ok()) return std::nullopt;
  // The lower Cholesky routine leaves the strict upper triangle alone, so it is cleared before the
  // matrix is handed out as the factor.
  h.triangularView<Eigen::StrictlyUpper>().setZero();
  // Written as a negated conjunction so that a NaN pivot is refused too; the caller takes the
  // logarithm of each pivot.
  for (Index i = 0; i < h.rows(); ++i)
    if (!(std::isfinite(h(i, i)) && h(i, i) > 0.0)) return std::nullopt;
  out.factor = std::move(h);
  return out;
}

std::optional<TDistObservedSystem> tdist_score_system(const Matrix& x, const std::vector<Matrix>& penalties,
                                                      const Vector& rho, const Vector& y, const Vector& eta,
                                                      const std::optional<Vector>& prior, const TDist& family) {
  std::optional<TDistObservedSystem> sys = tdist_observed_system(x, penalties, rho, y, eta, prior, family);
  if (sys) return sys;
  // The second attempt rebuilds weights and matrix from the start and comes back with `observed`
  // false, which reaches the jets through `weights_are_objective`.
  return tdist_observed_system(x, penalties, rho, y, eta, prior, family, /*fisher_tails=*/true);
}

std::optional<ScoreCurvature> ShapeCriterionTraits<TDist>::curvature(const ShapeAwareProblem<TDist>& pr,
                                                                      const ShapeFit<TDist>& sf, const Vector& rho,
                                                                      bool with_inverse) {
  std::optional<TDistObservedSystem> sys =
      tdist_score_system(pr.x, pr.penalties, rho, pr.y, sf.fit.eta, pr.prior_weights, sf.family);
  // With no curvature returned, the jets treat H as carrying the Fisher weight in the tails, just
  // as they do after the second attempt.
  if (!sys) return std::nullopt;
  ScoreCurvature out;
  out.weights_are_objective = sys->observed;
  // The determinant of H is the product of the squared pivots, so half its logarithm is the sum of
  // the log pivots: pivots 2 and 3 give log 6 = ½·log 36.
  for (Index i = 0; i < sys->factor.rows(); ++i) out.half_log_det += std::log(sys->factor(i, i));
  // The score alone needs just the determinant; the inverse is formed for the gradient and the
  // Hessian.
  if (with_inverse) out.h_inv = cholesky_inverse(sys->factor);
  return out;
}

ShapeJets ShapeCriterionTraits<TDist>::jets(const ShapeAwareProblem<TDist>& pr, const ShapeFit<TDist>& sf,
                                             bool full, const std::optional<ScoreCurvature>& curv) {
  const TDist& f = sf.family;
  const Vector& y = pr.y;
  const Vector& eta = sf.fit.eta;
  const Index n = y.size();
  const double nu = f.nu, s2 = f.sigma2;
  const double t = nu - 3.0;
  // The family's derivative arrays become the jets in place (halved): every
  // one of them is n long, and there are some twenty, so no second copy is
  // ever held.
  auto halved = [](auto&& a) {
    auto out = std::move(a);
    out *= 0.5;
    return out;
  };
  Level1ShapeDerivatives l1 = *f.level1_shape_derivatives(y, eta, pr.prior_weights);
  ShapeJets j;
  j.q_ee.resize(n);
  // This stays the signed observed weight even when H uses Fisher weights, because β̂(θ) is a
  // stationary point of the inner objective and moves with that objective's curvature.
  for (Index i = 0; i < n; ++i) j.q_ee[i] = prior(pr.prior_weights, i) * f.observed_weight(y[i], eta[i]);
  j.q_v = halved(l1.d_theta);
  j.q_ev = halved(l1.d2_theta_mu);
  j.w_e = halved(l1.d3_mu);
  j.w_v = halved(l1.d3_theta_mu2);
  if (full) {
    Level2ShapeDerivatives l2 = level2_shape_derivatives(y, eta, pr.prior_weights, nu, s2);
    // These copies must be taken before the tail loop below, which overwrites `w_e` and `w_v` for
    // H but must leave the derivatives of the objective as they are.
    j.q_eee = j.w_e;
    j.q_eev = j.w_v;
    j.q_vv = halved(l2.d2_shape_pair);
    j.q_evv = halved(l2.d3_mu_shape_pair);
    j.w_ee = halved(l2.d4_mu4);
    j.w_ev = halved(l2.d4_mu3_shape);
    j.w_vv = halved(l2.d4_mu2_shape_pair);
  }
  // The score's H is the observed information: W is the curvature of the
  // inner objective for every observation.
  j.w_is_objective = curv.has_value() && curv->weights_are_objective;
  if (j.w_is_objective) return j;
  // Otherwise H has the Fisher weight a(ν + 1)/((ν + 3)σ²), which does not
  // move with η, where the observed weight takes no Newton step
  // (tdist_score_system).
  const double fisher = (nu + 1.0) / ((nu + 3.0) * s2);
  const double fisher_nu = 2.0 / (s2 * (nu + 3.0) * (nu + 3.0));
  const double fisher_nunu = -4.0 / (s2 * (nu + 3.0) * (nu + 3.0) * (nu + 3.0));
  for (Index i = 0; i < n; ++i) {
    // Rows that take a Newton step carry the observed weight in H as well, so their jets already
    // fit.
    if (f.newton_point(y[i], eta[i])) continue;
    const double a = prior(pr.prior_weights, i);
    j.w_e[i] = 0.0;
    // The weight is proportional to 1/σ², so each derivative in log σ² flips its sign: minus here,
    // plus again in the second derivative below.
    j.w_v(i, 0) = -a * fisher;
    j.w_v(i, 1) = a * t * fisher_nu;
    if (full) {
      j.w_ee[i] = 0.0;
      j.w_ev.row(i).setZero();
      j.w_vv(i, 0) = a * fisher;
      j.w_vv(i, 1) = -a * t * fisher_nu;
      // Columns 0, 1 and 2 hold the pairs (σ², σ²), (σ², ν) and (ν, ν). The last needs both
      // chain-rule terms: for ν = 5, σ² = 1 and a = 1 it is 4·(−0.0078125) + 2·0.03125 = 0.03125.
      j.w_vv(i, 2) = a * (t * t * fisher_nunu + t * fisher_nu);
    }
  }
  return j;
}

// ---- Tweedie -----------------------------------------------------------------------

LamlScalars ShapeCriterionTraits<Tweedie>::scalars(const ShapeAwareProblem<Tweedie>& pr, const ShapeFit<Tweedie>& sf,
                                                    LamlDepth depth) {
  const Tweedie& f = sf.family;
  const int order = depth == LamlDepth::Score ? 0 : (depth == LamlDepth::Gradient ? 1 : 2);
  const TweedieSaturatedJet jet = tweedie_saturated_jet(f.p, f.phi, pr.y, order, pr.prior_weights);
  LamlScalars sc;
  sc.ls = jet.value;
  sc.log_phi = std::log(f.phi);
  if (depth == LamlDepth::Score) return sc;
  const Index k = static_cast<Index>(f.shape_size());
  // ls moves with v₀ = log φ above the floor of φ, and with the power's
  // transform through p = 1 + 1/(1 + e^(−v₁)) wherever its clamp does not
  // bind (at the ends 1.05 and 1.95 themselves the derivative is the one
  // from inside, the side the search can move to):
  // dp/dv₁ = s₁ = (p − 1)(2 − p), d²p/dv₁² = s₁·(3 − 2p).
  const bool phi_free = f.phi > 1e-6;
  // With a single shape entry the power is fixed, so it has no direction to move in.
  const bool p_moves = k > 1 && !f.p_clamped;
  const double s1 = p_moves ? (f.p - 1.0) * (2.0 - f.p) : 0.0;
  // For p = 1.2, s₁ = 0.2·0.8 = 0.16 and s₂ = 0.16·0.6 = 0.096; at p = 1.5 the second derivative
  // vanishes.
  const double s2 = s1 * (3.0 - 2.0 * f.p);
  // On its floor φ no longer follows v₀, so this factor removes every derivative taken in v₀, the
  // mixed one with the power included.
  const double u0 = phi_free ? 1.0 : 0.0;
  sc.log_phi_v = Vector::Zero(k);
  sc.log_phi_v[0] = u0;
  sc.ls_v = Vector::Zero(k);
  sc.ls_v[0] = u0 * jet.d_log_phi;
  if (k > 1) sc.ls_v[1] = s1 * jet.d_p;
  if (depth == LamlDepth::Full) {
    sc.ls_vv = Matrix::Zero(k, k);
    sc.ls_vv(0, 0) = u0 * jet.d_log_phi2;
    if (k > 1) {
      sc.ls_vv(0, 1) = sc.ls_vv(1, 0) = u0 * s1 * jet.d_log_phi_p;
      // The s₂ term comes from the bend of the transform itself and remains even where ls is
      // locally linear in p.
      sc.ls_vv(1, 1) = p_moves ? s1 * s1 * jet.d_p2 + s2 * jet.d_p : 0.0;
    }
  }
  return sc;
}

ShapeJets ShapeCriterionTraits<Tweedie>::jets(const ShapeAwareProblem<Tweedie>& pr, const ShapeFit<Tweedie>& sf,
                                               bool full, const std::optional<ScoreCurvature>&) {
  return tweedie_shape_jets(sf.family, pr.y, sf.fit.eta, pr.prior_weights, full);
}

// ---- ordered categorical --------------------------------------------------------------

LamlScalars ShapeCriterionTraits<Ocat>::scalars(const ShapeAwareProblem<Ocat>&, const ShapeFit<Ocat>& sf,
                                                 LamlDepth depth) {
  LamlScalars sc;
  if (depth == LamlDepth::Score) return sc;
  const Index k = static_cast<Index>(sf.family.shape_size());
  // The saturated term is zero whatever the thresholds are, but its derivatives are still given
  // with k entries to match the shape vector.
  sc.ls_v = Vector::Zero(k);
  sc.ls_vv = Matrix::Zero(k, k);
  return sc;
}

ShapeJets ShapeCriterionTraits<Ocat>::jets(const ShapeAwareProblem<Ocat>& pr, const ShapeFit<Ocat>& sf, bool full,
                                          const std::optional<ScoreCurvature>&) {
  const Index n = pr.y.size();
  OcatDevianceJets dj = ocat_deviance_jets(sf.family, pr.y, sf.fit.eta, pr.prior_weights, full);
  // Every array is half a derivative of the deviance: scaled in place.
  auto halved = [](auto& a) {
    auto out = std::move(a);
    out *= 0.5;
    return out;
  };
  ShapeJets j;
  j.q_ee = halved(dj.d2);
  j.q_v = halved(dj.d_v);
  j.q_ev = halved(dj.d_ev);
  j.w_v = halved(dj.d_eev);
  j.w_e = halved(dj.d3);
  if (full) {
    // Copied before the floor loop zeroes rows of `w_e` and `w_v`: the floor changes the weight in
    // H, not the deviance.
    j.q_eee = j.w_e;
    j.q_eev = j.w_v;
    j.q_vv = halved(dj.d_vv);
    j.q_evv = halved(dj.d_evv);
    j.w_ee = halved(dj.d4);
    j.w_ev = halved(dj.d_eeev);
    j.w_vv = halved(dj.d_eevv);
  }
  // The solve's Newton weight is max(½·d2·a, 1e-12): constant on its floor.
  // Where no weight is floored, H is the Hessian of the inner objective.
  bool floored = false;
  for (Index i = 0; i < n; ++i) {
    // A NaN fails this comparison as well, so such a row is handled as floored.
    if (j.q_ee[i] > 1e-12) continue;
    floored = true;
    j.w_e[i] = 0.0;
    j.w_v.row(i).setZero();
    if (full) {
      j.w_ee[i] = 0.0;
      j.w_ev.row(i).setZero();
      j.w_vv.row(i).setZero();
    }
  }
  // One floored row is enough to make H differ from the objective's Hessian.
  j.w_is_objective = !floored;
  return j;
}

// ---- negative binomial (over ρ only) ----------------------------------------------------

LamlScalars ShapeCriterionTraits<NegBin>::scalars(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf,
                                                   LamlDepth depth) {
  LamlScalars sc;
  sc.ls = negbin_saturated_loglik(pr, sf.family.theta);
  if (depth == LamlDepth::Score) return sc;
  // θ is held fixed while ρ varies, so the shape derivatives are empty rather than zero.
  sc.ls_v.resize(0);
  sc.ls_vv.resize(0, 0);
  return sc;
}

ShapeJets ShapeCriterionTraits<NegBin>::jets(const ShapeAwareProblem<NegBin>& pr, const ShapeFit<NegBin>& sf,
                                              bool full, const std::optional<ScoreCurvature>&) {
  const Index n = pr.y.size();
  const double th = sf.family.theta;
  ShapeJets j;
  clear_shape_columns(j, n);
  j.q_ee.resize(n);
  j.w_e.resize(n);
  if (full) {
    j.q_eee.resize(n);
    j.w_ee.resize(n);
  }
  for (Index i = 0; i < n; ++i) {
    const double a = prior(pr.prior_weights, i);
    const double mu = sf.fit.mu[i];
    const double y = pr.y[i];
    const double s = th + mu;
    // W = ½∂²d/∂η² = aθμ(θ + y)/(θ + μ)², the observed information of the log link.
    const double base = a * th * (th + y) * mu;
    j.q_ee[i] = base / (s * s);
    // Follows from dμ/dη = μ under the log link. With a = 1, θ = 2, μ = 2 and y = 1, `base` is 12
    // and s is 4: the weight is 0.75, its slope 0, and its second derivative 12·(4 − 16 + 4)/256 =
    // −0.375.
    j.w_e[i] = base * (th - mu) / (s * s * s);
    if (full) {
      j.q_eee[i] = j.w_e[i];
      j.w_ee[i] = base * (th * th - 4.0 * th * mu + mu * mu) / (s * s * s * s);
    }
  }
  // No row is floored or switched to another weight here, so this holds without a check.
  j.w_is_objective = true;
  return j;
}

std::optional<ScoreCurvature> ShapeCriterionTraits<NegBin>::curvature(const ShapeAwareProblem<NegBin>& pr,
                                                                       const ShapeFit<NegBin>& sf, const Vector& rho,
                                                                       bool with_inverse) {
  // The system builder takes a plain vector, so absent weights are spelled out as ones.
  const Vector prior_w = pr.prior_weights ? *pr.prior_weights : Vector::Ones(pr.y.size());
  const Matrix s = assemble_penalty(pr.penalties, rho, pr.x.cols());
  // Built at the fit's μ and the same θ as the jets, so that the weights in H are the ones those
  // jets differentiate.
  return negbin_observed_system(pr.y, sf.fit.mu, prior_w, pr.x, s, sf.family.theta, with_inverse);
}

}  // namespace quarn
