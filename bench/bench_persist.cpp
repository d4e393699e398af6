// Saving and loading a fitted model: byte buffer and JSON text, both ways.
//
// The model has p = 200 coefficients over 15 cr smooths, a te, a tp and a
// random effect, and n = 1e6 observations.  A saved model holds no per-row
// data (its size depends on p and the stored knots, not on n), so the
// predictor is built from a 20 000-row sample and the count n is set.  The
// second table times JSON loading at growing p: time per byte should stay
// flat (no quadratic work in the reader).
// Prints: form, direction, size in bytes, best wall time over the repeats.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "design/additive.hpp"
#include "persist/persist.hpp"

namespace {

using namespace quarn;

template <class F>
double best_seconds(int repeats, F&& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto value = run();
    const auto t1 = std::chrono::steady_clock::now();
    if (!value.ok()) std::abort();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

FittedGam model(u64 cr_terms, u64 cr_k) {
  const Index rows = 20000;
  const Index d = static_cast<Index>(cr_terms) + 5;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> z(0.0, 1.0);
  Matrix x(rows, d);
  for (Index i = 0; i < x.size(); ++i) x.data()[i] = z(gen);
  for (Index i = 0; i < rows; ++i) x(i, d - 1) = static_cast<double>(i % 10);
  std::vector<TermSpec> terms;
  for (u64 j = 0; j < cr_terms; ++j) terms.push_back(term::Cr{j, cr_k});
  terms.push_back(term::Tensor{cr_terms, cr_terms + 1, 5, 5});
  terms.push_back(term::Tps{{cr_terms + 2, cr_terms + 3}, 30});
  terms.push_back(term::Re{static_cast<u64>(d - 1)});
  Design design = build_additive_design(terms, x).value();
  const Index p = design.x.cols();
  FittedGam m;
  m.beta = Vector::NullaryExpr(p, [&]() { return z(gen); });
  const Index ms = static_cast<Index>(design.penalties.size());
  m.rho = Vector::NullaryExpr(ms, [&]() { return z(gen); });
  m.lambda = m.rho.array().exp();
  m.edf_per_term = Vector::Constant(ms, 3.5);
  m.scale = 1.25;
  m.edf_total = 61.5;
  m.n = 1'000'000;
  m.n_iters = 12;
  m.converged = true;
  m.reml_value = 1234.5;
  m.predictor = std::move(design.predictor);
  // A covariance the loaders accept: symmetric, no negative variance.
  const Matrix a = Matrix::NullaryExpr(p, p, [&]() { return z(gen) * 1e-3; });
  m.vcov = (a + a.transpose()) * 0.5;
  m.vcov.diagonal() = m.vcov.diagonal().cwiseAbs();
  return m;
}

void report(const char* form, const char* way, std::size_t bytes, double seconds) {
  std::printf("%-5s %-5s %10zu bytes  %9.3f ms  %6.2f ns/byte\n", form, way, bytes, seconds * 1e3,
              seconds * 1e9 / static_cast<double>(bytes));
}

}  // namespace

int main() {
  const FittedGam m = model(15, 10);
  std::printf("n = %llu, p = %lld\n", static_cast<unsigned long long>(m.n), static_cast<long long>(m.beta.size()));
  const auto bytes = fitted_gam_serialize(m).value();
  const auto text = fitted_gam_serialize_json(m).value();
  report("bytes", "save", bytes.size(), best_seconds(20, [&] { return fitted_gam_serialize(m); }));
  report("bytes", "load", bytes.size(), best_seconds(20, [&] { return fitted_gam_deserialize(bytes); }));
  report("json", "save", text.size(), best_seconds(10, [&] { return fitted_gam_serialize_json(m); }));
  report("json", "load", text.size(), best_seconds(10, [&] { return fitted_gam_deserialize_json(text); }));

  std::printf("JSON load at growing p:\n");
  for (const u64 cr_terms : {15, 30, 60, 120}) {
    const FittedGam big = model(cr_terms, 10);
    const auto t = fitted_gam_serialize_json(big).value();
    std::printf("p = %5lld: ", static_cast<long long>(big.beta.size()));
    report("json", "load", t.size(), best_seconds(3, [&] { return fitted_gam_deserialize_json(t); }));
  }
  return 0;
}
