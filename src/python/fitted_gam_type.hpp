// The Python class FittedGam: instance layout, class object, the wrapping of
// a fitted model in a new instance, and the borrow discipline of its items.
//
// Every getter and method holds a borrow of the instance while it runs: a
// shared one for everything that reads the model, the exclusive one for
// shift_intercept (the only operation that changes a fitted model).  The
// counter is read and written only atomically; a conflicting request fails at
// once with RuntimeError ("Already mutably borrowed" for a shared request,
// "Already borrowed" for an exclusive one) and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "outer/fitted_gam.hpp"
#include "python/boundary.hpp"

namespace quarn::py {

// Instance layout: CPython's header, the fitted model (owned, released with
// the instance) and the borrow counter (0 free, n > 0 shared borrows held,
// -1 the exclusive borrow held).
struct FittedGamObject {
  PyObject_HEAD
  std::optional<FittedGam> value;
  std::atomic<std::int64_t> borrow;
};

// The class object, built once on first use (borrowed reference).
PyResult<PyObject*> fitted_gam_type();

// Makes `type` (a FittedGam class of the same build, whose instances share
// this layout) the class this copy of the Python layer uses, unless it has
// built its own already: a second extension built from these sources (the
// test suite's) then works on the main module's models.  Keeps a reference.
void adopt_fitted_gam_type(PyObject* type);

// Moves `value` into a new instance (borrow counter 0).  Lock held.
PyResult<PyRef> wrap_fitted_gam(FittedGam value);

// A shared borrow of an instance's model, released when the guard dies.
class SharedModel {
 public:
  // Casts `self` (TypeError "'{type}' object cannot be cast as 'FittedGam'")
  // and takes a shared borrow (RuntimeError "Already mutably borrowed").
  static PyResult<SharedModel> take(PyObject* self);

  SharedModel(SharedModel&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  SharedModel& operator=(SharedModel&&) = delete;
  SharedModel(const SharedModel&) = delete;
  ~SharedModel();

  const FittedGam& get() const noexcept { return *object_->value; }

 private:
  explicit SharedModel(FittedGamObject* object) noexcept : object_(object) {}
  FittedGamObject* object_;
};

// The exclusive borrow, released when the guard dies.
class ExclusiveModel {
 public:
  // Casts `self` and takes the exclusive borrow (RuntimeError "Already borrowed").
  static PyResult<ExclusiveModel> take(PyObject* self);

  ExclusiveModel(ExclusiveModel&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ExclusiveModel& operator=(ExclusiveModel&&) = delete;
  ExclusiveModel(const ExclusiveModel&) = delete;
  ~ExclusiveModel();

  FittedGam& get() const noexcept { return *object_->value; }

 private:
  explicit ExclusiveModel(FittedGamObject* object) noexcept : object_(object) {}
  FittedGamObject* object_;
};

}  // namespace quarn::py
