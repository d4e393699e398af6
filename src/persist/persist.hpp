// Saving and restoring a fitted model: the framed byte buffer (also what
// pickling stores) and the JSON text.
//
// Both loaders take bytes from anywhere.  Every length read from the input is
// checked against the bytes that remain before anything is sized from it,
// nesting is bounded, and a decoded model passes `check_loaded_model` before
// it is returned, so a hostile or damaged input ends in InvalidParameter and
// never in an out-of-range read, a huge allocation or deep recursion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

// ---- byte buffer -------------------------------------------------------------------
//
// Header (17 bytes): "QUARN", u32 LE format version, u64 LE body length L;
// then L body bytes holding the fifteen fields in their declared order in a
// fixed-width little-endian record encoding (u64 counts, reals bit for bit,
// 1-byte booleans and option tags, u32 enumeration indices, arrays as
// {v = 1 byte, dims, count, data}), then the tagged extensions the model
// needs (none for a model without tp terms; byte_codec.cpp lists them); then,
// in version 3, the u32 LE CRC-32C of the 17 + L bytes before it.  The
// writer writes version 3, exactly 17 + L + 4 bytes, and restores every
// double with its bit pattern.  Version 2 is the same without the checksum:
// buffers saved before it was added, still read.  A reader of version 2 alone
// refuses a version-3 buffer by its version; a version-3 buffer whose version
// field is changed to 2 is refused for its 4 trailing bytes.

inline constexpr std::uint32_t kModelFormatVersion = 3;
inline constexpr std::uint32_t kModelFormatVersionUnchecked = 2;
inline constexpr std::size_t kModelHeaderBytes = 17;
inline constexpr std::size_t kModelChecksumBytes = 4;
// Additive predictors nested deeper than this are refused while decoding.
inline constexpr unsigned kMaxPredictorNesting = 64;

// The framed buffer.  Cannot fail on a model the system builds; an encoder
// fault would be "FittedGam::serialize: binary encode failed: {}".
Result<std::vector<std::uint8_t>> fitted_gam_serialize(const FittedGam& model);

// Exact body length L of the record encoding of `model` (no header).
std::uint64_t fitted_gam_encoded_size(const FittedGam& model);

// Reads a framed buffer.  Every failure is InvalidParameter beginning
// "FittedGam::deserialize: ", tests in this order:
//   length <= 16            "buffer too short ({len} < 17 header bytes)"
//   magic                   "bad magic; expected [81, 85, 65, 82, 78], got [..]"
//   version not 3 or 2      "unsupported format_version={v} (this build expects 3, or 2 without a checksum). Re-serialize ..."
//   version 3, then:
//     length < 21           "the model is damaged: {len} bytes leave no room for its 4-byte checksum"
//     checksum              "the model is damaged: its CRC-32C checksum 0x.. does not match 0x.., that of the {len-4} bytes before it"
//     (the length below is then that of the bytes before the checksum)
//   L >= 2^64 - 17          "length overflow"
//   length < 17 + L         "truncated body (have {len-17} bytes, header says {L} payload bytes follow the 17-byte header)"
//   length > 17 + L         "{k} trailing bytes after the {L}-byte body"
//   a field fails to decode "binary decode failed: {decoder text}"
//   body bytes left over    "binary decode failed: {k} bytes left over after the last field"
//                           (fewer than an extension header; ", of an unknown
//                           extension tag {t}" when they start with a tag
//                           this build does not read)
//   a damaged extension     "binary decode failed: {text}"
//   the decoded model fails check_loaded_model (its text after the prefix).
Result<FittedGam> fitted_gam_deserialize(std::span<const std::uint8_t> bytes);

// ---- JSON text ---------------------------------------------------------------------
//
// One compact object with the fifteen fields in order; arrays as
// {"v":1,"dim":[..],"data":[..]} (row-major); reals in their shortest
// round-trip text, non-finite ones as null; enumerations as variant names;
// the predictor externally tagged ({"Cr":{"knots":..,"centring":..}}).

// Cannot fail on a model the system builds.
Result<std::string> fitted_gam_serialize_json(const FittedGam& model);

// Reads the text (UTF-8).  Keys in any order, unknown keys skipped, the
// array form of every record accepted, "shape_params" and "stats" optional,
// null read as NaN wherever a real is expected, numbers correctly rounded.
// Every failure is InvalidParameter
// "FittedGam::deserialize_json: parse failed at line {l}, column {c}: {detail} at line {l} column {c}",
// or, for a text that parses but describes an inconsistent model,
// "FittedGam::deserialize_json: {check_loaded_model text}".
Result<FittedGam> fitted_gam_deserialize_json(std::string_view text);

// The JSON text of one real (shortest round-trip digits; "1.0", "0.1",
// "1e+16", "1e-6", "-0.0"); `value` must be finite.
void append_json_real(std::string& out, double value);

// ---- consistency of a loaded model -------------------------------------------------
//
// The check every loaded model passes before it is handed out, whichever
// form it came from.  Structure: each predictor record's arrays have the
// shapes its row builder relies on (knot counts >= 3 and increasing,
// centring, rotation and coefficient-map shapes, equal list lengths, tensor
// widths without overflow; a ti product used whole stores exactly the
// identity as its centring), an additive predictor's terms are not
// themselves additive, its column ranges tile [1, p) in term order and its
// cols_used names the columns each te, te_multi, ti and tp term reads, a
// parametric term's col is 0 (the column it reads of the one it is handed),
// the predictor builds exactly len(beta) columns and vcov is
// len(beta) x len(beta).  Values: every knot, basis matrix and coordinate
// scale is finite (a scale also positive, with a finite reciprocal and
// within the distances of its knots), and the model's own numbers follow
// check_model_values (validate_values.hpp).  Failure: InvalidParameter with
// a text that names the record or field and the broken rule.  vcov_sound,
// when given, is sound_covariance(model.vcov), found while vcov was read.
Status check_loaded_model(const FittedGam& model, std::optional<bool> vcov_sound = std::nullopt);

// Number of design columns (intercept included) the predictor builds, after
// the same checks on the predictor alone.
Result<std::uint64_t> checked_predictor_width(const Predictor& predictor);

}  // namespace quarn
