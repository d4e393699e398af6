#include "gamlss/shash_outer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core/interrupt.hpp"
#include "core/lapack.hpp"
#include "core/linalg.hpp"
#include "gamlss/shash_kernel.hpp"
#include "gamlss/shash_rows.hpp"
#include "gamlss/shash_shift.hpp"
#include "gamlss/shash_start.hpp"
#include "outer/options.hpp"
#include "outer/score_scale.hpp"
#include "outer/stall.hpp"

namespace quarn {

namespace {

constexpr double kRhoBound = 30.0;
// Further solves at the start ρ when the first one has not converged.
constexpr int kStartContinuations = 4;
// Largest line-search step in ρ whose inner solve starts from the
// first-order prediction of the coefficients.
constexpr double kPredictedStartReach = 1.0;
// A trial is accepted only if it gains at least this share of what the
// quadratic model of V promised for it (a sufficient-increase test).
constexpr double kSufficientGain = 0.1;
// A full Newton step that moves no ρ_j by more than this marks the search as
// near its maximum: from then on the Hessian of V is taken by central
// differences (see shash_reml_fit).
constexpr double kLocalReach = 0.1;
// A smooth whose penalty suppresses all but this share of its penalised
// directions is as good as its null space (a straight line for a cr basis):
// it stands on the plateau of V at large ρ_j, where the gradient vanishes
// whatever the fit elsewhere.  (There is no such plateau at the other end:
// as ρ_j → −∞, ∂V/∂ρ_j tends to ½ rank_k.)
constexpr double kPlateauShare = 0.02;
// Spacing in ρ of the probes between a smooth's balance point and the
// plateau it was left on.
constexpr double kProbeStride = 3.0;
constexpr int kProbesPerSmooth = 3;
// From a regular end, each smooth that stands in a maximum of its own (off
// its plateau) is also probed this far towards heavier smoothing: a wiggle
// that the data hardly support can hide, behind a low barrier, a straight
// line that scores higher (and at the plateau, ρ_j at its bound, for a
// higher barrier).
constexpr double kHeavierMove = 4.0;
// From an end that is a regular maximum, a probe must beat it by this much
// in V (log-likelihood units) to start another climb.
constexpr double kProbeGain = 1e-3;
// Climbs after the first one, each from the best probe of the smooths the
// previous one left on a plateau.
constexpr int kMaxLooks = 2;
// Climbs from the next probes of a look, when the one from its best probe
// ends at no higher maximum.
constexpr int kSpareClimbs = 2;
// An accepted step that gains less than this share of the score's size
// (score_scale: 1 + min(|V|, 2000)) creeps, as in the other searches'
// relative-change test.
constexpr double kCreepGain = 1e-7;
// Climbs on firm points after the first search, at most: from the highest or
// latest firm point it passed, and from the last firm points of the climbs
// that ran into a fold.
constexpr int kFirmClimbs = 2;

// The step direction with each downward Newton component −1 < d_j < 0
// replaced by log(1 + d_j).  Along a coordinate that smooths too much, ∂V/∂ρ_j
// is dominated by −½ λ_j β̂_kᵀ S_k β̂_k, close to linear in λ_j = e^{ρ_j}
// rather than in ρ_j.  Newton's root of that linear-in-λ model, λ_j (1 + d_j),
// is the step log(1 + d_j) in ρ_j, longer than d_j: on such a coordinate the
// plain Newton step never moves ρ_j by more than 1, however far the optimum
// is.  Upward components keep the Newton step: there the gradient decays
// like 1/λ_j and log(1 + d_j) would crawl.  The plain direction is kept when
// the changed one is not an ascent direction.
Vector lambda_scaled_direction(const Vector& g, const Vector& d) {
  Vector out = d;
  for (Index j = 0; j < d.size(); ++j) {
    if (d[j] < 0.0 && d[j] > -1.0) out[j] = std::log1p(d[j]);
  }
  return g.dot(out) > 0.0 ? out : d;
}

// The ascent direction A⁻¹g for the Hessian H of V, A = −H where that is
// positive definite.  Where it is not, each eigenvalue a of −H is replaced by
// |a| (floored at 1e-8 of the largest): the step along each eigenvector then
// follows the size of the curvature there, as it does at a maximum.  A shift
// c·I that merely makes −H + c·I definite would instead set the step by how
// far c overshoots the most negative eigenvalue, which on a ladder of powers
// of ten is arbitrary: on one series a 10% change in one entry of H moved
// the first step of ρ from 0.9 to 358.  Plain gradient ascent where the
// eigenvalues cannot be had.
Vector newton_direction(const Matrix& hess, const Vector& g) {
  if (g.size() == 0) return g;
  const Matrix a = -hess;
  if (auto factor = cholesky_factor(a); factor.ok()) {
    return solve_upper_triangular(factor.value(), solve_lower_triangular(factor.value(), g));
  }
  Result<lapack::SymmetricEigen> eig = lapack::syev(a);
  if (!eig.ok() || !eig.value().values.allFinite()) return g;
  const Vector& values = eig.value().values;
  const Matrix& q = eig.value().vectors;
  const double floor = 1e-8 * values.cwiseAbs().maxCoeff();
  if (!(floor > 0.0)) return g;
  const Vector along = q.transpose() * g;
  Vector scaled(along.size());
  for (Index i = 0; i < along.size(); ++i) scaled[i] = along[i] / std::max(std::fabs(values[i]), floor);
  return q * scaled;
}

// The stall verdict of the other outer searches (outer/stall.hpp) at a point
// from which no line-search trial gained: V is maximised, so the verdict reads
// −V with its gradient −g and Hessian −H.  It runs over the free coordinates
// alone (`free`, the columns of `hess`), with the step d and the box ±30 on
// them; the held ones are settled or pinned at their bound.  Converged needs
// a step that only presses bounds, a gradient below a bound in
// log-likelihood units (0.01 at most) on what is free to move beside a bound
// or a flat direction, or a quadratic model that promises next to no gain
// within a step of 5 (the step limit of the other searches).
bool stalled_at_maximum(const Vector& rho, const Vector& d, const Vector& g, const Matrix& hess, double v,
                        const std::vector<Index>& free) {
  const Index mf = static_cast<Index>(free.size());
  QUARN_CHECK(hess.rows() == mf && hess.cols() == mf, "stalled_at_maximum: Hessian and free coordinates differ");
  Vector x(mf);
  Vector step(mf);
  Vector descent_gradient(mf);
  for (Index a = 0; a < mf; ++a) {
    const Index j = free[static_cast<std::size_t>(a)];
    x[a] = rho[j];
    step[a] = d[j];
    descent_gradient[a] = -g[j];
  }
  const std::vector<Bound> bounds = uniform_bounds(mf, -kRhoBound, kRhoBound);
  return stall_verdict(x, step, descent_gradient, -hess, -v, bounds, Vector::Constant(mf, OuterOptions{}.max_step));
}

// Whether an inner solve is a point where V stands for what it claims: a
// converged maximum of ℓ_p (no iteration cap, no shift in the final factor,
// everything finite) whose effective degrees of freedom lie in (0, P], and,
// with `need_firm`, a firm one (see shash_inner_newton).  The observed
// information of the sinh-arcsinh likelihood is not positive semidefinite,
// so the penalty can hold up a maximum along a direction in which the data
// curve downwards.  As ρ moves towards the fold where that maximum meets a
// saddle, Hp becomes singular: −½ log |Hp| grows without bound and
// edf = P − tr(Hp⁻¹ S) falls far below zero (−400 and less on short
// heteroscedastic series).  The spike in V there is an artefact of the
// Laplace approximation, not a better fit.  The line search keeps out of
// the spike's core (edf ≤ 0) but may pass through points that are not firm
// on its way to another branch of maxima; a fit is reported converged only
// at a firm point.  Proper optima of such series have every share κ of edf
// above −0.4; the spikes' reach −18 and less.
bool admissible(const ShashInnerFit& fit, Index total, bool need_firm = true) {
  const double p = static_cast<double>(total);
  // edf ≤ P holds exactly at a positive definite Hp; the slack is rounding
  // of the trace.
  return fit.converged && (fit.firm || !need_firm) && std::isfinite(fit.laml) && fit.edf > 0.0 &&
         fit.edf <= p * (1.0 + 1e-12);
}

// Whether σ = exp(η_τ) + b sits at its bound on every row: exp(η_τ) below
// kBoundShare of b throughout.  The likelihood has a branch of maxima there
// (a heavy-tailed, strongly skewed fit whose scale the kurtosis and skewness
// take over, so that exp(η_τ) drains away); it stands for no fitted scale,
// and where the data have a spread a regular maximum beside it is the fit.
// The test is a ratio, the same in any units of y and b; with b = 0 there is
// no bound to sit at.
constexpr double kBoundShare = 1e-3;

bool sigma_at_bound(const ShashProblem& problem, const Vector& beta) {
  if (!(problem.b > 0.0)) return false;
  const auto offsets = shash_block_offsets(problem);
  const auto sizes = shash_block_sizes(problem);
  const Vector eta = problem.designs[1] * beta.segment(offsets[1], sizes[1]);
  const double bar = std::log(kBoundShare * problem.b);
  for (Index i = 0; i < eta.size(); ++i) {
    if (!(eta[i] < bar)) return false;
  }
  return true;
}

// The limit of the plateau of the j-th penalised block (ρ_j → ∞, its smooth
// the null space of its penalty: a straight line for a cr basis): the inner
// maximum of the model in which that block's coefficients are held to the
// null space, solved on the null space alone, with ρ_j dropped (so that no λ
// of e^30 conditions the Newton systems), and returned in the full layout,
// where a solve at a large ρ_j started from it is a few Newton steps.  Its
// start is the search's start coefficients with that block refitted on the
// null space by the same rule (least squares to y for the location block, to
// the log absolute residuals of the location fit for the scale block; zero
// for the skewness and tail blocks).  Nothing where the penalty has no null
// space, or no proper part, or the reduced solve fails or ends short of a
// maximum.
std::optional<Vector> plateau_limit(const ShashProblem& problem, const Vector& rho, const Vector& beta0, Index j,
                                    const ShashFitOptions& options) {
  const std::vector<int> pen = penalised_blocks(problem);
  QUARN_CHECK(j >= 0 && j < rho.size() && static_cast<std::size_t>(rho.size()) == pen.size(),
              "plateau_limit: no penalised block " + std::to_string(j));
  const int k = pen[static_cast<std::size_t>(j)];
  const auto ku = static_cast<std::size_t>(k);
  if (!problem.penalties[ku]) return std::nullopt;
  const BlockPenalty& penalty = *problem.penalties[ku];
  const Index pk = penalty.matrix.rows();
  const Index nulls = pk - static_cast<Index>(penalty.rank);
  if (nulls <= 0 || nulls >= pk) return std::nullopt;
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(penalty.matrix);
  if (eig.info() != Eigen::Success) return std::nullopt;
  const Matrix basis = eig.eigenvectors().leftCols(nulls);  // eigenvalues ascending
  const auto sizes = shash_block_sizes(problem);
  const auto offsets = shash_block_offsets(problem);
  ShashProblem reduced = problem;
  reduced.designs[ku] = problem.designs[ku] * basis;
  reduced.penalties[ku].reset();
  Vector reduced_rho(rho.size() - 1);
  for (Index q = 0, r = 0; q < rho.size(); ++q)
    if (q != j) reduced_rho[r++] = rho[q];
  Vector start(shash_total_size(reduced));
  const auto rsizes = shash_block_sizes(reduced);
  const auto roffsets = shash_block_offsets(reduced);
  for (int q = 0; q < kShashBlockCount; ++q) {
    const auto qu = static_cast<std::size_t>(q);
    if (q != k) start.segment(roffsets[qu], rsizes[qu]) = beta0.segment(offsets[qu], sizes[qu]);
  }
  start.segment(roffsets[ku], rsizes[ku]).setZero();
  if (k <= 1) {
    Result<ShashStart> refit = shash_initial_coefficients(reduced.designs[0], reduced.designs[1], rsizes[2],
                                                          rsizes[3], reduced.y);
    if (!refit.ok()) return std::nullopt;
    start.segment(roffsets[ku], rsizes[ku]) = k == 0 ? refit.value().beta_mu : refit.value().beta_tau;
  }
  Result<ShashInnerFit> fit = shash_inner_newton(reduced, reduced_rho, start, options, std::nullopt);
  if (!fit.ok() || !fit.value().converged || !fit.value().beta.allFinite()) return std::nullopt;
  Vector out(shash_total_size(problem));
  for (int q = 0; q < kShashBlockCount; ++q) {
    const auto qu = static_cast<std::size_t>(q);
    const auto part = fit.value().beta.segment(roffsets[qu], rsizes[qu]);
    if (q == k) {
      out.segment(offsets[qu], sizes[qu]) = basis * part;
    } else {
      out.segment(offsets[qu], sizes[qu]) = part;
    }
  }
  if (!out.allFinite()) return std::nullopt;
  return out;
}

// Where each penalised block stands between its two plateaus, at the inner
// optimum `fit` at ρ: the share λ_j tr((Hp⁻¹)_kk S_k)/rank_k of the block's
// penalised directions that its penalty suppresses (about 1 when the smooth
// is its null space, a straight line; about 0 when it is unpenalised), and
// the balance point b_j, the log smoothing parameter at which the penalty
// matches the block's data curvature column by column: the median over the
// penalised columns c of D_cc/S_cc, with D = Hp − shift − S_λ the data part of
// Hp (columns where the data curve the wrong way are left out; NaN when none
// is left).  Near b_j the smooth keeps about half its penalised directions.
struct PlateauReading {
  Vector share;
  Vector balance;
};

PlateauReading read_plateaus(const ShashProblem& problem, const Vector& rho, const ShashInnerFit& fit) {
  const std::vector<int> pen = penalised_blocks(problem);
  const Index m = static_cast<Index>(pen.size());
  QUARN_CHECK(rho.size() == m, "read_plateaus: rho length differs from the number of penalised blocks");
  const auto offsets = shash_block_offsets(problem);
  const auto sizes = shash_block_sizes(problem);
  const Matrix& l = fit.factor;
  QUARN_CHECK(l.rows() == shash_total_size(problem) && l.cols() == l.rows(), "read_plateaus: factor does not match");
  PlateauReading out{Vector::Zero(m), Vector::Constant(m, std::numeric_limits<double>::quiet_NaN())};
  if (m == 0) return out;
  const Matrix h_inv = cholesky_inverse(l);
  std::vector<double> ratios;
  for (Index j = 0; j < m; ++j) {
    const int k = pen[static_cast<std::size_t>(j)];
    const Matrix& s = problem.penalties[k]->matrix;
    const double lambda = std::exp(rho[j]);
    const double rank = static_cast<double>(problem.penalties[k]->rank);
    const double suppressed =
        lambda * (h_inv.block(offsets[k], offsets[k], sizes[k], sizes[k]).cwiseProduct(s.transpose())).sum();
    out.share[j] = rank > 0.0 ? suppressed / rank : 0.0;
    ratios.clear();
    for (Index c = 0; c < sizes[k]; ++c) {
      if (!(s(c, c) > 0.0)) continue;
      const Index r = offsets[k] + c;
      const double data = l.row(r).head(r + 1).squaredNorm() - fit.shift - lambda * s(c, c);
      const double ratio = data / s(c, c);
      if (ratio > 0.0 && std::isfinite(ratio)) ratios.push_back(ratio);
    }
    if (ratios.empty()) continue;
    const auto mid = ratios.begin() + static_cast<std::ptrdiff_t>((ratios.size() - 1) / 2);
    std::nth_element(ratios.begin(), mid, ratios.end());
    out.balance[j] = std::log(*mid);
  }
  return out;
}

// A smooth on its plateau (see read_plateaus) is a flat direction of V: far
// out on the plateau V no longer changes with ρ_j, and what remains of its
// gradient is the rounding of a difference of terms that grow like e^ρ_j.
// The difference Hessian reads that rounding again, divided by the
// difference step, so the plateau need not look flat to the stall verdict,
// whose flat-direction test would otherwise take it; which way the rounding
// falls then decides the verdict, differently in different units of y.
// Here every smooth on its plateau with a gradient below the verdict's bound
// for a flat direction is held like a settled coordinate, and the verdict is
// taken over the others.  The way off the plateau is the probes' to examine.
bool stalled_with_plateaus_flat(const ShashProblem& problem, const Vector& rho, const ShashInnerFit& fit,
                                const Vector& d, const Vector& g, const Matrix& hess, double v,
                                const std::vector<Index>& free) {
  QUARN_CHECK(hess.rows() == static_cast<Index>(free.size()) && hess.cols() == hess.rows(),
              "stalled_with_plateaus_flat: Hessian and free coordinates differ");
  const PlateauReading reading = read_plateaus(problem, rho, fit);
  const double bound = negligible_gradient_bound(0.1 * score_scale(v));
  std::vector<Index> rest;       // the coordinates the verdict is taken over
  std::vector<Index> positions;  // their columns of hess
  for (std::size_t a = 0; a < free.size(); ++a) {
    const Index j = free[a];
    const bool flat = reading.share[j] > 1.0 - kPlateauShare && std::fabs(g[j]) < bound;
    if (!flat) {
      rest.push_back(j);
      positions.push_back(static_cast<Index>(a));
    }
  }
  if (rest.size() == free.size()) return false;
  if (rest.empty()) return true;
  const Index mr = static_cast<Index>(rest.size());
  Matrix sub(mr, mr);
  for (Index a = 0; a < mr; ++a) {
    for (Index c = 0; c < mr; ++c) {
      sub(a, c) = hess(positions[static_cast<std::size_t>(a)], positions[static_cast<std::size_t>(c)]);
    }
  }
  return stalled_at_maximum(rho, d, g, sub, v, rest);
}

// The search from (ρ0, β0).  With `bound_is_regular` false, a solve with σ
// at its bound on every row is no regular point (see shash_reml_fit).
Result<ShashFitResult> climb(const ShashProblem& problem, const Vector& rho0, const Vector& beta0,
                             const ShashFitOptions& options, bool bound_is_regular) {
  const u64 m_count = count_penalised_blocks(problem);
  QUARN_CHECK(static_cast<u64>(rho0.size()) == m_count, "rho0 length " + std::to_string(rho0.size()) +
                                                            " must equal the number of penalised blocks " +
                                                            std::to_string(m_count));
  const Index m = rho0.size();
  const Index total = shash_total_size(problem);
  Vector rho = rho0;
  u64 inner_solves = 0;
  u64 newton_iterations = 0;
  const auto inner = [&](const Vector& at, const Vector& start, const ShashFitOptions& settings,
                         std::optional<double> screen_below = std::nullopt) {
    Result<ShashInnerFit> fit = shash_inner_newton(problem, at, start, settings, screen_below);
    ++inner_solves;
    if (fit.ok()) {
      ShashInnerFit& solved = fit.value();
      newton_iterations += solved.iterations;
      if (!bound_is_regular && !solved.screened_out && sigma_at_bound(problem, solved.beta)) {
        solved.converged = false;
        solved.firm = false;
      }
    }
    return fit;
  };
  QUARN_TRY(ShashInnerFit current, inner(rho, beta0, options));
  // From start values far from the maximum the first solve can use up its
  // iteration cap (or end where Hp is not yet positive definite); its V and
  // gradient then describe no maximum at all.  It goes on from where it
  // stopped, a few times at most.
  for (int more = 0; more < kStartContinuations && !current.converged && current.beta.allFinite(); ++more) {
    QUARN_TRY(current, inner(rho, current.beta, options));
  }
  u64 iterations = 0;
  bool converged = false;
  // The latest point whose solve was a firm maximum (ρ, β̂): where a climb
  // that ends elsewhere climbs once more from, accepting firm points only.
  std::optional<std::pair<Vector, Vector>> last_firm;
  // Whether the search has reached the neighbourhood of its maximum, where
  // the Hessian of V is taken by central differences.
  bool near_maximum = false;
  // The highest of them over the whole search (no climb's return to an
  // earlier end takes it back): the point a search that ends at no firm
  // maximum reports, as not converged.
  std::optional<std::pair<Vector, Vector>> best_firm;
  double best_firm_laml = 0.0;
  const auto note_firm = [&] {
    if (!admissible(current, total)) return;
    last_firm.emplace(rho, current.beta);
    if (!best_firm || current.laml > best_firm_laml) {
      best_firm.emplace(rho, current.beta);
      best_firm_laml = current.laml;
    }
  };
  note_firm();

  // The start of a second climb from the end (ρ, β̂) of one that stopped
  // with smooths on a plateau.  Probes, each an inner solve (continued like
  // the first solve while it has not converged), the other ρ where they are:
  // every such smooth alone at its balance point b_j and at up to
  // kProbesPerSmooth − 1 further steps of kProbeStride towards its end ρ_j (V
  // can have more than one maximum along ρ_j between the two); then, with
  // two or more such smooths, all of them at their balance points at once;
  // each such smooth also one kProbeStride beyond its balance point, solved
  // from the start coefficients.  From a regular end, every other smooth
  // kHeavierMove towards heavier and towards lighter smoothing as well (a
  // maximum of its own can hide a higher one on either side), and at the
  // bound of ρ, a straight line.
  // From a regular end the probes start from β̂ and only one that beats the
  // end by kProbeGain counts (its solve gives up as soon as it cannot; a
  // probe towards heavier smoothing that does not count is solved again
  // from β0); from
  // an end that is no regular maximum they start from β0 and any counts.
  // A climb that stopped short of a maximum at a regular point (against the
  // spike of a fold, where the inner maximum it follows gives way) has passed
  // by the maximum it was near: every smooth off its plateau is then probed
  // kHeavierMove both ways from β̂, and any probe counts; the climb from the
  // best gives way to the stopped one unless it ends at a maximum.
  // The start is the highest probe that counts and is a regular, firm
  // maximum; none when no smooth is on a plateau or no probe qualifies.  The
  // others that qualify are kept, highest first, in runners_up.
  // An inner solve at ρ continued like the first one while it has not
  // converged (and has not given up below `bar`).
  const auto solve_continued = [&](const Vector& at, const Vector& start, std::optional<double> bar) {
    Result<ShashInnerFit> solved = inner(at, start, options, bar);
    for (int more = 0; more < kStartContinuations && solved.ok() && !solved.value().converged &&
                       !solved.value().screened_out && solved.value().beta.allFinite();
         ++more) {
      solved = inner(at, solved.value().beta, options, bar);
    }
    return solved;
  };
  struct PlateauProbe {
    Vector rho;
    ShashInnerFit fit;
  };
  // Whether a probe's solve counts: it did not give up, beats the bar when
  // there is one, is a regular maximum, and is not on the branch where σ
  // sits at its bound unless the end is.
  const auto probe_counts = [&](const ShashInnerFit& trial, std::optional<double> bar, bool end_off_bound) {
    if (trial.screened_out || (bar && !(trial.laml > *bar))) return false;
    if (end_off_bound && sigma_at_bound(problem, trial.beta)) return false;
    return admissible(trial, total);
  };
  // The probes of the last look that qualified beside the best, highest
  // first: starts for further climbs should the one from the best not end
  // at a higher maximum.
  std::vector<PlateauProbe> runners_up;
  const auto probe_plateaus = [&](const Vector& at, const ShashInnerFit& fit,
                                  bool at_maximum) -> Result<std::optional<PlateauProbe>> {
    std::optional<PlateauProbe> best;
    runners_up.clear();
    // An end that is no regular maximum (an inner solve drawn to σ at its
    // bound b with an extreme skewness, say) still says where the smooths
    // stand, but its coefficients are no start for the probes' solves: the
    // start coefficients of the search are.
    if (!(fit.factor.rows() == total && fit.factor.allFinite() && fit.beta.allFinite())) return best;
    const bool regular_end = admissible(fit, total, false);
    const Vector& start = regular_end ? fit.beta : beta0;
    // From a regular end only a probe above it starts a climb: the solves
    // give up as soon as they cannot get there.
    const bool stopped_short = regular_end && !at_maximum;
    const std::optional<double> bar =
        regular_end && !stopped_short ? std::optional<double>(fit.laml + kProbeGain) : std::nullopt;
    const bool end_off_bound = !sigma_at_bound(problem, fit.beta);
    const PlateauReading reading = read_plateaus(problem, at, fit);
    // A probe's ρ, and whether its solve starts from the start coefficients
    // rather than from the end's.
    struct ProbePoint {
      Vector rho;
      bool from_start = false;  // solved from β0 rather than from the end's coefficients
      bool again = false;       // solved again from β0 if it does not count from the end's
      Index plateau = -1;       // the smooth this probe puts on its plateau's bound (see plateau_limit)
    };
    std::vector<ProbePoint> points;
    Vector joint = at;
    int on_plateau = 0;
    for (Index j = 0; j < m; ++j) {
      const double share = reading.share[j];
      const double b = std::clamp(reading.balance[j], -kRhoBound, kRhoBound);
      if (regular_end && share <= 1.0 - kPlateauShare) {
        for (const double move : {kHeavierMove, -kHeavierMove}) {
          Vector point = at;
          point[j] = std::clamp(at[j] + move, -kRhoBound, kRhoBound);
          if (point[j] != at[j]) points.push_back({std::move(point), false, true});
        }
        // And at the plateau itself: a wiggle can stand in a maximum of its
        // own far below the straight line's (on incomes against life
        // expectancy, a location smooth at ρ 6.5 ends 4.5 below the one
        // that is straight), with V falling on the way out of it for more
        // than kHeavierMove.
        if (at[j] + kHeavierMove < kRhoBound) {
          Vector point = at;
          point[j] = kRhoBound;
          points.push_back({std::move(point), false, false, j});
        }
        continue;
      }
      if (!(share > 1.0 - kPlateauShare && std::isfinite(b))) continue;
      ++on_plateau;
      joint[j] = b;
      const double side = at[j] > b ? 1.0 : -1.0;  // the end's side of b
      for (int k = 0; k < kProbesPerSmooth && (at[j] - (b + side * k * kProbeStride)) * side > 1.0; ++k) {
        const double r = b + side * k * kProbeStride;
        Vector point = at;
        point[j] = r;
        points.push_back({std::move(point), false, false});
      }
      // One stride beyond the balance point, away from the plateau: V falls
      // there as ρ_j → −∞ but can hold a narrow maximum (a location smooth
      // that wiggles through a cluster of the data) before it does.  The
      // end's coefficients are those of the straight line and lead the solve
      // to its inner maximum; it starts from the start coefficients instead.
      Vector beyond = at;
      beyond[j] = std::clamp(b - side * kProbeStride, -kRhoBound, kRhoBound);
      if (beyond[j] != b) points.push_back({std::move(beyond), true, false});
    }
    if (on_plateau > 1) points.push_back({joint, false, false});
    for (auto& [point, from_start, again, plateau] : points) {
      if (interrupt_requested()) return QuarnError::interrupted();
      // A probe whose solve fails is no start for a climb: it is passed over.
      Result<ShashInnerFit> solved = solve_continued(point, from_start ? beta0 : start, bar);
      if (!solved.ok() && solved.error().kind() == QuarnError::Kind::Interrupted) return std::move(solved).error();
      // From a maximum, the end's coefficients can lead the solve of a probe
      // towards heavier smoothing to no maximum that counts (one not
      // regular, or below the bar) where the start coefficients lead to one
      // above the end: the wiggle of the end, which the heavier penalty
      // no longer carries, holds the solve on the way down.  Such a probe
      // is solved again from those.  From an end short of a maximum every
      // regular probe counts, and one whose solve from the end's
      // coefficients reached no regular maximum is solved again the same way.
      if (again && !(solved.ok() && probe_counts(solved.value(), bar, end_off_bound))) {
        solved = solve_continued(point, beta0, bar);
        if (!solved.ok() && solved.error().kind() == QuarnError::Kind::Interrupted) return std::move(solved).error();
      }
      // At the bound of ρ_j (λ_j = e^30) the end's coefficients can lead the
      // solve onto the branch where σ sits at its bound, or to no maximum
      // at all (a repaired Hp at the iteration cap), while the straight
      // line's own maximum stands off the bound, higher than the end; which
      // of them a solve from the wiggle of the end reaches is decided by the
      // rounding of its first steps, differently in different units of y.
      // Unless the solve found a regular maximum off the bound (one that
      // says where the plateau stands), the probe is solved again from the
      // plateau's limit, which leads there in a few steps.
      const bool regular_off_bound = solved.ok() && !solved.value().screened_out &&
                                     admissible(solved.value(), total) &&
                                     !(end_off_bound && sigma_at_bound(problem, solved.value().beta));
      if (plateau >= 0 && !regular_off_bound) {
        const std::optional<Vector> limit = plateau_limit(problem, point, beta0, plateau, options);
        if (limit) {
          solved = solve_continued(point, *limit, bar);
          if (!solved.ok() && solved.error().kind() == QuarnError::Kind::Interrupted)
            return std::move(solved).error();
        }
      }
      if (!solved.ok() || !probe_counts(solved.value(), bar, end_off_bound)) continue;
      ShashInnerFit trial = std::move(solved).value();
      PlateauProbe probe{std::move(point), std::move(trial)};
      if (best && best->fit.laml >= probe.fit.laml) {
        runners_up.push_back(std::move(probe));
        continue;
      }
      if (best) runners_up.push_back(std::move(*best));
      best = std::move(probe);
    }
    std::sort(runners_up.begin(), runners_up.end(),
              [](const PlateauProbe& a, const PlateauProbe& b) { return a.fit.laml > b.fit.laml; });
    // A maximum where every smooth is a straight line can stand far from the
    // maximum where they are free, in all coordinates at once, with V lower
    // everywhere on the way out of the plateaus.  Nothing above the end
    // found, another climb starts from the point where each smooth stands at
    // its balance point, its solve from the start coefficients (the end's
    // lead to the straight lines again); its end is compared with this one
    // and kept only if higher.
    if (!best && at_maximum && regular_end && m >= 2 && on_plateau == m) {
      if (interrupt_requested()) return QuarnError::interrupted();
      Result<ShashInnerFit> solved = solve_continued(joint, beta0, std::nullopt);
      if (!solved.ok()) {
        if (solved.error().kind() == QuarnError::Kind::Interrupted) return std::move(solved).error();
        return best;
      }
      ShashInnerFit trial = std::move(solved).value();
      if (admissible(trial, total) && !(end_off_bound && sigma_at_bound(problem, trial.beta)))
        best = PlateauProbe{std::move(joint), std::move(trial)};
    }
    return best;
  };

  // The inner maximum a climb follows is the one its warm starts lead to; the
  // likelihood has others (a skewness of another sign or size, with the
  // location smooth wiggling elsewhere), and at the end's ρ a solve from the
  // start coefficients can land on a higher one.  Such a solve (continued
  // like the first one, giving up once it cannot beat the end by kProbeGain
  // when the end is a regular maximum) is the start of another climb when it
  // is higher, a regular, firm maximum, and not on the branch where σ sits at
  // its bound unless the end is.
  // The coefficients of the last firm point of each climb that ran into the
  // spike of a fold: the inner maximum that climb followed up to there,
  // which the climbs kept may never have met.
  std::vector<std::pair<Vector, Vector>> left_branches;
  const auto cold_look = [&](const Vector& at, const ShashInnerFit& fit) -> Result<std::optional<PlateauProbe>> {
    std::optional<PlateauProbe> best;
    if (!(std::isfinite(fit.laml) && fit.beta.allFinite())) return best;
    const std::optional<double> bar =
        admissible(fit, total, false) ? std::optional<double>(fit.laml + kProbeGain) : std::nullopt;
    const bool end_off_bound = !sigma_at_bound(problem, fit.beta);
    // The start coefficients first, then the branches the climbs left.
    std::vector<const Vector*> starts{&beta0};
    for (const auto& branch : left_branches) starts.push_back(&branch.second);
    for (const Vector* start : starts) {
      if (interrupt_requested()) return QuarnError::interrupted();
      Result<ShashInnerFit> solved = solve_continued(at, *start, bar);
      if (!solved.ok()) {
        if (solved.error().kind() == QuarnError::Kind::Interrupted) return std::move(solved).error();
        continue;
      }
      ShashInnerFit trial = std::move(solved).value();
      if (trial.screened_out || !admissible(trial, total) || (bar && !(trial.laml > *bar))) continue;
      if (!bar && !(trial.laml > fit.laml)) continue;
      if (end_off_bound && sigma_at_bound(problem, trial.beta)) continue;
      if (best && !(trial.laml > best->fit.laml)) continue;
      best = PlateauProbe{at, std::move(trial)};
    }
    return best;
  };

  // The search climbs from its start; where it stops with a smooth on one of
  // the plateaus of V (the smooth a straight line), it takes
  // a second look between the balance point of that smooth and the plateau
  // and climbs again from the best probe (see probe_plateaus).
  struct ClimbEnd {
    Vector rho;
    ShashInnerFit fit;
    bool converged = false;
    std::optional<std::pair<Vector, Vector>> last_firm;
  };
  // A search that ends anywhere but at a firm maximum (against the spike of
  // a fold, say, where the inner maximum it followed gives way, or at a
  // regular point beside it that is not firm) climbs once more from its last
  // firm point, this time accepting firm points only, and that climb is the
  // fit if it ends at a maximum.  The first climbs may pass through points
  // that are not firm on their way to another branch of maxima; which way
  // the rounding of such a passage falls can differ in different units of y,
  // while the firm maximum beside it is the same in all of them.
  // The search's state returns to the end of an earlier climb.
  const auto go_back_to = [&](ClimbEnd& end) {
    rho = std::move(end.rho);
    current = std::move(end.fit);
    converged = end.converged;
    last_firm = std::move(end.last_firm);
  };
  // The next climb starts at a probe.
  const auto climb_from = [&](PlateauProbe&& probe) {
    rho = std::move(probe.rho);
    current = std::move(probe.fit);
    converged = false;
    near_maximum = false;
    note_firm();
  };
  bool firm_only = false;
  // The end kept while the climbs on firm points run, and their starts.
  std::optional<ClimbEnd> before_firm;
  std::vector<std::pair<Vector, Vector>> firm_starts;
  for (;;) {
    std::optional<ClimbEnd> kept;
    int spare_climbs = 0;
    bool cold_looked = false;
    for (int look = 0;; ++look) {
      u64 look_iterations = 0;
      // Whether the last accepted step crept (gained less than kCreepGain of
      // the score's size) from a point where the stall verdict holds.
      bool crept_at_maximum = false;
      while (look_iterations < options.outer_max_iter) {
        crept_at_maximum = false;
        if (check_interrupt()) return QuarnError::interrupted();
        // The current point's inner fit is the last accepted solve, warm-started
        // from the previous point: its coefficients are the warm start of every
        // solve of this iteration.
        const double f0 = current.laml;
        const ShashLamlGradient grad = shash_laml_gradient(problem, rho, current);
        ++iterations;
        ++look_iterations;
        const Vector& g = grad.gradient;
        const bool grad_finite = g.allFinite();
        // A coordinate whose gradient already passes the test, or that sits at
        // its bound with the gradient pointing further out, is held where it is
        // for this iteration: out of the differences and the step.  V is flat
        // along such coordinates (often smooths penalised to their null space,
        // ρ → ∞), where differences are noise and Newton steps overshoot.
        // A coordinate less than a unit short of its bound, where the rest of
        // the way there gains less than kStallDecrease to first order, counts as
        // at the bound: far out on a plateau the gradient is rounding noise of a
        // few hundredths (e^ρ times a penalty of the order of the coefficients'
        // rounding), and a step that left it a thousandth inside the bound
        // would otherwise keep it free and decide the stall test by that noise,
        // differently in different units of y.
        std::vector<Index> free;
        for (Index j = 0; j < m; ++j) {
          const double room = g[j] > 0.0 ? kRhoBound - rho[j] : rho[j] + kRhoBound;
          const bool at_bound = g[j] != 0.0 && room < 1.0 && room * std::fabs(g[j]) < kStallDecrease;
          const bool settled = std::fabs(g[j]) < options.outer_grad_tol;
          if (!(at_bound || settled)) free.push_back(j);
        }
        const Index mf = static_cast<Index>(free.size());
        Vector g_free(mf);
        for (Index a = 0; a < mf; ++a) g_free[a] = g[free[static_cast<std::size_t>(a)]];
        if (grad_finite && shash::max_abs(g_free) < options.outer_grad_tol) {
          converged = true;
          break;
        }

        // Hessian of V over the free coordinates by differences of the analytic
        // gradient at the first-order predictions of β̂(ρ ± h e_j).  The
        // prediction is off by O(h²) in β, which moves the gradient by O(h²) times
        // the curvature of β̂(ρ); that curvature is large where a coefficient is
        // weakly determined (the skewness intercept of a short series), and a
        // forward difference then misstates the Hessian by a factor of several:
        // the Newton iteration still climbs, but only linearly.  The error is
        // even in h, so central differences cancel it.  Far from the maximum the
        // cheaper forward differences serve; near it, central ones.
        const double h = options.fd_step;
        ShashFitOptions at_prediction = options;
        at_prediction.inner_max_iter = 0;
        Matrix hess(mf, mf);
        // The gradient over the free coordinates at a difference point, from
        // an inner solve started at the first-order prediction of β̂ there;
        // none when that solve fails.  A difference point whose solve fails
        // leaves no Hessian: the step is then the gradient's
        // (newton_direction's own fallback), with a model of first order only.
        const auto gradient_at = [&](const Vector& at, const Vector& predicted) -> Result<std::optional<Vector>> {
          Result<ShashInnerFit> solved = inner(at, predicted, at_prediction);
          if (!solved.ok()) {
            if (solved.error().kind() == QuarnError::Kind::Interrupted) return std::move(solved).error();
            return std::optional<Vector>();
          }
          return std::optional<Vector>(shash_laml_gradient(problem, at, solved.value(), &free).gradient);
        };
        bool hess_known = true;
        for (Index a = 0; a < mf && hess_known; ++a) {
          if (interrupt_requested()) return QuarnError::interrupted();
          const Index j = free[static_cast<std::size_t>(a)];
          Vector rho_j = rho;
          rho_j[j] += h;
          // The first-order prediction of β̂(ρ + h e_j) is off by O(h²), which
          // moves the gradient there by O(h²): as good as the forward
          // difference itself, so no Newton iteration is spent on it.
          QUARN_TRY(const std::optional<Vector> g_j,
                    gradient_at(rho_j, current.beta + h * grad.dbeta_drho.col(j)));
          if (!g_j) {
            hess_known = false;
            break;
          }
          if (!near_maximum) {
            for (Index c = 0; c < mf; ++c) hess(c, a) = ((*g_j)[free[static_cast<std::size_t>(c)]] - g_free[c]) / h;
            continue;
          }
          Vector rho_down = rho;
          rho_down[j] -= h;
          QUARN_TRY(const std::optional<Vector> g_down,
                    gradient_at(rho_down, current.beta - h * grad.dbeta_drho.col(j)));
          if (!g_down) {
            hess_known = false;
            break;
          }
          for (Index c = 0; c < mf; ++c) {
            const auto jc = free[static_cast<std::size_t>(c)];
            hess(c, a) = ((*g_j)[jc] - (*g_down)[jc]) / (2.0 * h);
          }
        }
        if (hess_known) {
          hess = (0.5 * (hess + hess.transpose())).eval();
        } else {
          hess.setZero();
        }

        const Vector d_free = hess_known ? newton_direction(hess, g_free) : g_free;
        Vector d = Vector::Zero(m);
        for (Index a = 0; a < mf; ++a) d[free[static_cast<std::size_t>(a)]] = d_free[a];
        d = lambda_scaled_direction(g, d);
        // The quadratic model's gain for a step s (the clamped trial minus ρ):
        // gᵀs + ½ sᵀHs, the curvature term left out where H does not curve
        // downwards along s or is not finite (a difference point whose solve
        // failed): the test then asks a share of the first-order gain only.
        const auto promised_gain = [&](const Vector& s) {
          Vector s_free(mf);
          for (Index a = 0; a < mf; ++a) s_free[a] = s[free[static_cast<std::size_t>(a)]];
          const double curve = s_free.dot(hess * s_free);
          return g.dot(s) + (curve < 0.0 ? 0.5 * curve : 0.0);
        };

        // Long steps are screened: a trial's solve gives up once it is plain
        // that its V stays below the current one.  Should no trial be accepted
        // after one was screened out, the line search runs again without the
        // screen, so that "no trial improves V" always rests on full solves.
        bool accepted = false;
        // Once at a regular maximum, the search does not leave them: a trial that
        // is not one (firm or not) is rejected whatever its V.  The trials that
        // were rejected for that alone (their V was higher) mark a search stopped
        // by that barrier rather than at a stationary point.
        const bool guarded = admissible(current, total, firm_only);
        // Off the branch where σ sits at its bound, the search does not step
        // onto it, whatever V says there (see sigma_at_bound).
        const bool off_bound = !sigma_at_bound(problem, current.beta);
        bool blocked = false;
        double t = 1.0;
        Vector rho_trial(m);
        for (int screen_pass = 1; screen_pass >= 0 && !accepted; --screen_pass) {
          bool screened_any = false;
          Vector rejected;  // the last rejected trial point
          t = 1.0;
          for (u64 k = 0; k <= options.outer_max_halvings; ++k, t *= 0.5) {
            rho_trial = (rho + t * d).cwiseMax(-kRhoBound).cwiseMin(kRhoBound);
            // Halving a step that overshoots the bounds can give the same clamped
            // point again, whose solve would be rejected again.
            if (rejected.size() == m && rho_trial == rejected) continue;
            if (interrupt_requested()) return QuarnError::interrupted();
            // A short step starts from the first-order prediction of β̂ along it;
            // a long one from β̂ itself, where the linear prediction is no guide.
            const Vector step = rho_trial - rho;
            const bool short_step = shash::max_abs(step) <= kPredictedStartReach;
            const Vector start = short_step ? Vector(current.beta + grad.dbeta_drho * step) : current.beta;
            const bool screened = screen_pass == 1 && !short_step;
            Result<ShashInnerFit> solved =
                inner(rho_trial, start, options, screened ? std::optional<double>(f0) : std::nullopt);
            // A trial whose solve fails is a rejected trial: the step is halved.
            if (!solved.ok()) {
              if (solved.error().kind() == QuarnError::Kind::Interrupted) return std::move(solved).error();
              rejected = rho_trial;
              continue;
            }
            ShashInnerFit trial = std::move(solved).value();
            // A higher V is not enough: a long step whose gain is a small share
            // of the model's promise has left the region where the model holds,
            // and accepting it can carry the search across a valley to another,
            // poorer maximum (on short heteroscedastic series, one with the
            // location smooth penalised to a straight line, 20 and more below in
            // V).  Halving the step restores agreement long before t·d vanishes.
            const double promised = promised_gain(step);
            const bool improves = !trial.screened_out && std::isfinite(trial.laml) && trial.laml > f0 &&
                                  trial.laml - f0 >= kSufficientGain * promised;
            const bool onto_bound = off_bound && improves && sigma_at_bound(problem, trial.beta);
            if (improves && guarded && !admissible(trial, total, firm_only)) blocked = true;
            if (improves && !onto_bound && (!guarded || admissible(trial, total, firm_only))) {
              current = std::move(trial);
              accepted = true;
              break;
            }
            screened_any = screened_any || trial.screened_out;
            rejected = rho_trial;
          }
          if (!screened_any) break;
        }
        if (!accepted) {
          // "No trial improves V" means a maximum only where V stands for one,
          // and where the gradient says so: the stall verdict of the other outer
          // searches, on −V over the free coordinates (a held one is settled or
          // pinned at its bound).  A line search can run out of trials far from
          // a maximum: gradient entries of 7 and of 3e5 on short series with four
          // smooths.
          // A smooth on its plateau counts as the flat direction it is (see
          // stalled_with_plateaus_flat); that needs the difference Hessian of
          // the others.
          const bool may_converge = grad_finite && std::isfinite(f0) && guarded && !blocked;
          converged = may_converge && (stalled_at_maximum(rho, d, g, hess, f0, free) ||
                                       (hess_known && stalled_with_plateaus_flat(problem, rho, current, d, g, hess,
                                                                                  f0, free)));
          break;
        }
        if (t == 1.0 && shash::max_abs(rho_trial - rho) < kLocalReach) near_maximum = true;
        rho = rho_trial;
        note_firm();
        // A step this short is a stall too: the line search halved it that far
        // because V does not follow the model even at a millionth of the way.
        // It ends the search, and stands for a maximum on the same terms as a
        // line search that gained nothing (against the flank of a fold spike,
        // V creeps up by steps of 1e-7 while the gradient is in the hundreds),
        // read from the gradient and Hessian of the point it started from.
        const auto stall_verdict = [&] {
          return !blocked && (stalled_at_maximum(rho, d, g, hess, f0, free) ||
                              (hess_known && stalled_with_plateaus_flat(problem, rho, current, d, g, hess, f0, free)));
        };
        if (grad_finite && shash::max_abs(t * d) < options.outer_step_tol) {
          converged = stall_verdict();
          break;
        }
        crept_at_maximum = grad_finite && current.laml - f0 < kCreepGain * score_scale(f0) && stall_verdict();
      }
      // A climb that runs out of iterations creeping at a maximum, by 1e-9 a
      // step where the difference Hessian no longer resolves its last
      // digits, stands at that maximum: converged on the terms of a stall.
      if (!converged && look_iterations >= options.outer_max_iter && crept_at_maximum) converged = true;
      // Of two climbs the one that ends higher is kept, unless only the other
      // ends at a maximum: a climb that runs into the edge of the firm points,
      // where V rises towards the spike of a fold, gives way to one that ends
      // at a maximum.
      const bool at_maximum = converged && admissible(current, total);
      if (!admissible(current, total) && last_firm &&
          (left_branches.empty() || left_branches.back().second != last_firm->second))
        left_branches.push_back(*last_firm);
      if (kept) {
        const bool higher = current.laml > kept->fit.laml;
        const bool keep_new = at_maximum ? (higher || !kept->converged) : (higher && !kept->converged);
        // A climb that ends higher at a regular point but short of a maximum
        // (blocked by the edge of the firm points) has passed by a maximum
        // near it: its own probes come before it gives way, and a climb from
        // the best of them is compared with the kept end in turn.
        if (!keep_new && higher && !at_maximum && admissible(current, total) && look < kMaxLooks) {
          QUARN_TRY(std::optional<PlateauProbe> onward, probe_plateaus(rho, current, false));
          if (onward) {
            climb_from(std::move(*onward));
            continue;
          }
        }
        // The climb from the best probe ended no higher maximum (against the
        // spike of a fold, say), while another probe of that look, higher than
        // the kept end too, can lead to one: a maximum of the kept end's
        // smooths beside it, whose way up runs along another coordinate.
        if (!keep_new && spare_climbs > 0 && !runners_up.empty() &&
            runners_up.front().fit.laml > kept->fit.laml + kProbeGain) {
          --spare_climbs;
          PlateauProbe next = std::move(runners_up.front());
          runners_up.erase(runners_up.begin());
          climb_from(std::move(next));
          continue;
        }
        if (!keep_new) {
          go_back_to(*kept);
          // None of the look's probes led higher: a kept maximum still takes
          // the cold look it takes where no probe counts.
          if (converged && !cold_looked) {
            cold_looked = true;
            QUARN_TRY(std::optional<PlateauProbe> cold, cold_look(rho, current));
            if (cold) {
              kept = ClimbEnd{rho, current, converged, last_firm};
              spare_climbs = 0;
              climb_from(std::move(*cold));
              continue;
            }
          }
          break;
        }
      }
      if (options.outer_max_iter == 0 || look >= kMaxLooks || !std::isfinite(current.laml)) break;
      QUARN_TRY(std::optional<PlateauProbe> probe, probe_plateaus(rho, current, at_maximum));
      // Only a climb that ended at a maximum is compared with other maxima.
      if (!probe && at_maximum) {
        cold_looked = true;
        QUARN_TRY(probe, cold_look(rho, current));
      }
      if (!probe) break;
      kept = ClimbEnd{rho, current, at_maximum, last_firm};
      spare_climbs = kSpareClimbs;
      climb_from(std::move(*probe));
    }
    const bool at_firm_maximum = converged && admissible(current, total);
    if (firm_only) {
      const bool kept_at_maximum = before_firm->converged && admissible(before_firm->fit, total);
      const bool better = at_firm_maximum && (!kept_at_maximum || current.laml > before_firm->fit.laml);
      if (!better) go_back_to(*before_firm);
    } else {
      if (options.outer_max_iter == 0) break;
      // A climb from a probe can pass firm points above the maximum the
      // search keeps and then run into the spike of a fold, where it is set
      // aside whole; the maximum beside those points is then never reached.
      // A search that ends at a firm maximum below the highest firm point it
      // passed climbs once more from that point, firm points only; one that
      // ends at no firm maximum, from the latest firm point it passed.
      const bool passed_higher = at_firm_maximum && best_firm && best_firm_laml > current.laml + kProbeGain;
      if (!at_firm_maximum && last_firm) {
        firm_starts.push_back(*last_firm);
      } else if (passed_higher) {
        firm_starts.push_back(*best_firm);
      }
      // So does each climb that ran into the spike of a fold, from its last
      // firm point: the inner maximum it followed up to there can lead, on
      // firm points, to a maximum the other climbs never met.
      for (const auto& branch : left_branches) {
        const bool listed = std::any_of(firm_starts.begin(), firm_starts.end(), [&](const auto& start) {
          return start.first == branch.first && start.second == branch.second;
        });
        if (!listed && static_cast<int>(firm_starts.size()) < kFirmClimbs) firm_starts.push_back(branch);
      }
      firm_only = true;
    }
    // Of the climbs on firm points, the one that ends higher at a converged
    // firm maximum is kept.
    if (firm_starts.empty()) break;
    before_firm = ClimbEnd{rho, current, converged, last_firm};
    const std::pair<Vector, Vector> from = std::move(firm_starts.front());
    firm_starts.erase(firm_starts.begin());
    rho = from.first;
    QUARN_TRY(current, inner(rho, from.second, options));
    converged = false;
    near_maximum = false;
  }

  QUARN_TRY(ShashInnerFit final_fit, inner(rho, current.beta, options));
  if (!admissible(final_fit, total) && best_firm) {
    converged = false;
    rho = std::move(best_firm->first);
    QUARN_TRY(final_fit, inner(rho, best_firm->second, options));
  }
  ShashFitResult result;
  const bool finite = std::isfinite(final_fit.laml) && final_fit.beta.allFinite();
  result.rho = std::move(rho);
  result.outer_iterations = iterations;
  result.inner_solves = inner_solves;
  result.newton_iterations = newton_iterations;
  result.laml = final_fit.laml;
  result.edf = final_fit.edf;
  result.log_lik = final_fit.log_lik;
  result.log_det_hp = final_fit.log_det_hp;
  result.inner_converged = final_fit.converged && finite;
  // A final point that is not a proper maximum (a repaired Hp, edf outside
  // (0, P]) is not a converged fit, whatever stopped the search.
  result.firm = finite && admissible(final_fit, total);
  result.converged = converged && result.firm;
  result.beta = std::move(final_fit.beta);
  return result;
}

// The search from ρ0: a climb, and where it ends with σ at its bound on every
// row, a second one that takes such solves for no regular points.
Result<ShashFitResult> search_from(const ShashProblem& problem, const Vector& rho0, const Vector& beta0,
                                   const ShashFitOptions& options) {
  QUARN_TRY(ShashFitResult first, climb(problem, rho0, beta0, options, true));
  if (!sigma_at_bound(problem, first.beta)) return first;
  // With σ at its bound on every row the curvature of the scale drains away
  // with exp(η_τ): a solve there ends wherever its tests stop pushing η_τ
  // down, −½ log |Hp| grows without bound on the way, and V (tens of nats
  // apart between two stopping points) is no maximum.  The search runs again
  // with such solves taken for no regular points, and its end is the fit
  // when it is a converged, regular one; otherwise the end on the bound
  // stands, not converged.
  QUARN_TRY(ShashFitResult second, climb(problem, rho0, beta0, options, false));
  const auto add_work = [](ShashFitResult& into, const ShashFitResult& from) {
    into.outer_iterations += from.outer_iterations;
    into.inner_solves += from.inner_solves;
    into.newton_iterations += from.newton_iterations;
  };
  if (second.converged && !sigma_at_bound(problem, second.beta)) {
    add_work(second, first);
    return second;
  }
  add_work(first, second);
  first.converged = false;
  first.firm = false;
  return first;
}

// How far above its start a search starts again when the first ends short
// of a converged fit (see shash_reml_fit).
constexpr double kHeavierStart = 5.0;

// How much an end says for itself: a converged fit, a firm point, a regular
// inner maximum, or none of these.
int standing(const ShashFitResult& fit) {
  if (fit.converged) return 3;
  if (fit.firm) return 2;
  return fit.inner_converged ? 1 : 0;
}

}  // namespace

Result<ShashFitResult> shash_reml_fit(const ShashProblem& problem, const Vector& rho0, const Vector& beta0,
                                      const ShashFitOptions& options) {
  QUARN_TRY(ShashFitResult fit, search_from(problem, rho0, beta0, options));
  // At the default start the shape blocks are barely penalised, and on some
  // data (sale prices against lot area) the inner maximum there degenerates:
  // δ drains towards 0 on some rows and the solves stop at their cap, so the
  // climb runs over points that are no maximum and ends at none, hundreds of
  // nats below the fit where the penalties hold the shape.  A search that
  // ends short of a converged fit starts again kHeavierStart units heavier
  // in every ρ (λ about 150 times larger), and its end is the fit when it
  // says more for itself: converged, or firm, or a regular inner maximum
  // where the first end is not.
  if (fit.converged || options.outer_max_iter == 0 || rho0.size() == 0) return fit;
  const Vector heavier_start = (rho0.array() + kHeavierStart).cwiseMin(kRhoBound).matrix();
  QUARN_TRY(ShashFitResult heavier, search_from(problem, heavier_start, beta0, options));
  ShashFitResult& kept = standing(heavier) > standing(fit) ? heavier : fit;
  const ShashFitResult& other = &kept == &heavier ? fit : heavier;
  kept.outer_iterations += other.outer_iterations;
  kept.inner_solves += other.inner_solves;
  kept.newton_iterations += other.newton_iterations;
  return std::move(kept);
}

}  // namespace quarn
