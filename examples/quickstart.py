"""A first look at quarn: fit a smooth of known shape and compare the fit with the truth.

Simulates y = f(x) + noise with f(x) = sin(2πx) + 0.5·x (one covariate) and, for the
additive model, a second covariate entering through g(z) = (z − 0.5)²; fits both with
REML-chosen smoothing, and prints edf, scale, the REML score and a few predictions with
95% intervals next to the true values.
"""

import time

import numpy as np

import quarn


def f(x):
    return np.sin(2.0 * np.pi * x) + 0.5 * x


def g(z):
    return 4.0 * (z - 0.5) ** 2


def report(title, model, x_new, truth, seconds):
    mean, lo, hi = model.predict_ci(x_new, level=0.95)
    print(f"{title}  ({seconds * 1e3:.1f} ms)")
    print(f"  edf {model.edf_total:.2f}   scale {model.scale:.4f}   REML {model.reml_value:.3f}"
          f"   converged {model.converged}")
    print("       x      truth    fitted     95% interval      covers")
    for row, t, m, a, b in zip(x_new, truth, mean, lo, hi):
        print(f"  {row[0]:6.2f}  {t:9.4f} {m:9.4f}  [{a:8.4f}, {b:8.4f}]  {'yes' if a <= t <= b else 'no'}")
    print()


def main():
    rng = np.random.default_rng(42)
    n = 2000
    x = rng.uniform(0.0, 1.0, size=(n, 2))
    sigma = 0.3
    y = f(x[:, 0]) + rng.normal(0.0, sigma, n)

    grid = np.column_stack([np.linspace(0.05, 0.95, 7), np.full(7, 0.3)])

    start = time.perf_counter()
    single = quarn.fit("gaussian", x, y, k=12)
    report("fit: one cubic regression spline of x", single, grid, f(grid[:, 0]), time.perf_counter() - start)

    y2 = f(x[:, 0]) + g(x[:, 1]) + rng.normal(0.0, sigma, n)
    start = time.perf_counter()
    additive = quarn.fit_additive("gaussian", x, y2, [(0, "cr", 12), (1, "cr", 8)])
    seconds = time.perf_counter() - start
    # Each term is identified only up to a constant, so compare the full predictor.
    report("fit_additive: smooths of x and z (z = 0.3)", additive, grid, f(grid[:, 0]) + g(grid[:, 1]), seconds)
    print(f"true noise variance {sigma ** 2:.4f}; per-term edf {np.round(additive.edf_per_term, 2)}")


if __name__ == "__main__":
    main()
