// Term tuples from Python to TermSpec values.
//
// A term is a tuple (columns, basis name[, basis dimensions]):
//   (col, "cr"[, k])  (col, "cr_stable"[, k])        k defaults to 10
//   (col, "re")  (col, "parametric")  (col, "linear")
//   ((col_a, col_b), "te"[, (k_a, k_b)])             dims default to (10, 10)
//   ((c1, …, cm), "te_multi" | "ti"[, (k1, …, km)])  m >= 2, dims default to 5
//   ((c1, …, cd), "tp"[, k])                         d >= 2, k defaults to 10·d
// A tuple longer than its basis's form (an element the basis does not take)
// is refused with ValueError "fit_additive: term {i} tuple has {n} elements;
// a '{basis}' term takes at most {m}: {form}".  Column indices and
// dimensions are read as unsigned 64-bit integers (int, bool or __index__);
// a float, a tuple or None in their place is refused, naming the term.
// Nothing here checks a column against the width of x; the design builder does.
#pragma once

#include <vector>

#include "core/records.hpp"
#include "python/boundary.hpp"

namespace quarn::py {

// The function and the argument a term list was passed as, for messages:
// {"fit_additive", nullptr} (its one list is not named), or for example
// {"fit_gaulss", "sigma_terms"}.
struct TermListName {
  const char* function;
  const char* list;
};

// Parses `list` (a list or list subclass; the caller has checked) into term
// specifications, in list order.  Lock held.  The first offending term ends
// the call with its ValueError (or the TypeError of a basis name that is not
// a str); messages begin "{function}: {list }term {i}" ("fit_additive: term
// 3 ...", "fit_gaulss: sigma_terms term 0 ...").  A column index or basis
// dimension that is not a whole number >= 0 below 2**64 is refused naming
// the term.  An empty list (or one emptied meanwhile by another thread)
// gives "fit_additive: terms list must be non-empty" ("{function}: {list}
// must be non-empty" for a named list).
PyResult<std::vector<TermSpec>> build_term_specs(PyObject* list,
                                                 const TermListName& where = {"fit_additive", nullptr});

}  // namespace quarn::py
