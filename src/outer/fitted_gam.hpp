// The fitted model and its link.
#pragma once

#include <cstdint>

#include "core/records.hpp"
#include "core/types.hpp"
#include "design/predictor.hpp"

namespace quarn {

// Link of a fitted model; the index is what the saved forms write.
enum class LinkKind : std::uint32_t { Identity = 0, Log = 1, Logit = 2, Inverse = 3 };

// A fitted model: exactly these fifteen fields, in this (persisted) order.
// Each fit path fills every field in one place at the end of its run.
struct FittedGam {
  Vector beta;               // p coefficients
  Vector rho;                // M log smoothing parameters
  Vector lambda;             // exp(rho), no floor
  double scale = 1.0;        // dispersion by the rule of the fit path
  double edf_total = 0.0;    // tr(H⁻¹ XᵀWX)
  Vector edf_per_term;       // M entries
  u64 n = 0;                 // observations
  u64 n_iters = 0;           // outer iterations
  bool converged = false;    // outer verdict and final inner fit, both
  double reml_value = 0.0;   // criterion at the final point (0 after Fellner-Schall)
  Predictor predictor;       // rebuilds exactly len(beta) design columns
  Matrix vcov;               // p x p covariance of beta
  LinkKind link_kind = LinkKind::Identity;
  Vector shape_params;       // unconstrained shape coordinates (shape families), else empty
  FitStatsSnapshot stats;
};

}  // namespace quarn
