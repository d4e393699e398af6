// Reading the saved-model JSON text: the FittedGam record, its counters, its
// link and the stored predictor, on the value readers of json_reader.hpp.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/json_reader.hpp"
#include "persist/persist.hpp"

namespace quarn {
namespace {

using json::Reader;
using json::RecordShape;

// A name's position here is the variant index that read_record_of switches on, so "Cr" at 0
// reaches the CrPredictor case and "Parametric" at 7 reaches the default. Adding or moving a name
// means changing that switch and the count of 8 passed in read_predictor.
constexpr const char* kPredictorNames[] = {"Cr", "Re", "CrStable", "Additive", "Tensor", "TensorMulti", "Tps",
                                           "Parametric"};
// The position is cast straight to LinkKind in read_model, so this order has to follow the
// enumerators' numeric values: "Logit" at 2 becomes the LinkKind whose value is 2.
constexpr const char* kLinkNames[] = {"Identity", "Log", "Logit", "Inverse"};
constexpr const char* kMarginNames[] = {"cr"};

// Declared ahead of its definition because the two readers are mutually recursive: read_predictor
// calls read_record_of, whose additive case calls read_predictor for each term.
bool read_predictor(Reader& r, Predictor& out);

// Replaces the contents of out instead of appending. If the third element fails to read, the first
// two are left in out, so a caller has to drop the list when this returns false.
bool read_u64_list(Reader& r, std::vector<u64>& out) {
  out.clear();
  return r.read_list([&]() {
    u64 v = 0;
    if (!r.read_unsigned(v)) return false;
    out.push_back(v);
    return true;
  });
}

// The table holds a single name, so a successful read can only mean Cr and the index is ignored. A
// second basis would need the index mapped to its enumerator here.
bool read_margin_basis(Reader& r, MarginBasis& out) {
  std::size_t index = 0;
  if (!r.read_unit_enum(kMarginNames, 1, index)) return false;
  out = MarginBasis::Cr;
  return true;
}

// Reads a record of the shape into `fields` (one reader per field).
template <class F>
bool read_fields(Reader& r, const RecordShape& shape, F&& field) {
  // The presence flags are dropped here, so a record read this way leaves the member of an absent
  // optional field at the value it was constructed with. read_model needs the flags and therefore
  // calls read_record itself.
  std::vector<bool> present;
  return r.read_record(shape, present, field);
}

// Builds a shape in which every field is required, the count serving both as the number of fields
// and as the number that must appear. The field table must already exist under the name with
// _fields appended. The count is also turned into text for the message, so it has to be a plain
// literal: 2 with "elements" gives "struct CrPredictor with 2 elements".
#define QUARN_SHAPE(name, type, count, noun)                                                                \
  constexpr RecordShape name{"struct " type, "struct " type " with " #count " " noun, name##_fields, count, \
                             count}

constexpr const char* kCr_fields[] = {"knots", "centring"};
QUARN_SHAPE(kCr, "CrPredictor", 2, "elements");
constexpr const char* kRe_fields[] = {"levels"};
QUARN_SHAPE(kRe, "RePredictor", 1, "element");
constexpr const char* kCrStable_fields[] = {"knots", "centring", "reparam_v"};
QUARN_SHAPE(kCrStable, "CrStablePredictor", 3, "elements");
constexpr const char* kAdditive_fields[] = {"term_predictors", "cols_used", "term_col_ranges"};
QUARN_SHAPE(kAdditive, "AdditivePredictor", 3, "elements");
constexpr const char* kTensor_fields[] = {"col_a", "col_b", "bs_a", "bs_b", "knots_a", "knots_b",
                                          "xp_a", "xp_b", "centring"};
QUARN_SHAPE(kTensor, "TensorPredictor", 9, "elements");
constexpr const char* kTensorMulti_fields[] = {"cols", "knots", "margin_centrings", "centring"};
QUARN_SHAPE(kTensorMulti, "TensorMultiPredictor", 4, "elements");
constexpr const char* kTps_fields[] = {"cols", "knots", "v_rot", "coord_scale"};
// "coord_scale" is optional: a model saved before tp terms carried it has none.
constexpr RecordShape kTps{"struct TpsPredictor", "struct TpsPredictor with 3 elements", kTps_fields, 4, 3};
constexpr const char* kParametric_fields[] = {"col"};
QUARN_SHAPE(kParametric, "ParametricPredictor", 1, "element");
constexpr const char* kStats_fields[] = {"outer_iterations",  "line_search_trials", "no_refresh_attempts",
                                         "no_refresh_hits",   "inner_pirls_calls",  "inner_pirls_iterations_total"};
QUARN_SHAPE(kStats, "FitStatsSnapshot", 6, "elements");
// The switch in read_model refers to these fields by position, for instance 3 for "scale" and 10
// for "predictor". The optional ones must stay at the end, because the shape gives only how many
// leading fields are required.
constexpr const char* kModel_fields[] = {"beta",      "rho",       "lambda",     "scale",     "edf_total",
                                         "edf_per_term", "n",      "n_iters",    "converged", "reml_value",
                                         "predictor", "vcov",      "link_kind",  "shape_params", "stats"};
// The last two fields are optional.
constexpr RecordShape kModel{"struct FittedGam", "struct FittedGam with 15 elements", kModel_fields, 15, 13};

#undef QUARN_SHAPE

// Each case fills a local record and moves it into out only after the whole record has been read,
// so a failure leaves out as it was. The index k handed to the field readers is the field's
// position in that variant's name table.
bool read_record_of(Reader& r, std::size_t variant, Predictor& out) {
  switch (variant) {
    case 0: {
      CrPredictor p;
      if (!read_fields(r, kCr, [&](std::size_t k) { return k == 0 ? r.read_vector(p.knots) : r.read_matrix(p.centring); })) {
        return false;
      }
      out = std::move(p);
      return true;
    }
    case 1: {
      RePredictor p;
      if (!read_fields(r, kRe, [&](std::size_t) {
            p.levels.clear();
            return r.read_list([&]() {
              double v = 0.0;
              if (!r.read_real(v)) return false;
              p.levels.push_back(v);
              return true;
            });
          })) {
        return false;
      }
      out = std::move(p);
      return true;
    }
    case 2: {
      CrStablePredictor p;
      if (!read_fields(r, kCrStable, [&](std::size_t k) {
            return k == 0 ? r.read_vector(p.knots) : k == 1 ? r.read_matrix(p.centring) : r.read_matrix(p.reparam_v);
          })) {
        return false;
      }
      out = std::move(p);
      return true;
    }
    case 3: {
      AdditivePredictor p;
      if (!read_fields(r, kAdditive, [&](std::size_t k) {
            if (k == 0) {
              p.term_predictors.clear();
              return r.read_list([&]() {
                // Each term is a complete predictor in its own right, so an additive predictor may
                // hold any variant, including another additive one.
                Predictor t;
                if (!read_predictor(r, t)) return false;
                p.term_predictors.push_back(std::move(t));
                return true;
              });
            }
            if (k == 1) {
              p.cols_used.clear();
              return r.read_list([&]() {
                std::vector<u64> cols;
                if (!read_u64_list(r, cols)) return false;
                p.cols_used.push_back(std::move(cols));
                return true;
              });
            }
            p.term_col_ranges.clear();
            return r.read_list([&]() {
              // Each range is a two-element tuple read into fixed slots: [4, 9] is stored as the
              // pair (4, 9).
              u64 pair[2] = {0, 0};
              if (!r.read_tuple(2, "a tuple of size 2", [&](std::size_t j) { return r.read_unsigned(pair[j]); })) {
                return false;
              }
              p.term_col_ranges.emplace_back(pair[0], pair[1]);
              return true;
            });
          })) {
        return false;
      }
      out = std::move(p);
      return true;
    }
    case 4: {
      TensorPredictor p;
      if (!read_fields(r, kTensor, [&](std::size_t k) {
            switch (k) {
              case 0: return r.read_unsigned(p.col_a);
              case 1: return r.read_unsigned(p.col_b);
              case 2: return read_margin_basis(r, p.bs_a);
              case 3: return read_margin_basis(r, p.bs_b);
              case 4: return r.read_vector(p.knots_a);
              case 5: return r.read_vector(p.knots_b);
              case 6: return r.read_matrix(p.xp_a);
              case 7: return r.read_matrix(p.xp_b);
              default: return r.read_matrix(p.centring);
            }
          })) {
        return false;
      }
      out = std::move(p);
      return true;
    }
    case 5: {
      TensorMultiPredictor p;
      if (!read_fields(r, kTensorMulti, [&](std::size_t k) {
            if (k == 0) return read_u64_list(r, p.cols);
            if (k == 1) {
              p.knots.clear();
              return r.read_list([&]() {
                Vector v;
                if (!r.read_vector(v)) return false;
                p.knots.push_back(std::move(v));
                return true;
              });
            }
            if (k == 2) {
              p.margin_centrings.clear();
              return r.read_list([&]() {
                // A null entry is stored as an empty optional and not skipped, so the positions in
                // the list are kept: null followed by a matrix gives two entries, the first
                // without a value.
                bool absent = false;
                if (!r.read_null_if_present(absent)) return false;
                std::optional<Matrix> z;
                if (!absent) {
                  Matrix m;
                  if (!r.read_matrix(m)) return false;
                  z = std::move(m);
                }
                p.margin_centrings.push_back(std::move(z));
                return true;
              });
            }
            return r.read_matrix(p.centring);
          })) {
        return false;
      }
      out = std::move(p);
      return true;
    }
    case 6: {
      TpsPredictor p;
      if (!read_fields(r, kTps, [&](std::size_t k) {
            if (k == 3) {
              // Going through a local sets coord_scale only after a number has been read. When the
              // field is absent this branch does not run and the member keeps its initial value.
              double scale = 0.0;
              if (!r.read_real(scale)) return false;
              p.coord_scale = scale;
              return true;
            }
            return k == 0 ? read_u64_list(r, p.cols) : k == 1 ? r.read_matrix(p.knots) : r.read_matrix(p.v_rot);
          })) {
        return false;
      }
      out = std::move(p);
      return true;
    }
    // Index 7, the only one left, since read_variant_name chooses among eight names.
    default: {
      ParametricPredictor p;
      if (!read_fields(r, kParametric, [&](std::size_t) { return r.read_unsigned(p.col); })) return false;
      out = std::move(p);
      return true;
    }
  }
}

// A predictor: {"Variant":{record}}.  The bare name of a variant is refused,
// since every variant carries a record.
bool read_predictor(Reader& r, Predictor& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  std::size_t variant = 0;
  if (c == '"') {
    // The name is read before the refusal, so an unknown name fails with the error for names and
    // only a known one gets the message about unit variants.
    if (!r.read_variant_name(kPredictorNames, 8, variant)) return false;
    return r.fail_here("invalid type: unit variant, expected newtype variant");
  }
  if (c != '{') return r.fail_peek("expected value");
  // The matching leave is reached only at the closing brace. The failing paths skip it, which does
  // no harm because a false result ends the whole parse.
  if (!r.enter()) return false;
  r.advance();
  if (!r.read_variant_name(kPredictorNames, 8, variant) || !r.object_colon()) return false;
  if (!read_record_of(r, variant, out)) {
    // An error's offset is optional, so it is settled here, where the variant's record failed,
    // before the failure travels outwards.
    r.place_error_here();
    return false;
  }
  // Exactly one variant is allowed per object, so a comma introducing a second one is refused just
  // as any other character is. Only the end of input gets a message of its own.
  const int e = r.peek_ws();
  if (e == '}') {
    r.advance();
    r.leave();
    return true;
  }
  return r.fail_here(e < 0 ? "EOF while parsing an object" : "expected value");
}

bool read_stats(Reader& r, FitStatsSnapshot& s) {
  // The pointers follow the order of kStats_fields. They all have the same type, so a swapped pair
  // would still compile and quietly store one counter under another's name.
  u64* const counters[] = {&s.outer_iterations, &s.line_search_trials, &s.no_refresh_attempts,
                           &s.no_refresh_hits,  &s.inner_pirls_calls,  &s.inner_pirls_iterations_total};
  return read_fields(r, kStats, [&](std::size_t k) { return r.read_unsigned(*counters[k]); });
}

bool read_model(Reader& r, FittedGam& m) {
  // Indexed by field position, and needed after the read to tell which optional fields were
  // missing.
  std::vector<bool> present;
  const bool ok = r.read_record(kModel, present, [&](std::size_t k) {
    switch (k) {
      case 0: return r.read_vector(m.beta);
      case 1: return r.read_vector(m.rho);
      case 2: return r.read_vector(m.lambda);
      case 3: return r.read_real(m.scale);
      case 4: return r.read_real(m.edf_total);
      case 5: return r.read_vector(m.edf_per_term);
      case 6: return r.read_unsigned(m.n);
      case 7: return r.read_unsigned(m.n_iters);
      case 8: return r.read_bool(m.converged);
      case 9: return r.read_real(m.reml_value);
      case 10: return read_predictor(r, m.predictor);
      case 11: return r.read_matrix(m.vcov);
      case 12: {
        std::size_t index = 0;
        if (!r.read_unit_enum(kLinkNames, 4, index)) return false;
        m.link_kind = static_cast<LinkKind>(index);
        return true;
      }
      case 13: return r.read_vector(m.shape_params);
      default: return read_stats(r, m.stats);
    }
  });
  if (!ok) return false;
  // A missing optional field is reset explicitly, so the result does not depend on what m held
  // before the call.
  if (!present[13]) m.shape_params = Vector();
  if (!present[14]) m.stats = FitStatsSnapshot{};
  return true;
}

}  // namespace

// Works in three stages: parse the text into a local model, require that nothing but whitespace
// follows, then check the values. The model is returned only when all three succeed.
Result<FittedGam> fitted_gam_deserialize_json(std::string_view text) {
  Reader r(text);
  FittedGam model;
  // The check for trailing text runs only after a successful read, so it cannot displace an
  // earlier error. The result of fail_peek is ignored because the recorded error is picked up just
  // below.
  if (read_model(r, model) && !r.at_end_after_whitespace()) r.fail_peek("trailing characters");
  // Failure is judged by the recorded error and not by read_model's result, so any reader that
  // returns false must also have recorded one.
  if (const auto& error = r.error()) {
    // An error without an offset of its own is reported at the place where the reader stopped.
    const auto [line, column] = r.line_column(error->offset.value_or(r.offset()));
    const std::string where = std::to_string(line) + ", column " + std::to_string(column);
    return QuarnError::invalid_parameter("FittedGam::deserialize_json: parse failed at line " + where + ": " +
                                         error->detail + " at line " + std::to_string(line) + " column " +
                                         std::to_string(column));
  }
  // Parsing settles only the form of the text, so the filled model still has to pass this check. A
  // refusal is reported as an invalid parameter with this function's prefix, whatever kind of
  // error the check returned.
  if (auto checked = check_loaded_model(model); !checked.ok()) {
    return QuarnError::invalid_parameter("FittedGam::deserialize_json: " + checked.error().message());
  }
  return model;
}

}  // namespace quarn
