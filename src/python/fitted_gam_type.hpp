// The Python class FittedGam: its instance layout, class object and the
// wrapping of a fitted-model value in a new instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "python/boundary.hpp"

namespace quarn::py {

// Stand-in for the core's fitted-model record until the fit layers provide
// it; the class stores whatever this names.
struct FittedGamValue {};

// Instance layout: CPython's header, the fitted model (owned, released with
// the instance) and the borrow counter (0 free, n > 0 shared borrows held,
// -1 the exclusive borrow held; only read and written atomically).
struct FittedGamObject {
  PyObject_HEAD
  std::optional<FittedGamValue> value;
  std::atomic<std::int64_t> borrow;
};

// The class object, built once on first use (borrowed reference).
PyResult<PyObject*> fitted_gam_type();

// Moves `value` into a new instance (borrow counter 0).
PyResult<PyRef> wrap_fitted_gam(FittedGamValue value);

}  // namespace quarn::py
