"""Prior weights of the known-scale and shape families (Poisson, binomial,
ordered categorical, negative binomial, Tweedie, scaled t) are frequency
weights: a weight of c is the row c times and a weight of 0 the row removed,
in the deviance, the log-determinant and the saturated log-likelihood alike,
so that the reported criterion is that of the repeated rows.  So the shape
parameters (θ; p and φ) do not move with the units of the weights, and the
REML diagnostics given the weights score the weighted fit."""

import math

import numpy as np
import pytest

import quarn._quarn_native as native
from draws import tweedie_sample

RNG = np.random.default_rng(20261215)
N = 400
# Natural units: calendar years, monthly case counts, rainfall in millimetres.
YEAR = RNG.uniform(1960.0, 2020.0, N)
X = YEAR[:, None]
SIGNAL = np.sin(2.0 * np.pi * (YEAR - 1960.0) / 40.0)
GRID = np.linspace(1962.0, 2018.0, 30)[:, None]


MU_NB = np.exp(2.5 + 0.8 * SIGNAL)  # about 12 cases a month
CASES = RNG.negative_binomial(3.0, 3.0 / (3.0 + MU_NB)).astype(float)
MU_TW = 12.0 * np.exp(0.7 * SIGNAL)  # millimetres
RAIN = tweedie_sample(MU_TW, 1.5, 3.0 * np.ones(N), RNG)
# Kelvin, heavy-tailed about a yearly cycle; the fit centres and scales y by
# its weighted median and spread, in which a weight counts its row.
TEMPERATURE = 287.4 + 0.4 * SIGNAL + 0.2 * RNG.standard_t(5, N)
ADMISSIONS = RNG.poisson(np.exp(2.0 + 0.6 * SIGNAL)).astype(float)  # a day's count
# Germinated seeds out of 8 per tray, as a proportion; each row one tray of 8
# seeds, so the trials go into the weights by the scheme's counts.
GERMINATED = RNG.binomial(8, 1.0 / (1.0 + np.exp(-0.9 * SIGNAL))) / 8.0
# A four-level rating through a latent logistic variable.
RATING = 1.0 + np.searchsorted([-1.0, 0.2, 1.4], 1.5 * SIGNAL + RNG.logistic(size=N)).astype(float)

FITS = {
    "poisson": ("poisson", ADMISSIONS, {}),
    "binomial proportions": ("binomial", GERMINATED, {}),
    "ocat": ("ocat", RATING, {"r": 4}),
    "negbin": ("negbin", CASES, {}),
    "tweedie": ("tweedie", RAIN, {}),
    "tweedie fixed p": ("tweedie", RAIN, {"tweedie_p": 1.6}),
    "scat": ("scat", TEMPERATURE, {}),
}


def shape_summary(family, model):
    """The shape parameters on their natural scales: log θ; log φ and p;
    log σ² and log(ν − 3); the ocat log gaps; none for Poisson and binomial."""
    if family != "tweedie":
        return np.array(model.shape_params)
    p = 1.0 + 1.0 / (1.0 + math.exp(-model.shape_params[1])) if len(model.shape_params) > 1 else 1.6
    return np.array([math.log(model.scale), p])


def expanded(scheme):
    """(x, y-index, weights) of the weighted fit and (x, y-index) of the rows
    repeated or removed to match; the indices pick the responses."""
    idx = np.arange(N)
    if scheme.startswith("all "):
        c = int(scheme[4:])
        return (X, idx, np.full(N, float(c))), (np.repeat(X, c, axis=0), np.repeat(idx, c))
    if scheme == "counts 1-3":
        counts = np.random.default_rng(5).integers(1, 4, N)
        return (X, idx, counts.astype(float)), (np.repeat(X, counts, axis=0), np.repeat(idx, counts))
    # Rows of weight 0 repeat covariate values of kept rows, so that the knots
    # (placed on the distinct values) stay those of the kept rows; their
    # responses are other rows'.
    pad = np.arange(120)
    x_pad = np.vstack([X, X[pad]])
    idx_pad = np.concatenate([idx, idx[::-1][pad]])
    return (x_pad, idx_pad, np.concatenate([np.ones(N), np.zeros(pad.size)])), (X, idx)


# The two fits optimise the same criterion from different starting points:
# they agree to what the outer search's tolerance leaves (edf and fitted
# values to a few parts in 1e6 here, copies of every row to rounding),
# asserted at 1e-4.
RTOL = 1e-4


@pytest.mark.parametrize("scheme", ["all 2", "all 3", "counts 1-3", "zeros"])
@pytest.mark.parametrize("name", list(FITS))
def test_weights_count_rows(name, scheme):
    family, y, kwargs = FITS[name]
    (xw, iw, w), (xr, ir) = expanded(scheme)
    weighted = native.fit(family, xw, y[iw], k=10, weights=w, **kwargs)
    rows = native.fit(family, xr, y[ir], k=10, **kwargs)
    assert weighted.converged and rows.converged
    np.testing.assert_allclose(shape_summary(family, weighted), shape_summary(family, rows), rtol=RTOL, atol=RTOL)
    np.testing.assert_allclose(weighted.edf_total, rows.edf_total, rtol=RTOL)
    # The ocat response scale is the latent predictor, which crosses 0: its
    # values are compared relative to their largest size.
    want = rows.predict_response(GRID)
    near_zero = RTOL * np.abs(want).max() if family == "ocat" else 0.0
    np.testing.assert_allclose(weighted.predict_response(GRID), want, rtol=RTOL, atol=near_zero)
    np.testing.assert_allclose(weighted.reml_value, rows.reml_value, rtol=RTOL)


# ---- the weights in other units -------------------------------------------------------

N_ISSUE = 2000
_rng = np.random.default_rng(38)
X_ISSUE = _rng.uniform(0.0, 1.0, (N_ISSUE, 1))
MU_ISSUE = np.exp(1.0 + np.sin(2.0 * np.pi * X_ISSUE[:, 0]))
W_ISSUE = _rng.choice([0.5, 1.0, 3.0], N_ISSUE)
Y_NB_ISSUE = _rng.negative_binomial(3.0, 3.0 / (3.0 + MU_ISSUE)).astype(float)
Y_TW_ISSUE = tweedie_sample(MU_ISSUE, 1.5, 1.2 / W_ISSUE, _rng)


@pytest.fixture(scope="module")
def issue_fits():
    return {
        (family, c): native.fit(family, X_ISSUE, y, k=10, weights=W_ISSUE * c)
        for family, y in (("negbin", Y_NB_ISSUE), ("tweedie", Y_TW_ISSUE))
        for c in (0.1, 1.0, 10.0)
    }


def test_negative_binomial_theta_is_free_of_the_units_of_the_weights(issue_fits):
    """θ = 3 in the data; a weight c·w is the row c·w times, so θ̂ stays near
    3 for every c (its sampling sd in log θ is about 0.05 at this size), and
    the fit is smoother for less total weight."""
    fits = [issue_fits[("negbin", c)] for c in (0.1, 1.0, 10.0)]
    for m in fits:
        assert m.converged
        assert abs(m.shape_params[0] - math.log(3.0)) < 0.25
    edf = [m.edf_total for m in fits]
    assert edf[0] < edf[1] < edf[2]


def test_tweedie_power_and_dispersion_are_free_of_the_units_of_the_weights(issue_fits):
    """The responses have dispersion 1.2/w; read as frequency weights, the
    model has one dispersion φ and power p, which must not move with c: p̂
    and φ̂ change by no more than the criterion's own flatness between c =
    0.1 and c = 10 (the n·c copies sharpen it), and stay near the data's p."""
    fits = [issue_fits[("tweedie", c)] for c in (0.1, 1.0, 10.0)]
    p = [shape_summary("tweedie", m)[1] for m in fits]
    log_phi = [shape_summary("tweedie", m)[0] for m in fits]
    for m in fits:
        assert m.converged
    assert all(abs(v - 1.5) < 0.15 for v in p)
    assert max(p) - min(p) < 0.02
    assert max(log_phi) - min(log_phi) < 0.05
    assert 0.5 < math.exp(log_phi[1]) < 1.5
    edf = [m.edf_total for m in fits]
    assert edf[0] < edf[1] < edf[2]


# ---- REML diagnostics of a weighted fit --------------------------------------------------

TERMS = [(0, "cr", 10)]


@pytest.mark.parametrize(
    "family, method, y",
    [("negbin", "evaluate_reml_at_negbin", CASES), ("tweedie", "evaluate_reml_at_tweedie", RAIN)],
)
def test_diagnostics_with_weights_score_the_weighted_fit(family, method, y):
    w = np.random.default_rng(9).choice([0.0, 0.5, 1.0, 3.0], N)
    m = native.fit_additive(family, X, y, TERMS, weights=w)
    theta = np.r_[m.rho, m.shape_params]
    diagnose = getattr(m, method)
    at = diagnose(y, X, theta, [10], weights=w)
    assert at["converged"]
    assert at["score"] == pytest.approx(m.reml_value, rel=1e-6)
    # Whole-number weights: each row counted that many times (at least once,
    # so that the repeated rows have the same knots).
    counts = np.random.default_rng(10).integers(1, 4, N)
    rows = np.repeat(np.arange(N), counts)
    weighted = diagnose(y, X, theta, [10], weights=counts.astype(float))
    repeated = diagnose(y[rows], X[rows], theta, [10])
    assert weighted["ls"] == pytest.approx(repeated["ls"], rel=1e-12)
    assert weighted["deviance"] == pytest.approx(repeated["deviance"], rel=1e-6)
    # Without weights every row counts once, as before.
    assert diagnose(y, X, theta, [10], weights=None)["score"] == diagnose(y, X, theta, [10])["score"]


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.ones(N - 1), f"^weights must have one value per row of x; got {N - 1} weights for the {N} rows of x$"),
        (np.r_[np.ones(N - 1), -1.0], f"^evaluate_reml_at_negbin requires finite prior weights ≥ 0; got weight=-1 at row {N - 1}$"),
        (np.zeros(N), f"^evaluate_reml_at_negbin needs a positive prior weight; all {N} prior weights are 0$"),
    ],
    ids=["length", "negative", "all zero"],
)
def test_diagnostic_weights_are_checked(weights, message):
    m = native.fit("negbin", X, CASES, k=10)
    with pytest.raises(ValueError, match=message):
        m.evaluate_reml_at_negbin(CASES, X, np.r_[m.rho, m.shape_params], [10], weights=weights)


# ---- rows of weight 0 shape no basis ----------------------------------------------------

# Year, household income in dollars and temperature in kelvin; 150 rows of
# weight 0 reach beyond the others on every side, so their covariate values
# would move the knots, the centring and the thin-plate knots if they
# shaped the bases.
_rz = np.random.default_rng(31)
X3 = np.column_stack([YEAR, _rz.lognormal(10.8, 0.5, N), 287.0 + 6.0 * _rz.standard_normal(N)])
X3_PAD = np.column_stack([_rz.uniform(1930.0, 2040.0, 150), _rz.lognormal(10.8, 1.0, 150), 280.0 + 20.0 * _rz.random(150)])
MU3 = np.exp(1.5 + 0.6 * SIGNAL + 0.3 * np.tanh((X3[:, 1] - 5e4) / 3e4))
Y3 = {
    "gaussian": MU3 + 0.5 * _rz.standard_normal(N),
    "poisson": _rz.poisson(MU3).astype(float),
    "negbin": _rz.negative_binomial(3.0, 3.0 / (3.0 + MU3)).astype(float),
    "tweedie": tweedie_sample(MU3, 1.4, np.ones(N), _rz),
}
W3 = _rz.integers(1, 4, N).astype(float)
GRID3 = np.column_stack([np.linspace(1962.0, 2018.0, 25), np.linspace(3e4, 1.2e5, 25), np.linspace(280.0, 294.0, 25)])
MODELS3 = {
    "cr": [(0, "cr", 10), (1, "cr", 8)],
    "cr_stable": [(0, "cr_stable", 10), (2, "cr", 6)],
    "te": [((0, 1), "te", (5, 4))],
    "te_multi": [((0, 1, 2), "te_multi", (4, 4, 3))],
    "ti": [(0, "cr", 6), (1, "cr", 6), ((0, 1), "ti", (4, 4))],
    "tp": [((0, 1), "tp", 20)],
}


@pytest.mark.parametrize("family", ["gaussian", "poisson", "negbin", "tweedie"])
@pytest.mark.parametrize("model", list(MODELS3))
def test_rows_of_weight_zero_shape_no_basis(model, family):
    """A weight of 0 removes its row: the fit with such rows is the fit of
    the other rows alone, knots and centring included.  The two fits run the
    same search on the same criterion, so they agree to rounding (measured
    below 1e-8 relative); 1e-6 leaves room for other kernels."""
    if family == "tweedie" and model not in ("cr", "tp"):
        pytest.skip("one tensor-free and one thin-plate Tweedie model cover its weights")
    y = Y3[family]
    pad_y = y[::-1][:150]
    padded = native.fit_additive(
        family, np.vstack([X3, X3_PAD]), np.r_[y, pad_y], MODELS3[model], weights=np.r_[W3, np.zeros(150)]
    )
    alone = native.fit_additive(family, X3, y, MODELS3[model], weights=W3)
    assert padded.converged and alone.converged
    assert padded.n == N + 150  # every row is still a row of the model
    np.testing.assert_allclose(padded.edf_total, alone.edf_total, rtol=1e-6)
    np.testing.assert_allclose(padded.reml_value, alone.reml_value, rtol=1e-6)
    np.testing.assert_allclose(padded.predict(GRID3), alone.predict(GRID3), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("design", ["cr", "cr_stable"])
@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_a_single_smooth_ignores_the_rows_of_weight_zero(family, design):
    # The Gaussian fit writes its design on demand, the Poisson fit stores it.
    y = Y3[family]
    x_pad = np.r_[YEAR, X3_PAD[:, 0]][:, None]
    padded = native.fit(family, x_pad, np.r_[y, y[:150]], k=10, design=design, weights=np.r_[W3, np.zeros(150)])
    alone = native.fit(family, X, y, k=10, design=design, weights=W3)
    np.testing.assert_allclose(padded.edf_total, alone.edf_total, rtol=1e-6)
    np.testing.assert_allclose(padded.predict(GRID), alone.predict(GRID), rtol=1e-6, atol=1e-6)


def test_the_diagnostics_shape_their_bases_as_the_fit_does():
    y = Y3["negbin"]
    x_pad = np.vstack([X3, X3_PAD])[:, :2]
    w_pad = np.r_[W3, np.zeros(150)]
    m = native.fit_additive("negbin", x_pad, np.r_[y, y[:150]], MODELS3["cr"], weights=w_pad)
    theta = np.r_[m.rho, m.shape_params]
    padded = m.evaluate_reml_at_negbin(np.r_[y, y[:150]], x_pad, theta, [10, 8], weights=w_pad)
    alone = m.evaluate_reml_at_negbin(y, X3[:, :2], theta, [10, 8], weights=W3)
    assert padded["score"] == pytest.approx(m.reml_value, rel=1e-6)
    assert padded["score"] == pytest.approx(alone["score"], rel=1e-9)


# The rows of positive weight must be able to shape each basis; a refusal
# says it is about them, since x itself has the spread.
_FEW = np.zeros(N)
_FEW[:12] = 1.0
_X3_FLAT = X3.copy()
_X3_FLAT[:12, 0] = 1990.0


@pytest.mark.parametrize(
    "x, terms, message",
    [
        (X3, MODELS3["tp"], r"^tp term of columns \(0, 1\): k=20 cannot exceed the 12 rows of x with a positive weight, from which its knots are taken$"),
        (_X3_FLAT, [((0, 1), "tp", 8)], r"^tp term of columns \(0, 1\) in its rows of positive weight: column 0 is constant \(every row holds 1990\)"),
        (_X3_FLAT, MODELS3["cr"], r"^CR spline knots must be strictly increasing: column 0 has 1 distinct value in its rows of positive weight, fewer than the 2 a cr basis \(k=10\) needs \(term 0\)$"),
        (_X3_FLAT, MODELS3["te"], r"^CR spline knots must be strictly increasing: column 0 has 1 distinct value in its rows of positive weight, fewer than the 2 a cr basis \(k=5\) needs \(term 0\)$"),
    ],
    ids=["tp rows", "tp spread", "cr", "te margin"],
)
def test_bases_the_rows_of_positive_weight_cannot_shape_are_refused_in_their_words(x, terms, message):
    with pytest.raises(ValueError, match=message):
        native.fit_additive("poisson", x, Y3["poisson"], terms, weights=_FEW)


@pytest.mark.parametrize("family", ["poisson", "negbin", "tweedie"])
@pytest.mark.parametrize("model", ["cr", "te", "ti", "tp"])
def test_whole_number_weights_are_the_rows_repeated_criterion_included(model, family):
    """A weight of c is the row c times in the smooths' centring too, so the
    criterion itself, not only the fit, is that of the repeated rows (a
    centring by rows alone left it 1e-6 of itself apart), and a tp term's
    knots, spread over the distinct points, are those of the rows once.  The two searches
    end within their tolerance of one point (a ti penalty on its plateau
    moves by 0.1 in log λ), which moves the criterion by below 1e-8 of
    itself and the edf by below 1e-5."""
    rows = np.repeat(np.arange(N), W3.astype(int))
    y = Y3[family]
    weighted = native.fit_additive(family, X3, y, MODELS3[model], weights=W3)
    repeated = native.fit_additive(family, X3[rows], y[rows], MODELS3[model])
    assert weighted.converged and repeated.converged
    np.testing.assert_allclose(weighted.reml_value, repeated.reml_value, rtol=1e-7)
    np.testing.assert_allclose(weighted.edf_total, repeated.edf_total, rtol=RTOL)
    np.testing.assert_allclose(weighted.predict(GRID3), repeated.predict(GRID3), rtol=RTOL, atol=RTOL)
