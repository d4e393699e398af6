// The framed byte buffer: writer (exact size pass, then one fill) and reader.
//
// The reader walks the body with a cursor that knows how many bytes remain.
// A count read from the input sizes nothing until it has been checked against
// those bytes: an array of reals needs 8 bytes per element, so a count beyond
// remaining / 8 can only end at the end of the data and fails at once;
// sequences of records reserve at most what the remaining bytes could hold
// (and at most 1 MiB) and grow as elements actually decode.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "persist/crc32c.hpp"
#include "persist/persist.hpp"
#include "persist/validate_values.hpp"

namespace quarn {
namespace {

static_assert(std::endian::native == std::endian::little, "the record encoding is written in host order");

constexpr std::uint8_t kMagic[5] = {'Q', 'U', 'A', 'R', 'N'};
constexpr std::uint8_t kArrayVersion = 1;
constexpr const char* kEof = "io error: unexpected end of file";
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;
// Arrays of this many bytes or more are copied and summed in one pass;
// shorter ones are summed with the fields around them, in one longer piece
// that the checksum's wide kernel takes at full speed.
constexpr std::size_t kFoldedCopyBytes = 4096;

// ---- sizes ------------------------------------------------------------------------

u64 vector_size(const Vector& v) { return 1 + 8 + 8 + 8 * static_cast<u64>(v.size()); }
u64 matrix_size(const Matrix& m) { return 1 + 16 + 8 + 8 * static_cast<u64>(m.size()); }
u64 u64_list_size(const std::vector<u64>& v) { return 8 + 8 * v.size(); }

u64 encoded_predictor_size(const Predictor& predictor) {
  return 4 + std::visit(
                 [](const auto& p) -> u64 {
                   using T = std::decay_t<decltype(p)>;
                   if constexpr (std::is_same_v<T, CrPredictor>) {
                     return vector_size(p.knots) + matrix_size(p.centring);
                   } else if constexpr (std::is_same_v<T, RePredictor>) {
                     return 8 + 8 * static_cast<u64>(p.levels.size());
                   } else if constexpr (std::is_same_v<T, CrStablePredictor>) {
                     return vector_size(p.knots) + matrix_size(p.centring) + matrix_size(p.reparam_v);
                   } else if constexpr (std::is_same_v<T, AdditivePredictor>) {
                     u64 s = 8;
                     for (const Predictor& t : p.term_predictors) s += encoded_predictor_size(t);
                     s += 8;
                     for (const auto& cols : p.cols_used) s += u64_list_size(cols);
                     return s + 8 + 16 * static_cast<u64>(p.term_col_ranges.size());
                   } else if constexpr (std::is_same_v<T, TensorPredictor>) {
                     return 16 + 8 + vector_size(p.knots_a) + vector_size(p.knots_b) + matrix_size(p.xp_a) +
                            matrix_size(p.xp_b) + matrix_size(p.centring);
                   } else if constexpr (std::is_same_v<T, TensorMultiPredictor>) {
                     u64 s = u64_list_size(p.cols) + 8;
                     for (const Vector& k : p.knots) s += vector_size(k);
                     s += 8;
                     for (const auto& z : p.margin_centrings) s += 1 + (z ? matrix_size(*z) : 0);
                     return s + matrix_size(p.centring);
                   } else if constexpr (std::is_same_v<T, TpsPredictor>) {
                     return u64_list_size(p.cols) + matrix_size(p.knots) + matrix_size(p.v_rot);
                   } else {
                     static_assert(std::is_same_v<T, ParametricPredictor>);
                     return 8;
                   }
                 },
                 predictor.value);
}

// ---- extensions --------------------------------------------------------------------
//
// Values added to the model after the fifteen fields were fixed follow the
// last field as tagged extensions: u32 tag, u64 payload length, payload.  A
// model that needs none is written exactly as before, and a model written
// with one is refused by a reader that predates it (such a reader takes no
// bytes after the last field) rather than predicted from without it.
//
// Tag 1, the thin-plate coordinate scales: a u64 count, then one optional
// real per TpsPredictor of the model in the order the predictor is written
// (depth first), present when that term measures its distances in units of
// the scale.

constexpr std::uint32_t kTagTpsCoordScales = 1;
constexpr std::size_t kExtensionHeaderBytes = 12;

// The coordinate scale slots of every TpsPredictor, depth first.
void collect_tps(const Predictor& predictor, std::vector<const std::optional<double>*>& out) {
  if (const auto* tps = std::get_if<TpsPredictor>(&predictor.value)) {
    out.push_back(&tps->coord_scale);
  } else if (const auto* additive = std::get_if<AdditivePredictor>(&predictor.value)) {
    for (const Predictor& t : additive->term_predictors) collect_tps(t, out);
  }
}

void collect_tps(Predictor& predictor, std::vector<std::optional<double>*>& out) {
  if (auto* tps = std::get_if<TpsPredictor>(&predictor.value)) {
    out.push_back(&tps->coord_scale);
  } else if (auto* additive = std::get_if<AdditivePredictor>(&predictor.value)) {
    for (Predictor& t : additive->term_predictors) collect_tps(t, out);
  }
}

// Payload bytes of the coordinate-scale extension, 0 when no tp term carries a scale.
u64 tps_scales_payload_size(const std::vector<const std::optional<double>*>& scales) {
  u64 size = 8;
  bool any = false;
  for (const auto* s : scales) {
    size += 1 + (s->has_value() ? 8 : 0);
    any = any || s->has_value();
  }
  return any ? size : 0;
}

u64 extensions_size(const FittedGam& m) {
  std::vector<const std::optional<double>*> scales;
  collect_tps(m.predictor, scales);
  const u64 payload = tps_scales_payload_size(scales);
  return payload == 0 ? 0 : kExtensionHeaderBytes + payload;
}

// ---- writer -----------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}

  void bytes(const void* data, std::size_t n) {
    if (n > 0) std::memcpy(out_, data, n);
    out_ += n;
  }
  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u32(std::uint32_t v) { bytes(&v, 4); }
  void u64v(u64 v) { bytes(&v, 8); }
  void real(double v) { bytes(&v, 8); }
  void reals(const double* data, u64 n) {
    u64v(n);
    bytes(data, static_cast<std::size_t>(n) * 8);
  }
  void vector(const Vector& v) {
    u8(kArrayVersion);
    u64v(static_cast<u64>(v.size()));
    reals(v.data(), static_cast<u64>(v.size()));
  }
  // Row-major storage is the logical order the format asks for.
  void matrix(const Matrix& m) {
    u8(kArrayVersion);
    u64v(static_cast<u64>(m.rows()));
    u64v(static_cast<u64>(m.cols()));
    reals(m.data(), static_cast<u64>(m.size()));
  }
  void u64_list(const std::vector<u64>& v) {
    u64v(v.size());
    bytes(v.data(), v.size() * 8);
  }

  void predictor(const Predictor& predictor) {
    u32(static_cast<std::uint32_t>(predictor.index()));
    std::visit([this](const auto& p) { record(p); }, predictor.value);
  }

  void extensions(const FittedGam& m) {
    std::vector<const std::optional<double>*> scales;
    collect_tps(m.predictor, scales);
    const u64 payload = tps_scales_payload_size(scales);
    if (payload == 0) return;
    u32(kTagTpsCoordScales);
    u64v(payload);
    u64v(scales.size());
    for (const auto* scale : scales) {
      u8(scale->has_value() ? 1 : 0);
      if (*scale) real(**scale);
    }
  }

  std::uint8_t* position() const { return out_; }

 private:
  void record(const CrPredictor& p) {
    vector(p.knots);
    matrix(p.centring);
  }
  void record(const RePredictor& p) { reals(p.levels.data(), p.levels.size()); }
  void record(const CrStablePredictor& p) {
    vector(p.knots);
    matrix(p.centring);
    matrix(p.reparam_v);
  }
  void record(const AdditivePredictor& p) {
    u64v(p.term_predictors.size());
    for (const Predictor& t : p.term_predictors) predictor(t);
    u64v(p.cols_used.size());
    for (const auto& cols : p.cols_used) u64_list(cols);
    u64v(p.term_col_ranges.size());
    for (const auto& [first, last] : p.term_col_ranges) {
      u64v(first);
      u64v(last);
    }
  }
  void record(const TensorPredictor& p) {
    u64v(p.col_a);
    u64v(p.col_b);
    u32(static_cast<std::uint32_t>(p.bs_a));
    u32(static_cast<std::uint32_t>(p.bs_b));
    vector(p.knots_a);
    vector(p.knots_b);
    matrix(p.xp_a);
    matrix(p.xp_b);
    matrix(p.centring);
  }
  void record(const TensorMultiPredictor& p) {
    u64_list(p.cols);
    u64v(p.knots.size());
    for (const Vector& k : p.knots) vector(k);
    u64v(p.margin_centrings.size());
    for (const auto& z : p.margin_centrings) {
      u8(z ? 1 : 0);
      if (z) matrix(*z);
    }
    matrix(p.centring);
  }
  void record(const TpsPredictor& p) {
    u64_list(p.cols);
    matrix(p.knots);
    matrix(p.v_rot);
  }
  void record(const ParametricPredictor& p) { u64v(p.col); }

  std::uint8_t* out_;
};

// ---- reader -----------------------------------------------------------------------

// A cursor over the body.  Every read checks the bytes left first; the first
// failure is kept and every later read fails too.
//
// The reader also carries the buffer's checksum over the body as it goes,
// when it is given the CRC-32C of the bytes before the body: an array of
// kFoldedCopyBytes or more is copied out and summed in one pass while its
// bytes are in cache, the short fields between such arrays are summed in
// one piece when the next array comes, and checksum() sums whatever is left
// after the last read, read or not.  The value is that of crc32c over the
// whole buffer before the checksum, however the body decoded.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> body, std::optional<std::uint32_t> crc_before)
      : p_(body.data()),
        left_(body.size()),
        end_(body.data() + body.size()),
        summed_(body.data()),
        summing_(crc_before.has_value()),
        crc_(crc_before.value_or(0)) {}

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  std::size_t left() const { return left_; }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool take(void* dst, std::size_t n) {
    if (failed()) return false;
    if (n > left_) return fail(kEof);
    if (summing_ && n >= kFoldedCopyBytes) {
      sum_to_here();
      crc_ = crc32c_copy(crc_, static_cast<std::uint8_t*>(dst), std::span(p_, n));
      summed_ = p_ + n;
    } else if (n > 0) {
      std::memcpy(dst, p_, n);
    }
    p_ += n;
    left_ -= n;
    return true;
  }

  // One field of fixed size, copied inline rather than through take's call
  // of memcpy: the fields between the arrays are most of a small model's
  // reads.  It is summed with the fields around it.
  template <class T>
  bool scalar(T& v) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) < kFoldedCopyBytes);
    if (failed()) return false;
    if (sizeof(T) > left_) return fail(kEof);
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }

  // The CRC-32C of the bytes before the body and of the whole body.
  std::uint32_t checksum() {
    p_ = end_;
    left_ = 0;
    sum_to_here();
    return crc_;
  }
  bool skip(std::size_t n) {
    if (failed()) return false;
    if (n > left_) return fail(kEof);
    p_ += n;
    left_ -= n;
    return true;
  }
  bool u8(std::uint8_t& v) { return scalar(v); }
  bool u32(std::uint32_t& v) { return scalar(v); }
  bool u64v(u64& v) { return scalar(v); }
  bool real(double& v) { return scalar(v); }

  bool boolean(bool& v) {
    std::uint8_t b = 0;
    if (!u8(b)) return false;
    if (b > 1) return fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
    v = b == 1;
    return true;
  }

  bool variant(std::uint32_t& index, std::uint32_t count) {
    if (!u32(index)) return false;
    if (index >= count) {
      return fail("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                  std::to_string(count));
    }
    return true;
  }

  // A count of elements of `bytes_each` bytes that must all still be present.
  bool dense_count(u64& count, std::size_t bytes_each) {
    if (!u64v(count)) return false;
    if (count > left_ / bytes_each) return fail(kEof);
    return true;
  }

  bool reals(std::vector<double>& out) {
    u64 count = 0;
    if (!dense_count(count, 8)) return false;
    out.resize(static_cast<std::size_t>(count));
    return take(out.data(), static_cast<std::size_t>(count) * 8);
  }

  bool array_version() {
    std::uint8_t v = 0;
    if (!u8(v)) return false;
    if (v != kArrayVersion) return fail("unknown array version: " + std::to_string(v));
    return true;
  }

  bool vector(Vector& out) {
    u64 len = 0;
    u64 count = 0;
    if (!array_version() || !u64v(len) || !dense_count(count, 8)) return false;
    Vector v(static_cast<Index>(count));
    if (!take(v.data(), static_cast<std::size_t>(count) * 8)) return false;
    if (count != len) return fail("data and dimension must match in size");
    out = std::move(v);
    return true;
  }

  // With `sound`, a square matrix of at least eight rows, when the body is
  // summed, is examined as its strips of eight rows are copied and summed,
  // and *sound receives sound_covariance's verdict on it.
  bool matrix(Matrix& out, std::optional<bool>* sound = nullptr) {
    u64 rows = 0;
    u64 cols = 0;
    u64 count = 0;
    if (!array_version() || !u64v(rows) || !u64v(cols) || !dense_count(count, 8)) return false;
    constexpr u64 kMaxSize = static_cast<u64>(std::numeric_limits<std::int64_t>::max());
    u64 product = 0;
    const bool fits = !__builtin_mul_overflow(rows, cols, &product) && product <= kMaxSize && rows <= kMaxSize &&
                      cols <= kMaxSize;
    // The data is read before the dimensions are compared with it (the
    // order of the format's checks); the count is bounded by the bytes left.
    if (!fits || product != count) {
      if (!skip(static_cast<std::size_t>(count) * 8)) return false;
      return fail("data and dimension must match in size");
    }
    Matrix m(static_cast<Index>(rows), static_cast<Index>(cols));
    if (sound != nullptr && summing_ && rows == cols && rows >= 8 && count * 8 >= kFoldedCopyBytes && !failed()) {
      // count <= left_ / 8 was checked with the count.
      const std::size_t n = static_cast<std::size_t>(count) * 8;
      sum_to_here();
      const auto src = std::span(p_, n);
      if (crc32c_has_square_copy()) {
        const CopiedSquare copied = crc32c_copy_square(crc_, m.data(), src, static_cast<std::size_t>(rows));
        crc_ = copied.crc;
        *sound = copied.sound;
      } else {
        // Each strip of eight rows is examined as soon as it is copied.
        CovarianceScan scan(m.data(), m.rows());
        RowsInPlace progress{&scan, static_cast<std::size_t>(rows) * 8};
        crc_ = crc32c_copy(crc_, reinterpret_cast<std::uint8_t*>(m.data()), src, 8 * progress.row_bytes,
                           &RowsInPlace::report, &progress);
        *sound = scan.verdict();
      }
      p_ += n;
      left_ -= n;
      summed_ = p_;
    } else if (!take(m.data(), static_cast<std::size_t>(count) * 8)) {
      return false;
    }
    out = std::move(m);
    return true;
  }

  bool u64_list(std::vector<u64>& out) {
    u64 count = 0;
    if (!dense_count(count, 8)) return false;
    out.resize(static_cast<std::size_t>(count));
    return take(out.data(), static_cast<std::size_t>(count) * 8);
  }

  // Room for `count` records of at least `min_bytes` each, capped by what the
  // remaining bytes could hold and by 1 MiB of `T`.
  template <class T>
  void reserve_for(std::vector<T>& v, u64 count, std::size_t min_bytes) {
    const u64 cap = std::min<u64>({count, left_ / min_bytes, kReserveBytes / sizeof(T)});
    v.reserve(static_cast<std::size_t>(cap));
  }

  bool predictor(Predictor& out, unsigned depth) {
    std::uint32_t index = 0;
    if (!variant(index, 8)) return false;
    switch (index) {
      case 0: {
        CrPredictor p;
        if (!vector(p.knots) || !matrix(p.centring)) return false;
        out = std::move(p);
        return true;
      }
      case 1: {
        RePredictor p;
        if (!reals(p.levels)) return false;
        out = std::move(p);
        return true;
      }
      case 2: {
        CrStablePredictor p;
        if (!vector(p.knots) || !matrix(p.centring) || !matrix(p.reparam_v)) return false;
        out = std::move(p);
        return true;
      }
      case 3: {
        AdditivePredictor p;
        if (!additive(p, depth)) return false;
        out = std::move(p);
        return true;
      }
      case 4: {
        TensorPredictor p;
        std::uint32_t bs_a = 0;
        std::uint32_t bs_b = 0;
        if (!u64v(p.col_a) || !u64v(p.col_b) || !variant(bs_a, 1) || !variant(bs_b, 1) || !vector(p.knots_a) ||
            !vector(p.knots_b) || !matrix(p.xp_a) || !matrix(p.xp_b) || !matrix(p.centring)) {
          return false;
        }
        out = std::move(p);
        return true;
      }
      case 5: {
        TensorMultiPredictor p;
        if (!tensor_multi(p)) return false;
        out = std::move(p);
        return true;
      }
      case 6: {
        TpsPredictor p;
        if (!u64_list(p.cols) || !matrix(p.knots) || !matrix(p.v_rot)) return false;
        out = std::move(p);
        return true;
      }
      default: {
        ParametricPredictor p;
        if (!u64v(p.col)) return false;
        out = std::move(p);
        return true;
      }
    }
  }

 private:
  bool additive(AdditivePredictor& p, unsigned depth) {
    if (depth >= kMaxPredictorNesting) {
      return fail("additive predictors nested deeper than " + std::to_string(kMaxPredictorNesting) + " levels");
    }
    u64 count = 0;
    if (!u64v(count)) return false;
    reserve_for(p.term_predictors, count, 4);
    for (u64 i = 0; i < count; ++i) {
      Predictor t;
      if (!predictor(t, depth + 1)) return false;
      p.term_predictors.push_back(std::move(t));
    }
    if (!u64v(count)) return false;
    reserve_for(p.cols_used, count, 8);
    for (u64 i = 0; i < count; ++i) {
      std::vector<u64> cols;
      if (!u64_list(cols)) return false;
      p.cols_used.push_back(std::move(cols));
    }
    if (!dense_count(count, 16)) return false;
    p.term_col_ranges.resize(static_cast<std::size_t>(count));
    for (auto& [first, last] : p.term_col_ranges) {
      if (!u64v(first) || !u64v(last)) return false;
    }
    return true;
  }

  bool tensor_multi(TensorMultiPredictor& p) {
    if (!u64_list(p.cols)) return false;
    u64 count = 0;
    if (!u64v(count)) return false;
    reserve_for(p.knots, count, 17);
    for (u64 i = 0; i < count; ++i) {
      Vector k;
      if (!vector(k)) return false;
      p.knots.push_back(std::move(k));
    }
    if (!u64v(count)) return false;
    reserve_for(p.margin_centrings, count, 1);
    for (u64 i = 0; i < count; ++i) {
      std::uint8_t tag = 0;
      if (!u8(tag)) return false;
      if (tag > 1) return fail("tag for enum is not valid, found " + std::to_string(tag));
      std::optional<Matrix> z;
      if (tag == 1) {
        Matrix m;
        if (!matrix(m)) return false;
        z = std::move(m);
      }
      p.margin_centrings.push_back(std::move(z));
    }
    return matrix(p.centring);
  }

  // Rows of a matrix in place, from the bytes copied.
  struct RowsInPlace {
    CovarianceScan* scan;
    std::size_t row_bytes;
    static void report(void* self, std::size_t copied) {
      const auto* r = static_cast<const RowsInPlace*>(self);
      r->scan->rows_ready(static_cast<Index>(copied / r->row_bytes));
    }
  };

  void sum_to_here() {
    if (!summing_) return;
    crc_ = crc32c_extend(crc_, std::span(summed_, p_));
    summed_ = p_;
  }

  const std::uint8_t* p_;
  std::size_t left_;
  const std::uint8_t* end_;
  const std::uint8_t* summed_;  // the checksum covers the body up to here
  bool summing_;
  std::uint32_t crc_;
  std::string error_;
};

bool decode_link_kind(Reader& r, LinkKind& out) {
  std::uint32_t index = 0;
  if (!r.variant(index, 4)) return false;
  out = static_cast<LinkKind>(index);
  return true;
}

bool decode_fit_stats(Reader& r, FitStatsSnapshot& s) {
  return r.u64v(s.outer_iterations) && r.u64v(s.line_search_trials) && r.u64v(s.no_refresh_attempts) &&
         r.u64v(s.no_refresh_hits) && r.u64v(s.inner_pirls_calls) && r.u64v(s.inner_pirls_iterations_total);
}

// The coordinate scales of tag 1 into the model's TpsPredictors.
bool decode_tps_scales(Reader& r, FittedGam& m, u64 payload) {
  std::vector<std::optional<double>*> slots;
  collect_tps(m.predictor, slots);
  const std::size_t before = r.left();
  u64 count = 0;
  if (!r.u64v(count)) return false;
  if (count != slots.size()) {
    return r.fail("thin-plate coordinate scales: " + std::to_string(count) + " listed for " +
                  std::to_string(slots.size()) + " tp terms");
  }
  for (auto* slot : slots) {
    std::uint8_t tag = 0;
    if (!r.u8(tag)) return false;
    if (tag > 1) return r.fail("tag for enum is not valid, found " + std::to_string(tag));
    if (tag == 1) {
      double v = 0.0;
      if (!r.real(v)) return false;
      *slot = v;
    }
  }
  if (before - r.left() != payload) {
    return r.fail("thin-plate coordinate scales: payload of " + std::to_string(payload) + " bytes holds " +
                  std::to_string(before - r.left()));
  }
  return true;
}

// The tagged extensions after the last field, each tag at most once.
bool decode_extensions(Reader& r, FittedGam& m) {
  bool seen_tps_scales = false;
  while (r.left() > 0) {
    const std::string left_over = std::to_string(r.left()) + " bytes left over after the last field";
    if (r.left() < kExtensionHeaderBytes) return r.fail(left_over);
    std::uint32_t tag = 0;
    u64 payload = 0;
    if (!r.u32(tag) || !r.u64v(payload)) return false;
    if (tag != kTagTpsCoordScales) return r.fail(left_over + ", of an unknown extension tag " + std::to_string(tag));
    if (payload > r.left()) return r.fail(kEof);
    if (seen_tps_scales) return r.fail("extension tag " + std::to_string(tag) + " given twice");
    seen_tps_scales = true;
    if (!decode_tps_scales(r, m, payload)) return false;
  }
  return true;
}

// vcov_sound: sound_covariance(m.vcov) when it was found while reading vcov.
bool decode_model(Reader& r, FittedGam& m, std::optional<bool>& vcov_sound) {
  return r.vector(m.beta) && r.vector(m.rho) && r.vector(m.lambda) && r.real(m.scale) && r.real(m.edf_total) &&
         r.vector(m.edf_per_term) && r.u64v(m.n) && r.u64v(m.n_iters) && r.boolean(m.converged) &&
         r.real(m.reml_value) && r.predictor(m.predictor, 0) && r.matrix(m.vcov, &vcov_sound) &&
         decode_link_kind(r, m.link_kind) &&
         r.vector(m.shape_params) && decode_fit_stats(r, m.stats) && decode_extensions(r, m);
}

std::string byte_list(const std::uint8_t* b, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}

QuarnError load_error(const std::string& text) {
  return QuarnError::invalid_parameter("FittedGam::deserialize: " + text);
}

std::string hex32(std::uint32_t v) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xFu];
  return s;
}

template <class T>
T read_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::uint64_t fitted_gam_encoded_size(const FittedGam& m) {
  return vector_size(m.beta) + vector_size(m.rho) + vector_size(m.lambda) + 8 + 8 + vector_size(m.edf_per_term) +
         8 + 8 + 1 + 8 + encoded_predictor_size(m.predictor) + matrix_size(m.vcov) + 4 + vector_size(m.shape_params) +
         48 + extensions_size(m);
}

Result<std::vector<std::uint8_t>> fitted_gam_serialize(const FittedGam& m) {
  const u64 body = fitted_gam_encoded_size(m);
  std::vector<std::uint8_t> out(kModelHeaderBytes + static_cast<std::size_t>(body) + kModelChecksumBytes);
  Writer w(out.data());
  w.bytes(kMagic, sizeof kMagic);
  w.u32(kModelFormatVersion);
  w.u64v(body);
  w.vector(m.beta);
  w.vector(m.rho);
  w.vector(m.lambda);
  w.real(m.scale);
  w.real(m.edf_total);
  w.vector(m.edf_per_term);
  w.u64v(m.n);
  w.u64v(m.n_iters);
  w.u8(m.converged ? 1 : 0);
  w.real(m.reml_value);
  w.predictor(m.predictor);
  w.matrix(m.vcov);
  w.u32(static_cast<std::uint32_t>(m.link_kind));
  w.vector(m.shape_params);
  for (const u64 c : {m.stats.outer_iterations, m.stats.line_search_trials, m.stats.no_refresh_attempts,
                      m.stats.no_refresh_hits, m.stats.inner_pirls_calls, m.stats.inner_pirls_iterations_total}) {
    w.u64v(c);
  }
  w.extensions(m);
  // The size pass and the writer walk the same fields.
  const std::size_t checked = out.size() - kModelChecksumBytes;
  QUARN_CHECK(w.position() == out.data() + checked, "FittedGam::serialize: size pass and writer disagree");
  w.u32(crc32c(std::span<const std::uint8_t>(out.data(), checked)));
  return out;
}

Result<FittedGam> fitted_gam_deserialize(std::span<const std::uint8_t> bytes) {
  std::size_t len = bytes.size();
  if (len < kModelHeaderBytes) {
    return load_error("buffer too short (" + std::to_string(len) + " < " + std::to_string(kModelHeaderBytes) +
                      " header bytes)");
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return load_error("bad magic; expected " + byte_list(kMagic, 5) + ", got " + byte_list(bytes.data(), 5));
  }
  const auto version = read_le<std::uint32_t>(bytes.data() + 5);
  if (version != kModelFormatVersion && version != kModelFormatVersionUnchecked) {
    return load_error("unsupported format_version=" + std::to_string(version) + " (this build expects " +
                      std::to_string(kModelFormatVersion) + ", or " + std::to_string(kModelFormatVersionUnchecked) +
                      " without a checksum). Re-serialize with a matching quarn release, or roll a migration.");
  }
  const bool sealed = version == kModelFormatVersion;
  std::uint32_t stored = 0;
  if (sealed) {
    if (len < kModelHeaderBytes + kModelChecksumBytes) {
      return load_error("the model is damaged: " + std::to_string(len) + " bytes leave no room for its " +
                        std::to_string(kModelChecksumBytes) + "-byte checksum");
    }
    len -= kModelChecksumBytes;
    stored = read_le<std::uint32_t>(bytes.data() + len);
  }
  // Nothing of a damaged buffer, its length field included, is believed:
  // every refusal below the checksum's is made only once the checksum
  // matches.
  const auto damaged = [&](std::uint32_t computed) {
    return load_error("the model is damaged: its CRC-32C checksum " + hex32(stored) + " does not match " +
                      hex32(computed) + ", that of the " + std::to_string(len) + " bytes before it");
  };
  const u64 body = read_le<u64>(bytes.data() + 9);
  const u64 have = static_cast<u64>(len - kModelHeaderBytes);
  if (body != have) {
    if (sealed) {
      const std::uint32_t computed = crc32c(bytes.first(len));
      if (stored != computed) return damaged(computed);
    }
    if (body > std::numeric_limits<u64>::max() - kModelHeaderBytes) return load_error("length overflow");
    if (have < body) {
      return load_error("truncated body (have " + std::to_string(have) + " bytes, header says " +
                        std::to_string(body) + " payload bytes follow the " + std::to_string(kModelHeaderBytes) +
                        "-byte header)");
    }
    return load_error(std::to_string(have - body) + " trailing bytes after the " + std::to_string(body) +
                      "-byte body");
  }
  // The body fills the buffer: it is decoded and summed in one pass (the
  // decoder reads any bytes safely), and what it found is reported only
  // once the checksum over all of them matches.
  std::optional<std::uint32_t> header_crc;
  if (sealed) header_crc = crc32c(bytes.first(kModelHeaderBytes));
  Reader r(bytes.subspan(kModelHeaderBytes, static_cast<std::size_t>(body)), header_crc);
  FittedGam model;
  std::optional<bool> vcov_sound;
  const bool decoded = decode_model(r, model, vcov_sound);
  if (sealed) {
    const std::uint32_t computed = r.checksum();
    if (stored != computed) return damaged(computed);
  }
  if (!decoded) return load_error("binary decode failed: " + r.error());
  if (auto checked = check_loaded_model(model, vcov_sound); !checked.ok()) {
    return load_error(checked.error().message());
  }
  return model;
}

}  // namespace quarn
