/*
 * Builds derived errors and renders errors as text. Both renderers switch on the kind:
 * NotConverged is written from its iteration count and gradient norm, since its message is empty,
 * and the other kinds from their message. The debug form quotes that message, so control
 * characters stay visible.
 */
#include "core/error.hpp"


#include "core/format.hpp"

namespace quarn {
namespace {

const char* variant_name(QuarnError::Kind kind) {
  switch (kind) {
    case QuarnError::Kind::InvalidParameter: return "InvalidParameter";
    case QuarnError::Kind::SingularSystem: return "SingularSystem";
    case QuarnError::Kind::NotConverged: return "NotConverged";
    case QuarnError::Kind::Linalg: return "Linalg";
    case QuarnError::Kind::Interrupted: return "Interrupted";
  }
  // Reached only if the kind holds a value outside the enumeration.
  return "?";
}


}  // namespace

// Needs an rvalue because the error is consumed: other kinds are moved out whole, a SingularSystem
// is rebuilt with the longer message.
QuarnError QuarnError::with_context(std::string_view context) && {
  if (kind_ != Kind::SingularSystem) return std::move(*this);
  return singular_system(std::string(context) + ": " + message_);
}

QuarnError QuarnError::rewrap(Kind kind, std::string_view context) const {
  // A message alone cannot supply the iteration count and gradient norm that NotConverged reports.
  QUARN_CHECK(kind != Kind::NotConverged, "QuarnError::rewrap cannot build NotConverged");
  return QuarnError(kind, std::string(context) + ": " + message_);
}

std::string error_to_string(const QuarnError& error) {
  switch (error.kind()) {
    case QuarnError::Kind::InvalidParameter: return "invalid parameter: " + error.message();
    case QuarnError::Kind::SingularSystem: return "singular system: " + error.message();
    case QuarnError::Kind::NotConverged:
      return "solver did not converge after " + std::to_string(error.iters()) +
             " iterations (last grad norm = " + format_exp3(error.grad_norm()) + ")";
    case QuarnError::Kind::Linalg: return "linalg failure: " + error.message();
    case QuarnError::Kind::Interrupted: return "interrupted";
  }
  return {};
}

std::string error_debug(const QuarnError& error, bool pretty) {
  const std::string name = variant_name(error.kind());
  if (error.kind() == QuarnError::Kind::NotConverged) {
    const std::string iters = std::to_string(error.iters());
    const std::string norm = format_shortest(error.grad_norm());
    if (pretty) return name + " {\n    iters: " + iters + ",\n    grad_norm: " + norm + ",\n}";
    return name + " { iters: " + iters + ", grad_norm: " + norm + " }";
  }
  // An interrupted error has an empty message and so prints as Interrupted("").
  if (pretty) return name + "(\n    " + format_debug_string(error.message()) + ",\n)";
  return name + "(" + format_debug_string(error.message()) + ")";
}

}  // namespace quarn
