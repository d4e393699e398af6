// PIRLS forms a trial point's X·β, its deviance and the next iteration's
// weighted system in one pass over X, skips the system when it guesses the
// step ends the solve, and may reuse a spare fit's memory.  None of that may
// change a single bit of the result: the solve is compared here with the
// plain sequential algorithm (one pass for the system, another for each
// trial) over several row blocks, with and without prior weights, from cold,
// warm and far starts, for linearly and quadratically converging families.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "core/linalg.hpp"
#include "core/weighted_gram.hpp"
#include "family/families.hpp"
#include "inner/pirls.hpp"
#include "inner_test_support.hpp"

namespace quarn {
namespace {

// The sequential PIRLS the solve must reproduce bit for bit: the start
// deviance, then per iteration the working weights of the whole current
// iterate, weighted_system, the jittered solve and the halving loop, each
// trial's X·b formed in the row blocks of weighted_system.  A family with a
// signed observed information forms its systems from it once an accepted
// step's relative deviance change (from the second iteration) fell below
// kSignedObservedFrom, and scores again where such a system does not factor
// or its step is rejected, until the change has fallen below kObservedRetry
// of the last accepted one; a factor from such a system is replaced by the
// scoring system's at the returned iterate.
template <class F>
InnerFit sequential_pirls(const PirlsProblem<F>& pb, const Matrix& s, const Vector* beta_start) {
  const F& f = pb.family;
  const Matrix& x = pb.x;
  const Vector& y = pb.y;
  const Index n = x.rows();
  const Index p = x.cols();
  const Vector a = pb.prior_weights ? *pb.prior_weights : Vector::Ones(n);
  const Index block = gram_block_rows(p);
  auto product = [&](const Vector& b, Vector& eta) {
    for (Index start = 0; start < n; start += block) {
      const Index m = std::min(block, n - start);
      block_product(x, start, m, b, eta.data() + start);
    }
  };
  Vector eta(n), mu(n);
  if (beta_start != nullptr) {
    product(*beta_start, eta);
  } else {
    const Vector mu0 = f.initial_mu(y);
    if constexpr (ArrayFamilyOps<F>) {
      eta = test::array_link(f, mu0);
    } else {
      for (Index i = 0; i < n; ++i) eta[i] = f.link(mu0[i]);
    }
  }
  if constexpr (ArrayFamilyOps<F>) {
    mu = test::array_linkinv(f, eta);
  } else {
    for (Index i = 0; i < n; ++i) mu[i] = f.linkinv(eta[i]);
  }
  double dev = f.total_deviance(y, mu, a);
  Vector beta = Vector::Zero(p);
  double pdev = dev + penalty_quadratic(s, beta);
  std::optional<Matrix> factor;
  u64 iterations = 0;
  bool converged = false;
  GramWorkspace ws;
  Vector w(n), z(n), wz(n), eta_new(n), mu_new(n);
  constexpr bool kSigned = inner_detail::HasSignedObservedPoint<F>;
  bool observed = false;          // the systems are formed from the observed information
  double observed_from = inner_detail::kSignedObservedFrom;  // … once the change falls below this
  bool factor_observed = false;   // `factor` came from such a system
  double last_change = std::numeric_limits<double>::infinity();
  auto system_at = [&](bool obs, Matrix& h, Vector& r) {
    for (Index i = 0; i < n; ++i) {
      if constexpr (kSigned) {
        if (obs) {
          const ObservedPoint op = f.observed_point(y[i], mu[i], eta[i], a[i]);
          w[i] = op.w;
          wz[i] = op.wz;
          continue;
        }
      }
      const WorkingPoint wp = working_point(f, y[i], mu[i], eta[i], a[i]);
      w[i] = wp.w;
      wz[i] = wp.w * wp.z;
    }
    weighted_system(x, w, &wz, s, ws, h, &r);
  };
  for (u64 k = 0; k < pb.max_iter; ++k) {
    Matrix h;
    Vector r;
    system_at(observed, h, r);
    auto solved = factor_with_jitter(h, r, s);
    if (kSigned && observed && !solved.ok()) {
      observed = false;
      observed_from = std::min(observed_from, last_change) * inner_detail::kObservedRetry;
      if (k + 1 == pb.max_iter) iterations = pb.max_iter;
      continue;
    }
    auto [l_new, beta_new] = std::move(solved).expect("factor");
    const bool next_observed = observed || (kSigned && k >= 1 && last_change < observed_from);
    StepCheckContext ctx;
    ctx.first = k == 0;
    ctx.pdev_old = pdev;
    ctx.div_thresh = ((std::abs(pdev) + 0.1) * 10.0) * 1.4901161193847656e-08;
    double dev_new = 0.0;
    double pdev_new = 0.0;
    auto rejects = [&](const Vector& b) {
      product(b, eta_new);
      RowSum sum;
      if constexpr (ArrayFamilyOps<F>) {
        // The array forms, as the solve uses them.
        mu_new = test::array_linkinv(f, eta_new);
        Vector d(n);
        f.unit_deviance_n(y.data(), mu_new.data(), d.data(), n);
        for (Index i = 0; i < n; ++i) sum.add(a[i] * d[i]);
      } else {
        for (Index i = 0; i < n; ++i) {
          mu_new[i] = f.linkinv(eta_new[i]);
          sum.add(a[i] * f.unit_deviance(y[i], mu_new[i]));
        }
      }
      const double d_sum = sum.value();
      dev_new = d_sum;
      pdev_new = d_sum + penalty_quadratic(s, b);
      return halving_check(f, y, eta_new, mu_new, pdev_new, ctx);
    };
    bool rejected = rejects(beta_new);
    // A family with a domain halves its first step towards the starting
    // coefficients (inside the domain), not towards β = 0 (outside it).
    const Vector* toward = &beta;
    if constexpr (HasEtaDomain<F>) {
      if (k == 0 && beta_start != nullptr) toward = beta_start;
    }
    for (int halvings = 0; rejected && halvings < 100; ++halvings) {
      beta_new = (beta_new + *toward) * 0.5;
      rejected = rejects(beta_new);
    }
    if (kSigned && observed && rejected) {
      observed = false;
      observed_from = std::min(observed_from, last_change) * inner_detail::kObservedRetry;
      if (k + 1 == pb.max_iter) iterations = pb.max_iter;
      continue;
    }
    if (rejected) {
      iterations = k + 1;
      break;
    }
    const double dev_old = dev;
    beta = beta_new;
    eta.swap(eta_new);
    mu.swap(mu_new);
    dev = dev_new;
    pdev = pdev_new;
    factor = std::move(l_new);
    factor_observed = observed;
    observed = next_observed;
    last_change = std::abs(dev_old - dev) / (std::abs(dev_old) + 1e-30);
    if (k >= 1 && last_change < pb.tol) {
      iterations = k + 1;
      converged = true;
      break;
    }
    if (k + 1 == pb.max_iter) iterations = pb.max_iter;
  }
  if (factor_observed) {
    Matrix h;
    Vector r;
    system_at(false, h, r);
    factor = std::move(factor_with_jitter(h, r, s)).expect("factor").first;
  }
  InnerFit fit;
  fit.factor = factor ? *factor : Matrix();
  fit.beta = beta;
  fit.eta = eta;
  fit.mu = mu;
  fit.deviance = dev;
  fit.iterations = iterations;
  fit.converged = converged;
  return fit;
}

template <class F>
PirlsProblem<F> make_problem(Index n, bool with_weights, u64 seed) {
  std::mt19937_64 rng(seed);
  PirlsProblem<F> pb;
  pb.x = test::make_design(n, 6, rng);
  const Vector beta_true{{0.4, 0.5, -0.4, 0.3, 0.2, -0.1}};
  const Vector eta = pb.x * beta_true;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  pb.y.resize(n);
  for (Index i = 0; i < n; ++i) {
    const double e = eta[i];
    if constexpr (std::is_same_v<F, Bernoulli>) {
      pb.y[i] = u(rng) < 1.0 / (1.0 + std::exp(-e)) ? 1.0 : 0.0;
    } else if constexpr (std::is_same_v<F, Poisson>) {
      pb.y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(e))(rng));
    } else if constexpr (std::is_same_v<F, GammaInverse>) {
      pb.y[i] = std::gamma_distribution<double>(4.0, 1.0 / (1.5 + 0.3 * e) / 4.0)(rng);
    } else if constexpr (std::is_same_v<F, InverseGaussian>) {
      pb.y[i] = test::draw_inverse_gaussian(std::exp(0.5 * e), 4.0, rng);
    } else {
      pb.y[i] = std::gamma_distribution<double>(4.0, std::exp(e) / 4.0)(rng);
    }
  }
  if (with_weights) {
    pb.prior_weights = Vector(n);
    for (Index i = 0; i < n; ++i) (*pb.prior_weights)[i] = 0.5 + u(rng);
  }
  pb.max_iter = 50;
  pb.tol = 1e-9;
  return pb;
}

template <class F>
Result<InnerFit> solve(const PirlsProblem<F>& pb, const Matrix& s, const std::optional<Vector>& start,
                       InnerFit* storage = nullptr) {
  if constexpr (F::pirls_takes_beta_start) {
    return pirls_fit(pb, Matrix(s), start, storage);
  } else {
    return pirls_fit(pb, Matrix(s), storage);
  }
}

void expect_same_fit(const InnerFit& got, const InnerFit& want) {
  EXPECT_EQ(got.iterations, want.iterations);
  EXPECT_EQ(got.converged, want.converged);
  EXPECT_EQ(got.beta, want.beta);
  EXPECT_EQ(got.eta, want.eta);
  EXPECT_EQ(got.mu, want.mu);
  EXPECT_EQ(got.factor, want.factor);
  // The deviance is bit-identical, NaN never being one here.
  EXPECT_EQ(got.deviance, want.deviance);
}

template <class F>
class PirlsPasses : public ::testing::Test {};
// Poisson and Bernoulli converge quadratically (canonical links), the gamma
// with log link more slowly, and the inverse Gaussian turns from scoring to
// observed steps on the way, so the guess that a step ends the solve is both
// right and wrong along the way.
using PassFamilies = ::testing::Types<Poisson, Bernoulli, GammaInverse, GammaLog, InverseGaussian>;
TYPED_TEST_SUITE(PirlsPasses, PassFamilies);

TYPED_TEST(PirlsPasses, ReproduceTheSequentialAlgorithmBitForBit) {
  using F = TypeParam;
  // 4 row blocks with a short last one for p = 6.
  const Index n = 3 * gram_block_rows(6) + 123;
  std::mt19937_64 rng(5);
  const Matrix s = test::make_penalty(6, 0.5, rng);
  for (const bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "prior weights" : "no prior weights");
    const PirlsProblem<F> pb = make_problem<F>(n, weights, 17);
    const InnerFit cold = std::move(solve(pb, s, std::nullopt)).expect("cold fit");
    expect_same_fit(cold, sequential_pirls(pb, s, nullptr));
    EXPECT_TRUE(cold.converged);
    if constexpr (F::pirls_takes_beta_start) {
      // Warm (a nearby start) and far (a start whose first trial needs halving).
      const Vector near = cold.beta + Vector::Constant(6, 1e-3);
      const Vector far = cold.beta * 8.0;
      for (const Vector* start : {&near, &far}) {
        const InnerFit got = std::move(solve(pb, s, std::optional<Vector>(*start))).expect("started fit");
        expect_same_fit(got, sequential_pirls(pb, s, start));
      }
    }
    // Capped iterations end where the sequential algorithm ends.
    PirlsProblem<F> capped = pb;
    for (const u64 cap : {u64{1}, u64{2}, u64{3}}) {
      capped.max_iter = cap;
      expect_same_fit(std::move(solve(capped, s, std::nullopt)).expect("capped fit"),
                      sequential_pirls(capped, s, nullptr));
    }
  }
}

TYPED_TEST(PirlsPasses, SpareStorageAndUnitPriorWeightsChangeNothing) {
  using F = TypeParam;
  const Index n = 2 * gram_block_rows(6) + 7;
  std::mt19937_64 rng(9);
  const Matrix s = test::make_penalty(6, 1.0, rng);
  const PirlsProblem<F> pb = make_problem<F>(n, false, 23);
  const InnerFit fresh = std::move(solve(pb, s, std::nullopt)).expect("fit");

  // A spare fit of the right size, and one of another size, lend their memory.
  for (const Index spare_n : {n, n / 3}) {
    InnerFit spare = std::move(solve(make_problem<F>(spare_n, true, 31), s, std::nullopt)).expect("spare");
    const InnerFit reused = std::move(solve(pb, s, std::nullopt, &spare)).expect("fit on spare memory");
    expect_same_fit(reused, fresh);
    EXPECT_EQ(reused.working_weights, fresh.working_weights);
    EXPECT_EQ(reused.working_response, fresh.working_response);
    EXPECT_EQ(reused.dw_deta, fresh.dw_deta);
    EXPECT_EQ(reused.pearson, fresh.pearson);
    EXPECT_EQ(spare.eta.size(), 0);  // taken over
  }

  // Prior weights of exactly 1 are no prior weights.
  PirlsProblem<F> ones = pb;
  ones.prior_weights = Vector::Ones(n);
  const InnerFit with_ones = std::move(solve(ones, s, std::nullopt)).expect("unit weights");
  expect_same_fit(with_ones, fresh);
  EXPECT_EQ(with_ones.working_weights, fresh.working_weights);
  EXPECT_EQ(with_ones.pearson, fresh.pearson);
}

}  // namespace
}  // namespace quarn
