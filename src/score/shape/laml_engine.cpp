/*
 * Turns one inner fit into the LAML score and, by depth, its gradient and Hessian over the
 * smoothing and shape parameters together. The penalty pass leaves Sⱼβ̂ and β̂ᵀSⱼβ̂ for the score;
 * the gradient adds H⁻¹, the leverages and the first derivatives of β̂; the Hessian combines these
 * pair by pair. In the joint arrays smoothing entries come first and shape entries after them, so
 * an index below M selects the penalty terms. The derivatives rely on β̂ being a stationary point
 * of the penalised deviance.
 */
#include "score/shape/laml_engine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/constants.hpp"
#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "score/envelope/criterion_numerics.hpp"
#include "score/envelope/evaluation.hpp"
#include "score/envelope/penalty_log_det.hpp"

namespace quarn {
namespace {

// Tests dimensions alone, before anything is indexed; values are not looked at. With k = 0 the
// shape arrays must still be n x 0. Here kk counts pairs s ≤ t, so k = 2 asks for 3 columns:
// (0,0), (0,1), (1,1).
void check_jets(const ShapeJets& j, Index n, Index k, bool full, bool need_qee) {
  const Index kk = k * (k + 1) / 2;
  QUARN_CHECK(j.q_ev.rows() == n && j.q_ev.cols() == k && j.q_v.rows() == n && j.q_v.cols() == k,
              "laml_evaluate: shape deviance derivatives not n x k");
  QUARN_CHECK(j.w_e.size() == n && j.w_v.rows() == n && j.w_v.cols() == k,
              "laml_evaluate: working-weight derivatives not of n rows and k columns");
  QUARN_CHECK(!need_qee || j.q_ee.size() == n, "laml_evaluate: objective curvature not of length n");
  if (!full) return;
  QUARN_CHECK(j.q_eee.size() == n && j.w_ee.size() == n, "laml_evaluate: third derivatives not of length n");
  QUARN_CHECK(j.q_eev.rows() == n && j.q_eev.cols() == k && j.w_ev.rows() == n && j.w_ev.cols() == k,
              "laml_evaluate: mixed derivatives not n x k");
  QUARN_CHECK(j.q_vv.rows() == n && j.q_vv.cols() == kk && j.q_evv.rows() == n && j.q_evv.cols() == kk &&
                  j.w_vv.rows() == n && j.w_vv.cols() == kk,
              "laml_evaluate: shape-pair derivatives not n x k(k+1)/2");
}

}  // namespace

Result<LamlResult> laml_evaluate(const LamlInputs& in, const ShapeJets* jets, const LamlScalars& sc,
                                 const std::optional<ScoreCurvature>& curv, LamlDepth depth) {
  const InnerFit& fit = in.fit;
  const Matrix& x = in.x;
  const Index m = static_cast<Index>(in.penalties.size());
  const Index p = static_cast<Index>(fit.p);
  const Index n = static_cast<Index>(fit.n);
  QUARN_CHECK(in.rho.size() >= m, "laml_evaluate: fewer log smoothing parameters than penalties");
  QUARN_CHECK(static_cast<Index>(in.ranks.size()) >= m && static_cast<Index>(in.log_dets.size()) >= m,
              "laml_evaluate: fewer penalty ranks or log-determinants than penalties");
  QUARN_CHECK(fit.beta.size() == p && fit.factor.rows() == p && fit.factor.cols() == p,
              "laml_evaluate: fit coefficients or factor do not match p");
  QUARN_CHECK(x.rows() == n && x.cols() == p, "laml_evaluate: design is not n x p of the fit");
  // At Score depth k is 0 and the jets are not read, so a null pointer is accepted; at a greater
  // depth null becomes −1, which the next check turns into a fault.
  const Index k = depth == LamlDepth::Score ? 0 : (jets != nullptr ? jets->q_v.cols() : -1);
  QUARN_CHECK(k >= 0, "laml_evaluate: gradient requested without derivative arrays");
  QUARN_CHECK(depth == LamlDepth::Score || (sc.ls_v.size() == k && (sc.log_phi_v.size() == 0 || sc.log_phi_v.size() == k)),
              "laml_evaluate: saturated-term gradient not of length k");
  QUARN_CHECK(depth != LamlDepth::Full || (sc.ls_vv.rows() == k && sc.ls_vv.cols() == k),
              "laml_evaluate: saturated-term Hessian not k x k");
  const bool full = depth == LamlDepth::Full;
  if (jets != nullptr && depth != LamlDepth::Score) check_jets(*jets, n, k, full, !jets->w_is_objective);

  // The per-penalty pass.
  const Vector lambda = in.rho.head(m).array().exp().matrix();
  Matrix u(p, m);
  Vector bsb(m);
  double pen = 0.0;
  QUARN_CHECK(in.roots == nullptr || static_cast<Index>(in.roots->size()) == m,
              "laml_evaluate: not one penalty root per penalty");
  Vector s_beta;
  for (Index j = 0; j < m; ++j) {
    const Matrix& s = in.penalties[static_cast<std::size_t>(j)];
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "laml_evaluate: penalty smaller than p x p");
    const auto jj = static_cast<std::size_t>(j);
    // The call returns the quadratic form and leaves Sⱼβ̂ in s_beta. Both are stored without λⱼ,
    // which each later use multiplies in; scaling them here would count it twice.
    bsb[j] = in.roots != nullptr ? penalty_products((*in.roots)[jj], s, fit.beta, s_beta)
                                 : penalty_products(penalty_root(s, p, in.ranks[jj]), s, fit.beta, s_beta);
    u.col(j) = s_beta;
    pen += lambda[j] * bsb[j];
  }
  const PenaltyLogDet slog =
      penalty_log_det(in.penalties, in.ranks, in.log_dets, in.null_space_dim, in.rho.head(m), p);
  double half_log_det = 0.0;
  if (curv) {
    half_log_det = curv->half_log_det;
  } else {
    // The determinant of H is the squared product of the factor's diagonal, so this sum is already
    // half the log-determinant: a diagonal of 2 and 3 gives ln 6 = ½·ln 36.
    for (Index i = 0; i < p; ++i) half_log_det += std::log(fit.factor(i, i));
  }
  const double mp = static_cast<double>(in.null_space_dim);
  const double qhat = 0.5 * (fit.deviance + pen);
  const double scale_inv = std::exp(-sc.log_phi);
  LamlResult out;
  out.score = qhat * scale_inv - sc.ls + half_log_det - 0.5 * slog.value - 0.5 * mp * (kLog2Pi + sc.log_phi);
  // Has to come before jets is dereferenced, which may be null at this depth.
  if (depth == LamlDepth::Score) return out;

  const ShapeJets& jt = *jets;
  const Index kk = m + k;
  Matrix h_inv = curv ? curv->h_inv : cholesky_inverse(fit.factor);
  // Catches a ScoreCurvature built for the score alone, whose inverse is empty.
  QUARN_CHECK(h_inv.rows() == p && h_inv.cols() == p, "laml_evaluate: score H inverse is not p x p");
  Vector trace(m);
  for (Index j = 0; j < m; ++j)
    trace[j] = envelope_detail::trace_of_product(h_inv, in.penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p));

  // H_D⁻¹: the score's H⁻¹ when W is the curvature of Q.
  const bool own_hd = !jt.w_is_objective;
  Matrix hd_inv_own;
  if (own_hd) {
    double unused = 0.0;
    const char* singular = "shape criterion: the Hessian of the penalised deviance is singular";
    // A non-finite curvature gets the same error as a singular matrix, before it can enter the
    // factorisation.
    if (!jt.q_ee.allFinite()) return QuarnError::linalg(singular);
    Matrix s_total = assemble_penalty(in.penalties, in.rho.head(m), p);
    // The curvature of Q may be negative in some rows, so an indefinite H_D is accepted as long as
    // it can be inverted. Its log-determinant is dropped because the score takes that of H.
    const bool inverted = envelope_detail::invert_weighted_matrix(x, jt.q_ee, std::move(s_total),
                                                                  /*allow_indefinite=*/true, &hd_inv_own, unused);
    if (!inverted) return QuarnError::linalg(singular);
  }
  const Matrix& hd_inv = own_hd ? hd_inv_own : h_inv;

  // Fₐ and Bₐ = −H_D⁻¹Fₐ.
  Matrix f(p, kk);
  for (Index j = 0; j < m; ++j) f.col(j) = u.col(j) * lambda[j];
  if (k > 0) f.rightCols(k).noalias() = x.transpose() * jt.q_ev;
  const Matrix b = -(hd_inv * f);

  // Leverages and Eₐ = X·Bₐ in one pass over X.
  envelope_detail::LeveragePass pass = envelope_detail::leverage_pass(x, h_inv, b, nullptr);
  if (pass.interrupted) return QuarnError::interrupted();
  const Vector& h = pass.h;
  const Matrix& e = pass.xb;
  Matrix wdot(n, kk);
  // W moves with every outer parameter through η̂; a shape parameter also enters W directly, while
  // ρ does not.
  for (Index a = 0; a < kk; ++a) {
    wdot.col(a) = jt.w_e.cwiseProduct(e.col(a));
    if (a >= m) wdot.col(a) += jt.w_v.col(a - m);
  }

  // Explicit derivatives of Q̂ and ℓ.
  Vector q1(kk), l1 = Vector::Zero(kk);
  for (Index j = 0; j < m; ++j) q1[j] = 0.5 * lambda[j] * bsb[j];
  for (Index s = 0; s < k; ++s) {
    q1[m + s] = jt.q_v.col(s).sum();
    // ℓ does not depend on ρ, and an empty log_phi_v leaves l1 at zero, which removes the scale's
    // derivative terms below.
    if (sc.log_phi_v.size() == k) l1[m + s] = sc.log_phi_v[s];
  }

  // Q is stationary in β at β̂, so Q̂ moves by its explicit derivatives alone.
  const Vector& qa = q1;
  out.gradient.resize(kk);
  for (Index a = 0; a < kk; ++a) {
    // The term −Q̂ℓₐ comes from differentiating e^(−ℓ). The dot product equals tr(H⁻¹Xᵀdiag(Ẇₐ)X)
    // without forming that matrix: a single row with h = 0.5 and Ẇ = 0.2 adds ½·0.1 = 0.05. The
    // direct move of H through λₐSₐ is added below for smoothing entries.
    double g = scale_inv * (qa[a] - qhat * l1[a]) + 0.5 * h.dot(wdot.col(a)) - 0.5 * mp * l1[a];
    if (a < m) {
      g += 0.5 * lambda[a] * trace[a] - 0.5 * slog.gradient[a];
    } else {
      g -= sc.ls_v[a - m];
    }
    out.gradient[a] = g;
  }
  if (!full) return out;

  // ---- Hessian ----
  // The second derivatives of β̂ solve H_D·Bₐᵦ = −Rₐᵦ; all of Bₐᵦ enters as
  // gᵀBₐᵦ = −(H_D⁻ᵀg)ᵀRₐᵦ with g = ½Xᵀ(W′⊙h).
  const std::vector<Matrix> grams = in.grams_by_kernels ? envelope_detail::weighted_grams_by_kernels(x, wdot)
                                                         : envelope_detail::weighted_grams(x, wdot);
  std::vector<Matrix> pa(static_cast<std::size_t>(kk));
  for (Index a = 0; a < kk; ++a) {
    Matrix ha = grams[static_cast<std::size_t>(a)];
    if (a < m) ha += lambda[a] * in.penalties[static_cast<std::size_t>(a)].topLeftCorner(p, p);
    // Keeping H⁻¹Hₐ per entry lets the pair loop take tr(H⁻¹HₐH⁻¹Hᵦ) from two stored matrices.
    pa[static_cast<std::size_t>(a)].noalias() = h_inv * ha;
  }
  const Vector& ht = h;
  // ev = 2·H_D⁻ᵀg.
  const Vector gvec = x.transpose() * jt.w_e.cwiseProduct(ht);
  // Carrying twice the solution makes eᵀRₐᵦ a part of tr(H⁻¹Hₐᵦ), so the common ½ at the end
  // covers it too. H_D⁻¹ is symmetric, hence no transpose.
  const Vector ev = hd_inv * gvec;
  const Vector xe = x * ev;
  Matrix se(p, m);
  for (Index j = 0; j < m; ++j) se.col(j).noalias() = in.penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p) * ev;
  const Vector hw2 = ht.cwiseProduct(jt.w_ee);
  const Vector xq3 = xe.cwiseProduct(jt.q_eee);
  // Q̂ₐᵦ = ∂²Q + FₐᵀBᵦ (H_D·Bᵦ = −Fᵦ).

  out.hessian.resize(kk, kk);
  // Pairs with bb ≥ a are computed and mirrored, which keeps the result exactly symmetric. As
  // shape entries come last, a shape a implies a shape bb; the one mixed case is a smoothing a
  // with a shape bb.
  for (Index a = 0; a < kk; ++a) {
    const bool a_sh = a >= m;
    const Index s = a - m;
    for (Index bb = a; bb < kk; ++bb) {
      const bool b_sh = bb >= m;
      const Index t = bb - m;
      double qab = f.col(a).dot(b.col(bb));
      // Since λ = e^ρ, ½λβ̂ᵀSβ̂ is its own second derivative in ρ; two different penalties have no
      // explicit cross term.
      if (a == bb && !a_sh) qab += 0.5 * lambda[a] * bsb[a];
      if (a_sh && b_sh) qab += jt.q_vv.col(shape_pair(s, t, k)).sum();
      // Product rule on Q̂·e^(−ℓ); ℓ is linear in v, so no second derivative of ℓ appears.
      double v = scale_inv * (qab - qa[a] * l1[bb] - qa[bb] * l1[a] + qhat * l1[a] * l1[bb]);
      if (a_sh && b_sh) v -= sc.ls_vv(s, t);
      // tr(H⁻¹Hₐᵦ): the weight terms without W′⊙Eₐᵦ (Ẅ⁰), then the Bₐᵦ terms.
      double trw = 0.0, rhs = 0.0;
      // trw sums hᵢ times the part of Wᵢ's second derivative that does not need Bₐᵦ, and rhs sums
      // the row part of eᵀRₐᵦ. Two smoothing entries leave just the Eₐ⊙Eᵦ terms; a shape entry
      // adds its mixed term, and two add the pair term.
      for (Index i = 0; i < n; ++i) {
        const double eab = e(i, a) * e(i, bb);
        double w2 = hw2[i] * eab;
        double r3 = xq3[i] * eab;
        if (a_sh) {
          w2 += ht[i] * jt.w_ev(i, s) * e(i, bb);
          r3 += xe[i] * jt.q_eev(i, s) * e(i, bb);
        }
        if (b_sh) {
          w2 += ht[i] * jt.w_ev(i, t) * e(i, a);
          r3 += xe[i] * jt.q_eev(i, t) * e(i, a);
        }
        if (a_sh && b_sh) {
          // With k = 3 the pair (1, 2) is column 4, after the three pairs starting at 0 and (1,
          // 1).
          const Index st = shape_pair(s, t, k);
          w2 += ht[i] * jt.w_vv(i, st);
          r3 += xe[i] * jt.q_evv(i, st);
        }
        trw += w2;
        rhs += r3;
      }
      // The penalty part of eᵀRₐᵦ, with S applied to e beforehand so that each pair costs dot
      // products only.
      if (!b_sh) rhs += lambda[bb] * se.col(bb).dot(b.col(a));
      if (!a_sh) rhs += lambda[a] * se.col(a).dot(b.col(bb));
      if (a == bb && !a_sh) rhs += lambda[a] * se.col(a).dot(fit.beta);
      // Subtracted because H_D·Bₐᵦ = −Rₐᵦ.
      double tr_hab = trw - rhs;
      if (a == bb && !a_sh) tr_hab += lambda[a] * trace[a];
      const double tt =
          envelope_detail::trace_of_product(pa[static_cast<std::size_t>(a)], pa[static_cast<std::size_t>(bb)]);
      v += 0.5 * (tr_hab - tt);
      if (!a_sh && !b_sh) v -= 0.5 * slog.hessian(a, bb);
      out.hessian(a, bb) = v;
      out.hessian(bb, a) = v;
    }
  }
  return out;
}

}  // namespace quarn
