// The JSON reader under the saved-model text: a cursor over the UTF-8 bytes,
// the value readers the text is made of (reals, unsigned integers, booleans,
// strings, lists, fixed-length tuples, records with named fields, array
// objects, enumerations without data) and the error they leave behind.
//
// Readers return false on failure and keep the first error.  An error carries
// a byte offset once its place is known:
//   - about the next byte (syntax, end of input): just after that byte, or
//     the end of the input;
//   - about a token's value (wrong type, out of range, unknown name): just
//     after the token, or just before the bracket of a list or object of the
//     wrong type;
//   - about a whole record, tuple or array object (missing field, too few
//     elements, dimensions that do not fit the data): the record first eats
//     its closing bracket when that is the next byte, and the error stands
//     where the reader then stands.
// Every "[" or "{" entered takes one unit of a depth budget of 128 (so at
// most 127 levels); values skipped under unknown keys are walked with an
// explicit stack and take none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace quarn::json {

inline constexpr int kDepthBudget = 128;

struct Error {
  std::string detail;
  std::optional<std::size_t> offset;  // absent until the error's place is known
};

// A parsed JSON number: an integer without fraction or exponent is unsigned
// when non-negative and below 2^64, signed when negative and at least −2^63
// (but "-0" is the real −0.0); anything else is a correctly rounded real.
struct Number {
  enum class Kind { Unsigned, Signed, Real } kind = Kind::Unsigned;
  u64 u = 0;
  std::int64_t s = 0;
  double f = 0.0;
};

// One record's shape: its description for wrong-type errors, the description
// of its array form for too-short arrays, its field names in order, and how
// many leading fields are required (the rest take their defaults).  A plain
// record skips foreign keys and refuses a key met twice; a strict one (the
// array object) refuses foreign keys ("unknown field") and lets a repeated
// key replace the earlier value.  Missing fields are reported in
// `missing_order` (field order when absent).
struct RecordShape {
  const char* expected;
  const char* expected_array;
  const char* const* fields;
  std::size_t field_count;
  std::size_t required;
  bool strict_keys = false;
  const std::size_t* missing_order = nullptr;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text.data()), n_(text.size()) {}

  // ---- state and errors --------------------------------------------------------
  const std::optional<Error>& error() const { return error_; }
  bool at_end_after_whitespace() { return peek_ws() < 0; }
  // (line, column) of a byte offset: 1 + line feeds before it; bytes since
  // the last line feed before it.
  std::pair<u64, u64> line_column(std::size_t offset) const;

  bool fail_at(std::size_t offset, std::string detail);
  bool fail_peek(std::string detail) { return fail_at(i_ + 1 < n_ ? i_ + 1 : n_, std::move(detail)); }
  bool fail_here(std::string detail) { return fail_at(i_, std::move(detail)); }
  bool fail_value(std::string detail);
  // Gives a value error its place: first eats `close` when it is the next
  // byte (after whitespace).  No effect on an error that has one.
  void place_error(char close);
  void place_error_here();

  // Skips whitespace; the next byte, or −1 at the end.
  int peek_ws();

  // ---- scalars ---------------------------------------------------------------
  bool read_real(double& out);        // a number, or null read as NaN
  bool read_unsigned(u64& out);       // 0 … 2^64 − 1
  bool read_byte(std::uint8_t& out);  // 0 … 255
  bool read_bool(bool& out);
  // Consumes a null at the cursor when there is one.
  bool read_null_if_present(bool& was_null);
  // At a string's opening quote: the unescaped UTF-8 text.
  bool read_string(std::string& out);
  // Skips one value of any kind and depth (syntax still checked).
  bool skip_value();

  // The "invalid type" error for the value at the cursor (consumed when it is
  // a scalar, left when it is a list or object), or "expected value".
  bool invalid_type_here(const char* expected);

  // ---- structure -------------------------------------------------------------
  bool enter();  // takes a depth unit at a "[" or "{" (not yet consumed)
  void leave() { ++depth_; }
  // serde-style list continuation after "[": whether another element follows.
  bool has_next_element(bool& first, bool& more);
  // At the "]" or "," after the last element a fixed-length form wants.
  bool end_fixed_list();
  bool object_colon();
  // The next key of an object after "{" (or false at its "}", not consumed).
  bool next_key(bool& first, bool& more, std::string& key);

  // A list of any length; `element()` reads one element.
  template <class F>
  bool read_list(F&& element);
  // A list of exactly `count` elements; `element(k)` reads element k.
  template <class F>
  bool read_tuple(std::size_t count, const char* expected, F&& element);
  // A record in map or array form; `field(k)` reads field k; `present[k]`
  // says which fields were met.  Missing required fields fail; the caller
  // fills defaults for the others.
  template <class F>
  bool read_record(const RecordShape& shape, std::vector<bool>& present, F&& field);
  // An enumeration without data: its name as a string, or {"Name":null}.
  bool read_unit_enum(const char* const* names, std::size_t count, std::size_t& index);
  // A variant name read as an identifier: "unknown variant" when not listed.
  bool read_variant_name(const char* const* names, std::size_t count, std::size_t& index);

  // The vector or matrix array object {"v":1,"dim":[..],"data":[..]}.
  bool read_vector(Vector& out);
  bool read_matrix(Matrix& out);

  std::size_t offset() const { return i_; }
  char byte_at_cursor() const { return s_[i_]; }
  void advance() { ++i_; }

 private:
  bool parse_number(Number& out);
  bool parse_ident(const char* rest);
  bool hex4(std::uint32_t& out);
  bool read_reals(std::vector<double>& out);
  bool read_array_object(std::size_t ndim, u64 (&dims)[2], std::vector<double>& data);

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = kDepthBudget;
  std::optional<Error> error_;
};

// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`".
std::string name_list(const char* const* names, std::size_t count);

// ---- templates -----------------------------------------------------------------

template <class F>
bool Reader::read_list(F&& element) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[') return invalid_type_here("a sequence");
  if (!enter()) return false;
  ++i_;
  bool first = true;
  for (;;) {
    bool more = false;
    if (!has_next_element(first, more)) return false;
    if (!more) break;
    if (!element()) {
      place_error_here();
      return false;
    }
  }
  ++i_;  // the "]" has_next_element stopped at
  leave();
  return true;
}

template <class F>
bool Reader::read_tuple(std::size_t count, const char* expected, F&& element) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[') return invalid_type_here(expected);
  if (!enter()) return false;
  ++i_;
  bool first = true;
  for (std::size_t k = 0; k < count; ++k) {
    bool more = false;
    if (!has_next_element(first, more)) return false;
    if (!more) {
      fail_value("invalid length " + std::to_string(k) + ", expected " + expected);
      place_error(']');
      return false;
    }
    if (!element(k)) {
      place_error(']');
      return false;
    }
  }
  if (!end_fixed_list()) return false;
  leave();
  return true;
}

template <class F>
bool Reader::read_record(const RecordShape& shape, std::vector<bool>& present, F&& field) {
  present.assign(shape.field_count, false);
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '[') {
    if (!enter()) return false;
    ++i_;
    bool first = true;
    for (std::size_t k = 0; k < shape.field_count; ++k) {
      bool more = false;
      if (!has_next_element(first, more)) return false;
      if (!more) {
        if (k >= shape.required) break;  // the rest take their defaults
        fail_value("invalid length " + std::to_string(k) + ", expected " + shape.expected_array);
        place_error(']');
        return false;
      }
      if (!field(k)) {
        place_error(']');
        return false;
      }
      present[k] = true;
    }
    if (!end_fixed_list()) return false;
    leave();
    return true;
  }
  if (c != '{') return invalid_type_here(shape.expected);
  if (!enter()) return false;
  ++i_;
  bool first = true;
  std::string key;
  for (;;) {
    bool more = false;
    if (!next_key(first, more, key)) return false;
    if (!more) break;
    std::size_t k = 0;
    while (k < shape.field_count && key != shape.fields[k]) ++k;
    if (k == shape.field_count) {
      if (shape.strict_keys) {
        return fail_here("unknown field `" + key + "`, expected " + name_list(shape.fields, shape.field_count));
      }
      if (!object_colon() || !skip_value()) return false;
      continue;
    }
    if (present[k] && !shape.strict_keys) {
      fail_value("duplicate field `" + key + "`");
      place_error('}');
      return false;
    }
    if (!object_colon()) return false;
    if (!field(k)) {
      place_error('}');
      return false;
    }
    present[k] = true;
  }
  for (std::size_t m = 0; m < shape.required; ++m) {
    const std::size_t k = shape.missing_order != nullptr ? shape.missing_order[m] : m;
    if (!present[k]) {
      fail_value(std::string("missing field `") + shape.fields[k] + "`");
      place_error('}');
      return false;
    }
  }
  ++i_;  // the "}" next_key stopped at
  leave();
  return true;
}

}  // namespace quarn::json
