"""Random-effect terms with many levels under an address-space limit.

A re term with L levels is an n x L block of the design and an L x L
penalty.  Each call runs in a child whose address space is limited (standing
in for a smaller machine): it must never end the process, and a call that
cannot run is refused before its work, in seconds, naming the matrix (or the
fit's working memory) that does not fit.  The limit makes every refusal cheap:
nothing of the refused size is ever allocated, so the children stay small.
"""

import json
import re
import subprocess
import sys
import textwrap

import pytest
from sigint_child import interrupt_fit

GiB = 2**30

CHILD = """
import json, resource, time
resource.setrlimit(resource.RLIMIT_AS, ({limit},) * 2)
import numpy as np
import quarn._quarn_native as native
rng = np.random.default_rng(0)
n, levels = {n}, {levels}
g = rng.integers(0, levels, n)[:, None].astype(float)
y = rng.standard_normal(n)
gx = np.column_stack([g[:, 0], rng.uniform(size=n)])
counts = np.abs(np.round(y))
p = len(np.unique(g)) + 1
start = time.monotonic()
try:
    {call}
    outcome, message = "fit", ""
except ValueError as e:
    outcome, message = "ValueError", str(e)
print(json.dumps({{"outcome": outcome, "message": message, "seconds": time.monotonic() - start, "p": p}}))
"""

ADDITIVE_GAUSSIAN = 'native.fit_additive("gaussian", g, y, [(0, "re")])'
ADDITIVE_POISSON = 'native.fit_additive("poisson", g, counts, [(0, "re")])'
GAULSS = 'native.fit_gaulss(g, y, [(0, "re")], [(0, "re")])'
SINGLE_GAUSSIAN = 'native.fit("gaussian", g, y, design="re")'
SINGLE_POISSON = 'native.fit("poisson", g, counts, design="re")'
ADDITIVE_RE_CR = 'native.fit_additive("gaussian", gx, y, [(0, "re"), (1, "cr", 10)])'

DESIGN = r"additive design of {n} x {p} with 1 penalties of {p} x {p} is too large to allocate"

# (call, n, levels, limit in GiB, the refusal (None: the call fits)); {n},
# {p} (levels present + 1) and {p_cr} (p with a cr term of k = 10) are filled in.
ROWS = [
    # The design (n x p) and its penalty (p x p) are refused from the level
    # count, before any of either is allocated.
    pytest.param(ADDITIVE_GAUSSIAN, 50_000, 50_000, 6, DESIGN, id="additive-gaussian-5e4-6GiB"),
    pytest.param(ADDITIVE_GAUSSIAN, 100_000, 100_000, 6, DESIGN, id="additive-gaussian-1e5-6GiB"),
    pytest.param(ADDITIVE_POISSON, 100_000, 100_000, 6, DESIGN, id="additive-poisson-1e5-6GiB"),
    pytest.param(GAULSS, 100_000, 100_000, 6, "invalid parameter: " + DESIGN, id="gaulss-1e5-6GiB"),
    pytest.param(ADDITIVE_GAUSSIAN, 50_000, 50_000, 8, DESIGN, id="additive-gaussian-5e4-8GiB"),
    # The streamed design holds only the p x p penalty; the fit's p x p work
    # arrays are what cannot fit, and the refusal names them.
    pytest.param(SINGLE_GAUSSIAN, 20_000, 20_000, 6, r"working memory \(n={n}, p={p}\)", id="single-gaussian-2e4-6GiB"),
    pytest.param(SINGLE_GAUSSIAN, 100_000, 10_000, 3, r"working memory \(n={n}, p={p}\)", id="single-gaussian-1e5-1e4-3GiB"),
    # The penalty itself cannot fit: it is the matrix named.
    pytest.param(SINGLE_GAUSSIAN, 100_000, 30_000, 6, r"^re penalty of {p} x {p} doubles is too large to allocate$",
                 id="single-gaussian-1e5-3e4-6GiB"),
    pytest.param(SINGLE_POISSON, 100_000, 30_000, 6,
                 r"^re design of {n} x {p} with 1 penalties of {p} x {p} is too large to allocate$",
                 id="single-poisson-1e5-3e4-6GiB"),
    # The design fits but the fit's working memory does not: the identity
    # penalty needs no eigendecomposition, so the design is built in well
    # under a second and the fit's own check refuses it.
    pytest.param(ADDITIVE_GAUSSIAN, 10_000, 10_000, 2, r"working memory \(n={n}, p={p}\)",
                 id="additive-gaussian-1e4-2GiB"),
    # With a cr term beside it, the design would decompose the cr penalty at
    # order p (minutes): the fit's memory is checked before the design is
    # built instead.
    # (The limit leaves room for the design, n x p and four p x p, but not
    # for the fit's penalties, Hessian, factor and inverse beside it.)
    pytest.param(ADDITIVE_RE_CR, 10_000, 10_000, 2.5,
                 r"^fit_additive needs about \d+ bytes of working memory \(n={n}, p={p_cr}\)",
                 id="additive-re-cr-1e4-2.5GiB"),
    # Many levels that do fit are fitted.
    pytest.param(ADDITIVE_POISSON, 20_000, 300, 4, None, id="additive-poisson-300-levels-fits"),
    pytest.param(SINGLE_GAUSSIAN, 100_000, 300, 6, None, id="single-gaussian-300-levels-fits"),
]


@pytest.mark.parametrize("call, n, levels, limit, refusal", ROWS)
def test_random_effects_too_large_are_refused_in_seconds_and_never_abort(call, n, levels, limit, refusal):
    script = textwrap.dedent(CHILD).format(limit=int(limit * GiB), n=n, levels=levels, call=call)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    if refusal is None:
        assert result["outcome"] == "fit", result
        return
    assert result["outcome"] == "ValueError", result
    assert re.search(refusal.format(n=n, p=result["p"], p_cr=result["p"] + 9), result["message"]), result
    assert result["seconds"] < 30.0, result


def test_an_additive_fit_of_many_levels_stops_on_ctrl_c():
    # About 2500 coefficients: the design is built in well under a second
    # (its identity penalty needs no eigendecomposition) and the fit runs on
    # for minutes, most of them in inverses of the penalised Hessian of order
    # p, tens of seconds each, which look for an interruption between rows.
    setup = """
    rng = np.random.default_rng(0)
    g = rng.integers(0, 4000, 4000)[:, None].astype(float)
    y = rng.standard_normal(4000)
    call = lambda: native.fit_additive("gaussian", g, y, [(0, "re")])
    """
    out, err, waited = interrupt_fit(setup, after=3.0)
    assert out.splitlines()[-1] == "KeyboardInterrupt", err
    assert waited < 1.0
