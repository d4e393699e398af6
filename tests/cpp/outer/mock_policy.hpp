// A search policy over plain callables, for driving the generic search on
// small closed-form objectives.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "outer/options.hpp"
#include "outer/search.hpp"

namespace quarn::test {

struct MockEval {
  double score = 0.0;
  Vector gradient;
  Matrix hessian;
};

// A smooth objective with its analytic derivatives.
struct Objective {
  std::function<double(const Vector&)> f;
  std::function<Vector(const Vector&)> grad;
  std::function<Matrix(const Vector&)> hess;
};

class MockPolicy {
 public:
  OuterOptions opts;
  std::vector<Bound> box;
  std::optional<Vector> caps;
  FitStatsSnapshot counters;
  std::function<Result<MockEval>(const Vector&)> full;
  std::function<Result<double>(const Vector&)> trial;
  std::vector<Vector> evaluated;  // every point handed to evaluate
  std::vector<Vector> trials;     // every point handed to trial_score

  // Both the full evaluation and the trial scorer from one objective.
  void use(const Objective& obj) {
    full = [obj](const Vector& x) -> Result<MockEval> { return MockEval{obj.f(x), obj.grad(x), obj.hess(x)}; };
    trial = [obj](const Vector& x) -> Result<double> { return obj.f(x); };
  }

  Result<MockEval> evaluate(const Vector& x) {
    evaluated.push_back(x);
    return full(x);
  }
  Result<double> trial_score(const Vector& x) {
    trials.push_back(x);
    return trial(x);
  }
  FitStatsSnapshot& stats() { return counters; }
  const OuterOptions& options() const { return opts; }
  std::span<const Bound> bounds() const { return box; }
  const std::optional<Vector>& step_caps() const { return caps; }
};

static_assert(OuterPolicy<MockPolicy>);

// A policy on one objective within the box.
inline MockPolicy make_policy(const Objective& obj, std::vector<Bound> box) {
  MockPolicy p;
  p.use(obj);
  p.box = std::move(box);
  return p;
}

// V(x) = offset + ½ (x − c)ᵀ A (x − c).
inline Objective quadratic(Matrix a, Vector c, double offset) {
  Objective obj;
  obj.f = [=](const Vector& x) { return offset + 0.5 * (x - c).dot(a * (x - c)); };
  obj.grad = [=](const Vector& x) -> Vector { return a * (x - c); };
  obj.hess = [=](const Vector&) -> Matrix { return a; };
  return obj;
}

inline Vector vec(std::initializer_list<double> v) {
  Vector out(static_cast<Index>(v.size()));
  Index i = 0;
  for (double d : v) out[i++] = d;
  return out;
}

}  // namespace quarn::test
