/*
 * Keeps one finished fit in a WarmStartCache and extrapolates it, to first order in log λ, into
 * starting coefficients for another ρ. The storing side works out the whole new entry before
 * swapping it in, and the lookup adjusts its own copy of the stored coefficients. Both go through
 * borrow_count: zero means free, a positive value counts readers and -1 marks the writer, so a
 * read and a swap cannot overlap.
 */
#include "score/envelope/warm_start.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/fault.hpp"
#include "family/family.hpp"

namespace quarn {
namespace {

// A shared borrow of the cache for the lifetime of the guard.
class SharedBorrow {
 public:
  explicit SharedBorrow(const WarmStartCache& cache) : cache_(cache) {
    QUARN_CHECK(cache_.borrow_count >= 0, "WarmStartCache: shared borrow requested while a writer holds it");
    QUARN_CHECK(cache_.borrow_count < std::numeric_limits<std::int64_t>::max(),
                "WarmStartCache: too many shared borrows");
    cache_.borrow_count += 1;
  }
  ~SharedBorrow() { cache_.borrow_count -= 1; }
  // A copied guard would decrement twice for one increment.
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  const WarmStartCache& cache_;
};

}  // namespace

std::optional<Vector> pirls_warm_start(const WarmStartCache& cache, std::size_t penalty_count, const Vector& rho) {
  const Index m = static_cast<Index>(penalty_count);
  if (rho.size() != m) return std::nullopt;
  const SharedBorrow borrow(cache);
  if (!cache.entry || cache.entry->lambda.size() != m) return std::nullopt;
  const WarmStartEntry& e = *cache.entry;
  const Index p = e.beta.size();
  QUARN_CHECK(e.dbeta_drho.rows() >= p && e.dbeta_drho.cols() >= m,
              "pirls_warm_start: stored dbeta_drho is smaller than p x M");
  Vector beta = e.beta;
  for (Index j = 0; j < m; ++j) {
    // The floor keeps a λ that underflowed to zero from making the logarithm infinite. With ρ =
    // log 2 and a stored λ of 1, delta is about 0.693, so beta moves by 0.693 times column j.
    const double a = fl(std::exp(rho[j]), 1e-300);
    const double b = fl(e.lambda[j], 1e-300);
    const double delta = std::log(a / b);
    if (!std::isfinite(delta)) return std::nullopt;
    for (Index k = 0; k < p; ++k) beta[k] = e.dbeta_drho(k, j) * delta + beta[k];
  }
  if (!beta.allFinite()) return std::nullopt;
  return beta;
}

void store_warm_start(WarmStartCache& cache, const std::vector<Matrix>& penalties, const EnvelopeScore& score,
                      const InnerFit& fit, const std::vector<PenaltyRoot>* roots) {
  const Index m = static_cast<Index>(penalties.size());
  const Index p = static_cast<Index>(fit.p);
  QUARN_CHECK(score.lambda.size() >= m, "store_warm_start: score lambda shorter than the penalty list");
  QUARN_CHECK(score.hinv.rows() == p && score.hinv.cols() == p, "store_warm_start: score hinv is not p x p");
  QUARN_CHECK(fit.beta.size() == p, "store_warm_start: fit beta length differs from p");
  QUARN_CHECK(roots == nullptr || static_cast<Index>(roots->size()) == m,
              "store_warm_start: not one penalty root per penalty");
  Matrix d(p, m);
  Vector u;
  for (Index j = 0; j < m; ++j) {
    const Matrix& s = penalties[static_cast<std::size_t>(j)];
    QUARN_CHECK(s.rows() >= p && s.cols() >= p, "store_warm_start: penalty smaller than p x p");
    if (roots != nullptr) {
      penalty_products((*roots)[static_cast<std::size_t>(j)], s, fit.beta, u);
    } else {
      u = s.topLeftCorner(p, p) * fit.beta;
    }
    // For p = 1 with hinv 0.5, penalty 1, beta 2 and λ 3, the entry is 0.5·2·(-3) = -3.
    d.col(j).noalias() = (score.hinv * u) * (-score.lambda[j]);
  }
  // Copying before the exclusive borrow leaves only a move while the counter is -1. λ is kept at
  // full length, so one longer than M makes a later lookup with M penalties return nothing.
  WarmStartEntry entry{score.lambda, fit.beta, std::move(d)};
  QUARN_CHECK(cache.borrow_count == 0, "WarmStartCache: exclusive borrow requested while it is borrowed");
  cache.borrow_count = -1;
  cache.entry = std::move(entry);
  cache.borrow_count = 0;
}

}  // namespace quarn
