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


void check_jets(const ShapeJets& j, Index n, Index k, bool full, bool need_qee, bool need_w) {
  const Index kk = k * (k + 1) / 2;
  QUARN_CHECK(j.q_ev.rows() == n && j.q_ev.cols() == k && j.q_v.rows() == n && j.q_v.cols() == k,
              "laml_evaluate: shape deviance derivatives not n x k");
  QUARN_CHECK(j.w_e.size() == n && j.w_v.rows() == n && j.w_v.cols() == k,
              "laml_evaluate: working-weight derivatives not of n rows and k columns");
  QUARN_CHECK(!need_qee || j.q_ee.size() == n, "laml_evaluate: objective curvature not of length n");
  QUARN_CHECK(!need_w || j.w.size() == n, "laml_evaluate: working weights not of length n");
  if (!full) return;
  QUARN_CHECK(j.q_eee.size() == n && j.w_ee.size() == n, "laml_evaluate: third derivatives not of length n");
  QUARN_CHECK(j.q_eev.rows() == n && j.q_eev.cols() == k && j.w_ev.rows() == n && j.w_ev.cols() == k,
              "laml_evaluate: mixed derivatives not n x k");
  QUARN_CHECK(j.q_vv.rows() == n && j.q_vv.cols() == kk && j.q_evv.rows() == n && j.q_evv.cols() == kk &&
                  j.w_vv.rows() == n && j.w_vv.cols() == kk,
              "laml_evaluate: shape-pair derivatives not n x k(k+1)/2");
}

struct MaxDiagonal {
  Index index = 0;
  double value = 0.0;
  double sign = 1.0;
  bool active = false;  // |value| > 1: the ridge follows the diagonal
};

// The first entry of largest magnitude (NaN entries never chosen past the first).
MaxDiagonal max_diagonal(const Vector& d) {
  MaxDiagonal out;
  if (d.size() == 0) return out;
  for (Index i = 1; i < d.size(); ++i)
    if (std::abs(d[i]) > std::abs(d[out.index])) out.index = i;
  out.value = d[out.index];
  out.sign = out.value < 0.0 ? -1.0 : 1.0;
  out.active = std::abs(out.value) > 1.0;
  return out;
}

}  // namespace

Result<LamlResult> laml_evaluate(const LamlInputs& in, const ShapeJets* jets, const LamlScalars& sc,
                                 const std::optional<ScoreCurvature>& curv, RidgeRule ridge, LamlDepth depth) {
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
  const Index k = depth == LamlDepth::Score ? 0 : (jets != nullptr ? jets->q_v.cols() : -1);
  QUARN_CHECK(k >= 0, "laml_evaluate: gradient requested without derivative arrays");
  QUARN_CHECK(depth == LamlDepth::Score || (sc.ls_v.size() == k && (sc.log_phi_v.size() == 0 || sc.log_phi_v.size() == k)),
              "laml_evaluate: saturated-term gradient not of length k");
  QUARN_CHECK(depth != LamlDepth::Full || (sc.ls_vv.rows() == k && sc.ls_vv.cols() == k),
              "laml_evaluate: saturated-term Hessian not k x k");
  const bool full = depth == LamlDepth::Full;
  const bool has_ridge = ridge.coef != 0.0;
  const bool obj_ridge = ridge.objective_coef != 0.0;
  if (jets != nullptr && depth != LamlDepth::Score)
    check_jets(*jets, n, k, full, !jets->w_is_objective || has_ridge || obj_ridge, has_ridge || obj_ridge);

  // The per-penalty pass.
  const Vector lambda = in.rho.head(m).array().exp().matrix();
  Matrix u(p, m);
  Vector bsb(m);
  double pen = 0.0;
  for (Index j = 0; j < m; ++j) {
    const Matrix& s = in.penalties[static_cast<std::size_t>(j)];
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "laml_evaluate: penalty smaller than p x p");
    u.col(j).noalias() = s.topLeftCorner(p, p) * fit.beta;
    bsb[j] = fit.beta.dot(u.col(j));
    pen += lambda[j] * bsb[j];
  }
  const PenaltyLogDet slog =
      penalty_log_det(in.penalties, in.ranks, in.log_dets, in.null_space_dim, in.rho.head(m), p);
  double half_log_det = 0.0;
  if (curv) {
    half_log_det = curv->half_log_det;
  } else {
    for (Index i = 0; i < p; ++i) half_log_det += std::log(fit.factor(i, i));
  }
  const double mp = static_cast<double>(in.null_space_dim);
  const double qhat = 0.5 * (fit.deviance + pen);
  const double scale_inv = std::exp(-sc.log_phi);
  LamlResult out;
  out.score = qhat * scale_inv - sc.ls + half_log_det - 0.5 * slog.value - 0.5 * mp * (kLog2Pi + sc.log_phi);
  if (depth == LamlDepth::Score) return out;

  const ShapeJets& jt = *jets;
  const Index kk = m + k;
  Matrix h_inv = curv ? curv->h_inv : cholesky_inverse(fit.factor);
  QUARN_CHECK(h_inv.rows() == p && h_inv.cols() == p, "laml_evaluate: score H inverse is not p x p");
  Vector trace(m);
  for (Index j = 0; j < m; ++j)
    trace[j] = envelope_detail::trace_of_product(h_inv, in.penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p));

  // Diagonals of XᵀWX and XᵀWX + S(ρ), for the ridges.
  Vector diag_g, diag_h;
  if (has_ridge || obj_ridge) {
    // Row by row (X is stored by rows), without an n x p temporary.
    diag_g = Vector::Zero(p);
    for (Index i = 0; i < n; ++i) diag_g.noalias() += x.row(i).transpose().cwiseAbs2() * jt.w[i];
    diag_h = diag_g;
    for (Index j = 0; j < m; ++j)
      diag_h += lambda[j] * in.penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p).diagonal();
  }
  // The objective ridge ε_o = c·max(1, |d_a|) at the first entry a of largest
  // magnitude; it moves (with d_a, when |d_a| > 1) through W and S(ρ).
  const MaxDiagonal mo = obj_ridge ? max_diagonal(ridge.objective_with_penalty ? diag_h : diag_g) : MaxDiagonal{};
  const double eps_o = obj_ridge ? ridge.objective_coef * std::max(1.0, std::abs(mo.value)) : 0.0;
  const double deps_o = obj_ridge && mo.active ? ridge.objective_coef * mo.sign : 0.0;

  // H_D⁻¹: the score's H⁻¹ when W is the curvature of Q and no ridge is added.
  const bool own_hd = !jt.w_is_objective || has_ridge || obj_ridge;
  Matrix hd_inv_own;
  if (own_hd) {
    double unused = 0.0;
    bool inverted = false;
    const char* singular = "shape criterion: the Hessian of the penalised deviance is singular";
    if (!jt.q_ee.allFinite()) return QuarnError::linalg(singular);
    if (has_ridge && !curv && jt.w.size() == n && jt.q_ee == jt.w) {
      // The factor is that of XᵀWX + S(ρ) + ε_s·I with W = the curvature of
      // Q: H_D differs from it by the ridges alone, and no gram is formed.
      const double eps_s = ridge.coef * std::max(1.0, std::abs(max_diagonal(diag_h).value));
      Matrix hd = fit.factor * fit.factor.transpose();
      hd.diagonal().array() += eps_o - eps_s;
      inverted = envelope_detail::invert_symmetric(std::move(hd), /*allow_indefinite=*/true, &hd_inv_own, unused);
    } else {
      Matrix s_total = assemble_penalty(in.penalties, in.rho.head(m), p);
      s_total.diagonal().array() += eps_o;
      inverted = envelope_detail::invert_weighted_matrix(x, jt.q_ee, std::move(s_total), /*allow_indefinite=*/true,
                                                         &hd_inv_own, unused);
    }
    if (!inverted) return QuarnError::linalg(singular);
  }
  const Matrix& hd_inv = own_hd ? hd_inv_own : h_inv;

  // Fₐ and Bₐ = −H_D⁻¹Fₐ; with the objective ridge the stationarity condition
  // Xᵀ(½d′) + S(ρ)β + ε_o·β = 0 adds ε_o's own derivatives: ∂ε_o/∂θₐ·β̂ to Fₐ
  // and β̂·∇_βε_oᵀ (rank one) to H_D.
  Matrix f(p, kk);
  for (Index j = 0; j < m; ++j) f.col(j) = u.col(j) * lambda[j];
  if (k > 0) f.rightCols(k).noalias() = x.transpose() * jt.q_ev;
  Vector xa2;
  if (deps_o != 0.0) {
    xa2 = x.col(mo.index).array().square().matrix();
    for (Index j = 0; j < m && ridge.objective_with_penalty; ++j)
      f.col(j) += (deps_o * lambda[j] * in.penalties[static_cast<std::size_t>(j)](mo.index, mo.index)) * fit.beta;
    for (Index s = 0; s < k; ++s) f.col(m + s) += (deps_o * xa2.dot(jt.w_v.col(s))) * fit.beta;
  }
  Matrix b = -(hd_inv * f);
  if (deps_o != 0.0) {
    // Sherman–Morrison for H_D + β̂vᵀ, v = ∇_βε_o = c·sign·Xᵀ(x²_·a ⊙ W′).
    const Vector v = deps_o * (x.transpose() * xa2.cwiseProduct(jt.w_e));
    const Vector hu = hd_inv * fit.beta;
    const double denom = 1.0 + v.dot(hu);
    b -= hu * ((v.transpose() * b) / denom);
  }

  // Leverages and Eₐ = X·Bₐ in one pass over X.
  envelope_detail::LeveragePass pass = envelope_detail::leverage_pass(x, h_inv, b, nullptr);
  if (pass.interrupted) return QuarnError::interrupted();
  const Vector& h = pass.h;
  const Matrix& e = pass.xb;
  Matrix wdot(n, kk);
  for (Index a = 0; a < kk; ++a) {
    wdot.col(a) = jt.w_e.cwiseProduct(e.col(a));
    if (a >= m) wdot.col(a) += jt.w_v.col(a - m);
  }

  // Explicit derivatives of Q̂ and ℓ.
  Vector q1(kk), l1 = Vector::Zero(kk);
  for (Index j = 0; j < m; ++j) q1[j] = 0.5 * lambda[j] * bsb[j];
  for (Index s = 0; s < k; ++s) {
    q1[m + s] = jt.q_v.col(s).sum();
    if (sc.log_phi_v.size() == k) l1[m + s] = sc.log_phi_v[s];
  }

  // The ridges' first derivatives along every θₐ: ε_s (score) and ε_o
  // (objective) move with the working weights at their diagonal entry and,
  // where they scale with S(ρ), with λₐ.
  const MaxDiagonal mh = has_ridge ? max_diagonal(diag_h) : MaxDiagonal{};
  const double kap_s = has_ridge && mh.active ? ridge.coef * mh.sign : 0.0;
  Vector xs2;  // the squared column of X at the score ridge's entry
  if (kap_s != 0.0) xs2 = x.col(mh.index).array().square().matrix();
  auto penalty_at = [&](Index j, Index at) { return in.penalties[static_cast<std::size_t>(j)](at, at); };
  Vector deps_s = Vector::Zero(kk), deps_ob = Vector::Zero(kk);
  for (Index a = 0; a < kk; ++a) {
    if (kap_s != 0.0) {
      deps_s[a] = xs2.dot(wdot.col(a));
      if (a < m) deps_s[a] += lambda[a] * penalty_at(a, mh.index);
      deps_s[a] *= kap_s;
    }
    if (deps_o != 0.0) {
      deps_ob[a] = xa2.dot(wdot.col(a));
      if (a < m && ridge.objective_with_penalty) deps_ob[a] += lambda[a] * penalty_at(a, mo.index);
      deps_ob[a] *= deps_o;
    }
  }
  const double tr_hinv = kap_s != 0.0 ? h_inv.trace() : 0.0;

  // Q is stationary up to the objective ridge: ∂Q/∂β = −ε_o·β̂.
  Vector qa(kk);
  for (Index a = 0; a < kk; ++a) qa[a] = q1[a] - eps_o * fit.beta.dot(b.col(a));
  out.gradient.resize(kk);
  for (Index a = 0; a < kk; ++a) {
    double g = scale_inv * (qa[a] - qhat * l1[a]) + 0.5 * h.dot(wdot.col(a)) - 0.5 * mp * l1[a];
    if (a < m) {
      g += 0.5 * lambda[a] * trace[a] - 0.5 * slog.gradient[a];
    } else {
      g -= sc.ls_v[a - m];
    }
    // ½·log|H + ε_s·I| moves by ½·tr(H⁻¹)·∂ε_s.
    if (kap_s != 0.0) g += 0.5 * tr_hinv * deps_s[a];
    out.gradient[a] = g;
  }
  if (!full) return out;

  // ---- Hessian ----
  // With the ridges, Hₐ gains ∂ε_s·I and Hₐᵦ gains ∂²ε_s·I, whose weight
  // part joins the leverages as h̃ = h + tr(H⁻¹)·κ_s·x²_·a; the second
  // derivatives of β̂ solve J·Bₐᵦ = −R̃ₐᵦ with J = H_D + β̂vᵀ and R̃ the
  // ridge-free right-hand side plus β̂·∂²ε_o (without its W′⊙Eₐᵦ part, which
  // is J's rank-one term) + ∂ₐε_o·Bᵦ + ∂ᵦε_o·Bₐ; Q̂ moves with Bₐᵦ through
  // −ε_o·β̂ᵀBₐᵦ.  All of Bₐᵦ enters as gᵀBₐᵦ = −(J⁻ᵀg)ᵀR̃ₐᵦ with
  // g = ½Xᵀ(W′⊙h̃) − ε_o·β̂.
  const bool ridged = has_ridge || obj_ridge;
  const std::vector<Matrix> grams = envelope_detail::weighted_grams(x, wdot);
  std::vector<Matrix> pa(static_cast<std::size_t>(kk));
  for (Index a = 0; a < kk; ++a) {
    Matrix ha = grams[static_cast<std::size_t>(a)];
    if (a < m) ha += lambda[a] * in.penalties[static_cast<std::size_t>(a)].topLeftCorner(p, p);
    if (kap_s != 0.0) ha.diagonal().array() += deps_s[a];
    pa[static_cast<std::size_t>(a)].noalias() = h_inv * ha;
  }
  Vector ht = h;
  if (kap_s != 0.0) ht += (tr_hinv * kap_s) * xs2;
  // ev = 2·J⁻ᵀg.
  Vector gvec = x.transpose() * jt.w_e.cwiseProduct(ht);
  if (eps_o != 0.0) gvec -= (2.0 * eps_o) * fit.beta;
  Vector ev = hd_inv * gvec;
  if (deps_o != 0.0) {
    // Jᵀ = H_D + vβ̂ᵀ: Sherman–Morrison with v = ∇_βε_o.
    const Vector v = deps_o * (x.transpose() * xa2.cwiseProduct(jt.w_e));
    const Vector hv = hd_inv * v;
    ev -= hv * (fit.beta.dot(ev) / (1.0 + fit.beta.dot(hv)));
  }
  const Vector xe = x * ev;
  Matrix se(p, m);
  for (Index j = 0; j < m; ++j) se.col(j).noalias() = in.penalties[static_cast<std::size_t>(j)].topLeftCorner(p, p) * ev;
  const Vector hw2 = ht.cwiseProduct(jt.w_ee);
  const Vector xq3 = xe.cwiseProduct(jt.q_eee);
  const double ev_beta = ev.dot(fit.beta);
  // Without a ridge Q̂ₐᵦ = ∂²Q + FₐᵀBᵦ (H_D·Bᵦ = −Fᵦ); with one, FₐᵀBᵦ +
  // FᵦᵀBₐ + BₐᵀQ_ββBᵦ, F the ridge-free cross derivatives of Q.
  Matrix f0, sb;
  if (ridged) {
    f0.resize(p, kk);
    for (Index j = 0; j < m; ++j) f0.col(j) = u.col(j) * lambda[j];
    if (k > 0) f0.rightCols(k).noalias() = x.transpose() * jt.q_ev;
    sb.noalias() = assemble_penalty(in.penalties, in.rho.head(m), p) * b;
  }

  out.hessian.resize(kk, kk);
  for (Index a = 0; a < kk; ++a) {
    const bool a_sh = a >= m;
    const Index s = a - m;
    for (Index bb = a; bb < kk; ++bb) {
      const bool b_sh = bb >= m;
      const Index t = bb - m;
      double qab = 0.0;
      if (ridged) {
        qab = f0.col(a).dot(b.col(bb)) + f0.col(bb).dot(b.col(a)) + sb.col(a).dot(b.col(bb));
        for (Index i = 0; i < n; ++i) qab += jt.q_ee[i] * e(i, a) * e(i, bb);
      } else {
        qab = f.col(a).dot(b.col(bb));
      }
      if (a == bb && !a_sh) qab += 0.5 * lambda[a] * bsb[a];
      if (a_sh && b_sh) qab += jt.q_vv.col(shape_pair(s, t, k)).sum();
      double v = scale_inv * (qab - qa[a] * l1[bb] - qa[bb] * l1[a] + qhat * l1[a] * l1[bb]);
      if (a_sh && b_sh) v -= sc.ls_vv(s, t);
      // tr(H⁻¹Hₐᵦ): the weight terms without W′⊙Eₐᵦ (Ẅ⁰), then the Bₐᵦ terms.
      double trw = 0.0, rhs = 0.0, tro = 0.0;
      for (Index i = 0; i < n; ++i) {
        const double eab = e(i, a) * e(i, bb);
        double w0 = jt.w_ee[i] * eab;
        double w2 = hw2[i] * eab;
        double r3 = xq3[i] * eab;
        if (a_sh) {
          w0 += jt.w_ev(i, s) * e(i, bb);
          w2 += ht[i] * jt.w_ev(i, s) * e(i, bb);
          r3 += xe[i] * jt.q_eev(i, s) * e(i, bb);
        }
        if (b_sh) {
          w0 += jt.w_ev(i, t) * e(i, a);
          w2 += ht[i] * jt.w_ev(i, t) * e(i, a);
          r3 += xe[i] * jt.q_eev(i, t) * e(i, a);
        }
        if (a_sh && b_sh) {
          const Index st = shape_pair(s, t, k);
          w0 += jt.w_vv(i, st);
          w2 += ht[i] * jt.w_vv(i, st);
          r3 += xe[i] * jt.q_evv(i, st);
        }
        trw += w2;
        rhs += r3;
        if (deps_o != 0.0) tro += xa2[i] * w0;
      }
      if (!b_sh) rhs += lambda[bb] * se.col(bb).dot(b.col(a));
      if (!a_sh) rhs += lambda[a] * se.col(a).dot(b.col(bb));
      if (a == bb && !a_sh) rhs += lambda[a] * se.col(a).dot(fit.beta);
      if (deps_o != 0.0) {
        double d2o = tro;
        if (a == bb && !a_sh && ridge.objective_with_penalty) d2o += lambda[a] * penalty_at(a, mo.index);
        rhs += ev_beta * deps_o * d2o + deps_ob[a] * ev.dot(b.col(bb)) + deps_ob[bb] * ev.dot(b.col(a));
      }
      double tr_hab = trw - rhs;
      if (a == bb && !a_sh) {
        tr_hab += lambda[a] * trace[a];
        if (kap_s != 0.0) tr_hab += tr_hinv * kap_s * lambda[a] * penalty_at(a, mh.index);
      }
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
