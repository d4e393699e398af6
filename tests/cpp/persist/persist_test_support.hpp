// Models for the persistence tests: the stored predictor of every term kind,
// built by the design builders, with coefficients and covariance of the right
// shapes filled from a seeded generator.
#pragma once

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/single_smooth.hpp"
#include "outer/fitted_gam.hpp"
#include "persist/crc32c.hpp"
#include "persist/persist.hpp"

namespace quarn::testing_support {

inline Matrix persist_covariates(Index n = 60) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 4);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(gen);
    x(i, 1) = 4.0 * u(gen) - 2.0;
    x(i, 2) = 100.0 * u(gen);
    x(i, 3) = static_cast<double>(i % 5);
  }
  return x;
}

// A model around `predictor`: every array of its natural length, reals drawn
// over many magnitudes (so the JSON text meets every number form), within
// the rules a loaded model must follow (a symmetric covariance with a
// non-negative diagonal, edf in [0, p], no shape parameters with the logit
// link).
inline FittedGam model_around(Predictor predictor, u64 m_smooth, unsigned seed = 5) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int> e(-30, 30);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto draw = [&]() { return z(gen) * std::pow(10.0, e(gen)); };
  const u64 p = checked_predictor_width(predictor).value();
  FittedGam m;
  m.beta = Vector(static_cast<Index>(p));
  for (Index i = 0; i < m.beta.size(); ++i) m.beta[i] = draw();
  m.rho = Vector(static_cast<Index>(m_smooth));
  m.lambda = Vector(static_cast<Index>(m_smooth));
  m.edf_per_term = Vector(static_cast<Index>(m_smooth));
  for (Index j = 0; j < m.rho.size(); ++j) {
    m.rho[j] = draw();
    m.lambda[j] = std::exp(z(gen));
    m.edf_per_term[j] = static_cast<double>(p) * u(gen);
  }
  m.scale = 0.3;
  m.edf_total = 0.75 * static_cast<double>(p);
  m.n = 60;
  m.n_iters = 9;
  m.converged = true;
  m.reml_value = -123.456;
  m.predictor = std::move(predictor);
  m.vcov = Matrix(static_cast<Index>(p), static_cast<Index>(p));
  for (Index i = 0; i < m.vcov.rows(); ++i) {
    m.vcov(i, i) = std::abs(draw());
    for (Index j = 0; j < i; ++j) m.vcov(i, j) = m.vcov(j, i) = draw();
  }
  m.link_kind = LinkKind::Logit;
  m.shape_params = Vector();
  m.stats = FitStatsSnapshot{1, 2, 3, 4, 5, u64{1} << 63};
  return m;
}

struct PersistCase {
  const char* name;
  std::vector<TermSpec> terms;  // empty: the single cr smooth of build_design_cr
};

inline std::vector<PersistCase> persist_cases() {
  using namespace term;
  const std::vector<MarginBasis> cr2(2, MarginBasis::Cr);
  const std::vector<MarginBasis> cr3(3, MarginBasis::Cr);
  return {
      {"single_cr", {}},
      {"cr", {Cr{0, 6}}},
      {"cr_stable", {CrStable{1, 5}}},
      {"re", {Re{3}}},
      {"tensor", {Tensor{0, 1, 4, 3}}},
      {"te_multi", {TensorMulti{{0, 1, 2}, {3, 3, 4}, cr3}}},
      {"ti", {TensorInteraction{{1, 2}, {4, 3}, cr2}}},
      {"tps", {Tps{{0, 2}, 7}}},
      {"parametric", {Parametric{2}}},
      {"mixed", {Cr{0, 5}, Re{3}, Tensor{1, 2, 3, 3}, Parametric{1}, Tps{{0, 1}, 6}, CrStable{2, 4}}},
  };
}

inline FittedGam model_of(const PersistCase& c, unsigned seed = 5) {
  const Matrix x = persist_covariates();
  Design d = c.terms.empty() ? build_design_cr(x, 10).value() : build_additive_design(c.terms, x).value();
  return model_around(std::move(d.predictor), d.penalties.size(), seed);
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every field identical, reals bit for bit.
inline bool identical(const FittedGam& a, const FittedGam& b) {
  return same_array(a.beta, b.beta) && same_array(a.rho, b.rho) && same_array(a.lambda, b.lambda) &&
         same_bits(a.scale, b.scale) && same_bits(a.edf_total, b.edf_total) &&
         same_array(a.edf_per_term, b.edf_per_term) && a.n == b.n && a.n_iters == b.n_iters &&
         a.converged == b.converged && same_bits(a.reml_value, b.reml_value) && a.predictor == b.predictor &&
         same_array(a.vcov, b.vcov) && a.link_kind == b.link_kind && same_array(a.shape_params, b.shape_params) &&
         a.stats == b.stats;
}

inline std::string message_of(const QuarnError& e) { return e.message(); }

// The byte buffer of a version-3 save as a release before the checksum wrote
// it: version 2, the same body, no checksum.  Edits to it reach the decoder.
inline std::vector<std::uint8_t> unsealed(std::vector<std::uint8_t> b) {
  b.resize(b.size() - kModelChecksumBytes);
  const std::uint32_t version = kModelFormatVersionUnchecked;
  std::memcpy(b.data() + 5, &version, 4);
  return b;
}

}  // namespace quarn::testing_support
