// The Design record and the helpers every design builder shares.
//
// A Design is everything a fit needs from the covariates: the design matrix
// with its intercept column, one embedded penalty per smoothing parameter with
// the rank and log pseudo-determinant of each, the dimension of the
// unpenalised space, and the Predictor that rebuilds the same rows for new
// data.  It owns all its matrices and is moved on whole.
#pragma once

#include <string>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/design_rows.hpp"
#include "core/local_span.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "design/predictor.hpp"

namespace quarn {

struct Design {
  // Rebuilds the rows of `x` from covariate values (predictor_design_rows).
  Predictor predictor;
  // M matrices, each p x p, in smoothing-parameter order; symmetric, zero
  // outside their own term's rows and columns, row and column 0 always zero.
  std::vector<Matrix> penalties;
  std::vector<u64> penalty_ranks;        // M, by penalty_rank_logdet
  std::vector<double> penalty_log_dets;  // M, by penalty_rank_logdet
  // n x p, column 0 is 1.0 in every row.  No rows (0 x p) when `streamed` is set.
  Matrix x;
  // A design whose matrix is not stored (the streamed builders): these write
  // any block of the rows x would hold.  Only the Gaussian fit takes it.
  std::shared_ptr<const DesignRows> streamed;
  // The row structure of a stored design whose columns are the intercept and
  // interval-local smooth blocks (core/local_span.hpp); absent for every other
  // design.  It describes the same rows as `x`, which stays stored.
  std::shared_ptr<const LocalSpanDesign> local_span;
  // p − rank(Σ penalties at unit weight) (null_space_dimension); at least 1
  // for the single-smooth designs.
  u64 null_space_dim = 0;
};

// Rows of the design matrix, stored or streamed.
inline Index design_row_count(const Design& d) { return d.streamed ? d.streamed->rows() : d.x.rows(); }

// [1 | B]: a new n x (m+1) matrix (m may be 0).
Matrix prepend_intercept_column(const Matrix& b);

// While a design is built for fitting, every covariate column a term reads
// must be finite.  Failure: InvalidParameter
// "column {col} has a non-finite value at row {row}" (the first such row,
// 0-based).  col must be below x.cols() (internal fault otherwise).
Status check_finite_column(const Matrix& x, u64 col);

// "column {col}: its values from {min} to {max}" (shortest round-trip form),
// the start of the messages that refuse a column whose range a basis cannot
// carry.  col must be below x.cols() (internal fault otherwise).
std::string column_range_text(const Matrix& x, u64 col);

// A parametric column enters the design as it stands: the cross-products of
// the fit sum its squares over the rows.  Where that sum overflows,
// InvalidParameter "{column_range_text} overflow the design's
// cross-products: the sum of their squares over the rows exceeds the double
// range; rescale the column".
Status check_column_squares(const Matrix& x, u64 col);

// A rows x cols matrix of doubles whose element or byte count does not fit
// the address space or this machine's physical memory gives InvalidParameter
// "{what} of {rows} x {cols} doubles is too large to allocate".  With
// `copies` > 1 the work holds that many such matrices at once, and all of
// them must fit (the message still names one matrix, with its own size).
Status check_matrix_size(u64 rows, u64 cols, std::string_view what, u64 copies = 1);

// The working set of a design, an n x p matrix beside `penalties` matrices of
// p x p and `work_doubles` more doubles that its build holds at once (term
// blocks, an eigendecomposition's copies), checked against what the process
// can allocate before any of it is built.  Failure: InvalidParameter
// "{what} of {n} x {p} with {M} penalties of {p} x {p} is too large to allocate".
Status check_design_fits(u64 n, u64 p, u64 penalties, std::string_view what, long double work_doubles = 0.0L);

// The sizes of a design known before any of it is built: n rows, p columns
// (the intercept included) and M penalties.
struct DesignSize {
  u64 rows = 0;
  u64 cols = 0;
  u64 penalties = 0;
};

// A check a caller asks a builder to run on the design's sizes once they are
// known and before the build's work starts (a fit that refuses a design too
// large for its own working memory, before the design is built); its error
// ends the build unchanged.  An empty function checks nothing.
using DesignSizeCheck = std::function<Status(const DesignSize&)>;

// The p x p penalty that is the identity on rows and columns first … first +
// w − 1 and zero elsewhere (a random-effect term's), checked before it is
// allocated ("{what} of {p} x {p} doubles is too large to allocate"; an
// allocation the system refuses beyond that check throws std::bad_alloc).  Its
// rank is w and its log pseudo-determinant 0 (identity_penalty_summary).
Result<Matrix> embedded_identity_penalty(Index first, Index w, Index p, std::string_view what);

// The bytes a new allocation may take: this machine's physical memory, or
// less under an address-space limit (what the limit leaves beside the
// process's present mappings); the largest u64 when neither is known.
u64 memory_limit_bytes();

// A new rows x cols matrix (contents unspecified) after `check_matrix_size`;
// an allocation the system refuses gives the same InvalidParameter instead of
// ending the process.
Result<Matrix> allocate_matrix(u64 rows, u64 cols, std::string_view what);

// The row structure of an n x p design with an intercept column whose other
// columns are exactly `blocks` (in column order), checked by
// check_local_span (an inconsistent record is an internal fault).
std::shared_ptr<const LocalSpanDesign> make_local_span(Index n, Index p, std::vector<LocalSpanBlock> blocks);

}  // namespace quarn
