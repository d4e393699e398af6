// The Python class ShashGamFit: instance layout, class object and wrapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "python/boundary.hpp"

namespace quarn::py {

// Stand-in for the sinh-arcsinh fit record until the GAMLSS layer provides it.
struct ShashGamFitValue {};

// Instance layout: CPython's header, the fitted model and the borrow counter
// (0 free, n > 0 shared borrows held, -1 exclusive; atomic).
struct ShashGamFitObject {
  PyObject_HEAD
  std::optional<ShashGamFitValue> value;
  std::atomic<std::int64_t> borrow;
};

// The class object, built once on first use (borrowed reference).
PyResult<PyObject*> shash_gam_fit_type();

// Moves `value` into a new instance (borrow counter 0).
PyResult<PyRef> wrap_shash_gam_fit(ShashGamFitValue value);

}  // namespace quarn::py
