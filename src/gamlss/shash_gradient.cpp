#include "gamlss/shash_gradient.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "gamlss/shash_kernel.hpp"
#include "gamlss/shash_rows.hpp"

namespace quarn {
namespace {

// The rows of one block's share of third_derivative_traces: ω_ab,i by dual
// numbers seeded with the rows of delta_eta (column c·N + a: the change of
// η_c along direction a), contracted with K (kmat, one column per pair).
template <int N>
inline void trace_rows_body(const shash::RowBlocks& blocks, double b, const Matrix& delta_eta, const Matrix& kmat,
                            Vector& tr2) {
  using D = shash::Dual<N>;
  shash::ObsDerivs<D> der;
  double acc[N] = {};
  for (Index i = 0; i < blocks.rows(); ++i) {
    const double* eta = blocks.eta_row(i);
    D eta_d[kShashBlockCount];
    for (int c = 0; c < kShashBlockCount; ++c) {
      eta_d[c] = D(eta[c]);
      for (int a = 0; a < N; ++a) eta_d[c].d[static_cast<std::size_t>(a)] = delta_eta(i, c * N + a);
    }
    shash::obs_derivs(shash::obs_core(blocks.y(i), eta_d, b, blocks.transcendentals(i)), b, eta_d[3], der);
    for (int p = 0; p < shash::kPairs; ++p) {
      const double weight = (shash::kPairA[p] == shash::kPairB[p] ? 1.0 : 2.0) * kmat(i, p);
      for (int a = 0; a < N; ++a) acc[a] -= der.d2[p].d[static_cast<std::size_t>(a)] * weight;
    }
  }
  for (int a = 0; a < N; ++a) tr2[a] += acc[a];
}

// The same compiled for AVX2 where the CPU has it: the dual numbers' N
// tangents then take one vector operation instead of several.  Both do the
// same IEEE operations in the same order (no fused multiply-add), so their
// results are identical.
template <int N>
[[gnu::flatten]] void trace_rows_default(const shash::RowBlocks& blocks, double b, const Matrix& delta_eta,
                                         const Matrix& kmat, Vector& tr2) {
  trace_rows_body<N>(blocks, b, delta_eta, kmat, tr2);
}
#if defined(__x86_64__) && defined(__GNUC__)
template <int N>
[[gnu::flatten]] __attribute__((target("avx2"))) void trace_rows_avx2(const shash::RowBlocks& blocks, double b,
                                                                     const Matrix& delta_eta, const Matrix& kmat,
                                                                     Vector& tr2) {
  trace_rows_body<N>(blocks, b, delta_eta, kmat, tr2);
}
#endif

template <int N>
void trace_rows(const shash::RowBlocks& blocks, double b, const Matrix& delta_eta, const Matrix& kmat, Vector& tr2) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    trace_rows_avx2<N>(blocks, b, delta_eta, kmat, tr2);
    return;
  }
#endif
  trace_rows_default<N>(blocks, b, delta_eta, kmat, tr2);
}

// tr2[a] = tr(Hp⁻¹ B) along dβ̂ = directions.col(a), for N directions:
// −Σ_i Σ_ab ω_ab,i K_ab,i with ω by dual numbers carrying the N directions'
// changes of the linear predictors, and K_ab,i = x_a,iᵀ (Hp⁻¹)_ab x_b,i.
template <int N>
void third_derivative_traces(const ShashProblem& problem, const Vector& beta, const Matrix& h_inv,
                             const Matrix& directions, Vector& tr2) {
  const auto offsets = shash_block_offsets(problem);
  const auto sizes = shash_block_sizes(problem);
  shash::RowBlocks blocks(problem, beta);
  const Index cap = blocks.capacity();
  Matrix delta_eta(cap, kShashBlockCount * N);  // column c·N + a: X_c (direction a)_c
  Matrix kmat(cap, shash::kPairs);
  const Index total = beta.size();
  Matrix tmp(cap, total);
  while (blocks.next()) {
    const Index rows = blocks.rows();
    blocks.form_transcendentals(problem.b);
    for (int c = 0; c < kShashBlockCount; ++c) {
      delta_eta.block(0, c * N, rows, N).noalias() = blocks.design(c) * directions.block(offsets[c], 0, sizes[c], N);
    }
    // Block a's pairs (a, c ≥ a) from one product X_a (Hp⁻¹)_{a, c≥a}.
    for (int a = 0; a < kShashBlockCount; ++a) {
      const Index width = total - offsets[a];
      auto t = tmp.topLeftCorner(rows, width);
      t.noalias() = blocks.design(a) * h_inv.block(offsets[a], offsets[a], sizes[a], width);
      for (int c = a; c < kShashBlockCount; ++c) {
        kmat.col(shash::kPairIndex[a][c]).head(rows) =
            t.middleCols(offsets[c] - offsets[a], sizes[c]).cwiseProduct(blocks.design(c)).rowwise().sum();
      }
    }
    trace_rows<N>(blocks, problem.b, delta_eta, kmat, tr2);
  }
}

}  // namespace

ShashLamlGradient shash_laml_gradient(const ShashProblem& problem, const Vector& rho, const ShashInnerFit& fit,
                                      const std::vector<Index>* wanted) {
  const std::vector<int> pen = penalised_blocks(problem);
  const Index m = static_cast<Index>(pen.size());
  QUARN_CHECK(rho.size() == m, "shash_laml_gradient: rho length differs from the number of penalised blocks");
  const auto offsets = shash_block_offsets(problem);
  const auto sizes = shash_block_sizes(problem);
  const Index total = shash_total_size(problem);
  const Matrix& l = fit.factor;
  QUARN_CHECK(l.rows() == total && fit.beta.size() == total, "shash_laml_gradient: fit does not match the problem");

  ShashLamlGradient out{Vector::Zero(m), Matrix::Zero(total, m)};
  if (m == 0) return out;
  const Matrix h_inv = cholesky_inverse(l);

  Vector tr1(m);
  Vector quad(m);
  for (Index j = 0; j < m; ++j) {
    const int k = pen[static_cast<std::size_t>(j)];
    const Matrix& s = problem.penalties[k]->matrix;
    const double lambda = std::exp(rho[j]);
    const auto bk = fit.beta.segment(offsets[k], sizes[k]);
    const Vector sb = s * bk;
    quad[j] = bk.dot(sb);
    tr1[j] = lambda * (h_inv.block(offsets[k], offsets[k], sizes[k], sizes[k]).cwiseProduct(s.transpose())).sum();
    Vector u = Vector::Zero(total);
    u.segment(offsets[k], sizes[k]) = lambda * sb;
    out.dbeta_drho.col(j) = -solve_upper_triangular(l, solve_lower_triangular(l, u));
  }

  // tr(Hp⁻¹ B_j) for the wanted coordinates, in one pass over the rows.
  std::vector<Index> all;
  if (wanted == nullptr) {
    for (Index j = 0; j < m; ++j) all.push_back(j);
    wanted = &all;
  }
  const Index nw = static_cast<Index>(wanted->size());
  QUARN_CHECK(nw <= m, "shash_laml_gradient: more wanted coordinates than penalised blocks");
  Matrix directions(total, nw);
  for (Index a = 0; a < nw; ++a) {
    const Index j = (*wanted)[static_cast<std::size_t>(a)];
    QUARN_CHECK(j >= 0 && j < m, "shash_laml_gradient: wanted coordinate out of range");
    directions.col(a) = out.dbeta_drho.col(j);
  }
  Vector tr2_wanted = Vector::Zero(nw);
  switch (nw) {
    case 0: break;
    case 1: third_derivative_traces<1>(problem, fit.beta, h_inv, directions, tr2_wanted); break;
    case 2: third_derivative_traces<2>(problem, fit.beta, h_inv, directions, tr2_wanted); break;
    case 3: third_derivative_traces<3>(problem, fit.beta, h_inv, directions, tr2_wanted); break;
    default: third_derivative_traces<4>(problem, fit.beta, h_inv, directions, tr2_wanted); break;
  }
  Vector tr2 = Vector::Constant(m, std::numeric_limits<double>::quiet_NaN());
  for (Index a = 0; a < nw; ++a) tr2[(*wanted)[static_cast<std::size_t>(a)]] = tr2_wanted[a];

  for (Index j = 0; j < m; ++j) {
    const int k = pen[static_cast<std::size_t>(j)];
    const double rank = static_cast<double>(problem.penalties[k]->rank);
    out.gradient[j] = -0.5 * (tr1[j] + tr2[j]) + 0.5 * rank - 0.5 * std::exp(rho[j]) * quad[j];
  }
  return out;
}

}  // namespace quarn
