"""Timing of the GAMLSS fits, one case per fresh subprocess on one core.

Cases: `fit_shash` and `fit_gaulss` at n = 1e5 with one cr k = 10 term per
predictor (four for the sinh-arcsinh model, two for the Gaussian location-scale
model); quarn's BLAS runs on the calling thread, so a fit uses one core.  The
first line names the BLAS in use; then every case prints one JSON line:
median wall-clock and CPU seconds over the repeats, the target, and the fit's
convergence flags.

    python bench/bench_gamlss.py            # both cases
    python bench/bench_gamlss.py CASE ...   # only the named cases
"""

import os
import statistics
import sys
import time

N = 100_000
K = 10
# name -> (repeats, target seconds)
CASES = {
    "fit_shash_4cr10_n1e5": (3, 2.0),
    "fit_gaulss_2cr10_n1e5": (3, 2.0),
}


def simulate():
    import numpy as np

    rng = np.random.default_rng(2024)
    x = rng.uniform(0.0, 1.0, size=(N, 4))
    mu = np.sin(2.0 * np.pi * x[:, 0])
    sigma = 0.3 * np.exp(0.8 * x[:, 1])
    z = rng.standard_normal(N)
    y_shash = mu + sigma * 1.2 * np.sinh((np.arcsinh(z) + 0.3 * x[:, 2]) / 1.2)
    y_gauss = mu + sigma * z
    return x, y_shash, y_gauss


def run_case(name):
    import quarn

    repeats, target = CASES[name]
    x, y_shash, y_gauss = simulate()
    if name.startswith("fit_shash"):
        terms = [[(j, "cr", K)] for j in range(4)]
        call = lambda: quarn.fit_shash(*terms, x, y_shash)  # noqa: E731
        flags = lambda m: {"converged": m.converged, "inner_converged": m.inner_converged, "edf": m.edf}  # noqa: E731
    else:
        call = lambda: quarn.fit_gaulss(x, y_gauss, [(0, "cr", K)], [(1, "cr", K)])  # noqa: E731
        flags = lambda r: {"passes": r[2], "converged": r[3]}  # noqa: E731
    wall, cpu = [], []
    result = None
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = call()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    median = statistics.median(wall)
    return {
        "case": name,
        "n": N,
        "repeats": repeats,
        "median_s": round(median, 4),
        "min_s": round(min(wall), 4),
        "median_cpu_s": round(statistics.median(cpu), 4),
        "target_s": target,
        "meets_time_target": median < target,
        **flags(result),
    }


def main(argv):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_fit import drive

    return drive(argv, CASES, run_case, __file__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
