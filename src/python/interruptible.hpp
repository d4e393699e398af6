// Running a long computation with the interpreter lock released, so that
// Ctrl-C still stops it.
//
// The computation runs inside an InterruptScope (core/interrupt.hpp) whose
// poll briefly takes the lock back, runs the interpreter's pending signal
// handlers (PyErr_CheckSignals) and releases the lock again.  When a handler
// raised (KeyboardInterrupt for SIGINT), the poll keeps that exception and
// answers yes; the core's loops then end the computation at their next check,
// everything it built is released on the way out, and the kept exception is
// returned in place of the computation's own result.  No signal handler of our
// own is installed and nothing is printed.
//
// The fit entries (fit, fit_additive, fit_gaulss, fit_shash) run their
// released-lock part through `without_interpreter_lock_interruptible`.
#pragma once

#include "python/boundary.hpp"  // Python.h first, as CPython asks

#include <optional>
#include <type_traits>
#include <utility>

#include "core/interrupt.hpp"

namespace quarn::py {

// The poll: takes the lock with the window's thread state, checks for
// signals, releases it.  Stores the raised exception in `raised` and returns
// true when a handler raised.  Called inside `window` only.
bool poll_pending_signals(const ReleaseWindow& window, std::optional<PyError>& raised);

// Runs `f` with the lock released and interruptible; returns its result, or
// the exception a signal handler raised while it ran (whatever `f` returned
// then, usually QuarnError::interrupted()).
template <class F>
auto without_interpreter_lock_interruptible(F&& f) -> PyResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<PyError> raised;  // outlives the window: dropped with the lock held
  R result = [&]() -> R {
    ReleaseWindow window;
    InterruptScope scope([&window, &raised] { return poll_pending_signals(window, raised); });
    return f();
  }();
  if (raised) return std::move(*raised);
  return PyResult<R>(std::move(result));
}

}  // namespace quarn::py
