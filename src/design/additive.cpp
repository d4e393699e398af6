#include "design/additive.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/interrupt.hpp"
#include "core/local_span_pass.hpp"
#include "basis/cr_basis.hpp"
#include "design/constraints.hpp"
#include "design/identifiability.hpp"
#include "design/single_smooth.hpp"
#include "design/tensor.hpp"
#include "design/tps.hpp"

namespace quarn {
namespace {

// One term's rows, its penalties (block-sized, in smoothing-parameter order)
// and its predictor.  The rows of the single-column terms are not formed
// here: they are written straight into the design matrix once its width is
// known (no n-row block and no copy of it); tensor and thin-plate terms come
// with their block.
struct BuiltTerm {
  Matrix block;                         // tensor and tps terms
  std::optional<SmoothTermFit> smooth;  // cr, cr_stable, re: written by a TermRowWriter
  bool raw_column = false;              // parametric: the column itself
  u64 col = 0;                          // the column a single-column term reads
  Index width = 0;
  std::vector<Matrix> penalties;
  // re: one penalty, the identity on the term's columns, embedded and
  // summarised from its structure (identity_penalty_summary); `penalties` is empty.
  bool identity_penalty = false;
  Predictor predictor;
};

BuiltTerm built_with_block(Matrix block, std::vector<Matrix> penalties, Predictor predictor) {
  BuiltTerm out;
  out.width = block.cols();
  out.block = std::move(block);
  out.penalties = std::move(penalties);
  out.predictor = std::move(predictor);
  return out;
}

// Whether a term's penalties leave some of its coefficients unpenalised:
// the linear part of a cr or cr_stable smooth, the products of the margins'
// linear parts of a te, te_multi or ti smooth (for ti the one product of its
// centred margins' linear parts), and a parametric column, which has no
// penalty.  A re term (identity penalty) and a tp term (full-rank penalty by
// construction) are penalised in every direction.
bool has_unpenalised_part(const TermSpec& spec) {
  return std::holds_alternative<term::Cr>(spec) || std::holds_alternative<term::CrStable>(spec) ||
         std::holds_alternative<term::Tensor>(spec) || std::holds_alternative<term::TensorMulti>(spec) ||
         std::holds_alternative<term::TensorInteraction>(spec) || std::holds_alternative<term::Parametric>(spec);
}

// A term and what identifies it: its kind, columns and basis dimensions.
// Two terms with the same key build the same block and penalties.
std::tuple<std::size_t, std::vector<u64>, std::vector<u64>> term_key(const TermSpec& spec) {
  std::vector<u64> dims = std::visit(
      [](const auto& t) -> std::vector<u64> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Cr> || std::is_same_v<T, term::CrStable> ||
                      std::is_same_v<T, term::Tps>) {
          return {t.k};
        } else if constexpr (std::is_same_v<T, term::Tensor>) {
          return {t.k_a, t.k_b};
        } else if constexpr (std::is_same_v<T, term::TensorMulti> || std::is_same_v<T, term::TensorInteraction>) {
          return t.k;
        } else {
          return {};
        }
      },
      spec);
  return {spec.index(), columns_of(spec), std::move(dims)};
}

// A term repeated with an unpenalised part puts the same unpenalised columns
// into the design twice: X·β = 0 and Sⱼβ = 0 for every penalty along their
// difference, so XᵀWX + S(ρ) is singular at every ρ and no fit can be found.
// Refused before any term is built; the message begins with `model` (the
// entry and predictor) when one is given, else with "Additive".
Status check_repeated_terms(const std::vector<TermSpec>& terms, std::optional<std::string_view> model) {
  std::map<std::tuple<std::size_t, std::vector<u64>, std::vector<u64>>, std::size_t> first_of;
  for (std::size_t j = 0; j < terms.size(); ++j) {
    if (!has_unpenalised_part(terms[j])) continue;
    const auto [at, inserted] = first_of.emplace(term_key(terms[j]), j);
    if (!inserted) {
      return QuarnError::invalid_parameter(
          (model ? std::string(*model) + ": term " : std::string("Additive term ")) + std::to_string(j) +
          " repeats term " + std::to_string(at->second) +
          ": the copies share their unpenalised part, so the coefficients are not identifiable");
    }
  }
  return ok_status();
}

// The levels of every re term whose column can be read (finite, with rows),
// fitted once before any term is built: their count is the term's width,
// which the design's size check needs.  A term whose column fails is left
// empty here; its builder reports that failure in term order.
std::vector<std::optional<SmoothTermFit>> fit_re_levels(const std::vector<TermSpec>& terms, const Matrix& x) {
  std::vector<std::optional<SmoothTermFit>> out(terms.size());
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const auto* re = std::get_if<term::Re>(&terms[j]);
    if (re == nullptr) continue;
    Result<SmoothTermFit> fit = fit_re_term(x, re->col);
    if (fit.ok()) out[j] = std::move(fit).value();
  }
  return out;
}

// The columns and penalties a term will have, known from its TermSpec
// alone and, for a re term, its fitted levels (a re term whose column failed
// counts no column; its builder fails before any size matters).  Products
// saturate instead of wrapping.  `stored_block`: the term's builder returns
// an n-row block that the design matrix copies (tensor and tp terms), so
// both are held at once.
struct PlannedSize {
  long double width = 0.0L;
  u64 penalties = 0;
  bool stored_block = false;
};

PlannedSize planned_size(const TermSpec& spec, const std::optional<SmoothTermFit>& re_fit) {
  auto product = [](const std::vector<u64>& k, u64 less) {
    long double w = 1.0L;
    for (const u64 ki : k) w *= static_cast<long double>(ki > less ? ki - less : 0);
    return w;
  };
  return std::visit(
      [&](const auto& t) -> PlannedSize {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Cr> || std::is_same_v<T, term::CrStable>) {
          return {static_cast<long double>(t.k > 0 ? t.k - 1 : 0), 1};
        } else if constexpr (std::is_same_v<T, term::Re>) {
          return {re_fit ? static_cast<long double>(re_fit->width()) : 0.0L, 1};
        } else if constexpr (std::is_same_v<T, term::Tensor>) {
          return {static_cast<long double>(t.k_a) * static_cast<long double>(t.k_b) - 1.0L, 2, true};
        } else if constexpr (std::is_same_v<T, term::TensorMulti>) {
          return {product(t.k, 0) - 1.0L, static_cast<u64>(t.cols.size()), true};
        } else if constexpr (std::is_same_v<T, term::TensorInteraction>) {
          return {product(t.k, 1), static_cast<u64>(t.cols.size()), true};
        } else if constexpr (std::is_same_v<T, term::Tps>) {
          return {static_cast<long double>(t.k), 1, true};
        } else {
          return {1.0L, 0};
        }
      },
      spec);
}

// Refuses a design whose matrix, penalties and build work cannot fit in
// memory before any term is built, then, when the build will decompose a
// penalty at order p (its long step), runs the caller's check on its sizes;
// returns them.
// The work beside the matrix and the M embedded penalties: the blocks of the
// tensor and tp terms, and, when some penalty is not a re term's identity,
// the two p x p copies of penalty_rank_logdet's eigendecomposition.
Result<DesignSize> check_planned_design(const std::vector<TermSpec>& terms,
                                        const std::vector<std::optional<SmoothTermFit>>& re_fits, u64 n,
                                        const DesignSizeCheck& fit_check) {
  long double p = 1.0L;
  long double blocks = 0.0L;
  u64 penalties = 0;
  bool decomposed = false;
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const PlannedSize size = planned_size(terms[j], re_fits[j]);
    const long double width = std::max(size.width, 0.0L);
    p += width;
    if (size.stored_block) blocks += width;
    penalties += size.penalties;
    decomposed = decomposed || (size.penalties > 0 && !std::holds_alternative<term::Re>(terms[j]));
  }
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<u64>::max());
  const u64 width = p >= kMax ? std::numeric_limits<u64>::max() : static_cast<u64>(p);
  const long double work = blocks * static_cast<long double>(n) + (decomposed ? 2.0L * p * p : 0.0L);
  QUARN_TRY_STATUS(check_design_fits(n, width, penalties, "additive design", work));
  const DesignSize size{n, width, penalties};
  if (fit_check && decomposed) QUARN_TRY_STATUS(fit_check(size));
  return size;
}

// `re_fit`: the term's levels when fit_re_levels has fitted them.
// `shaping`: the rows that shape the smooths' bases and their weights, when
// the prior weights ask for them (a re term's levels are every value of its
// column: a level whose rows all weigh 0 has no data and its coefficient
// stays at 0).
Result<BuiltTerm> build_term(const TermSpec& spec, const Matrix& x, std::optional<SmoothTermFit> re_fit,
                             const BasisRows* shaping) {
  return std::visit(
      [&x, &re_fit, shaping](const auto& t) -> Result<BuiltTerm> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Cr>) {
          QUARN_TRY(SmoothTermFit fit, fit_cr_term(x, t.col, t.k, shaping));
          BuiltTerm out;
          out.col = t.col;
          out.width = fit.width();
          out.penalties.push_back(std::move(fit.penalty));
          out.predictor = CrPredictor{std::move(fit.knots), std::move(fit.centring)};
          out.smooth = std::move(fit);
          return out;
        } else if constexpr (std::is_same_v<T, term::CrStable>) {
          QUARN_TRY(SmoothTermFit fit, fit_cr_stable_term(x, t.col, t.k, shaping));
          BuiltTerm out;
          out.col = t.col;
          out.width = fit.width();
          out.penalties.push_back(std::move(fit.penalty));
          out.predictor = CrStablePredictor{std::move(fit.knots), std::move(fit.centring), std::move(fit.reparam_v)};
          out.smooth = std::move(fit);
          return out;
        } else if constexpr (std::is_same_v<T, term::Re>) {
          if (!re_fit) {
            QUARN_TRY(SmoothTermFit fitted, fit_re_term(x, t.col));
            re_fit = std::move(fitted);
          }
          SmoothTermFit fit = std::move(*re_fit);
          BuiltTerm out;
          out.col = t.col;
          out.width = fit.width();
          out.identity_penalty = true;
          out.predictor = RePredictor{fit.levels};
          out.smooth = std::move(fit);
          return out;
        } else if constexpr (std::is_same_v<T, term::Tensor>) {
          QUARN_TRY(TensorTerm built, build_tensor_term(x, t.col_a, t.col_b, t.k_a, t.k_b, shaping));
          return built_with_block(std::move(built.block), std::move(built.penalties), std::move(built.predictor));
        } else if constexpr (std::is_same_v<T, term::TensorMulti>) {
          QUARN_TRY(TensorMultiTerm built, build_tensor_multi_term(x, t.cols, t.k, t.bs.size(), false, shaping));
          return built_with_block(std::move(built.block), std::move(built.penalties), std::move(built.predictor));
        } else if constexpr (std::is_same_v<T, term::TensorInteraction>) {
          QUARN_TRY(TensorMultiTerm built, build_tensor_multi_term(x, t.cols, t.k, t.bs.size(), true, shaping));
          return built_with_block(std::move(built.block), std::move(built.penalties), std::move(built.predictor));
        } else if constexpr (std::is_same_v<T, term::Tps>) {
          QUARN_TRY(TpsTerm built, build_tps_term(x, t.cols, t.k, shaping));
          return built_with_block(std::move(built.block), std::move(built.penalties), std::move(built.predictor));
        } else {
          static_assert(std::is_same_v<T, term::Parametric>);
          // A raw column, not centred or scaled; its predictor reads column 0
          // of the one column it is handed.
          QUARN_TRY_STATUS(check_finite_column(x, t.col));
          QUARN_TRY_STATUS(check_column_squares(x, t.col));
          BuiltTerm out;
          out.raw_column = true;
          out.col = t.col;
          out.width = 1;
          out.predictor = ParametricPredictor{0};
          return out;
        }
      },
      spec);
}

// Rows of the design written per block: a block of the row-major matrix
// (about 64 KB) stays in cache while every term writes its columns of it, so
// the matrix is written in one pass instead of one strided pass per term.
Index design_block_rows(Index p) { return std::max<Index>(8, (Index{1} << 13) / std::max<Index>(p, 1)); }

// Writes the terms' rows after the intercept column, checks that the
// unpenalised columns are independent, embeds and summarises the penalties,
// and assembles the Design.
Result<Design> assemble(std::vector<BuiltTerm> built, std::vector<std::vector<u64>> cols_used, const Matrix& x,
                        const std::vector<TermSpec>& specs, std::optional<std::string_view> model) {
  u64 p = 1;
  for (const BuiltTerm& b : built) p += static_cast<u64>(b.width);

  Design design;
  AdditivePredictor predictor;
  predictor.cols_used = std::move(cols_used);
  QUARN_TRY(design.x, allocate_matrix(static_cast<u64>(x.rows()), p, "additive design matrix"));
  u64 first = 1;
  std::vector<std::optional<TermRowWriter>> writers(built.size());
  for (std::size_t j = 0; j < built.size(); ++j) {
    const u64 w = static_cast<u64>(built[j].width);
    if (built[j].smooth) writers[j].emplace(*built[j].smooth);
    predictor.term_col_ranges.emplace_back(first, first + w);
    first += w;
  }
  const Index n = x.rows();
  const Index pi = static_cast<Index>(p);
  // A design of cr and cr_stable terms alone carries its row structure, when
  // it pays: when the inner solve's weighted system is formed from its
  // tables (span_system_pays: their products replace the dense ones), or
  // else when its weights per row are at most a quarter of p (only products
  // with X read it then, at 4 per block against p on the stored row; below
  // that quarter the structure's own build and memory were measured to
  // outweigh the gain: 4 terms of 9 columns slower by a tenth, 10 terms of
  // 19 faster).  Its rows are written with the design's: one interval
  // search per row and term for both.
  const bool all_cr = std::all_of(built.begin(), built.end(), [](const BuiltTerm& b) {
    return b.smooth && b.smooth->kind != SmoothTermFit::Kind::Re;
  });
  constexpr Index kCrWeightsPerRow = CrRowWriter::kSpanWeights;
  const auto terms = static_cast<Index>(built.size());
  const bool structure = all_cr && (span_system_pays(terms, pi) || 4 * kCrWeightsPerRow * terms <= pi);
  std::vector<LocalSpanBlock> blocks;
  if (structure) {
    for (std::size_t j = 0; j < built.size(); ++j) {
      std::optional<LocalSpanBlock> block_span =
          writers[j]->local_span_tables(static_cast<Index>(predictor.term_col_ranges[j].first), n);
      QUARN_CHECK(block_span.has_value(), "additive design: a cr term without its row structure");
      blocks.push_back(std::move(*block_span));
    }
  }
  // The model's unpenalised columns are tested on each block of rows while
  // it is in cache.
  std::optional<UnpenalisedRankTest> rank_test;
  if (model) {
    std::vector<TermPenalties> term_penalties;
    for (std::size_t j = 0; j < built.size(); ++j) {
      const Index at = static_cast<Index>(predictor.term_col_ranges[j].first);
      term_penalties.push_back({at, built[j].width, &built[j].penalties, built[j].identity_penalty});
    }
    QUARN_TRY(rank_test, UnpenalisedRankTest::start(term_penalties, n, pi));
  }
  const Index block = design_block_rows(pi);
  for (Index r0 = 0; r0 < n; r0 += block) {
    if (check_interrupt()) return QuarnError::interrupted();
    const Index m = std::min(block, n - r0);
    design.x.block(r0, 0, m, 1).setOnes();
    for (std::size_t j = 0; j < built.size(); ++j) {
      const BuiltTerm& b = built[j];
      const Index at = static_cast<Index>(predictor.term_col_ranges[j].first);
      if (writers[j]) {
        const auto v = x.col(static_cast<Index>(b.col)).segment(r0, m);
        if (structure)
          writers[j]->write(v, design.x.data() + r0 * pi + at, pi, blocks[j], r0);
        else
          writers[j]->write(v, design.x.data() + r0 * pi + at, pi);
      } else if (b.raw_column) {
        design.x.block(r0, at, m, 1) = x.block(r0, static_cast<Index>(b.col), m, 1);
      } else {
        design.x.block(r0, at, m, b.width) = b.block.middleRows(r0, m);
      }
    }
    if (rank_test) rank_test->add_rows(design.x, r0, m);
  }
  if (structure) design.local_span = make_local_span(n, pi, std::move(blocks));
  // The copies in the design matrix are the only ones kept.
  writers.clear();
  for (BuiltTerm& b : built) {
    b.smooth.reset();
    b.block = Matrix();
  }

  // Before the penalties are embedded, whose decompositions cost O(p³) each.
  if (rank_test) QUARN_TRY_STATUS(rank_test->finish(design.x, specs, *model));

  QUARN_TRY_STATUS(check_matrix_size(p, p, "embedded penalty"));
  for (std::size_t j = 0; j < built.size(); ++j) {
    const Index start = static_cast<Index>(predictor.term_col_ranges[j].first);
    if (built[j].identity_penalty) {
      if (check_interrupt()) return QuarnError::interrupted();
      QUARN_TRY(Matrix embedded, embedded_identity_penalty(start, built[j].width, pi, "embedded penalty"));
      const PenaltySummary summary = identity_penalty_summary(static_cast<u64>(built[j].width));
      design.penalties.push_back(std::move(embedded));
      design.penalty_ranks.push_back(summary.rank);
      design.penalty_log_dets.push_back(summary.log_det);
    }
    for (const Matrix& s : built[j].penalties) {
      // One eigendecomposition of order p per penalty: a long loop when the
      // terms are many.
      if (check_interrupt()) return QuarnError::interrupted();
      Matrix embedded = embed_penalty(s, start, pi);
      QUARN_TRY(PenaltySummary summary, penalty_rank_logdet(embedded));
      design.penalties.push_back(std::move(embedded));
      design.penalty_ranks.push_back(summary.rank);
      design.penalty_log_dets.push_back(summary.log_det);
    }
    built[j].penalties.clear();
    predictor.term_predictors.push_back(std::move(built[j].predictor));
  }
  QUARN_TRY(design.null_space_dim, null_space_dimension(design.penalties, design.penalty_ranks, pi));
  design.predictor = std::move(predictor);
  return design;
}

}  // namespace

Result<Design> build_additive_design(const std::vector<TermSpec>& terms, const Matrix& x,
                                     std::optional<std::string_view> model, const DesignSizeCheck& fit_check,
                                     const BasisRows* shaping) {
  if (terms.empty()) return QuarnError::invalid_parameter("Additive: terms list must be non-empty");

  // Every column of every term is checked before any term is built.
  const u64 d = static_cast<u64>(x.cols());
  std::vector<std::vector<u64>> cols_used;
  cols_used.reserve(terms.size());
  for (std::size_t j = 0; j < terms.size(); ++j) {
    std::vector<u64> cols = columns_of(terms[j]);
    for (const u64 c : cols) {
      if (c >= d) {
        return QuarnError::invalid_parameter((model ? std::string(*model) + ": term " : std::string("Additive term ")) +
                                             std::to_string(j) + " reads column " +
                                             std::to_string(c) + " but x has only " + std::to_string(d) +
                                             " columns");
      }
    }
    cols_used.push_back(std::move(cols));
  }

  QUARN_TRY_STATUS(check_repeated_terms(terms, model));
  std::vector<std::optional<SmoothTermFit>> re_fits = fit_re_levels(terms, x);
  QUARN_TRY(const DesignSize size, check_planned_design(terms, re_fits, static_cast<u64>(x.rows()), fit_check));

  try {
    std::vector<BuiltTerm> built;
    built.reserve(terms.size());
    for (std::size_t j = 0; j < terms.size(); ++j) {
      if (check_interrupt()) return QuarnError::interrupted();
      Result<BuiltTerm> b = build_term(terms[j], x, std::move(re_fits[j]), shaping);
      if (!b.ok()) {
        if (!is_knot_shortage(b.error())) return std::move(b).error();
        return QuarnError::invalid_parameter(b.error().message() + " (term " + std::to_string(j) + ")");
      }
      built.push_back(std::move(b).value());
    }
    return assemble(std::move(built), std::move(cols_used), x, terms, model);
  } catch (const std::bad_alloc&) {
    // The checks above leave only what the system refuses beyond them.
    return QuarnError::invalid_parameter("additive design of " + std::to_string(size.rows) + " x " +
                                         std::to_string(size.cols) + " with its penalties is too large to allocate");
  }
}

}  // namespace quarn
