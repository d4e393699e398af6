"""The working memory a fit entry charges before its work, against the memory
the work really takes, and fits whose memory fits being let through.

Each case runs in a fresh interpreter (bench/bench_memory.py): the entry's
check records its estimate and restarts the kernel's peak resident size, so
the growth of that peak is the growth of the work the estimate covers."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

from native_hooks import subprocess_env

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import bench_memory  # noqa: E402

# (case, n, upper): the estimate must cover the measured growth and, where the
# fit's own arrays dominate the growth, stay within `upper` times it.  The
# sinh-arcsinh fit sums its likelihood over blocks of rows and reuses freed
# memory for the rest, so its few MB of growth bound the estimate only from below.
CASES = [
    ("poisson_cr", 400_000, 2.0),
    ("poisson_additive_10", 200_000, 2.0),
    ("poisson_additive_re_4x250", 20_000, 2.0),
    ("gaussian_re_1000", 20_000, 2.0),
    ("gaussian_additive_re_1000", 40_000, 2.0),
    ("poisson_te", 200_000, 2.0),
    ("tweedie_cr", 150_000, 2.0),
    ("ocat_r30", 10_000, 2.0),
    ("elf_cr", 150_000, 2.0),
    ("gaulss_cr", 200_000, 2.0),
    ("shash_cr", 100_000, None),
]


@pytest.mark.parametrize("case, n, upper", CASES, ids=[c[0] for c in CASES])
def test_the_estimate_covers_the_peak_of_the_work_and_not_much_more(case, n, upper):
    row = bench_memory.run_case(case, n)
    assert row["need"] >= row["growth"], row
    if upper is not None:
        assert row["need"] <= upper * row["growth"], row


# Fits whose work fits what the address space leaves, each in an interpreter
# whose limit is its present mappings plus `room` MiB once the data exist.  The
# streamed Gaussian fit never stores its basis (n x k = 1.6 GB here); the
# Poisson fit holds its 160 MB design once and about 80 MB of working arrays.
ROOM_CASES = [
    ("fit('gaussian', x, y, k=40)", 5_000_000, 1024),
    ("fit('poisson', x, np.round(np.exp(x[:, 0])), k=20)", 1_000_000, 640),
]

LIMITED = """
import resource
import numpy as np
import quarn._quarn_native as native
from quarn._quarn_native import fit
rng = np.random.default_rng(0)
n = {n}
x = rng.uniform(size=(n, 1))
y = np.sin(6 * x[:, 0]) + rng.normal(size=n)
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
limit = mapped + ({room} << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
model = {call}
print("fitted", len(model.beta))
"""


@pytest.mark.parametrize("call, n, room", ROOM_CASES, ids=["gaussian_streamed", "poisson_stored"])
def test_a_fit_whose_memory_fits_is_let_through(call, n, room):
    code = textwrap.dedent(LIMITED.format(call=call, n=n, room=room))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=subprocess_env())
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("fitted"), done.stdout
