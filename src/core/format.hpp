// Number formatting for messages.
#pragma once

#include <string>

namespace quarn {

// The one rule for reals inside messages: the shortest decimal that reads back
// to the same double, never in exponent form and without a trailing ".0"
// (1.0 -> "1", -1.5 -> "-1.5", 1e-7 -> "0.0000001"); "NaN", "inf", "-inf".
std::string format_real(double value);

// Lower-case exponent form with exactly three decimals, correctly rounded,
// no '+' and no leading zeros in the exponent: 0.5 -> "5.000e-1",
// 1500 -> "1.500e3", 3 -> "3.000e0"; "NaN", "inf", "-inf".
std::string format_exp3(double value);

// A string in double quotes with '"', '\\', line feed, carriage return, tab
// and NUL escaped by a backslash and other control bytes as \u{hex}: the form
// in which error texts quote a string value.
std::string format_debug_string(const std::string& s);

// Shortest round-trip decimal in any notation (debug texts only).
std::string format_shortest(double value);

// A caller's real in a message where it may be of any size: the shortest
// decimal that reads back to the same double, in fixed or exponent notation
// whichever is shorter, without a trailing ".0" (5 -> "5", 2.5 -> "2.5",
// 1e300 -> "1e+300", 1e-7 -> "1e-07"); "NaN", "inf", "-inf".
std::string format_short(double value);

}  // namespace quarn
