// Plain records that travel between the fitting layers.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/types.hpp"

namespace quarn {

// Counters of one fit.  Every fit starts them at 0; only the fit paths count.
struct FitStatsSnapshot {
  u64 outer_iterations = 0;
  u64 line_search_trials = 0;
  u64 no_refresh_attempts = 0;
  u64 no_refresh_hits = 0;
  u64 inner_pirls_calls = 0;
  u64 inner_pirls_iterations_total = 0;

  bool operator==(const FitStatsSnapshot&) const = default;
};

// Basis of one tensor-product margin; the cubic regression spline is the only one.
enum class MarginBasis : std::uint32_t { Cr = 0 };

// One term of an additive model.  Column indices are 0-based into x.
namespace term {
struct Cr {
  u64 col;
  u64 k;
};
struct CrStable {
  u64 col;
  u64 k;
};
struct Re {
  u64 col;
};
struct Tensor {
  u64 col_a;
  u64 col_b;
  u64 k_a;
  u64 k_b;
};
struct TensorMulti {
  std::vector<u64> cols;
  std::vector<u64> k;
  std::vector<MarginBasis> bs;
};
struct TensorInteraction {
  std::vector<u64> cols;
  std::vector<u64> k;
  std::vector<MarginBasis> bs;
};
struct Tps {
  std::vector<u64> cols;
  u64 k;
};
struct Parametric {
  u64 col;
};
}  // namespace term

// Variant order is fixed: Cr, CrStable, Re, Tensor, TensorMulti,
// TensorInteraction, Tps, Parametric.
using TermSpec = std::variant<term::Cr, term::CrStable, term::Re, term::Tensor, term::TensorMulti,
                              term::TensorInteraction, term::Tps, term::Parametric>;

}  // namespace quarn

namespace quarn {

// The last full criterion evaluation of a fit, from which the next inner fit
// can be started by a first-order prediction of the coefficients
// (score/envelope/warm_start.hpp reads and writes it).  Owned by the fit's
// problem record; empty when the record is built and dropped with it.
struct WarmStartEntry {
  Vector lambda;      // λ = exp(ρ) at the stored point
  Vector beta;        // β̂ at the stored point, p
  Matrix dbeta_drho;  // p x M, column j = ∂β̂/∂ρⱼ at the stored point
};

struct WarmStartCache {
  // Single-thread borrow guard: 0 free, k > 0 readers, −1 a writer.  It guards
  // against re-entrant use on the fit's own thread, not against other threads;
  // mutable because a shared borrow is taken through a const record.
  mutable std::int64_t borrow_count = 0;
  std::optional<WarmStartEntry> entry;  // written whole, or absent
};

}  // namespace quarn
