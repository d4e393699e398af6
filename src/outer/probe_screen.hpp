// A cheap estimate of the criterion at the probes of the second look
// (outer/second_look.hpp): one log smoothing parameter moved, every other
// coordinate of the end point (the shape of the family too) held, so that
// the criterion, up to terms that do not move with ρ, is the Laplace one
//   V(ρ) = [½·D(β̂) + ½·β̂ᵀS_λβ̂]/φ + ½·log|XᵀWX + S_λ| − ½·log|S_λ|₊ + const,
// with W the working weights of the inner solve at β̂ (prior weights
// included) and φ the scale the criterion divides by (1 for Poisson and
// Bernoulli; Tweedie's φ with its power, whose log a(y, φ, p) is a constant
// here).  The gamma criterion does not hold its φ: it solves φ at each point
// from the penalised deviance Dp (its stationarity in φ), and the terms that
// move with φ, Dp/(2φ) − ½·Mp·log(2πφ) − n₊·k(φ), are taken at the φ solved
// from the estimated Dp; they rise with Dp, so the deviance's remainder
// below bounds theirs through the same solve.  An estimated scale
// (quasi-Poisson, quasi-binomial) is φ = Dp/(n₊ − Mp), and its terms
// Dp/(2φ) + ½·(n₊ − Mp)·log(2πφ) rise with Dp as well.  Two kinds of family
// are served:
//   - canonical links (Poisson, Bernoulli, their quasi forms, and gamma with
//     the inverse link, whose steps must keep η > 0), whose
//     Fisher weights are the curvature of the penalised deviance:
//     H = XᵀWX + S_λ is the Hessian of the inner objective as well as the
//     criterion's matrix; and the negative binomial, whose criterion takes
//     the observed information of its inner solve's Newton steps, W its
//     Newton weights, so that the same holds;
//   - non-canonical links with an observed information of their own
//     (Tweedie and gamma, log link), whose criterion takes the Fisher weights
//     W while the Hessian of the inner objective is H_D = XᵀW_oX + S_λ with
//     the observed weights W_o (newton_point, or the criterion's observed
//     weight y/μ for gamma, whose Fisher weights are the prior weights and
//     do not move): the steps below run on H_D, the log-determinant on H.
//
// A probe moves one log smoothing parameter ρⱼ of an end point whose inner
// fit (β̂, η̂, W, the factor of H) is known.  With Sⱼ = UUᵀ (U of the
// penalty's rank r columns) and Δλ = λⱼ′ − λⱼ, the probe's matrices at the
// end's weights are H′ = H + Δλ·UUᵀ and H_D′ = H_D + Δλ·UUᵀ, whose inverses
// and log-determinants follow from r x r matrices (Woodbury):
// M = I + Δλ·UᵀH⁻¹U, log|H′| = log|H| + log|M|.  The estimate takes one
// Newton step of the penalised deviance from β̂, β̃ = β̂ − H_D′⁻¹g (g the
// gradient of ½D + ½βᵀS′β at β̂; H_D = H on a canonical link), and scores it
// with
//   - the exact penalised deviance at β̃ (an upper bound on its minimum over
//     β, which β̃ approaches to second order),
//   - ½·log|H′| moved to the weights at β̃ to first order,
//     ½·Σᵢ (w̃ᵢ − wᵢ)·hᵢ, hᵢ = xᵢᵀH⁻¹xᵢ the end's leverages,
//   - the exact change of ½·log|S_λ|₊.
// Its error is estimated from the terms it leaves out.  The log-determinant's
// remainder: for weights that moved by a share c at most and fell by a share
// c₋ < 1 at most, the eigenvalues bₖ of H′^(−½)Xᵀ(W̃ − W)XH′^(−½) are at
// least −c₋ and Σbₖ² ≤ c²·edf′, so Σ|log(1 + bₖ) − bₖ| ≤ c²·edf′/(2(1 − c₋));
// and the leverages' move under H′, whose term is at most c·|edf′ − edf|
// (below).  No estimate is offered where a weight fell to zero.  The
// deviance's remainder, by kind:
//   - canonical: the cubic remainder along the step (the exact penalised
//     deviance at β̃ less the Newton model's value there);
//   - observed: the gradient g̃ at β̃ (one more product Xᵀr̃ in the step's
//     pass) gives the second step δ₂ = −H_D′⁻¹g̃ towards the minimum β̂′ and
//     the Newton decrement ν = ½·g̃ᵀH_D′⁻¹g̃, which is the excess of the
//     deviance at β̃ over the minimum to second order; where the observed
//     weights at β̃ fell below those at β̂ by a share c_o₋ at most, the
//     curvature there is at least (1 − c_o₋)·H_D′, so ν/(1 − c_o₋) is taken.  The
//     log-determinant read the weights at β̃, not at β̂′: to first order
//     ½·Σᵢ (∂wᵢ/∂ηᵢ)·hᵢ·xᵢᵀδ₂ = ½·kᵀδ₂ with k = Xᵀ(∂w/∂η ∘ h), formed once per
//     end, whose size is added too.
// On an observed link the screen also estimates the end's ρ under another
// value of the family (estimate_shape: the Tweedie power moved, the second
// look's points in its other basins): a step on the end's H_D from β̂
// towards the minimum under that value, the penalised deviance exact at the
// step and its remaining decrement as above, the log-determinant moved to the
// weights there to first order with the same remainders.
// Cost per probe: one product X·δ (O(n·p), O(n) through the row structure
// of a design of local smooths; observed: and one Xᵀr̃) with one sweep of
// the family's array forms over its rows, and O(p²) solves; per coordinate
// O(p²·r), r its penalty's rank; per end point the gradient Xᵀ(w∘(z − η))
// (through the row structure where there is one) and the leverages, which
// the criterion's evaluation there may have formed already (else one O(n·p²)
// pass), and on an observed link the factor of H_D (one more O(n·p²) pass).
// No n x p matrix is formed, no p x p one beyond copies of the end's factors,
// and a probe allocates no n-length memory of its own (its rows pass through
// the screen's scratch, a block at a time).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "core/local_span_pass.hpp"
#include "core/penalty_root.hpp"
#include "core/row_sum.hpp"
#include "core/weighted_gram.hpp"
#include "core/types.hpp"
#include "family/family.hpp"
#include "family/vector_math.hpp"
#include "inner/pirls.hpp"
#include "outer/probe_screen_rows.hpp"
#include "outer/second_look.hpp"
#include "score/envelope/criterion_family.hpp"
#include "score/envelope/gamma_scale.hpp"
#include "score/envelope/penalty_log_det.hpp"

namespace quarn {

// Whether two points are the same to the bit: a screen, and the fit it is
// built from, serve only the point that fit was made at.
inline bool same_point(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return false;
  for (Index i = 0; i < a.size(); ++i)
    if (std::bit_cast<u64>(a[i]) != std::bit_cast<u64>(b[i])) return false;
  return true;
}

// What the criterion around the end adds to the problem's own reading: the
// scale its penalised deviance is divided by, and the penalty ranks its
// log|S_λ|₊ counts (the problem's when absent).
struct ProbeScreenTerms {
  double scale = 1.0;
  std::optional<std::vector<u64>> ranks;
};

// The end's ρ under another value of the family (ProbeScreen::estimate_shape).
struct ProbeShapeShift {
  double half_pen_dev = 0.0;
  double half_pen_dev_error = 0.0;
  double half_log_det = 0.0;
  double log_det_error = 0.0;
};

template <ScreenableFamily F>
class ProbeScreen {
  static constexpr bool kObserved = ObservedCurvatureFamily<F>;
  // Fisher weights that do not move with β (the prior weights of gamma with
  // log link): H′ at a probe's step is H + Δλ·Sⱼ exactly, the log-determinant
  // needs no move of the weights, and no leverages are formed.
  static constexpr bool kFixedWeights =
      requires { requires CriterionFamilyTraits<F>::curvature == CurvatureRule::ConstantObservedDiffers; };

 public:
  // The screen around the end ρ, whose inner fit is `fit` and exact score
  // `score`; nothing when the fit cannot serve (sizes that differ, values
  // that are not finite).  `leverages`, when given, are xᵢᵀH⁻¹xᵢ under that
  // fit's H (the criterion's, from its evaluation there), or are formed here.
  static std::optional<ProbeScreen> build(const PirlsProblem<F>& problem, const Vector& rho, const InnerFit& fit,
                                          double score, const Vector* leverages = nullptr) {
    return build(problem, problem.family, rho, fit, score, ProbeScreenTerms{}, leverages);
  }
  // The same for a fit made with the family value `family` (a shape
  // family's, decoded at the end) under the criterion's `terms`.
  static std::optional<ProbeScreen> build(const PirlsProblem<F>& problem, const F& family, const Vector& rho,
                                          const InnerFit& fit, double score, ProbeScreenTerms terms,
                                          const Vector* leverages = nullptr) {
    const Matrix& x = problem.x;
    const Index n = x.rows();
    const Index p = x.cols();
    const Index m = static_cast<Index>(problem.penalties.size());
    if (n == 0 || p == 0 || m == 0 || rho.size() < m || fit.beta.size() != p || fit.eta.size() != n ||
        fit.working_weights.size() != n || fit.working_response.size() != n || fit.factor.rows() != p ||
        fit.factor.cols() != p || problem.y.size() != n || !std::isfinite(score) || !fit.beta.allFinite() ||
        !std::isfinite(fit.deviance) || !fit.factor.allFinite() || !fit.working_weights.allFinite() ||
        !(terms.scale > 0.0) || !std::isfinite(terms.scale))
      return std::nullopt;
    if (problem.prior_weights && problem.prior_weights->size() != n) return std::nullopt;
    ProbeScreen s;
    s.family_ = family;
    s.scale_ = terms.scale;
    if constexpr (SolvedScaleFamily<F> || EstimatedScaleFamily<F>) {
      // The criterion's rows: those of positive prior weight.
      u64 rows = static_cast<u64>(n);
      if (problem.prior_weights) {
        rows = 0;
        for (Index i = 0; i < n; ++i) rows += (*problem.prior_weights)[i] > 0.0 ? 1 : 0;
      }
      s.solved_scale_rows_ = rows;
      s.null_space_dim_ = problem.null_space_dim;
    }
    s.ranks_ = terms.ranks ? std::move(*terms.ranks) : problem.penalty_ranks;
    if (static_cast<Index>(s.ranks_.size()) < m) return std::nullopt;
    s.rho_ = rho.head(m);
    s.score_ = score;
    s.beta_ = fit.beta;
    s.eta_ = fit.eta;
    s.w_ = fit.working_weights;
    s.factor_ = fit.factor;
    s.ranges_.reserve(static_cast<std::size_t>(m));
    s.s_lambda_beta_ = Vector::Zero(p);
    // Sₖβ̂ and β̂ᵀSₖβ̂ as the criterion forms them, through the penalties'
    // square roots (β̂ lies nearly in a penalty's null space under a large λ).
    const std::vector<PenaltyRoot>& roots = penalty_roots(problem.roots, problem.penalties, problem.penalty_ranks, p);
    double pen_end = 0.0;
    Vector sk_beta;
    for (Index k = 0; k < m; ++k) {
      const Matrix& sk = problem.penalties[static_cast<std::size_t>(k)];
      QUARN_CHECK(sk.rows() >= p && sk.cols() >= p, "ProbeScreen: penalty smaller than the design");
      const BlockRange range = nonzero_range(sk, p);
      s.ranges_.push_back(range);
      const double lam = std::exp(rho[k]);
      pen_end += lam * penalty_products(roots[static_cast<std::size_t>(k)], sk, s.beta_, sk_beta);
      s.s_lambda_beta_ += lam * sk_beta;
    }
    // ½·∂D/∂β at β̂ is −Xᵀ(w∘(z − η)) (the Fisher weight times the working
    // residual is the score of the mean on any link); with the penalty, the
    // gradient the probes' Newton steps start from.
    // Through the design's row structure where it has one (O(m) per row and
    // block from its per-row arrays, instead of a pass over the stored n x p
    // matrix): Xᵀ(w∘(η − z)), the same terms negated exactly.
    if (problem.local_span) {
      span_transposed_product(*problem.local_span, s.w_.cwiseProduct(s.eta_ - fit.working_response),
                              s.grad_half_dev_);
    } else {
      s.grad_half_dev_ = Vector::Zero(p);
      for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
        const Index b = std::min(kRowBlock, n - r0);
        const Vector r =
            s.w_.segment(r0, b).cwiseProduct(fit.working_response.segment(r0, b) - s.eta_.segment(r0, b));
        s.grad_half_dev_.noalias() -= x.middleRows(r0, b).transpose() * r;
      }
    }
    s.f_end_ = 0.5 * fit.deviance + 0.5 * pen_end;
    // The penalties' overlap blocks do not move with ρ: found once for every
    // probe's log|S_λ′|₊.
    s.blocks_ = penalty_overlap_blocks(problem.penalties, p);
    s.slog_end_ = penalty_log_det(s.blocks_, problem.penalties, s.ranks_, problem.penalty_log_dets,
                                  problem.null_space_dim, s.rho_, p)
                      .value;
    // Leverages under H, xᵢᵀH⁻¹xᵢ = |L⁻¹xᵢ|², a few rows at a time (a block
    // of at most 2¹⁶ entries); edf = tr(H⁻¹XᵀWX) = Σᵢ wᵢhᵢ.  With fixed
    // weights none: edf = tr(H⁻¹(H − S_λ)) = p − tr(H⁻¹S_λ) from the factor.
    if constexpr (kFixedWeights) {
      static_cast<void>(leverages);
      const Matrix h_inv = cholesky_inverse(s.factor_);
      double trace = 0.0;
      for (Index k = 0; k < m; ++k) {
        const BlockRange& rk = s.ranges_[static_cast<std::size_t>(k)];
        if (rk.size == 0) continue;
        trace += std::exp(rho[k]) * block_of(h_inv, rk).cwiseProduct(block_of(problem.penalties[static_cast<std::size_t>(k)], rk)).sum();
      }
      s.edf_end_ = static_cast<double>(p) - trace;
    } else if (leverages != nullptr && leverages->size() == n) {
      s.leverage_ = *leverages;
    } else {
      s.leverage_.resize(n);
      const Index lev_rows = std::max<Index>(1, std::min<Index>(kRowBlock, (Index{1} << 16) / p));
      Matrix xt(p, lev_rows);
      for (Index r0 = 0; r0 < n; r0 += lev_rows) {
        const Index b = std::min(lev_rows, n - r0);
        xt.leftCols(b) = x.middleRows(r0, b).transpose();
        s.factor_.template triangularView<Eigen::Lower>().solveInPlace(xt.leftCols(b));
        s.leverage_.segment(r0, b) = xt.leftCols(b).colwise().squaredNorm().transpose();
      }
    }
    if constexpr (!kFixedWeights) s.edf_end_ = s.w_.dot(s.leverage_);
    if (!std::isfinite(s.f_end_) || !std::isfinite(s.slog_end_) || !s.leverage_.allFinite() ||
        !std::isfinite(s.edf_end_))
      return std::nullopt;
    if (s.solved_scale_rows_) {
      const std::optional<double> part = s.scale_part(2.0 * s.f_end_, s.edf_end_);
      if (!part) return std::nullopt;
      s.scale_part_end_ = *part;
    }
    if constexpr (kObserved) {
      if (!s.build_observed(problem, fit)) return std::nullopt;
    }
    return s;
  }

  // The estimate at `probe`, which moves one smoothing coordinate of the
  // end; nothing for any other point, or where the estimate cannot be formed.
  // `problem` must be the one the screen was built on (internal fault where
  // its sizes differ).  `rows(r0, b, μ̃)`, when given, sees the means at the
  // probe's step β̃ a block of rows at a time (rows r0 … r0 + b − 1), in the
  // pass that forms them, so that a caller can sum its own terms over them.
  struct NoRows {
    void operator()(Index, Index, const double*) const {}
  };
  template <class Rows = NoRows>
  std::optional<ProbeEstimate> estimate(const PirlsProblem<F>& problem, const Vector& probe, Rows&& rows = {}) {
    const Index m = rho_.size();
    QUARN_CHECK(problem.x.rows() == eta_.size() && problem.x.cols() == beta_.size() &&
                    problem.y.size() == eta_.size() && static_cast<Index>(problem.penalties.size()) == m &&
                    (!problem.prior_weights || problem.prior_weights->size() == eta_.size()),
                "ProbeScreen: the problem differs from the one the screen was built on");
    if (probe.size() != m) return std::nullopt;
    Index j = -1;
    for (Index k = 0; k < m; ++k) {
      if (probe[k] == rho_[k]) continue;
      if (j >= 0) return std::nullopt;
      j = k;
    }
    if (j < 0 || !std::isfinite(probe[j])) return std::nullopt;
    const Coordinate* c = coordinate(problem, j);
    if (c == nullptr) return std::nullopt;

    const Matrix& x = problem.x;
    const Index n = x.rows();
    const Index p = x.cols();
    const Index r = c->g.cols();
    const double dlam = std::exp(probe[j]) - std::exp(rho_[j]);
    // M = I + Δλ·UᵀH⁻¹U; H′ is positive definite exactly when M is.
    const Matrix mm = Matrix::Identity(r, r) + dlam * c->g;
    Eigen::LLT<Matrix> llt(mm);
    if (llt.info() != Eigen::Success) return std::nullopt;
    double half_log_det_m = 0.0;
    for (Index i = 0; i < r; ++i) half_log_det_m += std::log(llt.matrixL()(i, i));
    // The steps' H_D′⁻¹v = H_D⁻¹v − Δλ·(H_D⁻¹U)·M_D⁻¹·(H_D⁻¹U)ᵀv, M_D = I +
    // Δλ·UᵀH_D⁻¹U (H_D = H on a canonical link).
    const Matrix& step_factor = kObserved ? observed_factor_ : factor_;
    const Matrix& step_hinv_u = kObserved ? c->hdinv_u : c->hinv_u;
    Eigen::LLT<Matrix> step_llt;
    if constexpr (kObserved) {
      step_llt.compute(Matrix::Identity(r, r) + dlam * c->g_d);
      if (step_llt.info() != Eigen::Success) return std::nullopt;
    }
    const Eigen::LLT<Matrix>& step_m = kObserved ? step_llt : llt;
    const auto solve_step = [&](const Vector& v) -> Vector {
      Vector out = step_factor.template triangularView<Eigen::Lower>().solve(v);
      step_factor.transpose().template triangularView<Eigen::Upper>().solveInPlace(out);
      out.noalias() -= dlam * (step_hinv_u * step_m.solve(step_hinv_u.transpose() * v));
      return out;
    };
    const Matrix& sj = problem.penalties[static_cast<std::size_t>(j)];
    const std::vector<PenaltyRoot>& roots = penalty_roots(problem.roots, problem.penalties, problem.penalty_ranks, p);
    Vector sj_beta;
    const double bsb_j = penalty_products(roots[static_cast<std::size_t>(j)], sj, beta_, sj_beta);
    const Vector g = grad_half_dev_ + s_lambda_beta_ + dlam * sj_beta;
    const Vector delta = -solve_step(g);
    const Vector beta_t = beta_ + delta;
    if (!beta_t.allFinite()) return std::nullopt;
    const double f_at_end = f_end_ + 0.5 * dlam * bsb_j;
    const double f_model = f_at_end + 0.5 * g.dot(delta);
    // tr(H′⁻¹XᵀWX) − tr(H⁻¹XᵀWX) = −Δλ·tr(M⁻¹(UᵀH⁻¹U − UᵀH⁻¹S_λH⁻¹U)).
    const double edf_change = -dlam * llt.solve(c->g - c->v_s_v).trace();

    // One pass over X: the step's η, the deviance and weights at β̃ (on an
    // observed link also the observed weights and ½∂D/∂β there), a block of
    // rows at a time into the screen's scratch rows.
    const double* prior = problem.prior_weights ? problem.prior_weights->data() : nullptr;
    RowSum deviance_sum;
    probe_screen_detail::WeightShift shift;  // c = shift.moved, c₋ = shift.fell
    double fell_observed = 0.0;     // the largest share by which an observed weight fell
    Vector grad_t = Vector::Zero(kObserved ? p : 0);
    const Vector ones = Vector::Ones(kObserved && prior == nullptr ? kRowBlock : 0);
    double* eta_t = scratch_.data();
    double* mu_t = eta_t + kRowBlock;
    double* w_t = mu_t + kRowBlock;
    double* z_t = w_t + kRowBlock;  // the unit deviances on a canonical link
    // η̃ = η + X·δ, X·δ through the design's row structure where it has one
    // (and on an observed link Xᵀ·(½∂d/∂η) summed through it too).
    if (problem.local_span) {
      span_prepare_product(*problem.local_span, delta, tables_);
      if constexpr (kObserved) span_transposed_begin(*problem.local_span, transposed_);
    }
    for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
      const Index b = std::min(kRowBlock, n - r0);
      if (problem.local_span) {
        span_block_product(*problem.local_span, tables_, r0, b, eta_t);
      } else {
        block_product(x, r0, b, delta, eta_t);
      }
      const double* eta_end = eta_.data() + r0;
      for (Index i = 0; i < b; ++i) eta_t[i] += eta_end[i];
      // The next block's rows of the arrays read here, fetched into the
      // second-level cache while this block computes.
      if (r0 + b < n) {
        const Index r1 = r0 + b;
        const Index next = std::min(kRowBlock, n - r1);
        probe_screen_detail::prefetch_rows(eta_.data() + r1, next);
        probe_screen_detail::prefetch_rows(problem.y.data() + r1, next);
        probe_screen_detail::prefetch_rows(w_.data() + r1, next);
        if constexpr (!kFixedWeights) probe_screen_detail::prefetch_rows(leverage_.data() + r1, next);
        if (prior != nullptr) probe_screen_detail::prefetch_rows(prior + r1, next);
      }
      if constexpr (kObserved) {
        observed_rows(problem, family_, r0, b, fell_observed);
        if (problem.local_span) {
          span_transposed_add_block(*problem.local_span, r0, b, z_t, transposed_);
        } else {
          grad_t.noalias() -= x.middleRows(r0, b).transpose() * Eigen::Map<const Vector>(z_t, b);
        }
        const Eigen::Map<const Vector> mu_block(mu_t, b);
        deviance_sum.add(prior != nullptr ? family_.total_deviance(problem.y.segment(r0, b), mu_block,
                                                                   problem.prior_weights->segment(r0, b))
                                          : family_.total_deviance(problem.y.segment(r0, b), mu_block,
                                                                   ones.head(b)));
      } else if constexpr (ArrayFamilyOps<F> && !NewtonCriterionFamily<F>) {
        // The weights alone (the working response is not needed) and the
        // unit deviances, from the array forms of the family.
        family_.linkinv_n(eta_t, mu_t, b);
        family_.fisher_weight_n(mu_t, prior != nullptr ? prior + r0 : nullptr, w_t, b);
        family_.unit_deviance_n(problem.y.data() + r0, mu_t, z_t, b);
        deviance_sum.add(probe_screen_detail::lane_sum(z_t, prior != nullptr ? prior + r0 : nullptr, b));
      } else {
        // The same from the family's scalar forms, the weights those of the
        // inner solve (on a Newton criterion its observed information); a step that leaves the link's domain (η ≤ 0 on the
        // inverse link) has no deviance to score, and leaves the probe to
        // its fit.
        const double* y_block = problem.y.data() + r0;
        for (Index i = 0; i < b; ++i) {
          if (!eta_in_domain(family_, eta_t[i])) return std::nullopt;
          const double a = prior != nullptr ? prior[r0 + i] : 1.0;
          mu_t[i] = family_.linkinv(eta_t[i]);
          w_t[i] = working_point(family_, y_block[i], mu_t[i], eta_t[i], a).w;
          z_t[i] = family_.unit_deviance(y_block[i], mu_t[i]);
        }
        deviance_sum.add(probe_screen_detail::lane_sum(z_t, prior != nullptr ? prior + r0 : nullptr, b));
      }
      rows(r0, b, static_cast<const double*>(mu_t));
      if constexpr (kFixedWeights) {
        // Fixed up to the rounding of the weights' formula, except under the
        // family's floor of μ (μ² below 1e-300): a weight that moved by more
        // leaves the probe to its fit.
        bool same = true;
        for (Index i = 0; i < b; ++i) same = same && std::abs(w_t[i] - w_[r0 + i]) <= kFixedShare * w_[r0 + i];
        if (!same) return std::nullopt;
      } else {
        probe_screen_detail::weight_shift(w_t, w_.data() + r0, leverage_.data() + r0, b, shift);
      }
    }
    if constexpr (kObserved) {
      if (problem.local_span) {
        span_transposed_finish(*problem.local_span, transposed_, grad_t);
        grad_t = -grad_t;
      }
    }
    const double deviance = deviance_sum.value();
    // Σᵢ (w̃ᵢ − wᵢ)·hᵢ = Σᵢ w̃ᵢhᵢ − edf (0 with fixed weights).
    const double first_order = kFixedWeights ? 0.0 : shift.weighted - edf_end_;
    const double moved = shift.moved;
    const double fell = shift.fell;
    const double edf = edf_end_ + edf_change;
    if (!std::isfinite(deviance) || !std::isfinite(first_order) || !std::isfinite(moved) || !(fell < 1.0) ||
        !(fell_observed < 1.0))
      return std::nullopt;
    // β̃ᵀS_λ′β̃, one penalty block at a time (on an observed link also
    // S_λ′β̃, for the gradient at β̃).
    double pen = 0.0;
    Vector sk_beta_t;
    for (Index k = 0; k < m; ++k) {
      const BlockRange& rk = ranges_[static_cast<std::size_t>(k)];
      if (rk.size == 0) continue;
      const double lam = std::exp(k == j ? probe[j] : rho_[k]);
      const auto kk = static_cast<std::size_t>(k);
      pen += lam * penalty_products(roots[kk], problem.penalties[kk], beta_t, sk_beta_t);
      if constexpr (kObserved) grad_t += lam * sk_beta_t;
    }
    const double f_probe = 0.5 * deviance + 0.5 * pen;
    Vector rho_probe = rho_;
    rho_probe[j] = probe[j];
    const double slog = penalty_log_det(blocks_, problem.penalties, ranks_, problem.penalty_log_dets,
                                        problem.null_space_dim, rho_probe, p)
                            .value;
    if (!std::isfinite(slog)) return std::nullopt;
    // The penalised deviance's share of the score: over the held scale, or
    // through the scale solved from it.
    double penalised = (f_probe - f_end_) / scale_;
    std::optional<double> solved_part;
    if (solved_scale_rows_) {
      solved_part = scale_part(2.0 * f_probe, edf);
      if (!solved_part) return std::nullopt;
      penalised = *solved_part - scale_part_end_;
    }
    ProbeEstimate out;
    out.value = score_ + penalised + half_log_det_m + 0.5 * first_order - 0.5 * (slog - slog_end_);
    // The first-order term read the end's leverages hᵢ, not hᵢ′: all of
    // hᵢ′ − hᵢ have Δλ's opposite sign, so Σ (w̃ᵢ − wᵢ)(hᵢ′ − hᵢ) is at most
    // c·Σ wᵢ·|hᵢ′ − hᵢ| = c·|edf′ − edf| in size.
    // With fixed weights, the share kFixedShare they may have moved by.
    const double log_det_error = kFixedWeights ? 0.5 * kFixedShare * std::max(edf, 0.0)
                                               : 0.25 * moved * moved * std::max(edf, 0.0) / (1.0 - fell) +
                                                     0.5 * moved * std::abs(edf_change);
    if constexpr (kObserved) {
      const Vector second = -solve_step(grad_t);
      const double decrement = -0.5 * grad_t.dot(second);
      // ½·D + ½·βᵀS_λβ at the minimum lies below f_probe by this much at most.
      const double below = std::abs(decrement) / (1.0 - fell_observed);
      double deviance_error = below / scale_;
      if (solved_part) {
        // The solved scale's share rises with the penalised deviance.
        const std::optional<double> low = scale_part(2.0 * (f_probe - below), edf);
        if (!low) return std::nullopt;
        deviance_error = std::max(*solved_part - *low, 0.0);
      }
      out.error = deviance_error + 0.5 * std::abs(lev_dw_.dot(second)) + log_det_error;
      static_cast<void>(f_model);
    } else {
      // The cubic remainder along the step: how far the minimum over β may
      // lie from f_probe, taken below it for the solved scale's share.
      const double remainder = std::abs(f_probe - f_model);
      double deviance_error = remainder / scale_;
      if (solved_part) {
        const std::optional<double> low = scale_part(2.0 * (f_probe - remainder), edf);
        if (!low) return std::nullopt;
        // Rises with the deviance: a remainder below rounding gives 0.
        deviance_error = std::max(*solved_part - *low, 0.0);
      }
      out.error = deviance_error + log_det_error;
    }
    if (!std::isfinite(out.value) || !std::isfinite(out.error)) return std::nullopt;
    return out;
  }

  // The end's ρ under another value of the family, `other` (its shape moved:
  // the Tweedie power), estimated from the end's fit on an observed link.
  // The inner objective under `other` has gradient g′ at β̂ (the end's
  // gradient was that of its own value); one step β̃ = β̂ − H_D⁻¹g′ on the
  // end's H_D, and at β̃ under `other`:
  //   - half_pen_dev, the exact ½·D′ + ½·β̃ᵀS_λβ̃ (an upper bound on its
  //     minimum over β);
  //   - half_pen_dev_error, how far the minimum may lie below it: the
  //     decrement ½·g̃ᵀH_D⁻¹g̃ of the gradient g̃ at β̃, over 1 − c_o₋ where
  //     the observed weights at β̃ under `other` fell below the end's by the
  //     share c_o₋ at most (the curvature there is then at least
  //     (1 − c_o₋)·H_D);
  //   - half_log_det, ½·log|H′| − ½·log|H| with H′ the matrix of the Fisher
  //     weights w̃ at β̃, to first order ½·Σᵢ (w̃ᵢ − wᵢ)·hᵢ;
  //   - log_det_error, its remainder c²·edf/(4(1 − c₋)) (see the header)
  //     and the first-order move of the weights from β̃ to the minimum,
  //     ½·|k′ᵀδ₂| with k′ = Xᵀ(∂w̃/∂η ∘ h) and δ₂ = −H_D⁻¹g̃.
  // Nothing where the estimate cannot be formed (a weight that fell to zero,
  // values that are not finite).  `problem` must be the one the screen was
  // built on (internal fault where its sizes differ).
  using ShapeShift = ProbeShapeShift;
  std::optional<ShapeShift> estimate_shape(const PirlsProblem<F>& problem, const F& other)
    requires(kObserved)
  {
    const Index m = rho_.size();
    const Matrix& x = problem.x;
    const Index n = x.rows();
    const Index p = x.cols();
    QUARN_CHECK(n == eta_.size() && p == beta_.size() && problem.y.size() == n &&
                    static_cast<Index>(problem.penalties.size()) == m &&
                    (!problem.prior_weights || problem.prior_weights->size() == n) && w_observed_.size() == n &&
                    leverage_.size() == n,
                "ProbeScreen: the problem differs from the one the screen was built on, or it keeps no leverages");
    const double* prior = problem.prior_weights ? problem.prior_weights->data() : nullptr;
    const auto solve_observed = [&](const Vector& v) -> Vector {
      Vector out = observed_factor_.template triangularView<Eigen::Lower>().solve(v);
      observed_factor_.transpose().template triangularView<Eigen::Upper>().solveInPlace(out);
      return out;
    };
    double* eta_t = scratch_.data();
    double* mu_t = eta_t + kRowBlock;
    double* w_t = mu_t + kRowBlock;
    double* z_t = w_t + kRowBlock;
    // One pass over the rows at η̂ + X·δ under `other`: ½∂D′/∂β (into
    // `grad`); with `at_step`, also the deviance, the Fisher weights' shift
    // against the end's, the share by which the observed weights fell, and
    // k′ = Xᵀ(∂w̃/∂η ∘ h).
    struct Pass {
      Vector grad, lev_dw;
      RowSum deviance;
      probe_screen_detail::WeightShift shift;
      double fell_observed = 0.0;
    };
    const auto pass = [&](const Vector& delta, bool at_step) {
      Pass out;
      out.grad = Vector::Zero(p);
      if (at_step) out.lev_dw = Vector::Zero(p);
      if (at_step && problem.local_span) span_prepare_product(*problem.local_span, delta, tables_);
      // Through the design's row structure where it has one: Xᵀ(½∂d/∂η) and k′.
      SpanTransposedSums grad_sums, lev_sums;
      if (problem.local_span) {
        span_transposed_begin(*problem.local_span, grad_sums);
        if (at_step) span_transposed_begin(*problem.local_span, lev_sums);
      }
      double* dw_t = scratch_.data() + 4 * kRowBlock;
      for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
        const Index b = std::min(kRowBlock, n - r0);
        if (at_step) {
          if (problem.local_span) {
            span_block_product(*problem.local_span, tables_, r0, b, eta_t);
          } else {
            block_product(x, r0, b, delta, eta_t);
          }
          for (Index i = 0; i < b; ++i) eta_t[i] += eta_[r0 + i];
        } else {
          for (Index i = 0; i < b; ++i) eta_t[i] = eta_[r0 + i];
        }
        observed_rows(problem, other, r0, b, out.fell_observed);
        if (problem.local_span) {
          span_transposed_add_block(*problem.local_span, r0, b, z_t, grad_sums);
        } else {
          out.grad.noalias() -= x.middleRows(r0, b).transpose() * Eigen::Map<const Vector>(z_t, b);
        }
        if (!at_step) continue;
        for (Index i = 0; i < b; ++i)
          dw_t[i] = (prior != nullptr ? prior[r0 + i] : 1.0) * other.working_weight_deriv(mu_t[i]) * leverage_[r0 + i];
        if (problem.local_span) {
          span_transposed_add_block(*problem.local_span, r0, b, dw_t, lev_sums);
        } else {
          out.lev_dw.noalias() += x.middleRows(r0, b).transpose() * Eigen::Map<const Vector>(dw_t, b);
        }
        const Eigen::Map<const Vector> mu_block(mu_t, b);
        out.deviance.add(prior != nullptr
                             ? other.total_deviance(problem.y.segment(r0, b), mu_block,
                                                    problem.prior_weights->segment(r0, b))
                             : other.total_deviance(problem.y.segment(r0, b), mu_block, Vector::Ones(b)));
        probe_screen_detail::weight_shift(w_t, w_.data() + r0, leverage_.data() + r0, b, out.shift);
      }
      if (problem.local_span) {
        span_transposed_finish(*problem.local_span, grad_sums, out.grad);
        out.grad = -out.grad;
        if (at_step) span_transposed_finish(*problem.local_span, lev_sums, out.lev_dw);
      }
      return out;
    };
    const Pass at_end = pass(Vector::Zero(p), false);
    const Vector g = at_end.grad + s_lambda_beta_;
    const Vector delta = -solve_observed(g);
    const Vector beta_t = beta_ + delta;
    if (!beta_t.allFinite()) return std::nullopt;
    const Pass at_step = pass(delta, true);
    const double deviance = at_step.deviance.value();
    const double first_order = at_step.shift.weighted - edf_end_;
    const double moved = at_step.shift.moved;
    const double fell = at_step.shift.fell;
    if (!std::isfinite(deviance) || !std::isfinite(first_order) || !std::isfinite(moved) || !(fell < 1.0) ||
        !(at_step.fell_observed < 1.0) || !at_step.lev_dw.allFinite())
      return std::nullopt;
    // S_λβ̃ and β̃ᵀS_λβ̃ through the penalties' square roots.
    const std::vector<PenaltyRoot>& roots = penalty_roots(problem.roots, problem.penalties, problem.penalty_ranks, p);
    Vector s_beta_t = Vector::Zero(p);
    double pen_t = 0.0;
    Vector sk_beta_t;
    for (Index k = 0; k < m; ++k) {
      const auto kk = static_cast<std::size_t>(k);
      const double lam = std::exp(rho_[k]);
      pen_t += lam * penalty_products(roots[kk], problem.penalties[kk], beta_t, sk_beta_t);
      s_beta_t += lam * sk_beta_t;
    }
    const Vector grad_t = at_step.grad + s_beta_t;
    const Vector second = -solve_observed(grad_t);
    const double decrement = -0.5 * grad_t.dot(second);
    ShapeShift out;
    out.half_pen_dev = 0.5 * deviance + 0.5 * pen_t;
    out.half_pen_dev_error = std::abs(decrement) / (1.0 - at_step.fell_observed);
    out.half_log_det = 0.5 * first_order;
    out.log_det_error =
        0.25 * moved * moved * std::max(edf_end_, 0.0) / (1.0 - fell) + 0.5 * std::abs(at_step.lev_dw.dot(second));
    if (!std::isfinite(out.half_pen_dev) || !std::isfinite(out.half_pen_dev_error) ||
        !std::isfinite(out.half_log_det) || !std::isfinite(out.log_det_error))
      return std::nullopt;
    return out;
  }
  // ½·D + ½·β̂ᵀS_λβ̂ at the end under its own family value.
  double half_pen_dev_at_end() const noexcept { return f_end_; }

  // xᵢᵀH⁻¹xᵢ under the end's H (empty with fixed weights).
  const Vector& leverages() const { return leverage_; }

 private:
  static constexpr Index kRowBlock = 1024;
  // The largest share by which fixed weights may differ from the end's.
  static constexpr double kFixedShare = 1e-12;

  // The rows and columns start … start + size − 1 that hold every nonzero
  // entry of a penalty.
  struct BlockRange {
    Index start = 0;
    Index size = 0;
  };
  static BlockRange nonzero_range(const Matrix& s, Index p) {
    Index lo = p;
    Index hi = -1;
    for (Index a = 0; a < p; ++a)
      for (Index b = 0; b < p; ++b)
        if (s(a, b) != 0.0) {
          lo = std::min({lo, a, b});
          hi = std::max({hi, a, b});
        }
    if (hi < lo) return {};
    return {lo, hi - lo + 1};
  }
  static auto block_of(const Matrix& s, const BlockRange& r) { return s.block(r.start, r.start, r.size, r.size); }

  // What an observed link adds at the end: the observed weights, the factor
  // of H_D = XᵀW_oX + S_λ, and k = Xᵀ(∂w/∂η ∘ h).  False where H_D has no
  // factor or the fit carries no weight derivatives.
  bool build_observed(const PirlsProblem<F>& problem, const InnerFit& fit) {
    const Matrix& x = problem.x;
    const Index n = x.rows();
    const Index p = x.cols();
    if (!fit.dw_deta || fit.dw_deta->size() != n || fit.mu.size() != n || !fit.dw_deta->allFinite()) return false;
    const double* prior = problem.prior_weights ? problem.prior_weights->data() : nullptr;
    w_observed_.resize(n);
    for (Index i = 0; i < n; ++i)
      w_observed_[i] =
          observed_curvature_weight(family_, problem.y[i], fit.mu[i], eta_[i], prior != nullptr ? prior[i] : 1.0);
    if (!w_observed_.allFinite()) return false;
    // H_D and k through the design's row structure where its tables pay, as
    // the inner solve forms its systems.
    Matrix h;
    if (problem.local_span && span_system_applies(*problem.local_span)) {
      h = span_weighted_crossprod(*problem.local_span, w_observed_);
      h += assemble_penalty(problem.penalties, rho_, p);
    } else {
      GramWorkspace ws;
      weighted_system(x, w_observed_, nullptr, assemble_penalty(problem.penalties, rho_, p), ws, h, nullptr);
    }
    Result<Matrix> l = cholesky_factor(std::move(h));
    if (!l.ok() || !l.value().allFinite()) return false;
    observed_factor_ = std::move(l).value();
    if constexpr (kFixedWeights) {
      lev_dw_ = Vector::Zero(p);  // the weights do not move with η
    } else if (problem.local_span) {
      span_transposed_product(*problem.local_span, fit.dw_deta->cwiseProduct(leverage_), lev_dw_);
    } else {
      lev_dw_ = Vector::Zero(p);
      for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
        const Index b = std::min(kRowBlock, n - r0);
        lev_dw_.noalias() +=
            x.middleRows(r0, b).transpose() * fit.dw_deta->segment(r0, b).cwiseProduct(leverage_.segment(r0, b));
      }
    }
    return lev_dw_.allFinite();
  }

  // The rows r0 … r0 + b − 1 at the η̃ in the scratch's first row, under
  // `family` on an observed link: μ̃, the Fisher weights w̃ and ½∂dᵢ/∂ηᵢ =
  // −w̃ᵢ·(z̃ᵢ − η̃ᵢ) into the scratch's next three rows, and the largest share
  // by which the observed weights there fell below the end's raised into
  // `fell_observed`.
  void observed_rows(const PirlsProblem<F>& problem, const F& family, Index r0, Index b, double& fell_observed)
    requires(kObserved)
  {
    const double* prior = problem.prior_weights ? problem.prior_weights->data() : nullptr;
    const double* eta_t = scratch_.data();
    double* mu_t = scratch_.data() + kRowBlock;
    double* w_t = mu_t + kRowBlock;
    double* z_t = w_t + kRowBlock;
    for (Index i = 0; i < b; ++i) {
      const double a = prior != nullptr ? prior[r0 + i] : 1.0;
      const double yi = problem.y[r0 + i];
      mu_t[i] = family.linkinv(eta_t[i]);
      const WorkingPoint wp = working_point(family, yi, mu_t[i], eta_t[i], a);
      w_t[i] = wp.w;
      z_t[i] = wp.w * (wp.z - eta_t[i]);
      const double wo = observed_curvature_weight(family, yi, mu_t[i], eta_t[i], a);
      const double wo0 = w_observed_[r0 + i];
      if (wo0 > 0.0) fell_observed = std::max(fell_observed, (wo0 - wo) / wo0);
    }
  }

  // What the probes of one coordinate share, for the factor U of its penalty
  // (Sⱼ = UUᵀ, p x rank): H⁻¹U, UᵀH⁻¹U and UᵀH⁻¹S_λH⁻¹U, and on an observed
  // link H_D⁻¹U and UᵀH_D⁻¹U.  A way's probes move one coordinate after
  // another, so one is kept at a time.
  struct Coordinate {
    Index j = -1;
    Matrix hinv_u;
    Matrix g;
    Matrix v_s_v;
    Matrix hdinv_u;
    Matrix g_d;
  };

  // Y = L⁻¹U for the factor L of a matrix A: UᵀA⁻¹U = YᵀY (returned,
  // symmetrised) and A⁻¹U = L⁻ᵀY (left in `u`).
  static Matrix inverse_products(const Matrix& factor, Matrix& u) {
    factor.template triangularView<Eigen::Lower>().solveInPlace(u);
    const Matrix g = u.transpose() * u;
    factor.transpose().template triangularView<Eigen::Upper>().solveInPlace(u);
    return 0.5 * (g + g.transpose());
  }

  const Coordinate* coordinate(const PirlsProblem<F>& problem, Index j) {
    QUARN_CHECK(j >= 0 && j < static_cast<Index>(ranges_.size()), "ProbeScreen: coordinate outside the end");
    if (coordinate_.j == j) return coordinate_.g.cols() > 0 ? &coordinate_ : nullptr;
    coordinate_ = Coordinate{};
    coordinate_.j = j;
    const BlockRange& rj = ranges_[static_cast<std::size_t>(j)];
    if (rj.size == 0) return nullptr;
    const Index p = factor_.rows();
    const Matrix sb = block_of(problem.penalties[static_cast<std::size_t>(j)], rj);
    Eigen::SelfAdjointEigenSolver<Matrix> eig(sb);
    if (eig.info() != Eigen::Success) return nullptr;
    const Vector& ev = eig.eigenvalues();
    const double top = ev.cwiseAbs().maxCoeff();
    std::vector<Index> keep;
    for (Index i = 0; i < rj.size; ++i)
      if (ev[i] > 1e-10 * top) keep.push_back(i);
    if (keep.empty()) return nullptr;
    const Index r = static_cast<Index>(keep.size());
    Matrix u = Matrix::Zero(p, r);
    for (Index k = 0; k < r; ++k)
      u.col(k).segment(rj.start, rj.size) =
          eig.eigenvectors().col(keep[static_cast<std::size_t>(k)]) * std::sqrt(ev[keep[static_cast<std::size_t>(k)]]);
    if constexpr (kObserved) {
      coordinate_.hdinv_u = u;
      coordinate_.g_d = inverse_products(observed_factor_, coordinate_.hdinv_u);
    }
    coordinate_.g = inverse_products(factor_, u);
    coordinate_.hinv_u = std::move(u);
    coordinate_.v_s_v = Matrix::Zero(r, r);
    for (Index k = 0; k < static_cast<Index>(ranges_.size()); ++k) {
      const BlockRange& rk = ranges_[static_cast<std::size_t>(k)];
      if (rk.size == 0) continue;
      const auto hk = coordinate_.hinv_u.middleRows(rk.start, rk.size);
      coordinate_.v_s_v.noalias() +=
          std::exp(rho_[k]) * (hk.transpose() * (block_of(problem.penalties[static_cast<std::size_t>(k)], rk) * hk));
    }
    return &coordinate_;
  }

  // The terms of the criterion that move with a scale solved from the
  // penalised deviance.  Gamma: its solved scale φ, for
  // the penalised deviance dp and the edf: dp/(2φ) − ½·Mp·log(2πφ) −
  // n₊·k(φ), k(φ) = −log Γ(1/φ) − log(φ)/φ − 1/φ, at the φ that solves the
  // criterion's stationarity in φ; nothing where the criterion has no scale
  // there (dp ≤ 0, edf ≥ n₊).
  // For an estimated scale, φ = fl(dp/(n₊ − Mp), 1e-8) and the terms
  // dp/(2φ) + ½·(n₊ − Mp)·log(2πφ); nothing where dp ≤ 0, edf ≥ n₊ or
  // n₊ ≤ Mp.  Both rise with dp.
  std::optional<double> scale_part(double dp, double edf) const {
    const u64 rows = *solved_scale_rows_;
    if constexpr (EstimatedScaleFamily<F>) {
      const double free_rows = static_cast<double>(rows) - static_cast<double>(null_space_dim_);
      if (!(dp > 0.0) || !(edf < static_cast<double>(rows)) || !(free_rows > 0.0)) return std::nullopt;
      const double phi = fl(dp / std::max(free_rows, 1.0), 1e-8);
      const double value = dp / (2.0 * phi) + 0.5 * free_rows * std::log(kTwoPi * phi);
      if (!std::isfinite(value)) return std::nullopt;
      return value;
    } else {
      const ScaleSolve solved = solve_scale_newton(rows, null_space_dim_, dp, 0.0, edf);
      if (!solved.found) return std::nullopt;
      const double phi = solved.phi;
      const double xs = 1.0 / phi;
      const double k = (-ln_gamma(xs) - std::log(phi) * xs) - xs;
      const double value = dp / (2.0 * phi) - 0.5 * static_cast<double>(null_space_dim_) * std::log(kTwoPi * phi) -
                           static_cast<double>(rows) * k;
      if (!std::isfinite(value)) return std::nullopt;
      return value;
    }
  }

  F family_;  // the family value the end's fit was made with
  double scale_ = 1.0;
  std::optional<u64> solved_scale_rows_;
  u64 null_space_dim_ = 0;
  double scale_part_end_ = 0.0;
  std::vector<u64> ranks_;
  Vector rho_, beta_, eta_, w_, leverage_, grad_half_dev_, s_lambda_beta_;
  Matrix factor_;  // L of H = XᵀWX + S_λ at the end
  // Observed links: W_o at the end, L of H_D = XᵀW_oX + S_λ, k = Xᵀ(∂w/∂η ∘ h).
  Vector w_observed_, lev_dw_;
  Matrix observed_factor_;
  std::vector<BlockRange> ranges_;
  std::vector<PenaltyBlock> blocks_;  // the penalties' overlap blocks
  // The probes' rows, a block at a time (η̃, μ̃, w̃, and the unit deviances or
  // on an observed link ½∂dᵢ/∂ηᵢ; estimate_shape also ∂w̃ᵢ/∂ηᵢ·hᵢ), and the
  // tables of X·δ: kept so that a probe allocates no n-length memory.
  Vector scratch_ = Vector(5 * kRowBlock);
  SpanProductTables tables_;
  SpanTransposedSums transposed_;  // a probe's Xᵀ(½∂d/∂η) through the row structure
  double score_ = 0.0, f_end_ = 0.0, slog_end_ = 0.0, edf_end_ = 0.0;
  Coordinate coordinate_;
};

// The screen a policy over family F keeps: none (an empty placeholder) for
// the families the screen does not serve.
template <class F>
struct ProbeScreenSlot {
  using type = std::optional<int>;
};
template <ScreenableFamily F>
struct ProbeScreenSlot<F> {
  using type = std::optional<ProbeScreen<F>>;
};

}  // namespace quarn
