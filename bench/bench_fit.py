"""Timing and peak memory of quarn's fits, one case per fresh subprocess.

Cases: `fit` with the gaussian, poisson and binomial families, design "cr",
k = 20, at n = 1e4, 1e5 and 1e6; `fit_additive` gaussian and poisson with four
cr terms (k = 10) at n = 1e5; `fit_additive` poisson with ten cr terms (k = 20)
at n = 1e5, once with the default (Newton) search and once with the
Fellner-Schall iteration ("fREML"), whose time the Newton case is judged
against (within 2x, same edf to 1e-3 relative); `fit` with the negative
binomial, Tweedie (p estimated), scaled t and ocat (R = 4) families, cr
k = 20, at n = 1e5, beside the Poisson fit there.  Each case runs in its own
interpreter (quarn's BLAS always runs on the calling thread, so a fit uses one
core), so its peak resident memory (ru_maxrss) is its own.  The first line
names the BLAS library and kernel family (blas_info.py).  Every case prints one
JSON line: median seconds over the repeats, the peak memory (total, and its
growth over the resident size before the first fit), the bytes of the design
matrix (n x p doubles), the fit's `fit_stats` and whether the targets hold.

    python bench/bench_fit.py            # all cases
    python bench/bench_fit.py CASE ...   # only the named cases
    python bench/bench_fit.py --cpu 3    # pin every case to CPU 3 (taskset)
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import time

# name -> (function, family, n, repeats, target seconds or None, terms, k, algorithm)
# terms is None for `fit` (one covariate); algorithm None is the default search.
CASES = {
    "fit_gaussian_cr20_n1e4": ("fit", "gaussian", 10_000, 9, None, None, 20, None),
    "fit_gaussian_cr20_n1e5": ("fit", "gaussian", 100_000, 7, None, None, 20, None),
    "fit_gaussian_cr20_n1e6": ("fit", "gaussian", 1_000_000, 5, 0.15, None, 20, None),
    "fit_poisson_cr20_n1e4": ("fit", "poisson", 10_000, 9, None, None, 20, None),
    "fit_poisson_cr20_n1e5": ("fit", "poisson", 100_000, 5, None, None, 20, None),
    "fit_poisson_cr20_n1e6": ("fit", "poisson", 1_000_000, 3, 1.2, None, 20, None),
    "fit_binomial_cr20_n1e6": ("fit", "binomial", 1_000_000, 3, 1.5, None, 20, None),
    "fit_additive_gaussian_4cr10_n1e5": ("fit_additive", "gaussian", 100_000, 7, 0.1, 4, 10, None),
    "fit_additive_poisson_4cr10_n1e5": ("fit_additive", "poisson", 100_000, 7, 0.15, 4, 10, None),
    "fit_additive_poisson_10cr20_n1e5_fs": ("fit_additive", "poisson", 100_000, 3, None, 10, 20, "fREML"),
    "fit_additive_poisson_10cr20_n1e5": ("fit_additive", "poisson", 100_000, 3, None, 10, 20, None),
    "fit_negbin_cr20_n1e5": ("fit", "negbin", 100_000, 3, 1.0, None, 20, None),
    "fit_tweedie_cr20_n1e5": ("fit", "tweedie", 100_000, 3, 1.0, None, 20, None),
    "fit_scat_cr20_n1e5": ("fit", "scat", 100_000, 3, 1.0, None, 20, None),
    "fit_ocat4_cr20_n1e5": ("fit", "ocat", 100_000, 3, 1.0, None, 20, None),
}

# The Newton case is judged against the Fellner-Schall case of the same model.
AGAINST_FS = {"fit_additive_poisson_10cr20_n1e5": "fit_additive_poisson_10cr20_n1e5_fs"}
FS_TIME_FACTOR = 2.0
FS_EDF_RTOL = 1e-3

# Extra arguments of a family's fit.
FAMILY_KWARGS = {"ocat": {"r": 4}}

# The growth of the peak resident memory during the fits must stay below this
# multiple of the design matrix's bytes.
MEMORY_FACTOR = 2.0


def simulate(function, family, n, terms):
    import numpy as np

    rng = np.random.default_rng(12345)
    if function == "fit":
        x = rng.uniform(0.0, 1.0, size=(n, 1))
        eta = np.sin(2.0 * np.pi * x[:, 0])
    else:
        x = rng.uniform(0.0, 1.0, size=(n, terms))
        eta = np.sin(2.0 * np.pi * x[:, 0]) + x[:, 1] ** 2 + np.cos(3.0 * x[:, 2]) + 0.5 * x[:, 3]
        for j in range(4, terms):
            eta += 0.3 * np.sin((j - 2) * x[:, j])
    if family == "gaussian":
        y = eta + rng.normal(0.0, 0.5, n)
    elif family == "binomial":
        y = (rng.uniform(0.0, 1.0, n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    elif family == "negbin":
        mu = np.exp(eta)
        y = rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float)
    elif family == "tweedie":
        # Compound Poisson-gamma with p = 1.5, phi = 2.
        mu, p, phi = np.exp(eta), 1.5, 2.0
        counts = rng.poisson(mu ** (2.0 - p) / (phi * (2.0 - p)))
        scale = phi * (p - 1.0) * mu ** (p - 1.0)
        y = np.where(counts > 0, rng.gamma(np.maximum(counts, 1) * (2.0 - p) / (p - 1.0), scale), 0.0)
    elif family == "scat":
        y = eta + 0.5 * rng.standard_t(5.0, n)
    elif family == "ocat":
        y = 1.0 + np.searchsorted(np.array([-1.0, 0.5, 2.0]), eta + rng.logistic(0.0, 1.0, n)).astype(float)
    else:
        y = rng.poisson(np.exp(eta)).astype(float)
    return x, y


def peak_bytes():
    # ru_maxrss is in kilobytes on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_case(name):
    import quarn

    function, family, n, repeats, target, nterms, k, algorithm = CASES[name]
    x, y = simulate(function, family, n, nterms)
    if algorithm is not None:
        quarn.set_outer_algorithm(algorithm)
    if function == "fit":
        p = k
        kwargs = FAMILY_KWARGS.get(family, {})
        call = lambda: quarn.fit(family, x, y, k=k, design="cr", **kwargs)  # noqa: E731
    else:
        p = 1 + nterms * (k - 1)
        terms = [(j, "cr", k) for j in range(nterms)]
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
        "meets_memory_target": peak - baseline < MEMORY_FACTOR * design if n >= 1_000_000 else None,
        "edf_total": model.edf_total,
        "converged": model.converged,
        "shape_params": [float(v) for v in model.shape_params],
        "fit_stats": model.fit_stats,
    }


def judge_against_fs(results):
    """Adds the Newton-against-Fellner-Schall verdict to the cases that have one."""
    for name, fs_name in AGAINST_FS.items():
        if name not in results or fs_name not in results:
            continue
        newton, fs = results[name], results[fs_name]
        if "error" in newton or "error" in fs:
            continue
        newton["fs_median_s"] = fs["median_s"]
        newton["time_over_fs"] = round(newton["median_s"] / fs["median_s"], 3)
        newton["edf_rel_diff_fs"] = abs(newton["edf_total"] - fs["edf_total"]) / abs(fs["edf_total"])
        newton["meets_time_target"] = newton["median_s"] < FS_TIME_FACTOR * fs["median_s"]
        newton["meets_edf_target"] = newton["edf_rel_diff_fs"] < FS_EDF_RTOL


def drive(argv, cases, run_case, script):
    """Runs `run_case` for the named (or all) cases, each in a fresh child of
    `script` (pinned with taskset after `--cpu N`), and prints one JSON line per
    case."""
    if len(argv) == 2 and argv[0] == "--child":
        print(json.dumps(run_case(argv[1])))
        return 0
    prefix = []
    if len(argv) >= 2 and argv[0] == "--cpu":
        prefix = ["taskset", "-c", argv[1]]
        argv = argv[2:]
    names = argv or list(cases)
    unknown = [name for name in names if name not in cases]
    if unknown:
        print(f"unknown cases: {', '.join(unknown)}; known: {', '.join(cases)}", file=sys.stderr)
        return 2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from blas_info import quarn_blas

    print(json.dumps({"blas": quarn_blas()}), flush=True)
    status = 0
    results = {}
    for name in names:
        child = subprocess.run(
            prefix + [sys.executable, os.path.abspath(script), "--child", name],
            capture_output=True,
            text=True,
        )
        if child.returncode != 0:
            results[name] = {"case": name, "error": child.stderr.strip()[-2000:]}
            status = 1
        else:
            results[name] = json.loads(child.stdout)
        judge_against_fs(results)
        if name not in AGAINST_FS:
            print(json.dumps(results[name]), flush=True)
    for name in AGAINST_FS:
        if name in results:
            print(json.dumps(results[name]), flush=True)
    return status


def main(argv):
    return drive(argv, CASES, run_case, __file__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
