// The weighted system XᵀWX + S, XᵀWz and the product X·β of an additive
// design of cr terms, once from the stored matrix (the blocked pass of
// core/weighted_gram.hpp, block_product) and once from the design's row
// structure (per-block and per-pair-of-blocks tables, core/local_span_pass),
// each the fastest of `repeats` formations.  The covariates are uniform, as
// in bench_plain_fit; with `sorted` the first one is sorted (long runs of
// rows in one group of its block).
//
//   build/<dir>/bench_span_system [terms] [k] [n] [repeats] [sorted]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/local_span_pass.hpp"
#include "core/weighted_gram.hpp"
#include "design/additive.hpp"

using namespace quarn;

int main(int argc, char** argv) {
  // Positional arguments, each with its default.
  auto arg = [&](int at, long fallback) { return argc > at ? std::atol(argv[at]) : fallback; };
  const Index terms = arg(1, 4);
  const auto k = static_cast<u64>(arg(2, 10));
  const Index n = arg(3, 100000);
  const int repeats = static_cast<int>(arg(4, 20));
  const bool sorted = argc > 5 && std::string(argv[5]) == "sorted";

  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix cov(n, terms);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < terms; ++j) cov(i, j) = u(rng);
  if (sorted) {
    Vector first = cov.col(0);
    std::sort(first.data(), first.data() + n);
    cov.col(0) = first;
  }
  std::vector<TermSpec> specs;
  for (Index j = 0; j < terms; ++j) specs.push_back(term::Cr{static_cast<u64>(j), k});
  const Design design = std::move(build_additive_design(specs, cov)).expect("design");
  const Index p = design.x.cols();
  if (!design.local_span || !span_system_fits(*design.local_span)) {
    std::printf("p = %lld: the design carries no row structure of blocks of four vectors\n",
                static_cast<long long>(p));
    return 0;
  }
  const LocalSpanDesign& span = *design.local_span;

  Vector w(n), wz(n);
  for (Index i = 0; i < n; ++i) {
    w[i] = 0.5 + u(rng);
    wz[i] = w[i] * (u(rng) - 0.5);
  }
  Matrix s = Matrix::Zero(p, p);
  for (const Matrix& pen : design.penalties) s += pen;

  Matrix h(p, p);
  Vector r(p);
  GramWorkspace gram;
  const Index dense_block = gram_block_rows(p);
  const double t_dense = bench::best_seconds(repeats, [&] {
    weighted_system_begin(s, p, gram, h, &r);
    for (Index start = 0; start < n; start += dense_block) {
      const Index m = std::min(dense_block, n - start);
      weighted_system_add_block(design.x, start, m, w.data() + start, wz.data() + start, gram, h, &r);
    }
    weighted_system_finish(gram, h, &r);
  });
  SpanSystemSums sums;
  constexpr Index kRows = 1024;
  double t_rows = 0.0;
  const double t_span = bench::best_seconds(repeats, [&] {
    span_system_begin(span, sums);
    const auto t0 = std::chrono::steady_clock::now();
    for (Index start = 0; start < n; start += kRows) {
      const Index m = std::min(kRows, n - start);
      span_system_add_block(span, start, m, w.data() + start, wz.data() + start, sums);
    }
    t_rows = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    span_system_finish(span, sums, s, h, &r);
  });
  const double t_finish = bench::best_seconds(repeats, [&] { span_system_finish(span, sums, s, h, &r); });

  const Vector beta = Vector::LinSpaced(p, -0.1, 0.1);
  Vector eta(n);
  const Index product_block = 1024;
  const double t_dense_product = bench::best_seconds(repeats, [&] {
    for (Index start = 0; start < n; start += product_block)
      block_product(design.x, start, std::min(product_block, n - start), beta, eta.data() + start);
  });
  SpanProductTables tables;
  const double t_span_product = bench::best_seconds(repeats, [&] {
    span_prepare_product(span, beta, tables);
    for (Index start = 0; start < n; start += product_block)
      span_block_product(span, tables, start, std::min(product_block, n - start), eta.data() + start);
  });

  Index cells = 0;
  for (std::size_t a = 0; a < span.blocks.size(); ++a)
    for (std::size_t b = a + 1; b < span.blocks.size(); ++b)
      cells += span.blocks[a].tables.rows() * span.blocks[b].tables.rows();
  std::printf("n = %lld, p = %lld, blocks %zu%s, pair tables %.0f KB, applies: %s\n", static_cast<long long>(n),
              static_cast<long long>(p), span.blocks.size(), sorted ? " (first covariate sorted)" : "",
              static_cast<double>(cells) * 128.0 / 1024.0, span_system_applies(span) ? "yes" : "no");
  std::printf("XtWX+XtWz: dense %.3f ms | tables %.3f ms (rows %.3f, assembly %.3f)\n", 1e3 * t_dense,
              1e3 * t_span, 1e3 * t_rows, 1e3 * t_finish);
  std::printf("X*beta:    dense %.3f ms | tables %.3f ms\n", 1e3 * t_dense_product, 1e3 * t_span_product);
  return 0;
}
