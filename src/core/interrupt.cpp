/*
 * Keeps a per-thread stack of scopes, linked through previous_; checks consult the top one, which
 * latches its first yes.
 */
#include "core/interrupt.hpp"

#include <utility>

namespace quarn {
namespace {
thread_local InterruptScope* t_scope = nullptr;
}  // namespace

InterruptScope::InterruptScope(std::function<bool()> poll, Clock::duration poll_interval)
    : poll_(std::move(poll)), interval_(poll_interval), next_poll_(Clock::now() + poll_interval), previous_(t_scope) {
  t_scope = this;
}

// Scopes on one thread must end in reverse order of construction, or t_scope would be left on a
// dead scope.
InterruptScope::~InterruptScope() { t_scope = previous_; }

bool check_interrupt() {
  InterruptScope* scope = t_scope;
  if (scope == nullptr) return false;
  if (scope->interrupted_) return true;
  const InterruptScope::Clock::time_point now = InterruptScope::Clock::now();
  if (now < scope->next_poll_) return false;
  scope->interrupted_ = scope->poll_ && scope->poll_();
  // Reading the clock again makes the interval run from the poll's end, however long it took.
  scope->next_poll_ = InterruptScope::Clock::now() + scope->interval_;
  return scope->interrupted_;
}

bool interrupt_requested() noexcept { return t_scope != nullptr && t_scope->interrupted_; }

}  // namespace quarn
