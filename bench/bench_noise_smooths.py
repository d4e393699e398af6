"""Timing of additive fits in which some smooths are pure noise or straight
lines, the fits whose searches end with smoothing parameters on a plateau.

Each model has one wiggly smooth (sin 2πx₀), one straight line (x₁) and the
rest of its covariates unrelated to the response.  Cases: Poisson, binomial
and gamma (log link) with 4 or 10 cr terms (k = 10) at n = 1e4, 1e5 and 1e6
(10 terms up to 1e5), gamma with the inverse link ("Gamma") on the gamma
data and quasi-Poisson and quasi-binomial on the Poisson and binomial data,
with 4 or 10 terms at n = 1e4 and 1e5, and Tweedie (power estimated) with 10
terms at 1e5, negative binomial (θ = 2, estimated) and inverse Gaussian
(shape 2, so that about three rows in ten lie below half their mean,
where the observed information is negative) with 4 or 10 terms at n = 1e4
and 1e5.
Each case runs in its own interpreter, like bench_fit.py, and prints one JSON
line: the minimum and median seconds of its repeats, the fit's REML score,
edf, converged flag and fit_stats, so that two builds can be compared case by
case (the same result, and the time it took).

    python bench/bench_noise_smooths.py            # all cases
    python bench/bench_noise_smooths.py CASE ...   # only the named cases
    python bench/bench_noise_smooths.py --cpu 3    # pin every case to CPU 3
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fit import drive  # noqa: E402

FAMILIES = {
    "poisson": "poisson",
    "binomial": "binomial",
    "gamma": "gamma",
    "Gamma": "Gamma",
    "quasipoisson": "quasipoisson",
    "quasibinomial": "quasibinomial",
    "tweedie": "tw",
    "nb": "nb",
    "inverse_gaussian": "inverse_gaussian",
}

# name -> (family, n, terms, repeats)
CASES = {}
for fam in ("poisson", "binomial", "gamma"):
    for n, label, repeats in ((10_000, "1e4", 7), (100_000, "1e5", 5), (1_000_000, "1e6", 3)):
        for terms in (4, 10):
            if terms == 10 and n == 1_000_000:
                continue
            CASES[f"{fam}_{terms}cr10_noise_n{label}"] = (fam, n, terms, repeats)
for fam in ("Gamma", "quasipoisson", "quasibinomial"):
    for n, label, repeats in ((10_000, "1e4", 7), (100_000, "1e5", 3)):
        for terms in (4, 10):
            CASES[f"{fam}_{terms}cr10_noise_n{label}"] = (fam, n, terms, repeats)
CASES["tweedie_10cr10_noise_n1e5"] = ("tweedie", 100_000, 10, 3)
for fam in ("nb", "inverse_gaussian"):
    for n, label, repeats in ((10_000, "1e4", 7), (100_000, "1e5", 3)):
        for terms in (4, 10):
            CASES[f"{fam}_{terms}cr10_noise_n{label}"] = (fam, n, terms, repeats)


def simulate(family, n, terms):
    import numpy as np

    rng = np.random.default_rng(4242)
    x = rng.uniform(0.0, 1.0, size=(n, terms))
    eta = 0.5 * np.sin(2.0 * np.pi * x[:, 0]) + 0.8 * x[:, 1]
    if family in ("binomial", "quasibinomial"):
        y = (rng.uniform(0.0, 1.0, n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    elif family in ("gamma", "Gamma"):
        shape = 2.0
        y = rng.gamma(shape, np.exp(eta) / shape)
    elif family == "inverse_gaussian":
        y = rng.wald(np.exp(eta), 2.0)
    elif family == "nb":
        theta = 2.0
        y = rng.poisson(rng.gamma(theta, np.exp(eta) / theta)).astype(float)
    elif family == "tweedie":
        mu, p, phi = np.exp(eta), 1.5, 2.0
        counts = rng.poisson(mu ** (2.0 - p) / (phi * (2.0 - p)))
        scale = phi * (p - 1.0) * mu ** (p - 1.0)
        y = np.where(counts > 0, rng.gamma(np.maximum(counts, 1) * (2.0 - p) / (p - 1.0), scale), 0.0)
    else:
        y = rng.poisson(np.exp(eta)).astype(float)
    return x, y


def run_case(name):
    import quarn

    family, n, terms, repeats = CASES[name]
    x, y = simulate(family, n, terms)
    spec = [(j, "cr", 10) for j in range(terms)]
    seconds = []
    model = None
    for _ in range(repeats):
        start = time.perf_counter()
        model = quarn.fit_additive(FAMILIES[family], x, y, spec)
        seconds.append(time.perf_counter() - start)
    return {
        "case": name,
        "n": n,
        "repeats": repeats,
        "min_s": round(min(seconds), 6),
        "median_s": round(statistics.median(seconds), 6),
        "reml": model.reml_value,
        "edf_total": model.edf_total,
        "converged": model.converged,
        "rho": [round(float(r), 4) for r in model.rho],
        "fit_stats": model.fit_stats,
    }


def main(argv):
    return drive(argv, CASES, run_case, __file__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
