// Design-building benchmark: single-smooth designs at large n.
// Prints one line per case: name, n, k, best wall time over the repeats.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "core/error.hpp"
#include "design/rows.hpp"
#include "design/single_smooth.hpp"

namespace {

using quarn::Matrix;

// Best wall time of `build` over the repeats; the value it returns is
// released outside the timed region.
template <class F>
double best_seconds(int repeats, F&& build) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto value = build();
    const auto t1 = std::chrono::steady_clock::now();
    if (!value.ok()) std::abort();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

Matrix uniform_column(Eigen::Index n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  Matrix x(n, 1);
  for (Eigen::Index i = 0; i < n; ++i) x(i, 0) = u(rng);
  return x;
}

Matrix level_column(Eigen::Index n, int levels, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> u(0, levels - 1);
  Matrix x(n, 1);
  for (Eigen::Index i = 0; i < n; ++i) x(i, 0) = u(rng);
  return x;
}

}  // namespace

int main() {
  const Eigen::Index n = 1000000;
  const int repeats = 5;
  const Matrix xc = uniform_column(n, 1);
  const Matrix xr = level_column(n, 20, 2);

  const double t_cr = best_seconds(repeats, [&] { return quarn::build_design_cr(xc, 20); });
  std::printf("build_design_cr        n=%ld k=20  %.4f s\n", static_cast<long>(n), t_cr);

  const double t_stable = best_seconds(repeats, [&] { return quarn::build_design_cr_stable(xc, 20); });
  std::printf("build_design_cr_stable n=%ld k=20  %.4f s\n", static_cast<long>(n), t_stable);

  const double t_re = best_seconds(repeats, [&] { return quarn::build_design_re(xr); });
  std::printf("build_design_re        n=%ld L=20  %.4f s\n", static_cast<long>(n), t_re);

  // What any n x 20 result costs on this machine: allocating the matrix and
  // touching each of its pages once.
  const double t_touch = best_seconds(repeats, [&] {
    quarn::Matrix m(n, 20);
    m.col(0).setOnes();
    return quarn::Result<quarn::Matrix>(std::move(m));
  });
  std::printf("baseline alloc+touch   n=%ld p=20  %.4f s\n", static_cast<long>(n), t_touch);

  const auto design = quarn::build_design_cr(xc, 20);
  const double t_rows = best_seconds(repeats, [&] { return quarn::predictor_design_rows(design.value().predictor, xc); });
  std::printf("predictor_design_rows  n=%ld k=20  %.4f s\n", static_cast<long>(n), t_rows);
  return 0;
}
