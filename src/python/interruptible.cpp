/*
 * Lets pending Python signal handlers run in mid-computation, fetching what they raise before the
 * lock is released again.
 */
#include "python/interruptible.hpp"

namespace quarn::py {

bool poll_pending_signals(const ReleaseWindow& window, std::optional<PyError>& raised) {
  PyEval_RestoreThread(window.thread_state());
  const bool interrupted = PyErr_CheckSignals() != 0;
  if (interrupted) raised = PyError::fetch();
  PyEval_SaveThread();
  return interrupted;
}

}  // namespace quarn::py
