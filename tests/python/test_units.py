"""Right answers in any units: the same data with the prior weights, the
response or the covariate rescaled give the same fit; rows of weight 0 are no
observations; fits without an estimate say so; designs that cannot fit in
memory are refused; a NaN covariate has no prediction."""

import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quarn._quarn_native as native

RNG = np.random.default_rng(20261214)
N = 300
X = RNG.uniform(0.0, 1.0, size=(N, 2))
F = np.sin(6.0 * X[:, 0])
RESPONSES = {
    "real": F + RNG.normal(0.0, 0.3, N),
    "counts": RNG.poisson(np.exp(1.0 + 0.5 * F)).astype(float),
    "binary": (RNG.uniform(size=N) < 1.0 / (1.0 + np.exp(-2.0 * F))).astype(float),
    "proportions": RNG.binomial(10, 1.0 / (1.0 + np.exp(-F))) / 10.0,
    "positive": RNG.gamma(5.0, np.exp(0.5 * F) / 5.0),
    "wald": RNG.wald(np.exp(0.5 * F), 5.0),
}
WEIGHTS = RNG.uniform(0.5, 2.0, N)
X_NEW = np.column_stack([np.linspace(0.05, 0.95, 40), np.linspace(0.1, 0.9, 40)])
TERMS = [(0, "cr", 10), (1, "cr", 6)]

ESTIMATED_SCALE = [
    ("gaussian", "real"),
    ("quasipoisson", "counts"),
    ("quasibinomial", "proportions"),
    ("Gamma", "positive"),
    ("gamma", "positive"),
    ("inverse_gaussian", "wald"),
]
KNOWN_SCALE = [("poisson", "counts"), ("bernoulli", "binary")]

# About what the outer search's own tolerance leaves between two fits of the
# same problem reached from different units.
RTOL = 1e-4


def summary(model, x_scale=1.0, y_scale=1.0):
    """Fitted values, edf and interval widths on the response scale, in the
    units of the c = 1 fit."""
    x = X_NEW * x_scale
    mean, lo, hi = model.predict_ci(x)
    return {
        "fitted": model.predict_response(x) / y_scale,
        "edf": np.array([model.edf_total]),
        "width": np.abs(hi - lo) / y_scale,
    }


def assert_same_fit(got, want):
    for key in want:
        np.testing.assert_allclose(got[key], want[key], rtol=RTOL, atol=RTOL * np.max(np.abs(want[key])), err_msg=key)


@pytest.mark.parametrize("family, response", ESTIMATED_SCALE)
@pytest.mark.parametrize("c", [1e-12, 1e-6, 1e6, 1e12])
def test_constant_factor_on_the_weights_changes_nothing_but_units(family, response, c):
    y = RESPONSES[response]
    base = native.fit_additive(family, X, y, TERMS, weights=WEIGHTS)
    scaled = native.fit_additive(family, X, y, TERMS, weights=WEIGHTS * c)
    assert scaled.converged and base.converged
    assert_same_fit(summary(scaled), summary(base))
    # λ is the model's own: it and the dispersion move with the weights.
    np.testing.assert_allclose(scaled.rho, base.rho + np.log(c), rtol=0, atol=1e-3)
    np.testing.assert_allclose(scaled.scale, base.scale * c, rtol=1e-4)


@pytest.mark.parametrize("c", [1e-8, 1e-4, 1e4, 1e8])
def test_gaussian_response_in_other_units(c):
    y = RESPONSES["real"]
    base = native.fit_additive("gaussian", X, y, TERMS)
    scaled = native.fit_additive("gaussian", X, y * c, TERMS)
    assert scaled.converged
    assert_same_fit(summary(scaled, y_scale=c), summary(base))
    np.testing.assert_allclose(scaled.rho, base.rho, atol=1e-3)
    np.testing.assert_allclose(scaled.scale, base.scale * c * c, rtol=1e-4)
    np.testing.assert_allclose(scaled.reml_value, base.reml_value + (N - 3) * np.log(c), rtol=1e-6)


@pytest.mark.parametrize("family, response", ESTIMATED_SCALE + KNOWN_SCALE)
@pytest.mark.parametrize("c", [1e-8, 1e8])
def test_covariates_in_other_units(family, response, c):
    y = RESPONSES[response]
    base = native.fit_additive(family, X, y, TERMS)
    scaled = native.fit_additive(family, X * c, y, TERMS)
    assert_same_fit(summary(scaled, x_scale=c), summary(base))


@pytest.mark.parametrize(
    "args",
    [
        {"weights": np.full(N, 1e-100)},
        {"y_scale": 1e100},
        {"y_scale": 1e-100},
        {"y_scale": 1e200},
        {"y_scale": 1e-200},
    ],
    ids=["weights 1e-100", "y x 1e100", "y x 1e-100", "y x 1e200", "y x 1e-200"],
)
@pytest.mark.parametrize("family", ["Gamma", "gamma", "inverse_gaussian"])
def test_positive_families_far_from_unit_scale(family, args):
    y = RESPONSES["positive"]
    base = native.fit(family, X, y)
    c = args.get("y_scale", 1.0)
    model = native.fit(family, X, y * c, weights=args.get("weights"))
    want, got = summary(base), summary(model, y_scale=c)
    if family == "Gamma" and abs(np.log10(c)) > 150:
        # Under the inverse link the coefficients are of size 1/c and their
        # covariance of size 1/c², beyond the range of a double: the fit
        # stands, its covariance (or lambda) cannot be written in these units,
        # so the model does not say it converged.
        assert not model.converged
        del want["width"], got["width"]
    else:
        assert model.converged
        assert np.all(np.isfinite(model.vcov()))
    assert_same_fit(got, want)


# ---- quantile fits ------------------------------------------------------------------------


def heteroscedastic_sine():
    r = np.random.default_rng(20261215)
    x = r.uniform(0.0, 1.0, 2000)
    return x[:, None], np.sin(2.0 * np.pi * x) + (0.3 + 0.3 * x) * r.standard_normal(2000)


def crash_series():
    # Flat, then a deep dip and a rebound with a spread that shrinks over time.
    r = np.random.default_rng(2)
    t = np.sort(np.round(r.uniform(2.4, 57.6, 133), 1))
    f = np.where(t < 14, 0.0, -120 * np.exp(-(((t - 21) / 5) ** 2)) + 45 * np.exp(-(((t - 31) / 5) ** 2)))
    sd = np.where(t < 14, 2.0, 25.0 * np.exp(-(t - 14) / 30) + 5)
    return t[:, None].copy(), np.round(f + sd * r.standard_normal(133), 1)


QUANTILE_DATA = {"sine n=2000": heteroscedastic_sine(), "series n=133": crash_series()}
QUANTILE_TERMS = [(0, "cr", 20)]  # one smooth: Mp = 2


@pytest.mark.parametrize("tau", [0.2, 0.8])
@pytest.mark.parametrize("c", [1e-4, 1e-2, 1e2, 1e4])
@pytest.mark.parametrize("data", list(QUANTILE_DATA))
def test_quantile_response_in_other_units(data, c, tau):
    x, y = QUANTILE_DATA[data]
    base = native.fit_additive("quantile", x, y, QUANTILE_TERMS, tau=tau)
    scaled = native.fit_additive("quantile", x, y * c, QUANTILE_TERMS, tau=tau)
    assert base.converged and scaled.converged
    grid = np.linspace(x.min(), x.max(), 40)[:, None]
    for key, got, want in [
        ("fitted", scaled.predict(grid) / c, base.predict(grid)),
        ("width", np.diff(scaled.predict_ci(grid)[1:], axis=0)[0] / c, np.diff(base.predict_ci(grid)[1:], axis=0)[0]),
        ("edf", scaled.edf_total, base.edf_total),
    ]:
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=RTOL * np.max(np.abs(want)), err_msg=key)
    # The loss's scale moves with y, λ by 1/c², the criterion by the
    # (n − Mp)·log c of a density in the units of y.
    np.testing.assert_allclose(scaled.scale, base.scale * c, rtol=1e-6)
    np.testing.assert_allclose(scaled.rho, base.rho - 2.0 * np.log(c), rtol=0, atol=1e-3)
    np.testing.assert_allclose(scaled.reml_value, base.reml_value + (len(y) - 2) * np.log(c), rtol=1e-6)


@pytest.mark.parametrize("c", [1e-6, 1.0, 1e6])
def test_quantile_of_a_response_without_spread_is_its_value(c):
    # The width is a fraction of the data's own size, so the smooth loss's
    # offset λ·log((1 − τ)/τ) from the value stays negligible in any units.
    y = np.full(N, 5.0 * c)
    model = native.fit("quantile", X, y, tau=0.3)
    assert model.converged
    np.testing.assert_allclose(model.predict(X_NEW), 5.0 * c, rtol=1e-6)


# ---- rows of weight 0 and fits without residual degrees of freedom ---------------------


@pytest.mark.parametrize("family, response", ESTIMATED_SCALE)
def test_rows_of_weight_zero_are_no_observations(family, response):
    y = RESPONSES[response]
    # The padding repeats covariate values, so that the knots and the design's
    # space stay those of the kept rows; its responses are anything in range.
    x_pad = np.vstack([X, X[:100]])
    y_pad = np.concatenate([y, RESPONSES[response][::-1][:100]])
    weights = np.concatenate([np.ones(N), np.zeros(100)])
    alone = native.fit_additive(family, X, y, TERMS)
    padded = native.fit_additive(family, x_pad, y_pad, TERMS, weights=weights)
    np.testing.assert_allclose(padded.scale, alone.scale, rtol=1e-6)
    np.testing.assert_allclose(padded.edf_total, alone.edf_total, rtol=1e-6)
    np.testing.assert_allclose(padded.predict_response(X_NEW), alone.predict_response(X_NEW), rtol=1e-6)


@pytest.mark.parametrize("family, response", ESTIMATED_SCALE)
def test_no_residual_degrees_of_freedom_is_no_converged_fit(family, response):
    w = np.zeros(N)
    w[:3] = 100.0
    model = native.fit_additive(family, X, RESPONSES[response], TERMS, weights=w)
    assert not model.converged
    assert np.isnan(model.scale)


def test_gaussian_scale_is_never_negative():
    # An exact fit: every residual 0 up to rounding.
    model = native.fit_additive("gaussian", X, 2.0 + 3.0 * X[:, 1], [(1, "cr", 6)])
    assert model.scale >= 0.0
    assert np.all(np.diag(model.vcov()) >= 0.0)


def test_separated_binary_response_has_no_converged_fit():
    y = (X[:, 0] > 0.5).astype(float)
    model = native.fit("bernoulli", X, y)  # no exception: the estimate is kept
    assert not model.converged
    assert np.all(np.isfinite(model.beta))
    # A response the linear part does not separate still converges.
    assert native.fit("bernoulli", X, RESPONSES["binary"]).converged


# ---- designs that cannot be built ------------------------------------------------------------


@pytest.mark.parametrize(
    "terms, sizes",
    [
        ([((0, 1), "te_multi", (10_000, 10_000))], "300 x 100000000"),
        ([((0, 1), "te", (100_000, 100_000))], "300 x 10000000000"),
        ([((0, 1), "ti", (10_001, 10_001))], "300 x 100000001"),  # the intercept and 10000 x 10000
        ([(0, "cr", 2**40)], "300 x 1099511627776"),
    ],
    ids=["te_multi", "te", "ti", "cr"],
)
def test_designs_too_large_for_memory_are_refused_at_once(terms, sizes):
    start = time.perf_counter()
    with pytest.raises(ValueError, match="too large to allocate") as info:
        native.fit_additive("gaussian", X, RESPONSES["real"], terms)
    assert sizes in str(info.value)
    assert time.perf_counter() - start < 5.0


# ---- predictions at a NaN covariate ------------------------------------------------------


@pytest.mark.parametrize("family, response", ESTIMATED_SCALE + KNOWN_SCALE)
def test_nan_covariate_has_no_prediction(family, response):
    model = native.fit_additive(family, X, RESPONSES[response], TERMS)
    x = X_NEW[:3].copy()
    x[1, 0] = np.nan
    for values in (model.predict(x), model.predict_response(x), *model.predict_ci(x)):
        assert np.isnan(values[1])
        assert np.all(np.isfinite(values[[0, 2]]))
