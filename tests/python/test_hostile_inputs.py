"""Hostile and degenerate calls: counts that would need more memory than the
process may take, data that leave nothing to fit, predictors with more
coefficients than rows, responses whose squares leave the double range,
prediction rows far outside the data, and saved random-effect levels that no
fit can produce.  Each is refused with a ValueError that says what is wrong, or
answered with numbers where numbers exist; none ends the interpreter."""

import json
import re
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quarn._quarn_native as native

RNG = np.random.default_rng(0)
N = 120
X = RNG.uniform(size=(N, 2))
TERMS = [(0, "cr", 8), (1, "cr", 5)]
F = np.sin(2.0 * np.pi * X[:, 0]) + 0.5 * X[:, 1]
Y_REAL = F + 0.3 * RNG.standard_normal(N)
Y_COUNT = RNG.poisson(np.exp(0.5 + F)).astype(float)
Y_CAT = RNG.integers(1, 5, N).astype(float)
Y_BINARY = (Y_REAL > 0.3).astype(float)
Y_POSITIVE = np.exp(0.3 * Y_REAL)

# family name, its label in messages, response, shape arguments
FAMILIES = [
    ("gaussian", "Gaussian", Y_REAL, {}),
    ("binomial", "Bernoulli", Y_BINARY, {}),
    ("poisson", "Poisson", Y_COUNT, {}),
    ("quasipoisson", "QuasiPoisson", Y_COUNT, {}),
    ("Gamma", "Gamma", Y_POSITIVE, {}),
    ("inverse_gaussian", "InverseGaussian", Y_POSITIVE, {}),
    ("negbin", "NegBin", Y_COUNT, {}),
    ("tweedie", "Tweedie", Y_COUNT, {}),
    ("scat", "scat/TDist", Y_REAL, {}),
    ("ocat", "Ocat", Y_CAT, {"r": 4}),
]


# ---- counts that size memory ---------------------------------------------------

def test_an_ocat_r_beyond_memory_is_refused_at_once_naming_its_size():
    start = time.perf_counter()
    with pytest.raises(ValueError) as info:
        native.fit("ocat", X, Y_CAT, r=10**6)
    assert time.perf_counter() - start < 2.0
    found = re.fullmatch(
        r"Ocat fit with r=1000000 needs about (\d+) bytes of working memory \(n=120, p=10\); "
        r"only (\d+) bytes can be allocated", str(info.value))
    assert found, str(info.value)
    needed, allowed = int(found[1]), int(found[2])
    # At least the per-observation second derivatives over pairs of cut points.
    assert needed >= 8 * 120 * (10**6 - 2) ** 2 and needed > allowed


# Each call in a fresh interpreter whose address space is capped at 4 GiB:
# before the sizes were checked against that cap, the ocat calls aborted the
# process on a failed allocation.
SIZE_CASES = [
    ("fit('ocat', x, y, r=5000)", "Ocat fit with r=5000 needs about"),
    ("fit_additive('ocat', x, y, [(0, 'cr', 8), (1, 'cr', 5)], r=3000)", "Ocat fit with r=3000 needs about"),
    ("fit_additive('gaussian', x, y, [((0, 1), 'te', (300, 300))])", "additive design of 120 x 90000"),
    ("fit('poisson', x, np.round(10 * x[:, 0]), k=100000)", "cr penalty of 100000 x 100000 doubles"),
    ("fit_additive('poisson', rng.uniform(size=(120, 20000)), np.round(10 * x[:, 0]), "
     "[(j, 'linear') for j in range(20000)])",
     "Poisson fit needs about"),
    ("fit('gaussian', x, y).evaluate_reml_at_ocat(y, x, np.zeros(1 + 10**7), 10**7 + 2, [8])",
     "evaluate_reml_at_ocat with n_cats=10000002 needs about"),
]

LIMITED = """
import resource
import numpy as np
import quarn._quarn_native as native
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
rng = np.random.default_rng(0)
x = rng.uniform(size=(120, 2))
y = rng.integers(1, 5, 120).astype(float)
try:
    native.{call}
    print("fitted")
except ValueError as e:
    print("ValueError:", e)
"""


@pytest.mark.parametrize("call, message", SIZE_CASES)
def test_sizes_beyond_an_address_space_limit_are_refused_before_allocating(call, message):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(LIMITED.format(call=call))],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ValueError: " + message), done.stdout
    assert "too large to allocate" in done.stdout or "bytes can be allocated" in done.stdout


# ---- nothing to fit -------------------------------------------------------------

@pytest.mark.parametrize("name, label, y, shape", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_no_rows_and_no_positive_weight_are_refused_before_fitting(name, label, y, shape):
    for call in (lambda: native.fit_additive(name, np.empty((0, 2)), np.empty(0), TERMS, **shape),
                 lambda: native.fit(name, np.empty((0, 2)), np.empty(0), **shape)):
        with pytest.raises(ValueError, match=f"^{re.escape(label)} needs at least one observation; got n=0$"):
            call()
    with pytest.raises(ValueError) as info:
        native.fit_additive(name, X, y, TERMS, weights=np.zeros(N), **shape)
    assert str(info.value) == f"{label} needs a positive prior weight; all 120 prior weights are 0"
    # One positive weight is something to fit: the check looks at every weight.
    w = np.zeros(N)
    w[::2] = 1.0
    assert native.fit_additive(name, X, y, TERMS, weights=w, **shape).n == N


@pytest.mark.parametrize("name, label, what", [("negbin", "NegBin", "theta"), ("tweedie", "Tweedie", "its dispersion")])
def test_shape_families_refuse_a_response_without_a_positive_value(name, label, what):
    message = f"^{label} needs a positive response to estimate {what}; every y of positive weight is 0$"
    with pytest.raises(ValueError, match=message):
        native.fit(name, X, np.zeros(N))
    # The positive values carry no weight: still nothing to estimate the shape from.
    y = np.where(np.arange(N) < 60, 0.0, Y_COUNT + 1.0)
    with pytest.raises(ValueError, match=message):
        native.fit(name, X, y, weights=(np.arange(N) < 60).astype(float))
    assert native.fit(name, X, y).converged


def test_reml_diagnostics_report_an_unconverged_inner_fit_instead_of_raising():
    model = native.fit("gaussian", X, Y_REAL)
    d = model.evaluate_reml_at_ocat(Y_CAT, X, np.array([-30.0, -30.0, 6.0, 6.0]), 4, [8, 6])
    assert d["converged"] is False and d["iters"] == 50
    assert len(d["grad_rho"]) == 2 and np.isfinite(d["score"])
    # A converged point still gives the same dictionary as before.
    ok = model.evaluate_reml_at_ocat(Y_CAT, X, np.zeros(4), 4, [8, 6])
    assert ok["converged"] is True and np.all(np.isfinite(ok["grad_rho"]))


# ---- location-scale models ---------------------------------------------------------

X_FEW = X[:5]
Y_FEW = Y_REAL[:5]
ROWS_MESSAGE = "{prefix}: the {block} predictor has 10 coefficients but there are only 5 rows; " \
               "it needs at least as many rows as coefficients"
PREDICTOR_ROW_CASES = [
    (lambda: native.fit_gaulss(X_FEW, Y_FEW, [(0, "cr", 10)], [(0, "cr", 3)]),
     "invalid parameter: " + ROWS_MESSAGE.format(prefix="gaulss", block="mu")),
    (lambda: native.fit_gaulss(X_FEW, Y_FEW, [(0, "cr", 3)], [(0, "cr", 10)]),
     "invalid parameter: " + ROWS_MESSAGE.format(prefix="gaulss", block="sigma")),
    (lambda: native.fit_shash([(0, "cr", 10)], [], [], [], X_FEW, Y_FEW),
     ROWS_MESSAGE.format(prefix="fit_shash", block="mu")),
    (lambda: native.fit_shash([], [(0, "cr", 10)], [], [], X_FEW, Y_FEW),
     ROWS_MESSAGE.format(prefix="fit_shash", block="tau")),
]


@pytest.mark.parametrize("call, message", PREDICTOR_ROW_CASES)
def test_location_scale_predictors_with_more_coefficients_than_rows_are_refused(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_penalised_blocks_with_more_coefficients_than_rows_still_fit_where_they_can():
    # A penalised skewness block starts at zero, not from least squares.
    assert native.fit_shash([], [], [(0, "cr", 10)], [], X_FEW, Y_FEW).block_p == (1, 1, 10, 1)
    # Plain families: the penalty makes the system definite.
    assert native.fit("gaussian", X_FEW, Y_FEW, k=10).beta.shape == (10,)


def test_gaulss_names_the_callers_row_whose_square_overflows():
    y = Y_REAL.copy()
    y[3] = 1e300
    with pytest.raises(ValueError) as info:
        native.fit_gaulss(X, y, [(0, "cr", 8)], [(0, "cr", 5)])
    assert str(info.value) == ("invalid parameter: gaulss: y=1e+300 at row 3 lies too far from the other responses: "
                               "the squares of the deviations from their mean exceed the double range")
    # The same data in ordinary units fit.
    y[3] = 30.0
    assert native.fit_gaulss(X, y, [(0, "cr", 8)], [(0, "cr", 5)])[2] > 0


# ---- intervals far outside the data --------------------------------------------------------

X_FAR = np.array([[0.5, 0.5], [1e300, 0.5], [-1e300, 0.5], [0.5, -1e300], [np.nan, 0.5]])


@pytest.fixture(scope="module", params=[f for f in FAMILIES if f[0] != "inverse_gaussian"] +
                [("elf", "ELF", Y_REAL, {})], ids=lambda f: f[0])
def far_model(request):
    name, _, y, shape = request.param
    return native.fit_additive(name, X, y, TERMS, **shape)


def test_intervals_far_outside_the_data_keep_the_prediction_and_never_go_nan(far_model):
    eta = far_model.predict(X_FAR)
    mu = far_model.predict_response(X_FAR)
    number = ~np.isnan(eta)
    assert number.tolist() == [True, True, True, True, False]
    assert np.all(np.abs(eta[1:4]) > 1e290)  # the rows really are far out
    for scale, estimate in (("link", eta), ("response", mu)):
        mean, lo, hi = far_model.predict_ci(X_FAR, 0.95, scale)
        np.testing.assert_array_equal(mean, estimate)
        assert not np.any(np.isnan(lo[number])) and not np.any(np.isnan(hi[number]))
        assert np.all(np.isnan(lo[~number])) and np.all(np.isnan(hi[~number]))
    mean, lo, hi = far_model.predict_ci(X_FAR, 0.95, "link")
    assert np.all(lo[number] <= mean[number]) and np.all(mean[number] <= hi[number])
    # The interval of an ordinary row does not depend on its neighbours.
    np.testing.assert_allclose([a[0] for a in far_model.predict_ci(X_FAR[:1], 0.95, "link")],
                               [mean[0], lo[0], hi[0]], rtol=1e-12)
    diff, dlo, dhi = far_model.predict_diff(X_FAR, X_FAR[:1])
    assert not np.any(np.isnan(dlo[number])) and not np.any(np.isnan(dhi[number]))
    assert np.all(dlo[number] <= diff[number]) and np.all(diff[number] <= dhi[number])


def test_a_bound_beyond_the_double_range_is_infinite():
    model = native.fit("gaussian", X, Y_REAL, k=8)
    x = np.array([[1e307, 0.0], [0.5, 0.0]])
    eta = model.predict(x)
    assert np.all(np.isfinite(eta)) and eta[0] > 1e307
    mean, lo, hi = model.predict_ci(x, 0.999999, "link")
    np.testing.assert_array_equal(mean, eta)
    # eta + z·se passes the largest double; eta − z·se does not.
    assert hi[0] == np.inf and np.isfinite(lo[0]) and lo[0] < eta[0]
    assert np.all(np.isfinite([lo[1], hi[1]]))


# ---- saved random-effect levels -------------------------------------------------------------

@pytest.fixture(scope="module")
def re_model():
    return native.fit_additive("gaussian", np.column_stack([np.round(5 * X[:, 0]), X[:, 1]]), Y_REAL,
                               [(0, "re"), (1, "cr", 5)])


def levels_of(text):
    found = []

    def walk(node):
        if isinstance(node, dict):
            if "levels" in node:
                found.append(node)
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(text)
    assert len(found) == 1
    return found[0]


BAD_LEVELS = [
    ("out of order", [1.0, 0.0, 2.0, 3.0, 4.0, 5.0], "level 1 is 0 after 1"),
    ("repeated", [0.0, 1.0, 2.0, 2.0, 4.0, 5.0], "level 3 is 2 after 2"),
    ("NaN", [0.0, 1.0, 2.0, float("nan"), 4.0, 5.0], "level 3 is NaN after 2"),
    ("infinite", [0.0, 1.0, 2.0, 3.0, 4.0, float("inf")], "level 5 is inf after 4"),
    ("negative zero", [-0.0, 1.0, 2.0, 3.0, 4.0, 5.0], "level 0 is -0"),
]
LEVELS_MESSAGE = "RePredictor: stored levels must be finite and strictly increasing; "


@pytest.mark.parametrize("what, levels, detail", BAD_LEVELS, ids=[c[0] for c in BAD_LEVELS])
def test_loaders_refuse_random_effect_levels_no_fit_produces(re_model, what, levels, detail):
    text = json.loads(re_model.serialize_json())
    good = levels_of(text)["levels"]
    assert good == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    # The JSON form writes a non-finite real as null, which reads back as NaN.
    levels_of(text)["levels"] = [v if np.isfinite(v) else None for v in levels]
    json_detail = detail.replace("inf", "NaN")
    with pytest.raises(ValueError, match=re.escape("FittedGam.deserialize_json: " + LEVELS_MESSAGE + json_detail)):
        native.FittedGam.deserialize_json(json.dumps(text))
    # The byte form stores the levels as a count and the doubles; edited in
    # its form without a checksum (version 2, as saved before it), so that
    # the edit reaches the value check rather than the checksum.
    saved = re_model.serialize()
    blob = saved[:5] + (2).to_bytes(4, "little") + saved[9:-4]
    old = struct.pack("<Q6d", 6, *good)
    assert blob.count(old) == 1
    with pytest.raises(ValueError, match=re.escape(LEVELS_MESSAGE + detail)):
        native.FittedGam.deserialize(blob.replace(old, struct.pack("<Q6d", 6, *levels)))


def test_saved_random_effect_models_round_trip_unchanged(re_model):
    for loaded in (native.FittedGam.deserialize(re_model.serialize()),
                   native.FittedGam.deserialize_json(re_model.serialize_json())):
        np.testing.assert_array_equal(loaded.predict(X), re_model.predict(X))
