// Cooperative interruption of a long computation on the calling thread.
//
// A caller that can tell whether the work should stop (the Python layer asks
// the interpreter for a pending KeyboardInterrupt) installs a poll function
// for the current thread with an InterruptScope.  The fit loops call
// `check_interrupt()` between their iterations: it calls the poll at most once
// per `poll_interval`, so a check costs a clock read, and a fit shorter than
// the interval never polls at all.  Once the poll has answered yes, every
// later check in the scope answers yes without polling again, so a loop that
// absorbed the first answer still stops at its next check.  A loop that sees
// yes ends its computation with QuarnError::interrupted().
//
// Without a scope (C++ callers, tests), checks always answer no.
#pragma once

#include <chrono>
#include <functional>

namespace quarn {

class InterruptScope {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultPollInterval = std::chrono::milliseconds(50);

  // Installs `poll` (returns true when the work must stop) for this thread
  // until the scope ends; the previous scope, if any, comes back then.  The
  // first poll happens one interval after construction.
  explicit InterruptScope(std::function<bool()> poll, Clock::duration poll_interval = kDefaultPollInterval);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether the poll has answered yes in this scope.
  bool interrupted() const noexcept { return interrupted_; }

 private:
  friend bool check_interrupt();
  friend bool interrupt_requested() noexcept;

  std::function<bool()> poll_;
  Clock::duration interval_;
  Clock::time_point next_poll_;
  bool interrupted_ = false;
  InterruptScope* previous_;
};

// Whether the computation on this thread must stop: polls (rate-limited) the
// thread's innermost scope.  False without a scope.
bool check_interrupt();

// Whether this thread's innermost scope has already seen an interruption
// (never polls; for loops that must not wait a whole interval to stop, such as
// the trials of one line search).
bool interrupt_requested() noexcept;

}  // namespace quarn
