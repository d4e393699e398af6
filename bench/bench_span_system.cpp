// The weighted system XᵀWX + S, XᵀWz and the product X·β of an additive
// design of cr terms, once from the stored matrix (the blocked pass of
// core/weighted_gram.hpp, block_product) and once from the design's row
// structure (per-block and per-pair-of-blocks tables, core/local_span_pass),
// each the fastest of `repeats` formations.  The covariates are uniform, as
// in bench_plain_fit; with `sorted` the first one is sorted (long runs of
// rows in one group of its block).  With `forms` it times instead the rows'
// quadratic forms xᵢᵀ·A·xᵢ and c = Xᵀ(v ⊙ h) for a symmetric A, from pair
// tables (core/local_span_forms) and by the criterion's route through the
// rows' products A·xᵢ (score/envelope/span_products, span_leverages).
//
//   build/<dir>/bench_span_system [terms] [k] [n] [repeats] [sorted] [forms]
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/local_span_forms.hpp"
#include "core/local_span_pass.hpp"
#include "core/weighted_gram.hpp"
#include "design/additive.hpp"
#include "score/envelope/span_leverages.hpp"
#include "score/envelope/span_products.hpp"

using namespace quarn;

namespace {

// xᵢᵀ·A·xᵢ and c = Xᵀ(v ⊙ h) for a random symmetric A, in pieces of 1024
// rows, both ways, each the least thread CPU time of alternating runs
// (tables formed in every run); then from tables formed once, the rows'
// forms with and without c.
void time_forms(const LocalSpanDesign& span, int repeats) {
  const Index n = span.n, p = span.p;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  Matrix a(p, p);
  for (Index j = 0; j < p; ++j)
    for (Index k = 0; k <= j; ++k) a(j, k) = a(k, j) = nd(rng);
  Vector v(n);
  for (Index i = 0; i < n; ++i) v[i] = 0.5 + std::abs(nd(rng));
  constexpr Index kPiece = 1024;
  Vector h_forms(n), h_route(n), c_forms, c_route;
  double t_tables = 1e300, t_rows = 1e300, t_forms = 1e300, t_route = 1e300;
  std::vector<double> zt;
  for (int rep = 0; rep < repeats; ++rep) {
    double t0 = bench::thread_seconds();
    SpanRowForms forms(span, a);
    const double t1 = bench::thread_seconds();
    for (Index s = 0; s < n; s += kPiece) forms.rows(s, std::min(kPiece, n - s), v.data(), h_forms.data() + s);
    forms.finish(c_forms);
    const double t2 = bench::thread_seconds();
    t_tables = std::min(t_tables, t1 - t0);
    t_rows = std::min(t_rows, t2 - t1);
    t_forms = std::min(t_forms, t2 - t0);

    t0 = bench::thread_seconds();
    const Matrix at = a.transpose();  // Aᵀ by columns: A row-major
    envelope_detail::SpanRowProducts products(span, at.data(), p, p);
    envelope_detail::SpanLeverages lev(span);
    zt.resize(static_cast<std::size_t>(products.stride() * kPiece));
    for (Index s = 0; s < n; s += kPiece) {
      const Index m = std::min(kPiece, n - s);
      products.rows(s, m, zt.data());
      lev.rows(s, m, zt.data(), products.stride(), v.data(), h_route.data() + s);
    }
    lev.finish(c_route);
    t_route = std::min(t_route, bench::thread_seconds() - t0);
  }
  // From tables formed once: the rows' forms alone, and with c's terms.
  SpanRowForms kept(span, a);
  Vector h_kept(n);
  const double t_alone = bench::best_thread_seconds(repeats, [&] {
    for (Index s = 0; s < n; s += kPiece) kept.rows(s, std::min(kPiece, n - s), nullptr, h_kept.data() + s);
  });
  const double t_kept = bench::best_thread_seconds(repeats, [&] {
    for (Index s = 0; s < n; s += kPiece) kept.rows(s, std::min(kPiece, n - s), v.data(), h_kept.data() + s);
  });
  const double dh = (h_forms - h_route).cwiseAbs().maxCoeff() / h_route.cwiseAbs().maxCoeff();
  const double dc = (c_forms - c_route).cwiseAbs().maxCoeff() / c_route.cwiseAbs().maxCoeff();
  Index cells = 0;
  for (std::size_t a1 = 0; a1 < span.blocks.size(); ++a1)
    for (std::size_t b = a1 + 1; b < span.blocks.size(); ++b)
      cells += span.blocks[a1].tables.rows() * span.blocks[b].tables.rows();
  std::printf("n = %lld, p = %lld, blocks %zu, pair tables %.0f KB (least thread CPU time of %d)\n",
              static_cast<long long>(n), static_cast<long long>(p), span.blocks.size(),
              static_cast<double>(cells) * 128.0 / 1024.0, repeats);
  std::printf("x'Ax + X'(v h): pair tables %.3f ms (tables %.3f, rows + c %.3f) | row products %.3f ms\n",
              1e3 * t_forms, 1e3 * t_tables, 1e3 * t_rows, 1e3 * t_route);
  std::printf("tables formed once: rows %.3f ms, rows + c %.3f ms\n", 1e3 * t_alone, 1e3 * t_kept);
  std::printf("largest difference relative to the largest value: h %.1e, c %.1e\n", dh, dc);
}

}  // namespace

int main(int argc, char** argv) {
  // Positional arguments, each with its default.
  auto arg = [&](int at, long fallback) { return argc > at ? std::atol(argv[at]) : fallback; };
  const Index terms = arg(1, 4);
  const auto k = static_cast<u64>(arg(2, 10));
  const Index n = arg(3, 100000);
  const int repeats = static_cast<int>(arg(4, 20));
  bool sorted = false, forms = false;
  for (int at = 5; at < argc; ++at) {
    sorted = sorted || std::string(argv[at]) == "sorted";
    forms = forms || std::string(argv[at]) == "forms";
  }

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
  if (forms) {
    time_forms(span, repeats);
    return 0;
  }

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
