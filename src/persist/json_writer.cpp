// The JSON text of a fitted model: one compact object, written straight into
// one growing buffer.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "persist/persist.hpp"

namespace quarn {

// Turns a fitted model into JSON text by appending to one string, with no intermediate tree.
// fitted_gam_serialize_json drives a JsonWriter through the model's fields in a fixed order, and
// the writer sends each finite real to append_json_real. The writer keeps no nesting state:
// callers open and close the brackets themselves and tell key() which member comes first.
// Predictors are written by a visit on their variant, which recurses for additive ones.
void append_json_real(std::string& out, double value) {
  // -0.0 compares equal to 0.0, so only the sign bit tells the two texts apart.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip significand (the nearest one among several of the
  // same length), in scientific form: "-d.ddde±XX".
  char buf[48];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int k = 0;
  // Gathers the significand without its point and leaves p on the 'e', where the exponent parse
  // below starts. A double needs at most 17 digits, so digits has room.
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  while (k > 1 && digits[k - 1] == '0') --k;  // to_chars never pads, but be exact
  int d = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' has to be stepped over first.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, d);
  // d is the decimal exponent of the first digit. Inside this range the number is written
  // positionally: 1e-5 gives "0.00001" and 1e15 gives "1000000000000000.0", while 1e-6 and 1e16
  // keep an exponent.
  if (d >= -5 && d <= 15) {
    // No digit falls after the point. 1200 has digits "12", k = 2 and d = 3, so two zeros and ".0"
    // follow: "1200.0".
    if (d >= k - 1) {
      out.append(digits, static_cast<std::size_t>(k));
      out.append(static_cast<std::size_t>(d + 1 - k), '0');
      out += ".0";
    } else if (d >= 0) {
      // The point falls inside the digits: 12.5 has digits "125" and d = 1, so two digits go
      // before it and one after.
      out.append(digits, static_cast<std::size_t>(d + 1));
      out += '.';
      out.append(digits + d + 1, static_cast<std::size_t>(k - d - 1));
    } else {
      out += "0.";
      // 0.00125 has digits "125" and d = -3, so two zeros stand between the point and the digits.
      out.append(static_cast<std::size_t>(-d - 1), '0');
      out.append(digits, static_cast<std::size_t>(k));
    }
    return;
  }
  out += digits[0];
  if (k >= 2) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(k - 1));
  }
  out += d < 0 ? "e-" : "e+";
  // to_string drops the zero padding of the to_chars exponent, so "1.5e-07" becomes "1.5e-7".
  out += std::to_string(d < 0 ? -d : d);
}

namespace {

// Appends to a string it does not own, which must outlive the writer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void raw(const char* s) { out_ += s; }
  // Pass first = true for the opening member of each object, or a stray comma follows the brace.
  // The name is copied without escaping, so it must contain no quote, backslash or control
  // character.
  void key(const char* name, bool first = false) {
    if (!first) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void real(double v) {
    // JSON has no NaN or infinity. Both become null, which loses their difference and the sign,
    // and append_json_real sees finite values only.
    if (std::isfinite(v)) {
      append_json_real(out_, v);
    } else {
      out_ += "null";
    }
  }
  void unsigned_int(u64 v) {
    // The largest u64 has 20 digits, so the conversion always fits.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void reals(const double* data, Index n) {
    out_ += '[';
    for (Index i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      real(data[i]);
    }
    out_ += ']';
  }
  void vector(const Vector& v) {
    out_ += "{\"v\":1,\"dim\":[";
    unsigned_int(static_cast<u64>(v.size()));
    out_ += "],\"data\":";
    reals(v.data(), v.size());
    out_ += '}';
  }
  // Row-major storage is the logical order the text asks for.
  void matrix(const Matrix& m) {
    out_ += "{\"v\":1,\"dim\":[";
    unsigned_int(static_cast<u64>(m.rows()));
    out_ += ',';
    unsigned_int(static_cast<u64>(m.cols()));
    out_ += "],\"data\":";
    reals(m.data(), m.size());
    out_ += '}';
  }
  void u64_list(const std::vector<u64>& v) {
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      unsigned_int(v[i]);
    }
    out_ += ']';
  }

  void predictor(const Predictor& p) {
    // Indexed by the variant's position, so the order must match the alternatives of Predictor.
    // The visit below picks members() by type, so a mismatch would put one record's fields under
    // another's name.
    static constexpr const char* kNames[] = {"Cr", "Re", "CrStable", "Additive", "Tensor", "TensorMulti", "Tps",
                                             "Parametric"};
    out_ += '{';
    key(kNames[p.index()], true);
    out_ += '{';
    std::visit([this](const auto& record) { members(record); }, p.value);
    out_ += "}}";
  }

 private:
  void members(const CrPredictor& p) {
    key("knots", true);
    vector(p.knots);
    key("centring");
    matrix(p.centring);
  }
  void members(const RePredictor& p) {
    key("levels", true);
    // A bare array, without the "v" and "dim" wrapper that vector() writes.
    reals(p.levels.data(), static_cast<Index>(p.levels.size()));
  }
  void members(const CrStablePredictor& p) {
    key("knots", true);
    vector(p.knots);
    key("centring");
    matrix(p.centring);
    key("reparam_v");
    matrix(p.reparam_v);
  }
  void members(const AdditivePredictor& p) {
    key("term_predictors", true);
    out_ += '[';
    for (std::size_t i = 0; i < p.term_predictors.size(); ++i) {
      if (i > 0) out_ += ',';
      // Recurses through predictor(), so each term carries its own tag.
      predictor(p.term_predictors[i]);
    }
    out_ += ']';
    key("cols_used");
    out_ += '[';
    for (std::size_t i = 0; i < p.cols_used.size(); ++i) {
      if (i > 0) out_ += ',';
      u64_list(p.cols_used[i]);
    }
    out_ += ']';
    key("term_col_ranges");
    out_ += '[';
    for (std::size_t i = 0; i < p.term_col_ranges.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += '[';
      // Each range is a two-element array, the end exclusive: a first term with a 4-knot Cr
      // predictor has [1,4], and the next starts at 4.
      unsigned_int(p.term_col_ranges[i].first);
      out_ += ',';
      unsigned_int(p.term_col_ranges[i].second);
      out_ += ']';
    }
    out_ += ']';
  }
  void members(const TensorPredictor& p) {
    key("col_a", true);
    unsigned_int(p.col_a);
    key("col_b");
    unsigned_int(p.col_b);
    // The cubic regression spline is the only margin basis.
    key("bs_a");
    out_ += "\"cr\"";
    key("bs_b");
    out_ += "\"cr\"";
    key("knots_a");
    vector(p.knots_a);
    key("knots_b");
    vector(p.knots_b);
    key("xp_a");
    matrix(p.xp_a);
    key("xp_b");
    matrix(p.xp_b);
    key("centring");
    matrix(p.centring);
  }
  void members(const TensorMultiPredictor& p) {
    key("cols", true);
    u64_list(p.cols);
    key("knots");
    out_ += '[';
    for (std::size_t i = 0; i < p.knots.size(); ++i) {
      if (i > 0) out_ += ',';
      vector(p.knots[i]);
    }
    out_ += ']';
    key("margin_centrings");
    out_ += '[';
    for (std::size_t i = 0; i < p.margin_centrings.size(); ++i) {
      if (i > 0) out_ += ',';
      if (p.margin_centrings[i]) {
        matrix(*p.margin_centrings[i]);
      } else {
        // The null holds the margin's place, keeping this list aligned with knots.
        out_ += "null";
      }
    }
    out_ += ']';
    key("centring");
    matrix(p.centring);
  }
  void members(const TpsPredictor& p) {
    key("cols", true);
    u64_list(p.cols);
    key("knots");
    matrix(p.knots);
    key("v_rot");
    matrix(p.v_rot);
    // Written only when present, so a model saved without it is written as before.
    if (p.coord_scale) {
      key("coord_scale");
      real(*p.coord_scale);
    }
  }
  void members(const ParametricPredictor& p) {
    key("col", true);
    unsigned_int(p.col);
  }

  std::string& out_;
};

}  // namespace

Result<std::string> fitted_gam_serialize_json(const FittedGam& m) {
  static constexpr const char* kLinkNames[] = {"Identity", "Log", "Logit", "Inverse"};
  const auto link = static_cast<std::size_t>(m.link_kind);
  // Must come before kLinkNames is indexed, and the bound must equal the table's length. A
  // negative value would turn huge in the cast, so one comparison covers both ends.
  QUARN_CHECK(link < 4, "FittedGam::serialize_json: link kind " + std::to_string(link) + " out of range");
  std::string out;
  // About 22 bytes per stored real; one reservation covers most models.
  out.reserve(static_cast<std::size_t>(fitted_gam_encoded_size(m) * 3));
  JsonWriter w(out);
  w.raw("{");
  w.key("beta", true);
  w.vector(m.beta);
  w.key("rho");
  w.vector(m.rho);
  w.key("lambda");
  w.vector(m.lambda);
  w.key("scale");
  w.real(m.scale);
  w.key("edf_total");
  w.real(m.edf_total);
  w.key("edf_per_term");
  w.vector(m.edf_per_term);
  w.key("n");
  w.unsigned_int(m.n);
  w.key("n_iters");
  w.unsigned_int(m.n_iters);
  w.key("converged");
  w.raw(m.converged ? "true" : "false");
  w.key("reml_value");
  w.real(m.reml_value);
  w.key("predictor");
  w.predictor(m.predictor);
  w.key("vcov");
  w.matrix(m.vcov);
  w.key("link_kind");
  w.raw("\"");
  w.raw(kLinkNames[link]);
  w.raw("\"");
  w.key("shape_params");
  w.vector(m.shape_params);
  w.key("stats");
  w.raw("{");
  // A nested object has just opened, so its first key again takes no comma.
  w.key("outer_iterations", true);
  w.unsigned_int(m.stats.outer_iterations);
  w.key("line_search_trials");
  w.unsigned_int(m.stats.line_search_trials);
  w.key("no_refresh_attempts");
  w.unsigned_int(m.stats.no_refresh_attempts);
  w.key("no_refresh_hits");
  w.unsigned_int(m.stats.no_refresh_hits);
  w.key("inner_pirls_calls");
  w.unsigned_int(m.stats.inner_pirls_calls);
  w.key("inner_pirls_iterations_total");
  w.unsigned_int(m.stats.inner_pirls_iterations_total);
  // Closes stats and then the model object.
  w.raw("}}");
  return out;
}

}  // namespace quarn
