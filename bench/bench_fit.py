"""Timing and peak memory of quarn's fits, one case per fresh subprocess.

Cases: `fit` with the gaussian and poisson families, design "cr", k = 20, at
n = 1e4, 1e5 and 1e6; `fit_additive` gaussian with four cr terms (k = 10) at
n = 1e5.  Each case runs in its own interpreter (quarn's BLAS always runs on
the calling thread, so a fit uses one core), so its peak resident memory
(ru_maxrss) is its own.  The first line names the BLAS library and kernel family
(blas_info.py).  Every case prints one
JSON line: median seconds over the repeats, the peak memory (total, and its growth
over the resident size before the first fit), the bytes of the design matrix
(n x p doubles), the fit's `fit_stats` and whether the targets hold.

    python bench/bench_fit.py            # all cases
    python bench/bench_fit.py CASE ...   # only the named cases
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import time

# name -> (function, family, n, repeats, target seconds or None)
CASES = {
    "fit_gaussian_cr20_n1e4": ("fit", "gaussian", 10_000, 9, None),
    "fit_gaussian_cr20_n1e5": ("fit", "gaussian", 100_000, 7, None),
    "fit_gaussian_cr20_n1e6": ("fit", "gaussian", 1_000_000, 5, 0.5),
    "fit_poisson_cr20_n1e4": ("fit", "poisson", 10_000, 9, None),
    "fit_poisson_cr20_n1e5": ("fit", "poisson", 100_000, 5, None),
    "fit_poisson_cr20_n1e6": ("fit", "poisson", 1_000_000, 3, 2.0),
    "fit_additive_gaussian_4cr10_n1e5": ("fit_additive", "gaussian", 100_000, 7, 0.1),
}

K_SINGLE = 20
K_ADDITIVE = 10
N_ADDITIVE_TERMS = 4
# The growth of the peak resident memory during the fits must stay below this
# multiple of the design matrix's bytes.
MEMORY_FACTOR = 3.0


def simulate(function, family, n):
    import numpy as np

    rng = np.random.default_rng(12345)
    if function == "fit":
        x = rng.uniform(0.0, 1.0, size=(n, 1))
        eta = np.sin(2.0 * np.pi * x[:, 0])
    else:
        x = rng.uniform(0.0, 1.0, size=(n, N_ADDITIVE_TERMS))
        eta = np.sin(2.0 * np.pi * x[:, 0]) + x[:, 1] ** 2 + np.cos(3.0 * x[:, 2]) + 0.5 * x[:, 3]
    if family == "gaussian":
        y = eta + rng.normal(0.0, 0.5, n)
    else:
        y = rng.poisson(np.exp(eta)).astype(float)
    return x, y


def peak_bytes():
    # ru_maxrss is in kilobytes on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_case(name):
    import quarn

    function, family, n, repeats, target = CASES[name]
    x, y = simulate(function, family, n)
    if function == "fit":
        p = K_SINGLE
        call = lambda: quarn.fit(family, x, y, k=K_SINGLE, design="cr")  # noqa: E731
    else:
        p = 1 + N_ADDITIVE_TERMS * (K_ADDITIVE - 1)
        terms = [(j, "cr", K_ADDITIVE) for j in range(N_ADDITIVE_TERMS)]
        call = lambda: quarn.fit_additive(family, x, y, terms)  # noqa: E731
    baseline = peak_bytes()
    seconds = []
    model = None
    for _ in range(repeats):
        start = time.perf_counter()
        model = call()
        seconds.append(time.perf_counter() - start)
        del model  # keep only one fitted model alive at a time
        model = None
    model = call()
    peak = peak_bytes()
    design = n * p * 8
    median = statistics.median(seconds)
    return {
        "case": name,
        "n": n,
        "p": p,
        "repeats": repeats,
        "median_s": round(median, 6),
        "min_s": round(min(seconds), 6),
        "target_s": target,
        "meets_time_target": None if target is None else median < target,
        "peak_rss_bytes": peak,
        "rss_before_fit_bytes": baseline,
        "design_bytes": design,
        "peak_over_design": round(peak / design, 3),
        "fit_growth_over_design": round((peak - baseline) / design, 3),
        # The interpreter, NumPy and the simulated data are resident before the
        # first fit (about 40 MB); the target is judged on what the fits add.
        "meets_memory_target": peak - baseline < MEMORY_FACTOR * design,
        "edf_total": model.edf_total,
        "converged": model.converged,
        "fit_stats": model.fit_stats,
    }


def main(argv):
    if len(argv) == 2 and argv[0] == "--child":
        print(json.dumps(run_case(argv[1])))
        return 0
    names = argv or list(CASES)
    unknown = [name for name in names if name not in CASES]
    if unknown:
        print(f"unknown cases: {', '.join(unknown)}; known: {', '.join(CASES)}", file=sys.stderr)
        return 2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from blas_info import quarn_blas

    print(json.dumps({"blas": quarn_blas()}), flush=True)
    status = 0
    for name in names:
        child = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", name],
            capture_output=True,
            text=True,
        )
        if child.returncode != 0:
            print(json.dumps({"case": name, "error": child.stderr.strip()[-2000:]}))
            status = 1
            continue
        print(child.stdout.strip(), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
