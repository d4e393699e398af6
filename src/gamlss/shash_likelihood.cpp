/*
 * Evaluates the penalised log-likelihood, its gradient and its Hessian for four linear predictors
 * whose coefficients lie end to end in one vector. The size and offset helpers define that layout,
 * and the other functions walk the blocks in the same order. assemble_shash_penalty turns log
 * smoothing parameters into the scaled matrices that the value and derivative functions take.
 * Observations arrive in batches from shash::RowBlocks: next() moves to a batch, and
 * form_transcendentals() has to run before the row terms are read. The value is summed batch by
 * batch in both passes, and half the penalty quadratic comes off at the end.
 */
#include "gamlss/shash_likelihood.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <string>

#include "core/fault.hpp"
#include "gamlss/shash_kernel.hpp"
#include "gamlss/shash_rows.hpp"

namespace quarn {

std::array<Index, kShashBlockCount> shash_block_sizes(const ShashProblem& problem) {
  std::array<Index, kShashBlockCount> p{};
  for (int k = 0; k < kShashBlockCount; ++k) p[k] = problem.designs[k].cols();
  return p;
}

// Each offset is the sum of the column counts before it: designs with 10, 5, 1 and 1 columns give
// offsets 0, 10, 15 and 16, with a total of 17.
std::array<Index, kShashBlockCount> shash_block_offsets(const ShashProblem& problem) {
  std::array<Index, kShashBlockCount> o{};
  Index at = 0;
  for (int k = 0; k < kShashBlockCount; ++k) {
    o[k] = at;
    at += problem.designs[k].cols();
  }
  return o;
}

Index shash_total_size(const ShashProblem& problem) {
  Index total = 0;
  for (const Matrix& x : problem.designs) total += x.cols();
  return total;
}

u64 count_penalised_blocks(const ShashProblem& problem) {
  u64 m = 0;
  for (const auto& s : problem.penalties) m += s.has_value() ? 1 : 0;
  return m;
}

// A block's position in this list is its index into rho. With penalties on blocks 0 and 2 the
// result is {0, 2}, so rho[1] belongs to block 2.
std::vector<int> penalised_blocks(const ShashProblem& problem) {
  std::vector<int> blocks;
  for (int k = 0; k < kShashBlockCount; ++k)
    if (problem.penalties[k]) blocks.push_back(k);
  return blocks;
}

ShashPenalties assemble_shash_penalty(const ShashProblem& problem, const Vector& rho) {
  const u64 m = count_penalised_blocks(problem);
  QUARN_CHECK(static_cast<u64>(rho.size()) == m, "rho length " + std::to_string(rho.size()) +
                                                     " must equal the number of penalised blocks " +
                                                     std::to_string(m));
  ShashPenalties out;
  // j counts penalised blocks only, so it falls behind k as soon as a block has no penalty.
  Index j = 0;
  for (int k = 0; k < kShashBlockCount; ++k) {
    const Index p = problem.designs[k].cols();
    if (problem.penalties[k]) {
      const Matrix& s = problem.penalties[k]->matrix;
      QUARN_CHECK(s.rows() == p && s.cols() == p, "assemble_shash_penalty: penalty is not p_k x p_k");
      // The exponential keeps the factor positive for moderate rho, and rho = 0 leaves the matrix
      // unscaled. A rho above about 709 overflows to infinity.
      out[k] = std::exp(rho[j]) * s;
      ++j;
    } else {
      // The zero matrix has full size rather than being empty, because shash_penalty_quadratic
      // advances its offset by the row count of each penalty.
      out[k] = Matrix::Zero(p, p);
    }
  }
  return out;
}

Matrix shash_linear_predictors(const std::array<Matrix, kShashBlockCount>& designs, const Vector& beta) {
  const Index n = designs[0].rows();
  Matrix eta(n, kShashBlockCount);
  Index at = 0;
  for (int k = 0; k < kShashBlockCount; ++k) {
    const Matrix& x = designs[k];
    QUARN_CHECK(x.rows() >= n, "shash_linear_predictors: a design has fewer rows than n");
    // Only a short beta is caught here; entries beyond the last block would be ignored.
    QUARN_CHECK(at + x.cols() <= beta.size(), "shash_linear_predictors: beta shorter than the blocks");
    eta.col(k).noalias() = x.topRows(n) * beta.segment(at, x.cols());
    at += x.cols();
  }
  return eta;
}

double shash_penalty_quadratic(const ShashPenalties& s_lambda, const Vector& beta) {
  double q = 0.0;
  Index at = 0;
  for (const Matrix& s : s_lambda) {
    QUARN_CHECK(at + s.rows() <= beta.size(), "shash_penalty_quadratic: beta shorter than the blocks");
    const auto bk = beta.segment(at, s.rows());
    at += s.rows();
    // The tolerance of 0.0 skips exactly zero matrices only, sparing unpenalised blocks a
    // decomposition. The offset has already moved on, so the next block still reads its own
    // coefficients.
    if (s.isZero(0.0)) continue;
    // Σ e_i (v_iᵀβ)² over the eigenpairs: with λ large and β close to the
    // penalty's null space, βᵀ(Sβ) would carry a rounding error of order
    // ε·‖S‖·‖β‖², which λ magnifies far beyond the differences the line
    // searches compare; the projections square their own errors instead.
    const Eigen::MatrixXd s_copy = s;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(s_copy);
    if (eig.info() != Eigen::Success) {
      // Without eigenpairs the direct product still gives the quadratic form, at the lower
      // accuracy described above.
      q += bk.dot(s * bk);
      continue;
    }
    const Vector proj = eig.eigenvectors().transpose() * bk;
    // Rounding can leave a null-space eigenvalue slightly negative, such as -1e-17. Clamping it to
    // zero keeps a penalty term from lowering the sum.
    for (Index i = 0; i < proj.size(); ++i) q += std::max(eig.eigenvalues()[i], 0.0) * proj[i] * proj[i];
  }
  return q;
}

double shash_penalized_loglik(const ShashProblem& problem, const ShashPenalties& s_lambda, const Vector& beta) {
  shash::RowBlocks blocks(problem, beta);
  // Summed block by block, so rounding grows with the number of blocks,
  // not of rows.
  double total = 0.0;
  while (blocks.next()) {
    // The flag requests what value_log() needs; derivative_pass sets it only when the value is
    // wanted.
    blocks.form_transcendentals(problem.b, true);
    double block_sum = 0.0;
    for (Index i = 0; i < blocks.rows(); ++i) {
      const double* eta = blocks.eta_row(i);
      block_sum += shash::obs_value(shash::obs_core(blocks.y(i), eta, problem.b, blocks.transcendentals(i)), eta[3],
                                    blocks.value_log(i));
    }
    total += block_sum;
  }
  return total - 0.5 * shash_penalty_quadratic(s_lambda, beta);
}

namespace {

// The gradient, and the Hessian when `hessian` is given and ℓ_p when
// `value` is, in one pass.
Vector derivative_pass(const ShashProblem& problem, const ShashPenalties& s_lambda, const Vector& beta,
                       Matrix* hessian, double* value) {
  const auto offsets = shash_block_offsets(problem);
  const auto sizes = shash_block_sizes(problem);
  const Index total = beta.size();
  Vector gradient = Vector::Zero(total);
  // This resizes as well as clears, so the caller may pass a matrix of any shape.
  if (hessian != nullptr) hessian->setZero(total, total);
  shash::RowBlocks blocks(problem, beta);
  // The buffers are allocated once for the largest batch. A shorter batch leaves old rows below
  // row m, which is why later reads stop at m.
  const Index cap = blocks.capacity();
  Matrix d1(cap, kShashBlockCount);
  Matrix w(hessian != nullptr ? cap : 0, shash::kPairs);
  // Row a's pairs (a, c), c ≥ a, side by side: diag(w_ac) X_c for every pair
  // that contributes, so that one product X_aᵀ [ … ] forms them all.
  Matrix scaled(hessian != nullptr ? cap : 0, total);
  std::array<Index, kShashBlockCount> at_col{};
  shash::ObsDerivs<double> der;
  double total_value = 0.0;
  while (blocks.next()) {
    const Index m = blocks.rows();
    blocks.form_transcendentals(problem.b, value != nullptr);
    // The same per-batch subtotal as in shash_penalized_loglik; a different summation order could
    // change the last bits of the value.
    double block_value = 0.0;
    for (Index i = 0; i < m; ++i) {
      const double* eta = blocks.eta_row(i);
      const shash::ObsCore<double> core = shash::obs_core(blocks.y(i), eta, problem.b, blocks.transcendentals(i));
      if (value != nullptr) block_value += shash::obs_value(core, eta[3], blocks.value_log(i));
      shash::obs_derivs(core, problem.b, eta[3], der);
      for (int k = 0; k < kShashBlockCount; ++k) d1(i, k) = der.d1[k];
      if (hessian != nullptr) {
        for (int p = 0; p < shash::kPairs; ++p) w(i, p) = der.d2[p];
      }
    }
    total_value += block_value;
    for (int k = 0; k < kShashBlockCount; ++k) {
      // By the chain rule, the gradient for block k is its design transposed times the derivatives
      // with respect to predictor k.
      gradient.segment(offsets[k], sizes[k]).noalias() += blocks.design(k).transpose() * d1.col(k).head(m);
    }
    if (hessian == nullptr) continue;
    for (int a = 0; a < kShashBlockCount; ++a) {
      Index width = 0;
      for (int c = a; c < kShashBlockCount; ++c) {
        const auto wp = w.col(shash::kPairIndex[a][c]).head(m);
        at_col[c] = -1;
        // A pair whose weights are all exactly zero adds nothing (a NaN does).
        if ((wp.array() == 0.0).all()) continue;
        // Contributing pairs are packed without gaps. With sizes 10, 5, 1, 1 and a = 0, a zero
        // pair (0, 2) gives positions 0, 10, -1, 15 and width 16. That differs from the full 17,
        // so the separate products below are used.
        at_col[c] = width;
        scaled.block(0, width, m, sizes[c]).noalias() = wp.asDiagonal() * blocks.design(c);
        width += sizes[c];
      }
      if (width == 0) continue;
      if (width == total - offsets[a]) {  // every pair contributes: one contiguous product
        hessian->block(offsets[a], offsets[a], sizes[a], width).noalias() +=
            blocks.design(a).transpose() * scaled.topLeftCorner(m, width);
        continue;
      }
      // With a pair missing, the packed columns no longer line up with the Hessian's, so each
      // remaining pair is added at its own offset.
      for (int c = a; c < kShashBlockCount; ++c) {
        if (at_col[c] < 0) continue;
        hessian->block(offsets[a], offsets[c], sizes[a], sizes[c]).noalias() +=
            blocks.design(a).transpose() * scaled.block(0, at_col[c], m, sizes[c]);
      }
    }
  }
  for (int k = 0; k < kShashBlockCount; ++k) {
    // The derivative of half the quadratic form is S_λ β because S_λ is symmetric. It is
    // subtracted once, after all batches.
    gradient.segment(offsets[k], sizes[k]).noalias() -= s_lambda[k] * beta.segment(offsets[k], sizes[k]);
  }
  if (value != nullptr) *value = total_value - 0.5 * shash_penalty_quadratic(s_lambda, beta);
  if (hessian == nullptr) return gradient;
  // The blocks below the diagonal mirror those above it; each diagonal block
  // takes its upper triangle from its lower one, so H is exactly symmetric.
  Matrix& h = *hessian;
  for (int p = 0; p < shash::kPairs; ++p) {
    const int a = shash::kPairA[p];
    const int c = shash::kPairB[p];
    if (a == c) {
      auto diag = h.block(offsets[a], offsets[a], sizes[a], sizes[a]);
      // The entries written lie strictly above the diagonal and those read strictly below it, so
      // the in-place transpose needs no temporary.
      diag.triangularView<Eigen::StrictlyUpper>() = diag.transpose();
      continue;
    }
    h.block(offsets[c], offsets[a], sizes[c], sizes[a]) = h.block(offsets[a], offsets[c], sizes[a], sizes[c]).transpose();
  }
  // This follows the mirroring, so exact symmetry of the diagonal blocks also depends on S_λ being
  // exactly symmetric.
  for (int k = 0; k < kShashBlockCount; ++k) h.block(offsets[k], offsets[k], sizes[k], sizes[k]) -= s_lambda[k];
  return gradient;
}

}  // namespace

Vector shash_gradient(const ShashProblem& problem, const ShashPenalties& s_lambda, const Vector& beta) {
  return derivative_pass(problem, s_lambda, beta, nullptr, nullptr);
}

ShashGradHess shash_grad_hess(const ShashProblem& problem, const ShashPenalties& s_lambda, const Vector& beta,
                              bool with_value) {
  ShashGradHess out;
  // Without with_value the null pointer skips the value work, and out.value keeps its default of
  // 0.0.
  out.gradient = derivative_pass(problem, s_lambda, beta, &out.hessian, with_value ? &out.value : nullptr);
  return out;
}

}  // namespace quarn
