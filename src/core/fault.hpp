// Internal faults: broken invariants and out-of-range indices.
//
// An internal fault is a bug, never a user error.  `internal_fault` writes the
// fault report to standard error at the point of failure and throws
// `InternalFault`; the Python call boundary catches it and raises NativePanic.
// Checks written with QUARN_CHECK stay on in every build type.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace quarn {

class InternalFault final : public std::exception {
 public:
  explicit InternalFault(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Reports the fault on stderr (thread, location, text; a one-time note on how
// to get a backtrace, or the backtrace itself when QUARN_BACKTRACE is set)
// and throws InternalFault.
[[noreturn]] void internal_fault(
    std::string text, std::source_location where = std::source_location::current());

}  // namespace quarn

// Always-on invariant check.  `message` is any expression convertible to
// std::string; it is evaluated only when the check fails.
#define QUARN_CHECK(cond, message)                 \
  do {                                             \
    if (!(cond)) [[unlikely]] {                    \
      ::quarn::internal_fault(std::string(message)); \
    }                                              \
  } while (0)
