/*
 * Turns doubles and strings into message text with std::to_chars, which ignores the locale. Each
 * number formatter first lets format_non_finite settle NaN and the infinities, so the digit code
 * sees finite values only.
 */
#include "core/format.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <system_error>

namespace quarn {
namespace {

bool format_non_finite(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

std::string format_real(double value) {
  std::string out;
  if (format_non_finite(value, out)) return out;
  // Fixed notation of the shortest round-trip digits can reach ~330 chars.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.assign(buf, res.ptr);
  return out;
}

std::string format_exp3(double value) {
  std::string out;
  if (format_non_finite(value, out)) return out;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 3);
  std::string s(buf, res.ptr);
  // The exponent arrives signed and padded: 1500 gives "1.500e+03", which is split into "1.500"
  // and "+03" and rejoined as "1.500e3".
  const auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const auto first = exponent.find_first_not_of('0');
  // An exponent of all zeros, as in "3.000e+00", must keep one digit.
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string format_debug_string(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, bytes from 0x80 up pass through and UTF-8 text survives; as negative chars
  // they would count as control bytes.
  for (const unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string format_short(double value) {
  std::string out;
  if (format_non_finite(value, out)) return out;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.assign(buf, res.ptr);
  return out;
}

std::string format_shortest(double value) {
  std::string out = format_short(value);
  // 5 becomes "5.0", while "2.5" and "1e+300" stay as they are. Without the finite test, "inf"
  // would turn into "inf.0".
  if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace quarn
