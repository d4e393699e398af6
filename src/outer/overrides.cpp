#include "outer/overrides.hpp"

#include <string>

namespace quarn {
namespace {

// The record itself is trivially destructible and constant-initialised, so
// its storage stays readable until the thread is gone; a separate guard with
// a destructor marks it torn down, which turns a late read (from another
// per-thread object's destructor) into a reported fault instead of a read of
// a dead object.
struct RawOverrides {
  std::uint8_t algorithm = 2;   // 0 Newton, 1 FellnerSchall, 2 no choice
  std::uint8_t tuning_tag = 0;  // 0 absent, 1 present, 2 torn down
  OuterTuningOverride tuning{};
};

constinit thread_local RawOverrides tl_overrides{};

struct TeardownMark {
  bool armed = false;
  ~TeardownMark() { tl_overrides.tuning_tag = 2; }
};

thread_local TeardownMark tl_teardown_mark;

// Every access goes through here: it constructs this thread's guard on first
// use (registering its destructor) and refuses a record already torn down.
RawOverrides& record() {
  QUARN_CHECK(tl_overrides.tuning_tag != 2,
              "per-thread outer overrides used while the thread's storage is being torn down");
  tl_teardown_mark.armed = true;
  return tl_overrides;
}

}  // namespace

bool outer_fellner_schall_requested() { return (record().algorithm & 1u) != 0; }

std::optional<OuterTuningOverride> outer_tuning_override() {
  const RawOverrides& r = record();
  if (r.tuning_tag == 1) return r.tuning;
  return std::nullopt;
}

OuterOverrides current_outer_overrides() {
  OuterOverrides out;
  out.algorithm = record().algorithm;
  out.tuning = outer_tuning_override();
  return out;
}

void set_outer_algorithm(std::optional<OuterAlgorithm> algorithm) {
  record().algorithm = algorithm ? static_cast<std::uint8_t>(*algorithm) : std::uint8_t{2};
}

Status set_outer_algorithm_by_name(std::optional<std::string_view> name) {
  if (!name) {
    set_outer_algorithm(std::nullopt);
    return ok_status();
  }
  if (*name == "REML" || *name == "Newton") {
    set_outer_algorithm(OuterAlgorithm::Newton);
    return ok_status();
  }
  if (*name == "fREML" || *name == "FellnerSchall" || *name == "fellner-schall") {
    set_outer_algorithm(OuterAlgorithm::FellnerSchall);
    return ok_status();
  }
  return QuarnError::invalid_parameter("algorithm must be 'REML' or 'fREML' (got " + std::string(*name) +
                                       ")");
}

void set_outer_tuning_override(std::optional<double> grad_tol, std::optional<double> reml_tol) {
  RawOverrides& r = record();
  if (!grad_tol && !reml_tol) {
    r.tuning_tag = 0;
    r.tuning = OuterTuningOverride{};
    return;
  }
  r.tuning = OuterTuningOverride{grad_tol.value_or(5e-7), reml_tol.value_or(1e-7), 200, 5.0};
  r.tuning_tag = 1;
}

}  // namespace quarn
