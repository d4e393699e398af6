/*
 * Walks a cursor over JSON text once, without building a tree, and converts values straight into
 * reals, integers, booleans, strings, enumeration indices, vectors and matrices. A typical value
 * reader skips whitespace with `peek_ws`, chooses by the next byte, and either consumes the token
 * or hands a wrong one to `invalid_type_here`. Lists and records are driven by the header's
 * templates, which call back for their contents and rely on `has_next_element`, `next_key` and
 * `end_fixed_list` for punctuation. Cursor, depth budget and first error are shared by these
 * methods, so a reader that returned false must end the parse: the cursor is not rewound.
 */
#include "persist/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/format.hpp"
#include "persist/persist.hpp"

namespace quarn::json {
namespace {

// Takes an int so that the −1 `peek_ws` gives at the end of input can be tested directly; it is
// simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Appends one code point in one to four bytes: the lead byte carries the length and the top bits,
// and each later byte carries six more bits under 0x80. For example, U+00E9 gives 0xC0 | 3 = 0xC3,
// then 0x80 | 0x29 = 0xA9. Surrogates are not rejected here; `read_string` has combined or refused
// them before the call.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Words a number for error messages from its converted value, not from its source text. Only the
// member that `kind` selects is meaningful, so a new kind needs its own case.
std::string describe(const Number& v) {
  switch (v.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(v.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(v.s) + "`";
    case Number::Kind::Real: break;
  }
  std::string text;
  append_json_real(text, v.f);
  return "floating point `" + text + "`";
}

}  // namespace

// The wording depends on the count: two names are joined with "or", and three or more follow "one
// of", as in "one of `v`, `dim`, `data`". Count zero is tested first because `names[0]` may not be
// read then.
std::string name_list(const char* const* names, std::size_t count) {
  auto tick = [](const char* s) {
    std::string t(1, '`');
    t += s;
    t += '`';
    return t;
  };
  if (count == 0) return "there are no variants";
  if (count == 1) return tick(names[0]);
  if (count == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::pair<u64, u64> Reader::line_column(std::size_t offset) const {
  u64 line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset && k < n_; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {line, static_cast<u64>(offset - line_start)};
}

// The first error wins, so outer readers may report again while unwinding without hiding the
// cause. The constant false lets callers write `return fail_at(...)`.
bool Reader::fail_at(std::size_t offset, std::string detail) {
  if (!error_) error_ = Error{std::move(detail), offset};
  return false;
}

// Records an error whose place is still open. The enclosing reader supplies it through
// `place_error` or `place_error_here`, because only that reader knows which bracket may have to be
// consumed first.
bool Reader::fail_value(std::string detail) {
  if (!error_) error_ = Error{std::move(detail), std::nullopt};
  return false;
}

// The test for an existing offset comes before the cursor moves, so nested readers can each call
// this and only the innermost one takes effect. With `close` as `]`, an error raised just before
// the bracket is placed after it; if a comma follows instead, the error is placed at the comma.
void Reader::place_error(char close) {
  if (!error_ || error_->offset) return;
  if (peek_ws() == close) ++i_;
  error_->offset = i_;
}

void Reader::place_error_here() {
  if (error_ && !error_->offset) error_->offset = i_;
}

int Reader::peek_ws() {
  while (i_ < n_) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// Called before the bracket is consumed, so that `fail_peek` places the error just after it. From
// a budget of 128, the 127th nested call leaves 1 and passes, and the 128th reaches 0 and fails.
// Each successful call must be paired with `leave` once the bracket closes.
bool Reader::enter() {
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// Matches the rest of a literal whose first letter the caller has already consumed. A wrong byte
// is consumed as well, so the error stands just after it. What follows the literal is not
// examined: in "nullx" the `x` is left for the next reader.
bool Reader::parse_ident(const char* rest) {
  for (const char* p = rest; *p != '\0'; ++p) {
    if (i_ >= n_) return fail_here("EOF while parsing a value");
    if (s_[i_++] != *p) return fail_here("expected ident");
  }
  return true;
}

// Grammar first (with the error places of the syntax), then the conversion of
// the exact text: integers exactly, reals correctly rounded by from_chars.
bool Reader::parse_number(Number& out) {
  // The first byte is read without a bounds check: callers come here only after seeing `-` or a
  // digit at the cursor.
  const std::size_t start = i_;
  const bool negative = s_[i_] == '-';
  if (negative) ++i_;
  if (i_ >= n_) return fail_here("EOF while parsing a value");
  const char first = s_[i_++];
  if (first == '0') {
    // A leading zero must stand alone, so "0" and "0.5" pass but "01" fails at the 1.
    if (i_ < n_ && is_digit(s_[i_])) return fail_peek("invalid number");
  } else if (is_digit(first)) {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  } else {
    return fail_here("invalid number");
  }
  const std::size_t int_end = i_;
  bool integral = true;
  if (i_ < n_ && s_[i_] == '.') {
    integral = false;
    ++i_;
    if (i_ >= n_) return fail_here("EOF while parsing a value");
    if (!is_digit(s_[i_])) return fail_peek("invalid number");
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  std::int64_t exponent = 0;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    integral = false;
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    // Looks back one byte, which is either the sign just passed or the `e` itself, so it is in
    // range even at the end of the input.
    const bool exp_negative = s_[i_ - 1] == '-';
    if (i_ >= n_) return fail_here("EOF while parsing a value");
    if (!is_digit(s_[i_++])) return fail_here("invalid number");
    exponent = s_[i_ - 1] - '0';
    while (i_ < n_ && is_digit(s_[i_])) {
      // Stops growing at 10^9 or above, so the largest possible result is 9,999,999,999, far
      // inside 64 bits. Further digits are still consumed, as they belong to the token.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[i_] - '0');  // saturates, sign kept
      ++i_;
    }
    if (exp_negative) exponent = -exponent;
  }
  const char* text = s_ + start;
  const char* end = s_ + i_;
  if (integral) {
    // The sign is left out because an unsigned `from_chars` does not accept one. A magnitude of
    // 2^64 or more fails here and falls through to the real conversion, so 18446744073709551616
    // becomes a rounded double instead of an error.
    const char* digits = s_ + start + (negative ? 1 : 0);
    u64 magnitude = 0;
    const auto res = std::from_chars(digits, s_ + int_end, magnitude);
    if (res.ec == std::errc()) {
      if (!negative) {
        out.kind = Number::Kind::Unsigned;
        out.u = magnitude;
        return true;
      }
      // Zero is excluded so that "-0" reaches the real branch and keeps its sign. Magnitudes above
      // 2^63 also go on to become reals.
      if (magnitude != 0 && magnitude <= (u64{1} << 63)) {
        out.kind = Number::Kind::Signed;
        // 2^63 has no positive signed counterpart, so negating it after the cast would overflow;
        // the minimum is named directly.
        out.s = magnitude == (u64{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
  }
  out.kind = Number::Kind::Real;
  const auto res = std::from_chars(text, end, out.f);
  if (res.ec == std::errc() && res.ptr == end) return true;
  // Out of range.  A zero significand is zero at any exponent; otherwise the
  // decimal exponent of the leading digit tells overflow from underflow.
  std::int64_t lead = 0;
  bool zero = true;
  const char* p = text + (negative ? 1 : 0);
  // `k` counts the zeros before the first nonzero digit, so the value is 0.d… times 10^`lead`. For
  // "0.001e-400", `position` is 1 and `k` reaches 3, giving `lead` −2; −2 − 400 is negative, so it
  // underflows to zero. For "1e400", `lead` is 1 and 401 is positive, so it overflows. Comparing
  // with 0 is enough because values a double cannot hold lie hundreds of decimal places away from
  // 1.
  std::int64_t position = static_cast<std::int64_t>(int_end - (p - s_));  // digits before the point
  for (std::int64_t k = 0; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') continue;
    if (*p != '0') {
      lead = position - k;
      zero = false;
      break;
    }
    ++k;
  }
  if (!zero && lead + exponent > 0) return fail_here("number out of range");
  out.f = negative ? -0.0 : 0.0;
  return true;
}

bool Reader::hex4(std::uint32_t& out) {
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail_here("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = v;
  return true;
}

// Copies unescaped runs in one append and handles escapes one at a time. The cursor must be on the
// opening quote and ends just past the closing one. On failure `out` holds the text decoded so
// far.
bool Reader::read_string(std::string& out) {
  out.clear();
  ++i_;  // the opening quote
  for (;;) {
    // The cast to unsigned matters where char is signed: bytes of 0x80 and above would otherwise
    // compare below 0x20 and be taken for control characters. Such bytes are copied as they stand.
    const std::size_t run = i_;
    while (i_ < n_ && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
    out.append(s_ + run, i_ - run);
    if (i_ >= n_) return fail_here("EOF while parsing a string");
    const char c = s_[i_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (i_ >= n_) return fail_here("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (const char want : {'\\', 'u'}) {
            if (i_ >= n_) return fail_here("EOF while parsing a string");
            if (s_[i_++] != want) return fail_here("unexpected end of hex escape");
          }
          std::uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail_here("invalid escape");
    }
  }
}

// Always returns false. Scalars are parsed in full, which puts the error after the token and lets
// a malformed token report its own syntax error instead. Whitespace must already be skipped, since
// the byte at the cursor is examined directly.
bool Reader::invalid_type_here(const char* expected) {
  // At the end of input 0 stands in for the byte; it matches no case and ends as "expected value".
  const int c = i_ < n_ ? static_cast<unsigned char>(s_[i_]) : 0;
  std::string found;
  switch (c) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      found = "string " + format_debug_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      Number v;
      if (!parse_number(v)) return false;
      found = describe(v);
    }
  }
  return fail_here("invalid type: " + found + ", expected " + expected);
}

bool Reader::read_real(double& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 'n') {
    // Non-finite reals are written as null; they come back as NaN.
    ++i_;
    if (!parse_ident("ull")) return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (c != '-' && !is_digit(c)) return invalid_type_here("f64");
  Number v;
  if (!parse_number(v)) return false;
  switch (v.kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(v.u); break;
    // Integers arrive exact and are rounded here, so values beyond 2^53 may change:
    // 9007199254740993 becomes 9007199254740992.
    case Number::Kind::Signed: out = static_cast<double>(v.s); break;
    case Number::Kind::Real: out = v.f; break;
  }
  return true;
}

// Accepts only the integer form: "3.0" and "1e2" are reals and fail as a wrong type, and so does
// "-0". A negative integer such as "-5" is the right type but fails as a wrong value.
bool Reader::read_unsigned(u64& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type_here("u64");
  Number v;
  if (!parse_number(v)) return false;
  if (v.kind == Number::Kind::Signed) return fail_here("invalid value: " + describe(v) + ", expected u64");
  if (v.kind == Number::Kind::Real) return fail_here("invalid type: " + describe(v) + ", expected u64");
  out = v.u;
  return true;
}

bool Reader::read_byte(std::uint8_t& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type_here("u8");
  Number v;
  if (!parse_number(v)) return false;
  if (v.kind == Number::Kind::Real) return fail_here("invalid type: " + describe(v) + ", expected u8");
  // The sign test comes first because `u` is not set for a signed number.
  if (v.kind == Number::Kind::Signed || v.u > 255) return fail_here("invalid value: " + describe(v) + ", expected u8");
  out = static_cast<std::uint8_t>(v.u);
  return true;
}

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't') {
    ++i_;
    // Stored before the remaining letters are checked, so `out` may have changed even when false
    // is returned.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_here("a boolean");
}

// Returns true when no null is found, including at the end of input, which is left for the next
// reader to report. A leading `n` commits to null, so any other word starting with it is an error.
bool Reader::read_null_if_present(bool& was_null) {
  was_null = peek_ws() == 'n';
  if (!was_null) return true;
  ++i_;
  return parse_ident("ull");
}

// Alternates between reading one value and closing whatever ends after it, so nesting costs heap
// memory, not call depth. For {"a":[1,2]} it pushes the brace, reads the key, pushes the bracket,
// reads 1, takes the comma, reads 2, then pops both brackets and returns. Repeated keys are not
// noticed.
bool Reader::skip_value() {
  std::vector<char> stack;  // open brackets, innermost last
  std::string scratch;
  for (;;) {
    // One value at the cursor.
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': ++i_; if (!parse_ident("ull")) return false; break;
      case 't': ++i_; if (!parse_ident("rue")) return false; break;
      case 'f': ++i_; if (!parse_ident("alse")) return false; break;
      case '"': if (!read_string(scratch)) return false; break;
      case '[':
      case '{':
        stack.push_back(static_cast<char>(c));
        ++i_;
        opened = true;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        Number v;
        if (!parse_number(v)) return false;
      }
    }
    // Close what ends here; stop when the outermost value is done.
    bool accept_comma = !opened;
    for (;;) {
      if (stack.empty()) return true;
      const char frame = stack.back();
      const int d = peek_ws();
      if (d < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma && d == ',') {
        ++i_;
        break;
      }
      if ((frame == '[' && d == ']') || (frame == '{' && d == '}')) {
        ++i_;
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Reached after an opening bracket or a comma, when another item must follow. In an object
    // that item starts with a key and colon, which are consumed here so the outer loop again finds
    // a plain value.
    if (stack.back() == '{') {
      const int k = peek_ws();
      if (k < 0) return fail_peek("EOF while parsing an object");
      if (k != '"') return fail_peek("key must be a string");
      if (!read_string(scratch) || !object_colon()) return false;
    }
  }
}

// `first` belongs to the caller, starts true and is cleared here; it excuses the first element
// from needing a comma. The closing bracket is left in place for the caller to consume.
bool Reader::has_next_element(bool& first, bool& more) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ']') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  ++i_;
  const int d = peek_ws();
  if (d == ']') return fail_peek("trailing comma");
  if (d < 0) return fail_peek("EOF while parsing a value");
  more = true;
  return true;
}

// Called after the last element allowed, so anything but the bracket is an error. With two
// elements wanted, "[1,2,3]" consumes the second comma and fails just after the 3.
bool Reader::end_fixed_list() {
  const int c = peek_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

bool Reader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// On success the cursor is either past the key, with the colon still to be read, or on the closing
// brace with `key` unchanged. The brace is tested before `first`, so an empty object ends the same
// way as a filled one.
bool Reader::next_key(bool& first, bool& more, std::string& key) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  if (first) {
    first = false;
  } else if (c == ',') {
    ++i_;
    c = peek_ws();
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    more = true;
    return read_string(key);
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

// An unknown name leaves `index` equal to `count`, so it may be used as a subscript only after
// success.
bool Reader::read_variant_name(const char* const* names, std::size_t count, std::size_t& index) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return invalid_type_here("variant identifier");
  std::string name;
  if (!read_string(name)) return false;
  for (index = 0; index < count; ++index) {
    if (name == names[index]) return true;
  }
  return fail_here("unknown variant `" + name + "`, expected " + name_list(names, count));
}

// The object form costs a depth unit and must hold exactly one entry: after the null only the
// closing brace is accepted, so a comma there fails too.
bool Reader::read_unit_enum(const char* const* names, std::size_t count, std::size_t& index) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '"') return read_variant_name(names, count, index);
  if (c != '{') return fail_peek("expected value");
  if (!enter()) return false;
  ++i_;
  if (!read_variant_name(names, count, index) || !object_colon()) return false;
  const int u = peek_ws();
  if (u < 0) return fail_peek("EOF while parsing a value");
  if (u == 'n') {
    ++i_;
    if (!parse_ident("ull")) return false;
  } else {
    return invalid_type_here("unit");
  }
  const int e = peek_ws();
  if (e == '}') {
    ++i_;
    leave();
    return true;
  }
  return fail_here(e < 0 ? "EOF while parsing an object" : "expected value");
}

bool Reader::read_reals(std::vector<double>& out) {
  // Needed because an array object may repeat its "data" key; the later list then replaces the
  // earlier one instead of extending it.
  out.clear();
  return read_list([&]() {
    double v = 0.0;
    if (!read_real(v)) return false;
    out.push_back(v);
    return true;
  });
}

// Reads the three fields in map or array form, then checks them together. The check has to wait
// until the record is closed, since map keys may come in any order and may be repeated.
bool Reader::read_array_object(std::size_t ndim, u64 (&dims)[2], std::vector<double>& data) {
  static constexpr const char* kFields[] = {"v", "dim", "data"};
  // When several fields are missing, this order decides which is named: "v" first, then "data",
  // then "dim".
  static constexpr std::size_t kMissingOrder[] = {0, 2, 1};
  static constexpr RecordShape kShape{"an array object", "an array object", kFields, 3, 3, true, kMissingOrder};
  const char* const dim_expected = ndim == 1 ? "an array of length 1" : "an array of length 2";
  std::vector<bool> present;
  const bool ok = read_record(kShape, present, [&](std::size_t k) {
    if (k == 0) {
      // The version is checked as soon as it is read.
      std::uint8_t v = 0;
      if (!read_byte(v)) return false;
      return v == 1 || fail_value("unknown array version: " + std::to_string(v));
    }
    if (k == 1) return read_tuple(ndim, dim_expected, [&](std::size_t j) { return read_unsigned(dims[j]); });
    return read_reals(data);
  });
  if (!ok) return false;
  // The dimensions must describe exactly the data read (and fit a signed
  // 64-bit size); the error stands after the closing bracket.
  constexpr u64 kMax = static_cast<u64>(std::numeric_limits<std::int64_t>::max());
  u64 product = dims[0];
  bool fits = dims[0] <= kMax;
  if (ndim == 2) {
    // The overflow test keeps a wrapped product from matching: 2^32 by 2^32 would wrap to 0 and
    // agree with an empty list. Each dimension is also limited on its own, because one zero makes
    // the product 0 however large the other is.
    fits = fits && dims[1] <= kMax && !__builtin_mul_overflow(dims[0], dims[1], &product) && product <= kMax;
  }
  if (!fits || product != data.size()) {
    fail_value("data and dimension must match in size");
    place_error_here();
    return false;
  }
  return true;
}

bool Reader::read_vector(Vector& out) {
  u64 dims[2] = {0, 0};
  std::vector<double> data;
  if (!read_array_object(1, dims, data)) return false;
  // The map only views `data`; the assignment copies the elements before that buffer is destroyed.
  // `out` is untouched when reading fails.
  out = Eigen::Map<const Vector>(data.data(), static_cast<Index>(data.size()));
  return true;
}

bool Reader::read_matrix(Matrix& out) {
  u64 dims[2] = {0, 0};
  std::vector<double> data;
  if (!read_array_object(2, dims, data)) return false;
  Matrix m(static_cast<Index>(dims[0]), static_cast<Index>(dims[1]));
  // The numbers are copied in the matrix's own storage order, with no transposition, so the text
  // must list them that way. The size check in `read_array_object` guarantees that the count fits.
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(m.data(), data.data(), data.size() * sizeof(double));
  out = std::move(m);
  return true;
}

}  // namespace quarn::json
