/*
 * Reports a fault on stderr, then throws it as an exception. A per-thread counter detects a fault
 * raised during reporting, and a process-wide flag limits the backtrace hint to one printing.
 */
#include "core/fault.hpp"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quarn {
namespace {

std::atomic<bool> g_first_report{true};
thread_local int t_reporting = 0;

bool backtrace_requested() {
  const char* v = std::getenv("QUARN_BACKTRACE");
  // Unset, empty and exactly "0" mean no; "1" and even "00" mean yes.
  return v != nullptr && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

}  // namespace

void internal_fault(std::string text, std::source_location where) {
  // A nested fault aborts, since reporting it again could recurse without end.
  if (t_reporting > 0) {
    std::fputs("quarn: internal fault while reporting an internal fault; aborting\n", stderr);
    std::abort();
  }
  ++t_reporting;
  // quarn starts no threads of its own, so every caller is one it did not name.
  const char* name = "<unnamed>";
  const long tid = static_cast<long>(syscall(SYS_gettid));
  std::fprintf(stderr, "\nthread '%s' (%ld) hit an internal fault at %s:%u:%u:\n%s\n", name, tid,
               where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()), text.c_str());
  if (backtrace_requested()) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fileno(stderr));
  } else if (g_first_report.exchange(false)) {
    std::fputs("note: run with `QUARN_BACKTRACE=1` to print a backtrace\n", stderr);
  }
  std::fflush(stderr);
  // Lowered before the throw, so a thread that catches the fault can report a later one.
  --t_reporting;
  throw InternalFault(std::move(text));
}

}  // namespace quarn
