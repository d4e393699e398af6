// The Python class ShashGamFit: instance layout, class object and wrapping.
//
// Instances are read-only: every getter and method holds a shared borrow of
// the instance while it runs (nothing takes the exclusive one), and the
// fitted model never changes after it was wrapped.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "gamlss/shash_model.hpp"
#include "python/boundary.hpp"

namespace quarn::py {

// Instance layout: CPython's header, the fitted model and the borrow counter
// (0 free, n > 0 shared borrows held, -1 exclusive; atomic).
struct ShashGamFitObject {
  PyObject_HEAD
  std::optional<ShashGamFit> value;
  std::atomic<std::int64_t> borrow;
};

// The class object, built once on first use (borrowed reference).
PyResult<PyObject*> shash_gam_fit_type();

// Moves `value` into a new instance (borrow counter 0).  Lock held.
PyResult<PyRef> wrap_shash_gam_fit(ShashGamFit value);

}  // namespace quarn::py
