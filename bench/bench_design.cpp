// Design-building benchmark: single-smooth designs and a thin-plate term at large n.
// Prints one line per case: name, n, k, best wall time over the repeats.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "core/error.hpp"
#include "design/additive.hpp"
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

  // A thin-plate term of two coordinates: its block is n x k radial
  // functions rotated by a k x k matrix, and new rows cost the same pass.
  const Eigen::Index n_tp = 100000;
  Matrix xt(n_tp, 2);
  xt.col(0) = uniform_column(n_tp, 3).col(0);
  xt.col(1) = uniform_column(n_tp, 4).col(0);
  const std::vector<quarn::TermSpec> tp_terms = {quarn::term::Tps{{0, 1}, 30}};
  const double t_tps = best_seconds(repeats, [&] { return quarn::build_additive_design(tp_terms, xt); });
  std::printf("build tp term          n=%ld k=30  %.4f s\n", static_cast<long>(n_tp), t_tps);
  const auto tp_design = quarn::build_additive_design(tp_terms, xt);
  const double t_tp_rows =
      best_seconds(repeats, [&] { return quarn::predictor_design_rows(tp_design.value().predictor, xt); });
  std::printf("tp predictor rows      n=%ld k=30  %.4f s\n", static_cast<long>(n_tp), t_tp_rows);
  return 0;
}
