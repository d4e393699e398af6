// Family names and shape arguments of fit and fit_additive.
//
// Family names are strings only here: `resolve_family` turns a name and the
// optional shape arguments into a typed choice with the family's starting
// values, applying the defaults and range checks that are made before any
// fitting work (with the interpreter lock held).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/types.hpp"
#include "python/boundary.hpp"

namespace quarn::py {

enum class FamilyKind : std::uint8_t {
  Gaussian,
  Bernoulli,
  Poisson,
  QuasiPoisson,
  QuasiBinomial,
  GammaInverse,
  GammaLog,
  InverseGaussian,
  NegBin,
  ScaledT,
  Tweedie,
  Ocat,
  Elf,
};

// The optional shape and quantile arguments, as converted (absent = None).
struct ShapeArgs {
  std::optional<double> theta;
  std::optional<double> nu;
  std::optional<double> sigma2;
  std::optional<double> tweedie_p;
  std::optional<double> tweedie_phi;
  std::optional<u64> r;
  std::optional<double> tau;
  std::optional<double> elf_sigma;
  std::optional<double> elf_lambda;
};

// Converts the nine bound objects theta … elf_lambda (in that order, as both
// parameter tables list them), each a real or absent except `r`, an unsigned
// integer or absent.  The first failure is the argument error of that name.
PyResult<ShapeArgs> convert_shape_args(PyObject* const* bound);

// A resolved family with the starting values its fit entry takes.  Only the
// fields of `kind` are meaningful.
struct FamilyChoice {
  FamilyKind kind = FamilyKind::Gaussian;
  double theta = 2.0;          // NegBin: starting θ
  double nu = 5.0;             // ScaledT: starting ν
  // ScaledT: starting σ²; absent, the fit path starts at the square of the
  // scale it standardises y by (fit/shape_starts.hpp).
  std::optional<double> sigma2;
  double tweedie_p = 1.5;      // Tweedie: fixed power, or the start of the estimated one
  double tweedie_phi = 1.0;    // Tweedie: starting φ
  bool estimate_p = true;      // Tweedie: whether p is estimated
  u64 n_categories = 0;        // Ocat: R >= 3
  double tau = 0.5;            // Elf: quantile level in (0, 1)
  double elf_sigma = 0.0;      // Elf: 0 = calibrated by the quantile path
  double elf_lambda = 0.0;     // Elf: 0 = calibrated by the quantile path
};

// Resolves `name` (exact, case-sensitive) and applies that family's defaults
// and checks in order.  ValueErrors:
//   "unknown family {}; supported: gaussian, bernoulli, poisson, quasipoisson,
//    quasibinomial, gamma, Gamma, inverse_gaussian, negbin, tdist, tweedie, ocat, elf"
//   "negbin theta must be > 0; got theta={}"
//   "tweedie fixed p must be in (1, 2); got tweedie_p={}"
//   "family='ocat' requires r=K (number of ordered categories, K >= 3)"
//   "ocat requires r >= 3, got r={}"
//   "elf/quantile tau must be in (0, 1); got tau={}"
PyResult<FamilyChoice> resolve_family(std::string_view name, const ShapeArgs& shape);

}  // namespace quarn::py
