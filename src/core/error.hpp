// QuarnError, the one error type of the numeric core, and Result<T>.
//
// Fallible core routines return Result<T>: either a value or a QuarnError.
// Nothing is thrown across the core's layers except InternalFault (a bug).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/fault.hpp"

namespace quarn {

class QuarnError {
 public:
  // Interrupted is not a failure of the computation: the caller asked it to
  // stop (core/interrupt.hpp).  It never reaches a user as an error of its
  // own; the Python layer raises the caller's pending exception instead.
  enum class Kind : std::uint8_t {
    InvalidParameter = 0,
    SingularSystem = 1,
    NotConverged = 2,
    Linalg = 3,
    Interrupted = 4,
  };

  static QuarnError invalid_parameter(std::string message) {
    return QuarnError(Kind::InvalidParameter, std::move(message));
  }
  static QuarnError singular_system(std::string message) {
    return QuarnError(Kind::SingularSystem, std::move(message));
  }
  static QuarnError linalg(std::string message) { return QuarnError(Kind::Linalg, std::move(message)); }
  static QuarnError interrupted() { return QuarnError(Kind::Interrupted, {}); }
  static QuarnError not_converged(std::uint64_t iters, double grad_norm) {
    QuarnError e(Kind::NotConverged, {});
    e.iters_ = iters;
    e.grad_norm_ = grad_norm;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The payload message (empty for NotConverged).
  const std::string& message() const noexcept { return message_; }
  std::uint64_t iters() const noexcept { return iters_; }
  double grad_norm() const noexcept { return grad_norm_; }

  // A SingularSystem passed on by a layer that adds where it happened:
  // "{context}: {old message}".  Other kinds pass through unchanged.
  QuarnError with_context(std::string_view context) &&;

  // A new error of `kind` whose message is "{context}: {this message}"; used
  // to turn the LAPACK layer's text into the caller's own error.
  QuarnError rewrap(Kind kind, std::string_view context) const;

 private:
  QuarnError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint64_t iters_ = 0;
  double grad_norm_ = 0.0;
};

// Display text: "invalid parameter: {}", "singular system: {}",
// "solver did not converge after {} iterations (last grad norm = {:.3e})",
// "linalg failure: {}", "interrupted".
std::string error_to_string(const QuarnError& error);

// Debug form, used only inside internal-fault texts:
//   InvalidParameter("msg")  /  NotConverged { iters: 3, grad_norm: 0.5 }
// `pretty` puts each payload on its own indented line with a trailing comma.
std::string error_debug(const QuarnError& error, bool pretty = false);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(QuarnError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check_ok();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check_ok();
    return std::get<0>(v_);
  }
  T&& value() && {
    check_ok();
    return std::get<0>(std::move(v_));
  }
  const QuarnError& error() const& {
    check_err();
    return std::get<1>(v_);
  }
  QuarnError&& error() && {
    check_err();
    return std::get<1>(std::move(v_));
  }

  // For operations that cannot fail on valid data: the value, or an internal
  // fault stating `expectation` followed by the error's debug form.
  T expect(std::string_view expectation) && {
    if (!ok()) internal_fault(std::string(expectation) + ": " + error_debug(std::get<1>(v_)));
    return std::get<0>(std::move(v_));
  }

 private:
  void check_ok() const {
    if (!ok()) internal_fault("Result::value() on an error: " + error_debug(std::get<1>(v_)));
  }
  void check_err() const { QUARN_CHECK(!ok(), "Result::error() on a value"); }

  std::variant<T, QuarnError> v_;
};

// Result of an operation with no value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace quarn

#define QUARN_CONCAT_INNER(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_INNER(a, b)

// QUARN_TRY(auto x, expr): evaluates a Result; returns its error from the
// enclosing function, otherwise declares `x` with the moved value.
#define QUARN_TRY(decl, expr)                                        \
  auto QUARN_CONCAT(quarn_try_, __LINE__) = (expr);                  \
  if (!QUARN_CONCAT(quarn_try_, __LINE__).ok())                      \
    return std::move(QUARN_CONCAT(quarn_try_, __LINE__)).error();    \
  decl = std::move(QUARN_CONCAT(quarn_try_, __LINE__)).value()

// QUARN_TRY_STATUS(expr): returns the error of a Result, discards a value.
#define QUARN_TRY_STATUS(expr)                                           \
  do {                                                                   \
    auto quarn_try_status_ = (expr);                                     \
    if (!quarn_try_status_.ok()) return std::move(quarn_try_status_).error(); \
  } while (0)
