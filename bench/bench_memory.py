"""The working-memory estimate of each fit path against the memory it really takes.

Every fit entry refuses, before its heavy work, a fit whose working memory is
more than the process can still allocate.  The design and the entry's copies
of the caller's arrays exist by then (they are mapped, so the limit has
counted them), and the estimate covers what the fit allocates beyond them.
Each case runs in a fresh interpreter on the test extension's copies of the
fit functions (tests/python/native_hooks.py, built on first use), whose check
records its estimate and restarts the kernel's peak resident size (VmHWM):
the growth of that peak over the resident size at the check is the growth of
the work the estimate covers.  Printed per case: what the call held at the
check (over the resident size once the data existed), that growth, the
estimate, estimate / growth (at most 2 where the fit's own arrays dominate the
growth; a few MB of growth are dominated by the estimate's fixed 2 MiB for
small buffers instead), and the growth of the whole call.

    python bench/bench_memory.py              # all cases
    python bench/bench_memory.py CASE ...     # only the named cases
    python bench/bench_memory.py --json       # one JSON line per case
"""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]

# name -> (n, setup code, fit call).  The setup makes x and y from n and the
# random generator rng; the call uses the fit functions by their names.
CASES = {
    "gaussian_cr_streamed": (2_000_000, "x = rng.uniform(size=(n, 1)); y = np.sin(6 * x[:, 0]) + rng.normal(size=n)",
                             "fit('gaussian', x, y, k=20)"),
    "gaussian_cr300_streamed": (1_000_000,
                                "x = rng.uniform(size=(n, 1)); y = np.sin(6 * x[:, 0]) + rng.normal(size=n)",
                                "fit('gaussian', x, y, k=300)"),
    "gaussian_cr2000_streamed": (200_000,
                                 "x = rng.uniform(size=(n, 1)); y = np.sin(6 * x[:, 0]) + rng.normal(size=n)",
                                 "fit('gaussian', x, y, k=2000)"),
    "poisson_cr": (1_000_000, "x = rng.uniform(size=(n, 1)); y = rng.poisson(np.exp(np.sin(6 * x[:, 0]))).astype(float)",
                   "fit('poisson', x, y, k=20)"),
    "gaussian_additive": (400_000, "x = rng.uniform(size=(n, 4)); y = np.sin(6 * x[:, 0]) + x[:, 1] + rng.normal(size=n)",
                          "fit_additive('gaussian', x, y, [(j, 'cr', 10) for j in range(4)])"),
    "poisson_additive_10": (200_000,
                            "x = rng.uniform(size=(n, 10)); y = rng.poisson(np.exp(np.sin(6 * x[:, 0]))).astype(float)",
                            "fit_additive('poisson', x, y, [(j, 'cr', 20) for j in range(10)])"),
    "poisson_re_200": (200_000,
                       "x = rng.integers(0, 200, n)[:, None].astype(float); y = rng.poisson(2.0, n).astype(float)",
                       "fit('poisson', x, y, design='re')"),
    "gaussian_re_1000": (100_000,
                         "x = rng.integers(0, 1000, n)[:, None].astype(float); y = rng.normal(size=n)",
                         "fit('gaussian', x, y, design='re')"),
    "poisson_re_1000": (40_000,
                        "x = rng.integers(0, 1000, n)[:, None].astype(float); y = rng.poisson(2.0, n).astype(float)",
                        "fit('poisson', x, y, design='re')"),
    "poisson_additive_re_4x250": (40_000,
                                  "x = rng.integers(0, 250, (n, 4)).astype(float); y = rng.poisson(2.0, n).astype(float)",
                                  "fit_additive('poisson', x, y, [(j, 're') for j in range(4)])"),
    "poisson_additive_re_10x100": (20_000,
                                   "x = rng.integers(0, 100, (n, 10)).astype(float); y = rng.poisson(2.0, n).astype(float)",
                                   "fit_additive('poisson', x, y, [(j, 're') for j in range(10)])"),
    "gaussian_additive_re_1000": (40_000,
                                  "x = rng.integers(0, 1000, n)[:, None].astype(float); y = rng.normal(size=n)",
                                  "fit_additive('gaussian', x, y, [(0, 're')])"),
    "poisson_te": (200_000,
                   "x = rng.uniform(size=(n, 2)); y = rng.poisson(np.exp(np.sin(3 * x[:, 0]) * x[:, 1])).astype(float)",
                   "fit_additive('poisson', x, y, [((0, 1), 'te', (6, 6))])"),
    "tweedie_cr": (300_000, "x = rng.uniform(size=(n, 1)); y = rng.poisson(np.exp(np.sin(6 * x[:, 0]))).astype(float)",
                   "fit('tweedie', x, y, k=20)"),
    "scat_cr": (300_000, "x = rng.uniform(size=(n, 1)); y = np.sin(6 * x[:, 0]) + rng.standard_t(5, size=n)",
                "fit('scat', x, y, k=20)"),
    "negbin_cr": (300_000, "x = rng.uniform(size=(n, 1)); y = rng.poisson(np.exp(np.sin(6 * x[:, 0]))).astype(float)",
                  "fit('negbin', x, y, k=20)"),
    "ocat_r4": (200_000, "x = rng.uniform(size=(n, 1)); y = rng.integers(1, 5, n).astype(float)",
                "fit('ocat', x, y, k=10, r=4)"),
    "ocat_r30": (40_000, "x = rng.uniform(size=(n, 1)); y = rng.integers(1, 31, n).astype(float)",
                 "fit('ocat', x, y, k=10, r=30)"),
    "elf_cr": (300_000, "x = rng.uniform(size=(n, 1)); y = np.sin(6 * x[:, 0]) + rng.normal(size=n)",
               "fit('elf', x, y, k=20)"),
    "elf_cr60": (200_000, "x = rng.uniform(size=(n, 1)); y = np.sin(6 * x[:, 0]) + rng.normal(size=n)",
                 "fit('elf', x, y, k=60)"),
    "elf_additive_4": (200_000, "x = rng.uniform(size=(n, 4)); y = np.sin(6 * x[:, 0]) + rng.normal(size=n)",
                       "fit_additive('elf', x, y, [(j, 'cr', 10) for j in range(4)])"),
    "shash_four_blocks": (200_000, "x = rng.uniform(size=(n, 4)); y = np.sin(6 * x[:, 0]) + (0.5 + x[:, 1]) * rng.normal(size=n)",
                       "fit_shash([(0, 'cr', 40)], [(1, 'cr', 20)], [(2, 'cr', 10)], [(3, 'cr', 10)], x, y)"),
    "gaulss_cr": (300_000, "x = rng.uniform(size=(n, 2)); y = np.sin(6 * x[:, 0]) + (0.5 + x[:, 1]) * rng.normal(size=n)",
                  "fit_gaulss(x, y, [(0, 'cr', 20)], [(1, 'cr', 10)])"),
    "shash_cr": (200_000, "x = rng.uniform(size=(n, 2)); y = np.sin(6 * x[:, 0]) + (0.5 + x[:, 1]) * rng.normal(size=n)",
                 "fit_shash([(0, 'cr', 20)], [(1, 'cr', 10)], [], [], x, y)"),
}

CHILD = """
import json, sys
import numpy as np
sys.path.insert(0, {tests!r})
from native_hooks import hooks as native
# The test extension's copies of the fit functions, whose checks are recorded.
fit, fit_additive = native._test_recorded_fit, native._test_recorded_fit_additive
fit_gaulss, fit_shash = native._test_recorded_fit_gaulss, native._test_recorded_fit_shash
n = {n}
rng = np.random.default_rng(1)
{setup}

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0

# VmHWM restarts from the present resident size (clear_refs 5) here and at
# the entry's check of the fit's working memory.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
native._test_fit_memory_records()
before = status("VmRSS")
{call}
peak = status("VmHWM")
records = native._test_fit_memory_records()
print(json.dumps({{"n": n, "before": before, "peak": peak, "records": records}}))
"""


def child_env():
    """The environment of a measured child.  glibc raises its mmap threshold
    as large blocks are freed and keeps freed heap memory resident, so a fit
    would reuse pages the data's creation left behind and its growth would
    read low; fixed thresholds give every large block fresh pages and return
    freed ones, so that the peak is what the fit holds at once."""
    env = dict(os.environ)
    env["MALLOC_MMAP_THRESHOLD_"] = "131072"
    env["MALLOC_TRIM_THRESHOLD_"] = "131072"
    return env


def run_case(name, n=None):
    default_n, setup, call = CASES[name]
    n = default_n if n is None else n
    code = textwrap.dedent(CHILD.format(tests=str(ROOT / "tests" / "python"), n=n, setup=setup, call=call))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=child_env())
    if done.returncode != 0:
        raise RuntimeError(f"{name} failed:\n{done.stderr}")
    row = json.loads(done.stdout.strip().splitlines()[-1])
    if not row["records"]:
        raise RuntimeError(f"{name}: the fit made no working-memory check")
    # The first check is the entry's, which covers the rest of the call: its
    # estimate against the peak growth after it.
    need, at_check, _ = row["records"][0]
    whole_peak = max([row["peak"]] + [r[2] for r in row["records"]])
    row.update(case=name, call=call, need=need, growth=row["peak"] - at_check, held=at_check - row["before"],
               whole_growth=whole_peak - row["before"], checks=len(row["records"]))
    row["ratio"] = need / row["growth"] if row["growth"] > 0 else float("inf")
    return row


def main(argv):
    as_json = "--json" in argv
    names = [a for a in argv if not a.startswith("--")] or list(CASES)
    if not as_json:
        print(f"{'case':22} {'n':>9} {'held MB':>8} {'growth MB':>10} {'estimate MB':>12} {'ratio':>6} "
              f"{'whole call MB':>14}")
    for name in names:
        row = run_case(name)
        if as_json:
            print(json.dumps(row), flush=True)
        else:
            mb = 1e-6
            print(f"{name:22} {row['n']:9d} {row['held'] * mb:8.1f} {row['growth'] * mb:10.1f} "
                  f"{row['need'] * mb:12.1f} {row['ratio']:6.2f} {row['whole_growth'] * mb:14.1f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
