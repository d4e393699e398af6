// Ordered categorical family: R ≥ 3 ordered categories through a latent
// logistic variable.  Observation i is in category k when ηᵢ + εᵢ lies in
// (α_{k−1}, α_k], εᵢ standard logistic, so
//   P(yᵢ = k) = F(α_k − ηᵢ) − F(α_{k−1} − ηᵢ),   F(x) = 1/(1 + e^(−x)),
// with α₀ = −∞, α₁ = −1, α_k = α_{k−1} + exp(θ_{k−2}) for k = 2 … R − 1 and
// α_R = +∞.  The thresholds θ (R − 2 of them) are the shape vector.  The
// linear predictor plays the part of the mean (identity link).
//
//   category   kᵢ = yᵢ rounded half away from zero, saturated to int64 (NaN → 0),
//              then clamped to 1 … R
//   P̃ᵢ         max(Pᵢ, 2.2250738585072014e-308) (a NaN Pᵢ gives the floor)
//   d(y, η)    Dᵢ = −2·ln P̃ᵢ
//   initial    the middle of the observation's interval, the infinite ends
//              replaced by −2 (k = 1) and α_{R−1} + 1 (k = R)
//   working    Newton: w = max(½·d2·a, 1e-12), z = η − d1/max(d2, 1e-12), with
//              d1, d2 the first two η-derivatives of Dᵢ
// The family is fitted by its own Newton solve (inner/ocat_newton_solve.hpp),
// not by pirls_fit.  `variance` (1) and `working_weight_deriv` (0) exist only
// to complete the family interface; that solve reads neither.
#pragma once

#include <optional>
#include <utility>
#include <string_view>

#include "core/fault.hpp"
#include "family/family.hpp"

namespace quarn {

// The smallest positive normal double: the floor of every interval probability.
inline constexpr double kOcatProbabilityFloor = 2.2250738585072014e-308;

struct Ocat : IdentityLink {
  static constexpr WorkingWeights working_weights = WorkingWeights::Custom;
  static constexpr bool has_shape_params = true;
  static constexpr bool has_ift_shape_grad = false;
  static constexpr bool has_analytic_shape_grad = false;
  // The criterion's H is the Newton system of the inner solve at the fit.
  static constexpr bool criterion_takes_newton_weights = true;

  Vector thresholds;  // θ₀ … θ_{R−3}: log-gaps between the cut points above α₁
  u64 n_cats = 3;     // R

  double variance(double) const { return 1.0; }
  // Dᵢ = −2·ln P̃ᵢ at η = mu.
  double unit_deviance(double y, double mu) const;
  // Σᵢ wᵢ·Dᵢ (ocat_deviance).
  double total_deviance(const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& mu,
                        const Eigen::Ref<const Vector>& w) const;
  // The starting linear predictor of the Newton solve (header comment).
  Vector initial_mu(const Eigen::Ref<const Vector>& y) const;
  std::string_view label() const { return "Ocat"; }

  double variance_deriv(double) const { return 0.0; }
  double working_weight_deriv(double) const { return 0.0; }
  // The Newton weight and working response of one observation.
  WorkingPoint custom_working_point(double y, double mu, double eta, double a) const;

  u64 shape_size() const { return n_cats - 2; }
  // Copies the first R − 2 entries of v into the thresholds.
  void set_shape_params(const Vector& v);
};

// The Ocat value with these thresholds.  R < 3 is an internal fault ("Ocat
// requires R ≥ 3, got {R}"), and so is a thresholds length other than R − 2
// ("Ocat thresholds length must equal n_cats - 2"); callers check both first.
Ocat ocat_with_thresholds(Vector thresholds, u64 n_cats);
// ocat_with_thresholds(R − 2 zeros, R): cut points −1, 0, 1, …, R − 3.
Ocat ocat_identity(u64 n_cats);

// The R + 1 cut points α₀ = −∞, α₁ = −1, …, α_R = +∞.
Vector ocat_cut_points(const Ocat& value);

// The category 1 … R of a response (rounding and clamping as above).
u64 ocat_category(double y, u64 n_cats);

// F(hi) − F(lo) for lo ≤ hi, either end possibly infinite, computed without
// cancellation on either tail.
double ocat_interval_probability(double lo, double hi);

// One observation between the cut points cut_lo = α_{k−1} and cut_hi = α_k of
// its category: Dᵢ = −2·ln P̃ᵢ, and the Newton weight (prior weight a) and
// working response of the family's working rule.
double ocat_unit_deviance(double cut_lo, double cut_hi, double eta);
WorkingPoint ocat_newton_point(double cut_lo, double cut_hi, double eta, double a);
// Both at once (two exponentials and a logarithm): {Dᵢ, Newton point}.
std::pair<double, WorkingPoint> ocat_deviance_and_newton_point(double cut_lo, double cut_hi, double eta, double a);
// The same for m observations at once, observation i between cut_lo[i] and
// cut_hi[i] with prior weight a[i] (1 for all when a is null): Dᵢ into dev,
// the Newton weight and working response into w and z.  The exponentials and
// logarithms run over the whole block (family/vector_math.hpp), so a value
// may differ from the one-observation form in its last bits.  When `slope`
// is given it receives −½·aᵢ·∂Dᵢ/∂ηᵢ, unfloored (the entries whose sum against
// X is the negative gradient of ½Σᵢ aᵢDᵢ).  `scratch` holds 2m doubles; no
// output may overlap an input.
void ocat_newton_points_n(const double* cut_lo, const double* cut_hi, const double* eta, const double* a, Index m,
                          double* dev, double* w, double* z, double* scratch, double* slope = nullptr);

// Σᵢ aᵢ·Dᵢ over the entries of η; y and a at least as long.  With the cut
// points computed once.
double ocat_deviance(const Ocat& value, const Eigen::Ref<const Vector>& y, const Eigen::Ref<const Vector>& eta,
                     const Eigen::Ref<const Vector>& a);

// d1ᵢ = ∂Dᵢ/∂ηᵢ and d2ᵢ = ∂²Dᵢ/∂ηᵢ² (no prior weights) over the entries of η;
// y at least as long.  d1 = −2P′/P̃, d2 = 2(P′²/P̃ − P″)/P̃ with P′, P″ the
// η-derivatives of Pᵢ.
struct OcatNewtonDerivatives {
  Vector d1;
  Vector d2;
};
OcatNewtonDerivatives ocat_newton_derivatives(const Ocat& value, const Eigen::Ref<const Vector>& y,
                                              const Eigen::Ref<const Vector>& eta);

// The derivatives of Dᵢ with respect to ηᵢ (standing for μ) and the R − 2
// thresholds, times the prior weight (1 when absent), over the entries of y:
// d3_mu = ∂³Dᵢ/∂η³ and, per threshold column j, ∂Dᵢ/∂θⱼ, ∂²Dᵢ/∂θⱼ∂η and
// ∂³Dᵢ/∂θⱼ∂η².  Exact while Pᵢ is above the floor; below it P̃ᵢ stands for Pᵢ
// in every quotient.  η (and a) at least as long as y.  (The gradient-depth
// arrays of ocat_deviance_jets below.)
Level1ShapeDerivatives ocat_hessian_terms(const Ocat& value, const Eigen::Ref<const Vector>& y,
                                          const Eigen::Ref<const Vector>& eta, const std::optional<Vector>& a);

// Derivatives of every observation's Dᵢ (times its prior weight, 1 when a
// is absent) in ηᵢ and the R − 2 thresholds θ, for the exact gradient and
// Hessian of the criterion: up to the fourth order in η and the second in θ.
// "v" columns are per threshold j; "vv" columns per pair (j, l), j ≤ l, in
// the order (0,0), (0,1), …, (0,k−1), (1,1), …  Exact while Pᵢ is above the
// floor; below it P̃ᵢ stands for Pᵢ in every quotient.  Without `full` only
// d2, d3, d_v, d_ev and d_eev are formed (the others are left empty).
struct OcatDevianceJets {
  Vector d2;      // ∂²D/∂η²
  Vector d3;      // ∂³D/∂η³
  Vector d4;      // ∂⁴D/∂η⁴
  Matrix d_v;     // ∂D/∂θⱼ
  Matrix d_ev;    // ∂²D/∂η∂θⱼ
  Matrix d_eev;   // ∂³D/∂η²∂θⱼ
  Matrix d_eeev;  // ∂⁴D/∂η³∂θⱼ
  Matrix d_vv;    // ∂²D/∂θⱼ∂θₗ
  Matrix d_evv;   // ∂³D/∂η∂θⱼ∂θₗ
  Matrix d_eevv;  // ∂⁴D/∂η²∂θⱼ∂θₗ
};
OcatDevianceJets ocat_deviance_jets(const Ocat& value, const Eigen::Ref<const Vector>& y,
                                    const Eigen::Ref<const Vector>& eta, const std::optional<Vector>& a, bool full);

}  // namespace quarn
