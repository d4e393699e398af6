"""Fits beside other fits and beside other work.

Prints, one JSON line each:
  - the BLAS library and kernel family quarn's fits run on;
  - 8 fits (n = 2e4, Poisson and Gaussian, single smooths and additive
    models) on 8 threads at once against the same 8 in series, as a speed-up
    (target >= 3x on an 8-core machine with nothing else running), and whether
    the threaded results equal the serial ones bit for bit;
  - the small reference-size fits (n <= 2000) timed with the machine idle and
    with every core busy in a spin loop (target: busy within 1.5x of idle),
    beside a plain CPU loop as the control for what the scheduler alone costs.

    python bench/bench_concurrency.py
"""

import json
import multiprocessing
import os
import statistics
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blas_info import quarn_blas  # noqa: E402

import quarn._quarn_native as native  # noqa: E402


def dataset(seed, n, family, columns=2):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, columns))
    eta = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    if family == "gaussian":
        return x, eta + rng.normal(0.0, 0.5, n)
    if family == "binomial":
        return x, (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    if family == "gamma":
        return x, rng.gamma(5.0, np.exp(0.5 * eta) / 5.0)
    return x, rng.poisson(np.exp(eta)).astype(float)


# ---- 8 fits on 8 threads ------------------------------------------------------

CONCURRENT_N = 20_000
CONCURRENT_JOBS = [
    (fitter, family, seed)
    for seed, (fitter, family) in enumerate(
        [(f, fam) for f in ("fit", "fit_additive") for fam in ("gaussian", "poisson")] * 2
    )
]


def concurrent_job(job):
    fitter, family, seed = job
    x, y = dataset(seed, CONCURRENT_N, family)
    if fitter == "fit":
        model = native.fit(family, x, y, k=20)
    else:
        model = native.fit_additive(family, x, y, [(0, "cr", 12), (1, "cr", 8)])
    return model.beta, model.reml_value


def concurrency_case():
    start = time.perf_counter()
    serial = [concurrent_job(job) for job in CONCURRENT_JOBS]
    serial_s = time.perf_counter() - start

    results = [None] * len(CONCURRENT_JOBS)
    barrier = threading.Barrier(len(CONCURRENT_JOBS) + 1)

    def work(i):
        barrier.wait()
        results[i] = concurrent_job(CONCURRENT_JOBS[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(CONCURRENT_JOBS))]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    threaded_s = time.perf_counter() - start
    identical = all(np.array_equal(a[0], b[0]) and a[1] == b[1] for a, b in zip(serial, results))
    return {
        "case": "8_fits_on_8_threads",
        "n": CONCURRENT_N,
        "cores": os.cpu_count(),
        "serial_s": round(serial_s, 4),
        "threaded_s": round(threaded_s, 4),
        "speedup": round(serial_s / threaded_s, 2),
        "target_speedup": 3.0,
        "bit_identical": identical,
    }


# ---- small fits, idle and busy ---------------------------------------------------

SMALL_CASES = [
    ("fit", "gaussian", 500),
    ("fit", "gaussian", 2000),
    ("fit", "poisson", 500),
    ("fit", "poisson", 2000),
    ("fit", "binomial", 2000),
    ("fit", "gamma", 2000),
    ("fit_additive", "poisson", 1000),
]


def small_fit(case):
    fitter, family, n = case
    x, y = dataset(7, n, family, columns=3)
    if fitter == "fit":
        return lambda: native.fit(family, x, y, k=10)
    return lambda: native.fit_additive(family, x, y, [(j, "cr", 10) for j in range(3)])


def cpu_loop():
    """A few milliseconds of plain single-threaded work: the control, whose
    busy/idle ratio is what the scheduler alone costs on this machine."""
    total = 0.0
    for i in range(50_000):
        total += i * 0.5
    return total


def time_small_fits(repeats=15):
    calls = {"%s_%s_n%d" % case: small_fit(case) for case in SMALL_CASES}
    calls["control_cpu_loop"] = cpu_loop
    out = {}
    for name, call in calls.items():
        call()  # warm-up
        seconds = []
        for _ in range(repeats):
            start = time.perf_counter()
            call()
            seconds.append(time.perf_counter() - start)
        out[name] = statistics.median(seconds)
    return out


def spin(stop):
    while not stop.is_set():
        pass


def small_fits_case():
    idle = time_small_fits()
    stop = multiprocessing.Event()
    spinners = [multiprocessing.Process(target=spin, args=(stop,), daemon=True) for _ in range(os.cpu_count())]
    for p in spinners:
        p.start()
    try:
        time.sleep(0.5)
        busy = time_small_fits()
    finally:
        stop.set()
        for p in spinners:
            p.join(timeout=5)
    rows = {
        name: {"idle_ms": round(1e3 * idle[name], 2), "busy_ms": round(1e3 * busy[name], 2),
               "busy_over_idle": round(busy[name] / idle[name], 2)}
        for name in idle
    }
    worst = max(r["busy_over_idle"] for name, r in rows.items() if name != "control_cpu_loop")
    return {"case": "small_fits_idle_vs_busy", "fits": rows, "worst_busy_over_idle": worst,
            "meets_target": worst <= 1.5}


def main():
    print(json.dumps({"blas": quarn_blas()}), flush=True)
    print(json.dumps(concurrency_case()), flush=True)
    print(json.dumps(small_fits_case()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
