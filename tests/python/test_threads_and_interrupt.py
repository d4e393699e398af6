"""Fits on many threads at once, under any BLAS thread setting, and Ctrl-C.

quarn's BLAS runs every call on the calling thread and starts no worker
threads, so a fit's numbers do not depend on how many other fits run beside it
or on OPENBLAS_NUM_THREADS; and a long fit checks for a pending
KeyboardInterrupt between its iterations and between its terms and penalties.
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import quarn._quarn_native as native
from sigint_child import interrupt_fit


def dataset(seed, n, family):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, 2))
    eta = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    if family == "gaussian":
        # A response far from zero: the residual sums cancel, where a change of
        # summation order would show first.
        y = 1e4 + eta + rng.normal(0.0, 0.3, n)
    else:
        y = rng.poisson(np.exp(eta)).astype(float)
    return x, y


def summary(model):
    """Every number a fit returns that a rounding difference would move."""
    return {
        "beta": model.beta,
        "vcov": model.vcov(),
        "rho": model.rho,
        "reml_value": model.reml_value,
        "scale": model.scale,
        "edf_total": model.edf_total,
        "edf_per_term": model.edf_per_term,
    }


def assert_bit_identical(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(np.asarray(a[key]), np.asarray(b[key]), err_msg=key)


# Eight different fits: single smooths and additive models, Gaussian and Poisson.
JOBS = [
    (fitter, family, seed)
    for seed, (fitter, family) in enumerate(
        [(f, fam) for f in ("fit", "fit_additive") for fam in ("gaussian", "poisson")] * 2
    )
]


def run_job(job, n=4000):
    fitter, family, seed = job
    x, y = dataset(seed, n, family)
    if fitter == "fit":
        return summary(native.fit(family, x, y, k=15))
    return summary(native.fit_additive(family, x, y, [(0, "cr", 10), (1, "cr", 6)]))


def test_eight_fits_on_eight_threads_match_the_serial_fits_bit_for_bit():
    serial = [run_job(job) for job in JOBS]
    start = threading.Barrier(len(JOBS))
    results = [None] * len(JOBS)
    errors = []

    def work(i):
        try:
            start.wait()  # all eight fits run at once
            results[i] = run_job(JOBS[i])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(JOBS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for s, p in zip(serial, results):
        assert_bit_identical(s, p)


FIT_AND_DUMP = """
    import pickle, sys
    sys.path.insert(0, {here!r})
    from test_threads_and_interrupt import JOBS, run_job
    sys.stdout.buffer.write(pickle.dumps([run_job(job, n=20_000) for job in JOBS[:4]]))
"""


# At n = 2e4 the products are large enough for a threaded BLAS to split them.
def test_a_fit_is_bit_identical_whatever_the_openblas_thread_count():
    import pickle

    here = os.path.dirname(os.path.abspath(__file__))
    outputs = []
    for threads in ("1", "8"):
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(FIT_AND_DUMP.format(here=here))],
            capture_output=True,
            timeout=300,
            env={**os.environ, "OPENBLAS_NUM_THREADS": threads},
        )
        assert done.returncode == 0, done.stderr.decode()
        outputs.append(pickle.loads(done.stdout))
    for a, b in zip(*outputs):
        assert_bit_identical(a, b)


# A Poisson fit with three cubic regression splines and a thin-plate smooth
# of two covariates (p = 112) on 2e5 rows: about 4 s on this machine kind
# without an interrupt, so the signal lands inside the fit; it holds about
# 300 MB.  (The thin-plate term keeps the design on its stored matrix: the
# same fit of cubic regression splines alone now takes well under a second.)
LONG_FIT = """
    rng = np.random.default_rng(3)
    n = 200_000
    x = rng.uniform(0.0, 1.0, size=(n, 4))
    eta = np.sin(2.0 * np.pi * x[:, 0]) + np.cos(3.0 * x[:, 1]) + x[:, 2] ** 2
    y = rng.poisson(np.exp(eta)).astype(float)
    terms = [(j, "cr", 25) for j in range(3)] + [((2, 3), "tp", 40)]
    call = lambda: native.fit_additive("poisson", x, y, terms)
"""


def test_sigint_during_a_long_fit_raises_keyboard_interrupt_within_seconds():
    out, err, waited = interrupt_fit(LONG_FIT, after=1.0, timeout=30)  # well inside the fit
    assert out == "KeyboardInterrupt", err
    assert err == ""
    assert waited < 3.0


# A Gaussian model of 120 cr smooths, one per covariate (p = 841, 120
# smoothing parameters; about 20 s without an interrupt): its design holds 120
# penalties of order p, each with an eigendecomposition, and every evaluation
# of the criterion loops over them.  The signal lands in the design build, in
# the first evaluations and in the search.  The parent ignores SIGINT meanwhile,
# as a test run started in the background does: the child sets its own handler.
MANY_SMOOTHS = """
    rng = np.random.default_rng(0)
    n = 2000
    x = rng.uniform(size=(n, 120))
    y = np.sin(6.0 * x[:, 0]) + x[:, 1] + rng.normal(0.0, 0.3, n)
    call = lambda: native.fit_additive("gaussian", x, y, [(j, "cr", 8) for j in range(120)])
"""


@pytest.mark.parametrize("after", [0.3, 1.5, 4.0])
def test_sigint_stops_a_fit_of_many_smooths_within_a_second(after):
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        out, err, waited = interrupt_fit(MANY_SMOOTHS, after=after)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert out == "KeyboardInterrupt", err
    assert err == ""
    assert waited < 1.0


# A negative-binomial fit on 1e6 rows (several seconds without an interrupt,
# about 330 MB): its profile search scores the whole data set at each θ probe
# without an inner fit, so Ctrl-C is looked for between those passes too.
NEGBIN_FIT = """
    rng = np.random.default_rng(1)
    n = 1_000_000
    x = rng.uniform(size=(n, 1))
    y = rng.negative_binomial(3, 3.0 / (3.0 + np.exp(1.0 + np.sin(6.0 * x[:, 0])))).astype(float)
    call = lambda: native.fit("nb", x, y, k=10)
"""


@pytest.mark.parametrize("after", [0.5, 1.5, 3.0])
def test_sigint_stops_a_negative_binomial_fit_within_a_second(after):
    out, err, waited = interrupt_fit(NEGBIN_FIT, after=after)
    assert out == "KeyboardInterrupt", err
    assert err == ""
    assert waited < 1.0


COUNT_THREADS = """
    import os
    import numpy as np  # NumPy's own BLAS and its threads come first

    def threads():
        return len(os.listdir("/proc/self/task"))

    before, cpus = threads(), os.sched_getaffinity(0)
    env = dict(os.environ)
    import quarn

    after_import = threads()
    rng = np.random.default_rng(1)
    x = rng.uniform(size=(3000, 2))
    quarn.fit_additive("poisson", x, rng.poisson(2.0, 3000).astype(float), [(0, "cr", 12), (1, "cr", 6)])
    print(before, after_import, threads(), os.sched_getaffinity(0) == cpus, dict(os.environ) == env)
"""


@pytest.mark.parametrize("openblas_threads", [None, "4"])
def test_importing_quarn_starts_no_blas_threads(openblas_threads):
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    if openblas_threads is not None:
        env["OPENBLAS_NUM_THREADS"] = openblas_threads
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(COUNT_THREADS)], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 0, done.stderr
    before, after_import, after_fit, same_cpus, same_env = done.stdout.split()
    # Neither the import nor a fit adds a thread; the importing thread's CPU
    # set and the environment are as they were.
    assert after_import == before and after_fit == before
    assert same_cpus == "True" and same_env == "True"
