// A cheap estimate of the criterion at the probes of the second look
// (outer/second_look.hpp), for the families of known scale whose working
// weights are the Fisher information of a canonical link (Poisson,
// Bernoulli): the Laplace criterion
//   V(ρ) = ½·D(β̂) + ½·β̂ᵀS_λβ̂ + ½·log|XᵀWX + S_λ| − ½·log|S_λ|₊ + const.
//
// A probe moves one log smoothing parameter ρⱼ of an end point whose inner
// fit (β̂, η̂, W, the factor of H = XᵀWX + S_λ) is known.  With Sⱼ = UUᵀ (U of
// the penalty's rank r columns) and Δλ = λⱼ′ − λⱼ, the probe's Hessian at the
// end's weights is H′ = H + Δλ·UUᵀ, whose inverse and log-determinant follow
// from r x r matrices (Woodbury): M = I + Δλ·UᵀH⁻¹U, log|H′| = log|H| + log|M|.
// The estimate takes one Newton step of the penalised deviance from β̂ with
// that Hessian, β̃ = β̂ − H′⁻¹g (g the gradient of ½D + ½βᵀS′β at β̂), and
// scores it with
//   - the exact penalised deviance at β̃ (an upper bound on its minimum over
//     β, which β̃ approaches to second order),
//   - ½·log|H′| moved to the weights at β̃ to first order,
//     ½·Σᵢ (w̃ᵢ − wᵢ)·hᵢ, hᵢ = xᵢᵀH⁻¹xᵢ the end's leverages,
//   - the exact change of ½·log|S_λ|₊.
// Its error is estimated from the terms it leaves out: the cubic remainder
// of the deviance along the step (the exact penalised deviance at β̃ less the
// Newton model's value there), and the second-order term of the
// log-determinant, at most ¼·c²·edf′ for weights that moved by a share c at
// most, and the leverages' move under H′.  Cost per probe: one product X·δ
// (O(n·p)) and O(p²) solves; per coordinate O(p²·r), r its penalty's rank;
// per end point the leverages, which the criterion's evaluation there has
// formed already (else one O(n·p²) pass).  No n x p matrix is formed, and no
// p x p one beyond a copy of the end's factor.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "core/local_span_pass.hpp"
#include "core/weighted_gram.hpp"
#include "core/types.hpp"
#include "family/family.hpp"
#include "inner/pirls.hpp"
#include "outer/second_look.hpp"
#include "score/envelope/penalty_log_det.hpp"

namespace quarn {

template <class F>
concept ScreenableFamily = PirlsFamily<F> && ArrayFisherPoint<F> && F::pirls_takes_beta_start;

template <ScreenableFamily F>
class ProbeScreen {
 public:
  // The screen around the end ρ, whose inner fit is `fit` and exact score
  // `score`; nothing when the fit cannot serve (sizes that differ, values
  // that are not finite).  `leverages`, when given, are xᵢᵀH⁻¹xᵢ under that
  // fit's H (the criterion's, from its evaluation there), or are formed here.
  static std::optional<ProbeScreen> build(const PirlsProblem<F>& problem, const Vector& rho, const InnerFit& fit,
                                          double score, const Vector* leverages = nullptr) {
    const Matrix& x = problem.x;
    const Index n = x.rows();
    const Index p = x.cols();
    const Index m = static_cast<Index>(problem.penalties.size());
    if (n == 0 || p == 0 || m == 0 || rho.size() < m || fit.beta.size() != p || fit.eta.size() != n ||
        fit.working_weights.size() != n || fit.working_response.size() != n || fit.factor.rows() != p ||
        fit.factor.cols() != p || problem.y.size() != n || !std::isfinite(score) || !fit.beta.allFinite() ||
        !std::isfinite(fit.deviance) || !fit.factor.allFinite() || !fit.working_weights.allFinite())
      return std::nullopt;
    ProbeScreen s;
    s.rho_ = rho.head(m);
    s.score_ = score;
    s.beta_ = fit.beta;
    s.eta_ = fit.eta;
    s.w_ = fit.working_weights;
    s.factor_ = fit.factor;
    s.ranges_.reserve(static_cast<std::size_t>(m));
    s.s_lambda_beta_ = Vector::Zero(p);
    for (Index k = 0; k < m; ++k) {
      const Matrix& sk = problem.penalties[static_cast<std::size_t>(k)];
      QUARN_CHECK(sk.rows() >= p && sk.cols() >= p, "ProbeScreen: penalty smaller than the design");
      const BlockRange range = nonzero_range(sk, p);
      s.ranges_.push_back(range);
      if (range.size > 0)
        s.s_lambda_beta_.segment(range.start, range.size).noalias() +=
            std::exp(rho[k]) * (block_of(sk, range) * s.beta_.segment(range.start, range.size));
    }
    // ½·∂D/∂β at β̂ is −Xᵀ(w∘(z − η)); with the penalty, the gradient the
    // probes' Newton steps start from.
    s.grad_half_dev_ = Vector::Zero(p);
    for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
      const Index b = std::min(kRowBlock, n - r0);
      const Vector r = s.w_.segment(r0, b).cwiseProduct(fit.working_response.segment(r0, b) - s.eta_.segment(r0, b));
      s.grad_half_dev_.noalias() -= x.middleRows(r0, b).transpose() * r;
    }
    s.f_end_ = 0.5 * fit.deviance + 0.5 * s.beta_.dot(s.s_lambda_beta_);
    s.slog_end_ = penalty_log_det(problem.penalties, problem.penalty_ranks, problem.penalty_log_dets,
                                  problem.null_space_dim, s.rho_, p)
                      .value;
    // Leverages under H, xᵢᵀH⁻¹xᵢ = |L⁻¹xᵢ|², a few rows at a time (a block
    // of at most 2¹⁶ entries); edf = tr(H⁻¹XᵀWX) = Σᵢ wᵢhᵢ.
    if (leverages != nullptr && leverages->size() == n) {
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
    s.edf_end_ = s.w_.dot(s.leverage_);
    if (!std::isfinite(s.f_end_) || !std::isfinite(s.slog_end_) || !s.leverage_.allFinite() ||
        !std::isfinite(s.edf_end_))
      return std::nullopt;
    return s;
  }

  // The estimate at `probe`, which moves one smoothing coordinate of the
  // end; nothing for any other point, or where the estimate cannot be formed.
  std::optional<ProbeEstimate> estimate(const PirlsProblem<F>& problem, const Vector& probe) {
    const Index m = rho_.size();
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
    const BlockRange& rj = ranges_[static_cast<std::size_t>(j)];
    const double dlam = std::exp(probe[j]) - std::exp(rho_[j]);
    // M = I + Δλ·UᵀH⁻¹U; H′ is positive definite exactly when M is.
    const Matrix mm = Matrix::Identity(r, r) + dlam * c->g;
    Eigen::LLT<Matrix> llt(mm);
    if (llt.info() != Eigen::Success) return std::nullopt;
    double half_log_det_m = 0.0;
    for (Index i = 0; i < r; ++i) half_log_det_m += std::log(llt.matrixL()(i, i));
    // H′⁻¹v = H⁻¹v − Δλ·(H⁻¹U)·M⁻¹·(H⁻¹U)ᵀv.
    const auto solve_h = [&](const Vector& v) -> Vector {
      Vector out = factor_.template triangularView<Eigen::Lower>().solve(v);
      factor_.transpose().template triangularView<Eigen::Upper>().solveInPlace(out);
      out.noalias() -= dlam * (c->hinv_u * llt.solve(c->hinv_u.transpose() * v));
      return out;
    };
    const Matrix& sj = problem.penalties[static_cast<std::size_t>(j)];
    // Sⱼ·v on its block.
    const auto sj_times = [&](const Vector& v) -> Vector {
      Vector out = Vector::Zero(p);
      out.segment(rj.start, rj.size).noalias() = block_of(sj, rj) * v.segment(rj.start, rj.size);
      return out;
    };
    const Vector sj_beta = sj_times(beta_);
    const Vector g = grad_half_dev_ + s_lambda_beta_ + dlam * sj_beta;
    const Vector delta = -solve_h(g);
    const Vector beta_t = beta_ + delta;
    if (!beta_t.allFinite()) return std::nullopt;
    const double f_at_end = f_end_ + 0.5 * dlam * beta_.dot(sj_beta);
    const double f_model = f_at_end + 0.5 * g.dot(delta);
    // tr(H′⁻¹XᵀWX) − tr(H⁻¹XᵀWX) = −Δλ·tr(M⁻¹(UᵀH⁻¹U − UᵀH⁻¹S_λH⁻¹U)).
    const double edf_change = -dlam * llt.solve(c->g - c->v_s_v).trace();

    // One pass over X: the step's η, the deviance and weights at β̃.
    const double* prior = problem.prior_weights ? problem.prior_weights->data() : nullptr;
    const Vector ones = Vector::Ones(prior != nullptr ? 0 : kRowBlock);
    double deviance = 0.0;
    double first_order = 0.0;
    double moved = 0.0;
    Vector eta_t(kRowBlock), mu_t(kRowBlock), w_t(kRowBlock), z_t(kRowBlock);
    // X·δ through the design's row structure where it has one.
    SpanProductTables tables;
    if (problem.local_span) span_prepare_product(*problem.local_span, delta, tables);
    for (Index r0 = 0; r0 < n; r0 += kRowBlock) {
      const Index b = std::min(kRowBlock, n - r0);
      if (problem.local_span) {
        span_block_product(*problem.local_span, tables, r0, b, eta_t.data());
      } else {
        block_product(x, r0, b, delta, eta_t.data());
      }
      eta_t.head(b) += eta_.segment(r0, b);
      problem.family.linkinv_n(eta_t.data(), mu_t.data(), b);
      if (prior != nullptr) {
        deviance += problem.family.total_deviance(problem.y.segment(r0, b), mu_t.head(b),
                                                  problem.prior_weights->segment(r0, b));
      } else {
        deviance += problem.family.total_deviance(problem.y.segment(r0, b), mu_t.head(b), ones.head(b));
      }
      problem.family.fisher_point_n(problem.y.data() + r0, mu_t.data(), eta_t.data(),
                                    prior != nullptr ? prior + r0 : nullptr, w_t.data(), z_t.data(), b);
      for (Index i = 0; i < b; ++i) {
        const double w0 = w_[r0 + i];
        const double dw = w_t[i] - w0;
        first_order += dw * leverage_[r0 + i];
        if (w0 > 0.0) moved = std::max(moved, std::abs(dw) / w0);
      }
    }
    const double edf = edf_end_ + edf_change;
    if (!std::isfinite(deviance) || !std::isfinite(first_order)) return std::nullopt;
    // β̃ᵀS_λ′β̃, one penalty block at a time.
    double pen = 0.0;
    for (Index k = 0; k < m; ++k) {
      const BlockRange& rk = ranges_[static_cast<std::size_t>(k)];
      if (rk.size == 0) continue;
      const double lam = std::exp(k == j ? probe[j] : rho_[k]);
      const auto bk = beta_t.segment(rk.start, rk.size);
      pen += lam * bk.dot(block_of(problem.penalties[static_cast<std::size_t>(k)], rk) * bk);
    }
    const double f_probe = 0.5 * deviance + 0.5 * pen;
    Vector rho_probe = rho_;
    rho_probe[j] = probe[j];
    const double slog = penalty_log_det(problem.penalties, problem.penalty_ranks, problem.penalty_log_dets,
                                        problem.null_space_dim, rho_probe, p)
                            .value;
    if (!std::isfinite(slog)) return std::nullopt;
    ProbeEstimate out;
    out.value = score_ + (f_probe - f_end_) + half_log_det_m + 0.5 * first_order - 0.5 * (slog - slog_end_);
    // The first-order term read the end's leverages hᵢ, not hᵢ′: all of
    // hᵢ′ − hᵢ have Δλ's opposite sign, so Σ (w̃ᵢ − wᵢ)(hᵢ′ − hᵢ) is at most
    // c·Σ wᵢ·|hᵢ′ − hᵢ| = c·|edf′ − edf| in size.
    out.error = std::abs(f_probe - f_model) + 0.25 * moved * moved * std::max(edf, 0.0) +
                0.5 * moved * std::abs(edf_change);
    if (!std::isfinite(out.value) || !std::isfinite(out.error)) return std::nullopt;
    return out;
  }

 private:
  static constexpr Index kRowBlock = 1024;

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

  // What the probes of one coordinate share, for the factor U of its penalty
  // (Sⱼ = UUᵀ, p x rank): H⁻¹U, UᵀH⁻¹U and UᵀH⁻¹S_λH⁻¹U.  A way's probes
  // move one coordinate after another, so one is kept at a time.
  struct Coordinate {
    Index j = -1;
    Matrix hinv_u;
    Matrix g;
    Matrix v_s_v;
  };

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
    // Y = L⁻¹U: UᵀH⁻¹U = YᵀY, H⁻¹U = L⁻ᵀY.
    Matrix y = Matrix::Zero(p, r);
    for (Index k = 0; k < r; ++k)
      y.col(k).segment(rj.start, rj.size) =
          eig.eigenvectors().col(keep[static_cast<std::size_t>(k)]) * std::sqrt(ev[keep[static_cast<std::size_t>(k)]]);
    factor_.template triangularView<Eigen::Lower>().solveInPlace(y);
    Matrix g = y.transpose() * y;
    coordinate_.g = 0.5 * (g + g.transpose());
    factor_.transpose().template triangularView<Eigen::Upper>().solveInPlace(y);
    coordinate_.hinv_u = std::move(y);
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

  Vector rho_, beta_, eta_, w_, leverage_, grad_half_dev_, s_lambda_beta_;
  Matrix factor_;  // L of H = XᵀWX + S_λ at the end
  std::vector<BlockRange> ranges_;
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
