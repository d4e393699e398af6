// Per-thread choices that change how later fits on the same thread pick their
// smoothing parameters: the outer algorithm and a tolerance override.
//
// One record per thread, never shared, never locked: a setting made on one
// thread is invisible to fits on every other thread, and a new thread starts
// with no algorithm choice and no tuning override.  A fit reads the record
// once, at its start (the algorithm first, then the tuning), so a change made
// later affects only the next fit on that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/types.hpp"

namespace quarn {

enum class OuterAlgorithm : std::uint8_t { Newton = 0, FellnerSchall = 1 };

// Replaces a path's own convergence settings for the fits of one thread.
struct OuterTuningOverride {
  double grad_tol = 5e-7;
  double reml_tol = 1e-7;
  u64 max_outer_iter = 200;
  double max_step = 5.0;

  bool operator==(const OuterTuningOverride&) const = default;
};

// A snapshot of the calling thread's record.
struct OuterOverrides {
  // The stored algorithm byte: 0 Newton, 1 FellnerSchall, 2 no choice.  Only
  // bit 0 is meaningful to readers: set means Fellner-Schall was asked for.
  std::uint8_t algorithm = 2;
  std::optional<OuterTuningOverride> tuning;

  bool fellner_schall() const noexcept { return (algorithm & 1u) != 0; }
};

// ---- readers (the fit paths, once at the start of a fit) -------------------
// Each is an internal fault when called while the thread's per-thread storage
// is being torn down.

// True when the thread asked for Fellner-Schall (bit 0 of the algorithm byte).
bool outer_fellner_schall_requested();
// The thread's tuning override, if one is set.
std::optional<OuterTuningOverride> outer_tuning_override();
// Both fields at once.
OuterOverrides current_outer_overrides();

// ---- writers (the Python layer) --------------------------------------------

// Stores the choice; nullopt clears it (byte 2).
void set_outer_algorithm(std::optional<OuterAlgorithm> algorithm);

// The algorithm by the name a Python caller gives: "REML" and "Newton" store
// Newton; "fREML", "FellnerSchall" and "fellner-schall" store FellnerSchall;
// nullopt clears the choice.  Any other name (exact, case-sensitive match)
// returns InvalidParameter "algorithm must be 'REML' or 'fREML' (got {name})"
// and leaves the record unchanged.
Status set_outer_algorithm_by_name(std::optional<std::string_view> name);

// Both absent: no tuning override.  Otherwise the override becomes
// {grad_tol or 5e-7, reml_tol or 1e-7, 200, 5.0}.  Values are stored as given
// (zero, negative, infinite and NaN tolerances included).
void set_outer_tuning_override(std::optional<double> grad_tol, std::optional<double> reml_tol);

}  // namespace quarn
