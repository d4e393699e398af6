// The stored recipe that turns covariate values into design rows.
//
// A Predictor holds everything a term's basis fixed from the fitting data
// (knots, centring matrices, rotations, random-effect levels, thin-plate knots
// and the columns each term reads) and no coefficients.  It is never changed
// after it is built, so any number of threads may read one at once.  The
// variant order and the field order of every record are the order in which
// the saved-model forms write them; do not reorder.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/records.hpp"
#include "core/types.hpp"

namespace quarn {

struct Predictor;

// A cr smooth: rows = [1 | B(x₀)·centring].
struct CrPredictor {
  Vector knots;     // k >= 3, strictly increasing
  Matrix centring;  // k x (k−1)
};

// A random-effect term: rows = [1 | indicator(x₀ == levelⱼ)].
struct RePredictor {
  std::vector<double> levels;  // L values, ascending, pairwise distinct
};

// A cr smooth in the eigenbasis of its penalty: rows = [1 | (B·centring)·reparam_v].
struct CrStablePredictor {
  Vector knots;      // k >= 3, strictly increasing
  Matrix centring;   // k x (k−1)
  Matrix reparam_v;  // (k−1) x (k−1)
};

// An additive model: one nested predictor per term, in term order (none of
// them Additive as built).
struct AdditivePredictor {
  std::vector<Predictor> term_predictors;
  // Per term, the columns of x it reads: [col] for cr, cr_stable, re and
  // parametric terms, [col_a, col_b] for te, `cols` for te_multi, ti and tp.
  std::vector<std::vector<u64>> cols_used;
  // Per term, (first, end) with end exclusive: the columns it occupies in
  // [1 | C₁ | C₂ | …].  The first range starts at 1, each next one where the
  // previous one ended.
  std::vector<std::pair<u64, u64>> term_col_ranges;
};

// A two-margin tensor term (te).
struct TensorPredictor {
  u64 col_a = 0;
  u64 col_b = 0;
  MarginBasis bs_a = MarginBasis::Cr;
  MarginBasis bs_b = MarginBasis::Cr;
  Vector knots_a;    // k_a
  Vector knots_b;    // k_b
  Matrix xp_a;       // k_a x k_a, multiplies margin a's basis from the right
  Matrix xp_b;       // k_b x k_b
  Matrix centring;   // (k_a·k_b) x (k_a·k_b − 1)
};

// An n-margin tensor term (te_multi, or ti when the margins are centred).
struct TensorMultiPredictor {
  std::vector<u64> cols;                         // m columns, one per margin
  std::vector<Vector> knots;                     // m knot vectors
  std::vector<std::optional<Matrix>> margin_centrings;  // m entries; kᵢ x (kᵢ−1) for ti, absent for te_multi
  // W x (W − 1), W = Π wᵢ: the sum-to-zero centring of the product (te_multi,
  // and ti terms saved before their product was used whole); or the W x W
  // identity of a ti term, whose product of centred margins is used whole.
  Matrix centring;
};

// A thin-plate regression term (tp): rows = [1 | E·v_rot], E[i, j] the
// radial function of the distance from row i to knot j.
struct TpsPredictor {
  std::vector<u64> cols;  // d columns
  Matrix knots;           // k x d, row i = knot i in the order of cols
  Matrix v_rot;           // k x k
  // Length that the distances are divided by before the radial function is
  // taken, fixed from the knots when the term is built, so the basis is the
  // same in any units of the coordinates.  Absent in models saved before the
  // term carried it: their distances are taken as they stand.
  std::optional<double> coord_scale;
};

// A raw parametric column: rows = [1 | x₀].  `col` is stored (the builder
// writes 0) but never read.
struct ParametricPredictor {
  u64 col = 0;
};

// Tagged union; the variant index is persisted, so the order is fixed:
// 0 Cr, 1 Re, 2 CrStable, 3 Additive, 4 Tensor, 5 TensorMulti, 6 Tps, 7 Parametric.
struct Predictor {
  using Variant = std::variant<CrPredictor, RePredictor, CrStablePredictor, AdditivePredictor,
                               TensorPredictor, TensorMultiPredictor, TpsPredictor, ParametricPredictor>;

  Variant value;

  Predictor() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Predictor> && std::is_constructible_v<Variant, T>)
  Predictor(T&& record) : value(std::forward<T>(record)) {}  // NOLINT: implicit by design

  std::size_t index() const noexcept { return value.index(); }
};

// Field-for-field identity, nested predictors included: arrays compare by
// dimensions and bit patterns, so a copy always equals its source.
bool operator==(const CrPredictor& a, const CrPredictor& b);
bool operator==(const RePredictor& a, const RePredictor& b);
bool operator==(const CrStablePredictor& a, const CrStablePredictor& b);
bool operator==(const AdditivePredictor& a, const AdditivePredictor& b);
bool operator==(const TensorPredictor& a, const TensorPredictor& b);
bool operator==(const TensorMultiPredictor& a, const TensorMultiPredictor& b);
bool operator==(const TpsPredictor& a, const TpsPredictor& b);
bool operator==(const ParametricPredictor& a, const ParametricPredictor& b);
bool operator==(const Predictor& a, const Predictor& b);

// Bitwise identity of two arrays (dimensions first).
bool same_array(const Matrix& a, const Matrix& b);
bool same_array(const Vector& a, const Vector& b);

}  // namespace quarn
