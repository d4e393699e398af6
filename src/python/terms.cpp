#include "python/terms.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/args.hpp"

namespace quarn::py {
namespace {

PyError value_error(std::string text) { return PyError::lazy(PyExc_ValueError, std::move(text)); }

// "{function}: {list }{kind}term {index}{rest}", e.g. "fit_gaulss: sigma_terms
// tensor term 2 ..."; fit_additive's list is not named (it has one).
std::string term_text(const TermListName& where, std::string_view kind, std::size_t index, std::string_view rest) {
  std::string text = std::string(where.function) + ": ";
  if (where.list != nullptr) text += std::string(where.list) + " ";
  return text + std::string(kind) + "term " + std::to_string(index) + std::string(rest);
}

// What a number of a term tuple is, for the message that refuses a negative one.
enum class TermNumber { Column, Dimension };

// Whether `index`, an int, is negative.
bool is_negative(PyObject* index) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  return overflow < 0 || (overflow == 0 && value < 0);
}

// What is wrong with a number of a term tuple.
enum class NumberFault { Negative, NotWhole, TooLarge };

// The refusal of `number` (as the caller wrote it, or its integer value) of
// term `i` (the tuple `term`): "{prefix} {term!r}: column index {number} is
// negative; ..." or "... k={number} is not a whole number; ...".
PyError bad_term_number(const TermListName& where, PyObject* number, PyObject* term, std::size_t i,
                        TermNumber what, NumberFault fault) {
  const char* fault_text = fault == NumberFault::Negative   ? "is negative"
                           : fault == NumberFault::NotWhole ? "is not a whole number"
                                                            : "is too large";
  const std::string prefix = term_text(where, "", i, " ");
  PyRef message = PyRef::steal(
      what == TermNumber::Column
          ? PyUnicode_FromFormat("%s%R: column index %R %s; the columns of x are counted from 0", prefix.c_str(),
                                 term, number, fault_text)
          : PyUnicode_FromFormat("%s%R: k=%R %s; k, the basis dimension, must be a positive integer", prefix.c_str(),
                                 term, number, fault_text));
  if (!message) return PyError::fetch();
  return PyError::with_message(PyExc_ValueError, std::move(message));
}

// Reads `object`, a number of term `i` (the tuple `term`), as an unsigned
// integer, calling its __index__ once.  A value that is not an integer
// (a float, a tuple, None), a negative one and one beyond 64 bits are
// refused by bad_term_number, naming the term; an error raised by the
// object's own __index__ that is not a TypeError passes unchanged.
PyResult<u64> term_unsigned(const TermListName& where, PyObject* object, PyObject* term, std::size_t i,
                            TermNumber what) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PyError::fetch();
    PyErr_Clear();
    return bad_term_number(where, object, term, i, what, NumberFault::NotWhole);
  }
  if (is_negative(index.get())) return bad_term_number(where, index.get(), term, i, what, NumberFault::Negative);
  PyResult<u64> value = to_unsigned(index.get());
  if (value.ok()) return value;
  return bad_term_number(where, index.get(), term, i, what, NumberFault::TooLarge);
}

// Reads every element of `tuple` (a tuple of term `i`) as an unsigned integer
// by term_unsigned.
PyResult<std::vector<u64>> unsigned_elements(const TermListName& where, PyObject* tuple, PyObject* term,
                                             std::size_t i, TermNumber what) {
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  std::vector<u64> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t j = 0; j < size; ++j) {
    QPY_TRY(const u64 value, term_unsigned(where, PyTuple_GET_ITEM(tuple, j), term, i, what));
    out.push_back(value);
  }
  return out;
}

// Element `index` of a term tuple, or nullptr when the tuple is shorter.
PyObject* element(PyObject* tuple, Py_ssize_t index) {
  return index < PyTuple_GET_SIZE(tuple) ? PyTuple_GET_ITEM(tuple, index) : nullptr;
}

// "te_multi" and "ti": m >= 2 columns, one dimension per column (default 5).
PyResult<TermSpec> parse_multi_margin(const TermListName& where, PyObject* term, std::size_t i, bool interaction) {
  PyObject* cols_object = element(term, 0);
  if (!PyTuple_Check(cols_object)) {
    return value_error(term_text(where, "", i, " first element must be a tuple of column indices"));
  }
  if (PyTuple_GET_SIZE(cols_object) < 2) {
    return value_error(term_text(where, "", i, " cols tuple must have at least 2 elements"));
  }
  QPY_TRY(std::vector<u64> cols, unsigned_elements(where, cols_object, term, i, TermNumber::Column));
  std::vector<u64> dims(cols.size(), 5);
  if (PyObject* k_object = element(term, 2)) {
    if (!PyTuple_Check(k_object)) {
      return value_error(term_text(where, "", i, " k must be a tuple of marginal basis dims"));
    }
    const auto k_len = static_cast<std::size_t>(PyTuple_GET_SIZE(k_object));
    if (k_len != cols.size()) {
      return value_error(term_text(where, "", i, " k tuple length (") + std::to_string(k_len) +
                         ") must match cols length (" + std::to_string(cols.size()) + ")");
    }
    QPY_TRY(dims, unsigned_elements(where, k_object, term, i, TermNumber::Dimension));
  }
  std::vector<MarginBasis> bs(cols.size(), MarginBasis::Cr);
  if (interaction) return TermSpec(term::TensorInteraction{std::move(cols), std::move(dims), std::move(bs)});
  return TermSpec(term::TensorMulti{std::move(cols), std::move(dims), std::move(bs)});
}

// "tp": d >= 2 columns and one dimension (default 10·d).
PyResult<TermSpec> parse_thin_plate(const TermListName& where, PyObject* term, std::size_t i) {
  PyObject* cols_object = element(term, 0);
  if (!PyTuple_Check(cols_object)) {
    return value_error(term_text(where, "tp ", i, " first element must be a tuple of column indices"));
  }
  if (PyTuple_GET_SIZE(cols_object) < 2) {
    return value_error(term_text(where, "tp ", i, " cols tuple must have at least 2 elements"));
  }
  QPY_TRY(std::vector<u64> cols, unsigned_elements(where, cols_object, term, i, TermNumber::Column));
  u64 k = 10 * static_cast<u64>(cols.size());
  if (PyObject* k_object = element(term, 2)) {
    QPY_TRY(k, term_unsigned(where, k_object, term, i, TermNumber::Dimension));
  }
  return TermSpec(term::Tps{std::move(cols), k});
}

// "te": exactly two columns and two dimensions (default (10, 10)).
PyResult<TermSpec> parse_tensor(const TermListName& where, PyObject* term, std::size_t i) {
  PyObject* cols_object = element(term, 0);
  if (!PyTuple_Check(cols_object)) {
    return value_error(term_text(where, "tensor ", i, " first element must be a (col_a, col_b) tuple"));
  }
  if (PyTuple_GET_SIZE(cols_object) != 2) {
    std::string text = term_text(where, "tensor ", i, " cols tuple must have exactly 2 elements");
    if (PyTuple_GET_SIZE(cols_object) > 2) text += "; for a tensor product of 3 or more columns use 'te_multi'";
    return value_error(std::move(text));
  }
  QPY_TRY(const u64 col_a, term_unsigned(where, PyTuple_GET_ITEM(cols_object, 0), term, i, TermNumber::Column));
  QPY_TRY(const u64 col_b, term_unsigned(where, PyTuple_GET_ITEM(cols_object, 1), term, i, TermNumber::Column));
  u64 k_a = 10;
  u64 k_b = 10;
  if (PyObject* k_object = element(term, 2)) {
    if (!PyTuple_Check(k_object)) {
      return value_error(term_text(where, "tensor ", i, " k must be a (k_a, k_b) tuple"));
    }
    if (PyTuple_GET_SIZE(k_object) != 2) {
      return value_error(term_text(where, "tensor ", i, " k tuple must have exactly 2 elements"));
    }
    QPY_TRY(k_a, term_unsigned(where, PyTuple_GET_ITEM(k_object, 0), term, i, TermNumber::Dimension));
    QPY_TRY(k_b, term_unsigned(where, PyTuple_GET_ITEM(k_object, 1), term, i, TermNumber::Dimension));
  }
  return TermSpec(term::Tensor{col_a, col_b, k_a, k_b});
}

// One-column terms: the column first (any failure is the column message),
// then the basis name.
PyResult<TermSpec> parse_univariate(const TermListName& where, PyObject* term, std::size_t i, std::string_view basis) {
  // A negative column is named as such; any other failure of the conversion
  // is dropped in favour of the term message.
  PyRef col_index = PyRef::steal(PyNumber_Index(element(term, 0)));
  if (!col_index) PyErr_Clear();
  if (col_index && is_negative(col_index.get())) {
    return bad_term_number(where, col_index.get(), term, i, TermNumber::Column, NumberFault::Negative);
  }
  std::optional<u64> converted;
  if (col_index) {
    PyResult<u64> col_result = to_unsigned(col_index.get());
    if (col_result.ok()) converted = col_result.value();
  }
  if (!converted) {
    return value_error(term_text(where, "univariate ", i, " first element must be an integer column index"));
  }
  const u64 col = *converted;
  if (basis == "cr" || basis == "cr_stable") {
    u64 k = 10;
    if (PyObject* k_object = element(term, 2)) {
      QPY_TRY(k, term_unsigned(where, k_object, term, i, TermNumber::Dimension));
    }
    if (basis == "cr") return TermSpec(term::Cr{col, k});
    return TermSpec(term::CrStable{col, k});
  }
  if (basis == "re") return TermSpec(term::Re{col});
  if (basis == "parametric" || basis == "linear") return TermSpec(term::Parametric{col});
  return value_error(term_text(where, "", i,
                               " basis must be 'cr', 'cr_stable', 're', 'parametric' (alias 'linear'), 'te', "
                               "'te_multi', 'ti', or 'tp'; got ") +
                     std::string(basis));
}

// The longest tuple a basis takes and its shape, for the message that
// refuses a longer one; nullptr for a name that is not a basis.
struct TermShape {
  Py_ssize_t max_elements;
  const char* form;
};

const TermShape* term_shape(std::string_view basis) {
  static constexpr std::pair<std::string_view, TermShape> kShapes[] = {
      {"cr", {3, "(column, 'cr'[, k])"}},
      {"cr_stable", {3, "(column, 'cr_stable'[, k])"}},
      {"re", {2, "(column, 're')"}},
      {"parametric", {2, "(column, 'parametric')"}},
      {"linear", {2, "(column, 'linear')"}},
      {"te", {3, "((col_a, col_b), 'te'[, (k_a, k_b)])"}},
      {"te_multi", {3, "((col_1, ..., col_m), 'te_multi'[, (k_1, ..., k_m)])"}},
      {"ti", {3, "((col_1, ..., col_m), 'ti'[, (k_1, ..., k_m)])"}},
      {"tp", {3, "((col_1, ..., col_d), 'tp'[, k])"}},
  };
  for (const auto& [name, shape] : kShapes) {
    if (name == basis) return &shape;
  }
  return nullptr;
}

PyResult<TermSpec> parse_term(const TermListName& where, PyObject* term, std::size_t i) {
  if (!PyTuple_Check(term)) {
    const std::string prefix = term_text(where, "", i, " must be a tuple; got ");
    PyRef message = PyRef::steal(PyUnicode_FromFormat("%s%R", prefix.c_str(), term));
    if (!message) return PyError::fetch();
    return PyError::with_message(PyExc_ValueError, std::move(message));
  }
  if (PyTuple_GET_SIZE(term) < 2) {
    return value_error(term_text(where, "", i, " tuple must have at least 2 elements"));
  }
  PyObject* name_object = PyTuple_GET_ITEM(term, 1);
  if (!PyUnicode_Check(name_object)) return cast_error(name_object, "str");
  QPY_TRY(const std::string_view basis, to_text(name_object));
  // An element a basis does not take is refused, not dropped: it is most
  // likely a setting the caller expects to act.
  if (const TermShape* shape = term_shape(basis); shape && PyTuple_GET_SIZE(term) > shape->max_elements) {
    return value_error(term_text(where, "", i, " tuple has ") + std::to_string(PyTuple_GET_SIZE(term)) +
                       " elements; a '" + std::string(basis) + "' term takes at most " +
                       std::to_string(shape->max_elements) + ": " + shape->form);
  }
  if (basis == "te_multi") return parse_multi_margin(where, term, i, false);
  if (basis == "ti") return parse_multi_margin(where, term, i, true);
  if (basis == "tp") return parse_thin_plate(where, term, i);
  if (basis == "te") return parse_tensor(where, term, i);
  return parse_univariate(where, term, i, basis);
}

}  // namespace

PyResult<std::vector<TermSpec>> build_term_specs(PyObject* list, const TermListName& where) {
  QUARN_CHECK(PyList_Check(list), "build_term_specs needs a list");
  const Py_ssize_t initial_length = PyList_GET_SIZE(list);
  std::vector<TermSpec> specs;
  for (Py_ssize_t i = 0;; ++i) {
    // Items appended after the call began are not read; a list that shrinks
    // ends the loop early.  Each item is taken under the list's critical
    // section and held by a strong reference while it is parsed.
    PyRef item;
    {
      CriticalSection section(list);
      const Py_ssize_t length = PyList_GET_SIZE(list);
      if (i >= std::min(length, initial_length)) break;
      item = PyRef::borrow(PyList_GET_ITEM(list, i));
    }
    PyResult<TermSpec> parsed = parse_term(where, item.get(), static_cast<std::size_t>(i));
    if (!parsed.ok()) return std::move(parsed).error();
    specs.push_back(std::move(parsed).value());
  }
  if (specs.empty()) {
    if (where.list == nullptr) return value_error(std::string(where.function) + ": terms list must be non-empty");
    return value_error(std::string(where.function) + ": " + where.list + " must be non-empty");
  }
  return specs;
}

}  // namespace quarn::py
