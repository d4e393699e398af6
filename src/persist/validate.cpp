// Structural check of a loaded model.  A model from a fit satisfies every
// invariant below by construction; one decoded from outside input may not, and
// the row builders and the interval code index arrays by these dimensions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "basis/cr_basis.hpp"
#include "core/format.hpp"
#include "design/rows_terms.hpp"
#include "design/tps.hpp"
#include "persist/persist.hpp"
#include "persist/validate_values.hpp"

namespace quarn {
namespace {

QuarnError broken(const std::string& text) { return QuarnError::invalid_parameter(text); }

// A knot vector the cr basis accepts; its k.
Result<Index> checked_knots(const char* kind, const char* field, const Vector& knots) {
  QUARN_TRY_STATUS(check_finite_array(kind, field, knots));
  auto basis = check_cr_knots(knots);
  if (!basis.ok()) return broken(std::string(kind) + ": stored " + field + ": " + basis.error().message());
  return knots.size();
}

Result<u64> cr_width(const CrPredictor& p) {
  QUARN_TRY(const Index k, checked_knots("CrPredictor", "knots", p.knots));
  QUARN_TRY_STATUS(check_stored_dims("CrPredictor", "centring", p.centring, k, k - 1));
  QUARN_TRY_STATUS(check_finite_array("CrPredictor", "centring", p.centring));
  return static_cast<u64>(k);
}

Result<u64> cr_stable_width(const CrStablePredictor& p) {
  QUARN_TRY(const Index k, checked_knots("CrStablePredictor", "knots", p.knots));
  QUARN_TRY_STATUS(check_stored_dims("CrStablePredictor", "centring", p.centring, k, k - 1));
  QUARN_TRY_STATUS(check_stored_dims("CrStablePredictor", "reparam_v", p.reparam_v, k - 1, k - 1));
  QUARN_TRY_STATUS(check_finite_array("CrStablePredictor", "centring", p.centring));
  QUARN_TRY_STATUS(check_finite_array("CrStablePredictor", "reparam_v", p.reparam_v));
  return static_cast<u64>(k);
}

// The levels of a fitted random effect are the distinct values of its column:
// at least one, finite, strictly increasing, with 0 as +0.  Rows are matched
// to levels by a sorted search, so levels out of order, repeated or NaN
// would silently leave rows without their level.
Result<u64> re_width(const RePredictor& p) {
  if (p.levels.empty()) return broken("RePredictor: stored levels list no level");
  for (std::size_t j = 0; j < p.levels.size(); ++j) {
    const double v = p.levels[j];
    const bool ordered = j == 0 || p.levels[j - 1] < v;
    if (!std::isfinite(v) || !ordered || (v == 0.0 && std::signbit(v))) {
      return broken("RePredictor: stored levels must be finite and strictly increasing; level " + std::to_string(j) +
                    " is " + format_real(v) + (j == 0 ? std::string() : " after " + format_real(p.levels[j - 1])));
    }
  }
  return static_cast<u64>(p.levels.size()) + 1;
}

Result<u64> tensor_width(const TensorPredictor& p) {
  constexpr const char* kKind = "TensorPredictor";
  QUARN_TRY(const Index ka, checked_knots(kKind, "knots_a", p.knots_a));
  QUARN_TRY(const Index kb, checked_knots(kKind, "knots_b", p.knots_b));
  QUARN_TRY_STATUS(check_stored_dims(kKind, "xp_a", p.xp_a, ka, ka));
  QUARN_TRY_STATUS(check_stored_dims(kKind, "xp_b", p.xp_b, kb, kb));
  // Both knot vectors are held in memory, so ka·kb cannot overflow.
  const Index w = ka * kb;
  QUARN_TRY_STATUS(check_stored_dims(kKind, "centring", p.centring, w, w - 1));
  QUARN_TRY_STATUS(check_finite_array(kKind, "xp_a", p.xp_a));
  QUARN_TRY_STATUS(check_finite_array(kKind, "xp_b", p.xp_b));
  QUARN_TRY_STATUS(check_finite_array(kKind, "centring", p.centring));
  return static_cast<u64>(w);
}

Result<u64> tensor_multi_width(const TensorMultiPredictor& p) {
  constexpr const char* kKind = "TensorMultiPredictor";
  const std::size_t m = p.cols.size();
  if (m == 0) return broken("TensorMultiPredictor: stored cols list no margin");
  if (p.knots.size() != m || p.margin_centrings.size() != m) {
    return broken("TensorMultiPredictor: stored knots and margin_centrings list " + std::to_string(p.knots.size()) +
                  " and " + std::to_string(p.margin_centrings.size()) + " margins, expected " + std::to_string(m));
  }
  u64 w = 1;
  for (std::size_t i = 0; i < m; ++i) {
    QUARN_TRY(const Index ki, checked_knots(kKind, "knots", p.knots[i]));
    u64 wi = static_cast<u64>(ki);
    if (const auto& zi = p.margin_centrings[i]) {
      QUARN_TRY_STATUS(check_stored_dims(kKind, "margin centring", *zi, ki, ki - 1));
      QUARN_TRY_STATUS(check_finite_array(kKind, "margin centring", *zi));
      wi -= 1;
    }
    // The product must stay a valid matrix dimension, whose square the
    // centring's rows x columns also has to fit.
    if (__builtin_mul_overflow(w, wi, &w) || w > (u64{1} << 31)) {
      return broken("TensorMultiPredictor: stored margins have too many product columns");
    }
  }
  // The product's w columns, or w − 1 after its centring, beside the intercept.
  QUARN_TRY_STATUS(check_finite_array(kKind, "centring", p.centring));
  QUARN_TRY(const bool whole, check_stored_multi_centring(p, static_cast<Index>(w)));
  return whole ? w + 1 : w;
}

// Whether scale lies, beyond doubt, inside the range that
// tps_knot_distance_range gives: some pair of knots lies closer than scale
// (so the least distance is no larger) and some pair farther (so the largest
// is no smaller).  A saved scale is the median distance, so half the pairs
// are closer and half farther, and the search usually ends within the first
// few pairs instead of reading all k(k − 1)/2.  Distances are compared as
// squares, each good to a few units in the last place when it is of normal
// size; tiny or huge squares, and a scale within kSlack of a distance, leave
// the verdict to the exact range.
bool scale_clearly_inside(const Matrix& knots, double scale) {
  constexpr double kTiny = 1e-290;
  constexpr double kHuge = 1e290;
  constexpr double kSlack = 1e-12;  // relative, beside the ulps of a square and a sum
  if (!(scale >= 1e-140 && scale <= 1e140)) return false;
  const double below = scale * scale * (1.0 - kSlack);
  const double above = scale * scale * (1.0 + kSlack);
  const Index k = knots.rows();
  const Index d = knots.cols();
  const double* x = knots.data();
  bool closer = false;
  bool farther = false;
  for (Index i = 0; i < k; ++i) {
    for (Index j = i + 1; j < k; ++j) {
      double s = 0.0;
      for (Index c = 0; c < d; ++c) {
        const double diff = x[i * d + c] - x[j * d + c];
        s += diff * diff;
      }
      if (!(s >= kTiny && s <= kHuge)) continue;  // coincident knots among them: they bound nothing
      closer = closer || s < below;
      farther = farther || s > above;
      if (closer && farther) return true;
    }
  }
  return false;
}

// The coordinate scale is one of the distances between distinct knots (1
// when they all coincide), so it lies in their range; a scale far below it
// makes every scaled distance overflow and every row NaN.  The margin only
// absorbs a distance computed another way.
Status check_coord_scale(const TpsPredictor& p) {
  if (!p.coord_scale) return ok_status();
  const double scale = *p.coord_scale;
  const auto stored = [&] { return "TpsPredictor: stored coord_scale " + format_real(scale); };
  if (!(std::isfinite(scale) && scale > 0.0 && std::isfinite(1.0 / scale))) {
    return broken(stored() + " is not a positive finite number with a finite reciprocal");
  }
  constexpr double kMargin = 1e-9;
  if (scale_clearly_inside(p.knots, scale)) return ok_status();
  const auto [lo, hi] = tps_knot_distance_range(p.knots);
  const bool inside = lo == 0.0 ? scale == 1.0 : scale >= lo * (1.0 - kMargin) && scale <= hi * (1.0 + kMargin);
  if (!inside) {
    return broken(stored() + " lies outside the distances between its knots, [" + format_real(lo) + ", " +
                  format_real(hi) + "]" + (lo == 0.0 ? " (all knots coincide: the scale is 1)" : ""));
  }
  return ok_status();
}

Result<u64> tps_width(const TpsPredictor& p) {
  if (p.cols.empty()) return broken("TpsPredictor: stored cols list no column");
  const Index k = p.knots.rows();
  QUARN_TRY_STATUS(check_stored_dims("TpsPredictor", "knots", p.knots, k, static_cast<Index>(p.cols.size())));
  QUARN_TRY_STATUS(check_stored_dims("TpsPredictor", "v_rot", p.v_rot, k, k));
  QUARN_TRY_STATUS(check_finite_array("TpsPredictor", "knots", p.knots));
  QUARN_TRY_STATUS(check_finite_array("TpsPredictor", "v_rot", p.v_rot));
  QUARN_TRY_STATUS(check_coord_scale(p));
  return static_cast<u64>(k) + 1;
}

// A parametric term reads column 0 of what it is handed: the one column
// cols_used names inside an additive predictor, x itself alone.
Status check_parametric(const ParametricPredictor& p) {
  if (p.col == 0) return ok_status();
  return broken("ParametricPredictor: stored col is " + std::to_string(p.col) +
                ", but the term reads column 0 of the one column it is handed");
}

// The columns a term names itself, for the kinds that read x whole.
const std::vector<u64>* own_columns(const Predictor& p, std::vector<u64>& pair) {
  if (const auto* t = std::get_if<TensorPredictor>(&p.value)) {
    pair = {t->col_a, t->col_b};
    return &pair;
  }
  if (const auto* t = std::get_if<TensorMultiPredictor>(&p.value)) return &t->cols;
  if (const auto* t = std::get_if<TpsPredictor>(&p.value)) return &t->cols;
  return nullptr;
}

std::string column_list(const std::vector<u64>& cols) {
  std::string s = "[";
  for (std::size_t i = 0; i < cols.size(); ++i) s += (i > 0 ? ", " : "") + std::to_string(cols[i]);
  return s + "]";
}

bool reads_one_column(const Predictor& p) {
  return std::holds_alternative<CrPredictor>(p.value) || std::holds_alternative<RePredictor>(p.value) ||
         std::holds_alternative<CrStablePredictor>(p.value) || std::holds_alternative<ParametricPredictor>(p.value);
}

Result<u64> term_width(const Predictor& p);

Result<u64> additive_width(const AdditivePredictor& p) {
  const std::size_t t = p.term_predictors.size();
  if (t == 0) return broken("AdditivePredictor: stored term list is empty");
  if (p.cols_used.size() != t || p.term_col_ranges.size() != t) {
    return broken("AdditivePredictor: stored lists hold " + std::to_string(t) + " term predictors, " +
                  std::to_string(p.cols_used.size()) + " column lists and " +
                  std::to_string(p.term_col_ranges.size()) + " column ranges");
  }
  u64 end = 1;
  for (std::size_t j = 0; j < t; ++j) {
    const Predictor& term = p.term_predictors[j];
    const auto at = [j] { return "AdditivePredictor: term " + std::to_string(j); };
    if (std::holds_alternative<AdditivePredictor>(term.value)) return broken(at() + " is itself an additive predictor");
    if (reads_one_column(term) && p.cols_used[j].size() != 1) {
      return broken(at() + " reads one column but lists " + std::to_string(p.cols_used[j].size()));
    }
    std::vector<u64> pair;
    if (const std::vector<u64>* own = own_columns(term, pair); own != nullptr && *own != p.cols_used[j]) {
      return broken(at() + " reads columns " + column_list(*own) + " but cols_used lists " +
                    column_list(p.cols_used[j]));
    }
    QUARN_TRY(const u64 w, term_width(term));
    const auto [first, last] = p.term_col_ranges[j];
    if (first != end || last < first || last - first != w - 1) {
      return broken(at() + " has column range (" + std::to_string(first) + ", " + std::to_string(last) +
                    "), expected (" + std::to_string(end) + ", " + std::to_string(end + w - 1) + ")");
    }
    end = last;
  }
  return end;
}

Result<u64> term_width(const Predictor& predictor) {
  return std::visit(
      [](const auto& p) -> Result<u64> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, CrPredictor>) {
          return cr_width(p);
        } else if constexpr (std::is_same_v<T, RePredictor>) {
          return re_width(p);
        } else if constexpr (std::is_same_v<T, CrStablePredictor>) {
          return cr_stable_width(p);
        } else if constexpr (std::is_same_v<T, AdditivePredictor>) {
          return additive_width(p);
        } else if constexpr (std::is_same_v<T, TensorPredictor>) {
          return tensor_width(p);
        } else if constexpr (std::is_same_v<T, TensorMultiPredictor>) {
          return tensor_multi_width(p);
        } else if constexpr (std::is_same_v<T, TpsPredictor>) {
          return tps_width(p);
        } else {
          static_assert(std::is_same_v<T, ParametricPredictor>);
          QUARN_TRY_STATUS(check_parametric(p));
          return u64{2};
        }
      },
      predictor.value);
}

}  // namespace

Result<std::uint64_t> checked_predictor_width(const Predictor& predictor) { return term_width(predictor); }

Status check_loaded_model(const FittedGam& model, std::optional<bool> vcov_sound) {
  QUARN_TRY(const u64 width, checked_predictor_width(model.predictor));
  const u64 p = static_cast<u64>(model.beta.size());
  if (width != p) {
    return broken("the stored predictor builds " + std::to_string(width) + " columns but beta has " +
                  std::to_string(p) + " coefficients");
  }
  if (model.vcov.rows() != model.beta.size() || model.vcov.cols() != model.beta.size()) {
    return broken("the stored vcov is " + std::to_string(model.vcov.rows()) + " x " +
                  std::to_string(model.vcov.cols()) + " but beta has " + std::to_string(p) + " coefficients");
  }
  return check_model_values(model, vcov_sound);
}

}  // namespace quarn
