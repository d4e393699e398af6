"""A parametric column in any units, or with an offset, gives the fit of the
same column in unit scale: the same fitted values, edf, scale and verdict in
every family, and coefficients that follow the change of variables exactly.
A constant added to a Gaussian response moves the predictions by that
constant alone."""

import functools

import numpy as np
import pytest

import quarn._quarn_native as native

N = 600
RNG = np.random.default_rng(37)
U = RNG.uniform(0.0, 1.0, size=(N, 3))
# Column 2 on a grid of 2⁻²³, so that offset + u is exact for every offset
# below 2³⁰ ≈ 1.07e9: the columns with a unit spread carry the same data.
U[:, 2] = np.round(U[:, 2] * 2.0**23) / 2.0**23
F = np.sin(3.0 * U[:, 0]) * np.cos(4.0 * U[:, 1]) + U[:, 2]
TERMS = [(0, "cr", 10), (1, "cr", 10), (2, "parametric")]


def tweedie_draw(rng, mu):
    counts = rng.poisson(mu)
    return np.array([rng.gamma(2.0, 0.5, k).sum() for k in counts])


NOISE = np.random.default_rng(7)
ETA = F - 0.5
RESPONSES = {
    "gaussian": F + NOISE.normal(0.0, 0.2, N),
    "poisson": NOISE.poisson(np.exp(ETA)).astype(float),
    "binomial": (NOISE.uniform(size=N) < 1.0 / (1.0 + np.exp(-2.0 * ETA))).astype(float),
    "Gamma": NOISE.gamma(5.0, np.exp(ETA) / 5.0),
    "negbin": NOISE.negative_binomial(3, 3.0 / (3.0 + np.exp(ETA + 1.0))).astype(float),
    "tweedie": tweedie_draw(NOISE, np.exp(ETA)),
    "scat": F + 0.2 * NOISE.standard_t(4, N),
    "quantile": F + NOISE.normal(0.0, 0.2, N),
    # Three ordered categories: a latent 2f + logistic noise cut at 0.5 and 2.
    "ocat": 1.0 + np.searchsorted([0.5, 2.0], 2.0 * F + NOISE.logistic(0.0, 1.0, N)).astype(float),
}
# The location-scale model's response; the families below are drawn after
# it and the others, which keep their data.
GAULSS_Y = F + (0.1 + 0.2 * U[:, 1]) * NOISE.normal(0.0, 1.0, N)
RESPONSES["quasipoisson"] = NOISE.poisson(np.exp(ETA)).astype(float)
RESPONSES["quasibinomial"] = (NOISE.uniform(size=N) < 1.0 / (1.0 + np.exp(-2.0 * ETA))).astype(float)
RESPONSES["gamma"] = NOISE.gamma(5.0, np.exp(ETA) / 5.0)
RESPONSES["inverse_gaussian"] = NOISE.wald(np.exp(0.5 * ETA), 4.0)
FAMILY_ARGS = {"ocat": {"r": 3}}

# Column 2 as offset + spread·u: a calendar year, an income, offsets from a
# thousand to a billion times the spread, spreads from 1e-8 to 1e8, a
# timestamp in seconds over one hour and a UTM northing of a site 100 m across.
COLUMNS = {
    "year": (1990.0, 30.0),
    "income": (2e4, 1.8e5),
    "1000+u": (1000.0, 1.0),
    "1e5+u": (1e5, 1.0),
    "1e6+u": (1e6, 1.0),
    "1e8+u": (1e8, 1.0),
    "1e9+u": (1e9, 1.0),
    "1e-8": (0.0, 1e-8),
    "1e8 centred": (-0.5e8, 1e8),
    "1e-8 offset 1e3": (1e-5, 1e-8),
    "1e8 offset 1e3": (1e11, 1e8),
    "timestamp": (1.7e9, 3600.0),
    "northing": (5.3e6, 100.0),
}

# The fits in other units solve the same problem with other rounding: the
# search and the inner solves stop within their tolerances of the same
# point, far inside 1e-6.  The fits run on the column centred and scaled, so
# an offset costs nothing in their conditioning; what remains is the
# rounding of offset + spread·u where it is not exact (half an ulp of the
# offset, 1.2e-7 of the timestamp's seconds) and the cancellation of the
# intercept against the slope times the offset when the model predicts from
# the raw column, a few ulps of the offset in the linear predictor (some 1e-7
# of the fitted values' range at 1e9).
RTOL = 1e-6


def with_column(offset, spread):
    x = U.copy()
    x[:, 2] = offset + spread * U[:, 2]
    return x


@functools.lru_cache(maxsize=None)
def unit_fit(family):
    return native.fit_additive(family, U, RESPONSES[family], TERMS, **FAMILY_ARGS.get(family, {}))


def close(got, want, what):
    want = np.atleast_1d(np.asarray(want, dtype=float))
    got = np.atleast_1d(np.asarray(got, dtype=float))
    np.testing.assert_allclose(got, want, rtol=RTOL, atol=RTOL * max(np.max(np.abs(want)), 1e-300), err_msg=what)


@pytest.mark.parametrize("column", list(COLUMNS))
@pytest.mark.parametrize("family", list(RESPONSES))
def test_a_parametric_column_in_other_units_gives_the_unit_fit(family, column):
    offset, spread = COLUMNS[column]
    ref = unit_fit(family)
    x = with_column(offset, spread)
    fit = native.fit_additive(family, x, RESPONSES[family], TERMS, **FAMILY_ARGS.get(family, {}))
    assert fit.converged is ref.converged is True
    close(fit.predict_response(x), ref.predict_response(U), "fitted values")
    close(fit.edf_total, ref.edf_total, "edf")
    close(fit.edf_per_term, ref.edf_per_term, "edf per term")
    close(fit.scale, ref.scale, "scale")
    np.testing.assert_allclose(fit.shape_params, ref.shape_params, rtol=0, atol=RTOL, err_msg="shape")
    # The criterion integrates over the coefficients: the slope in other
    # units brings the Jacobian of the change, log spread; the offset none.
    close(fit.reml_value - np.log(spread), ref.reml_value, "criterion")
    # u = (c − offset)/spread: the slope times the spread, the intercept less
    # the slope times the offset, the smooths' coefficients unchanged.
    beta, want = fit.beta, ref.beta
    col = fit.term_col_ranges()[2][0]
    close(beta[col] * spread, want[col], "slope")
    size = abs(want[0]) + abs(beta[col] * offset)
    np.testing.assert_allclose(beta[0] + beta[col] * offset, want[0], rtol=0, atol=RTOL * size, err_msg="intercept")
    close(np.delete(beta, [0, col]), np.delete(want, [0, col]), "smooth coefficients")
    j = np.eye(len(beta))
    j[col, col] = 1.0 / spread
    j[0, col] = -offset / spread
    # The covariance by the same map, J·V·Jᵀ, each entry against the product
    # of the two standard deviations it could reach.
    size = np.abs(j) @ np.sqrt(np.diag(ref.vcov()))
    gap = np.abs(fit.vcov() - j @ ref.vcov() @ j.T) / np.outer(size, size)
    assert np.max(gap) < RTOL, f"covariance: {np.max(gap):.3g} of its size"


# The column in the mean alone, or in the mean and log σ.
GAULSS_PLACES = {
    "mu": ([(0, "cr", 10), (2, "parametric")], [(1, "cr", 6)]),
    "both": ([(0, "cr", 10), (2, "parametric")], [(1, "cr", 6), (2, "parametric")]),
}


@functools.lru_cache(maxsize=None)
def unit_gaulss(place):
    return native.fit_gaulss(U, GAULSS_Y, *GAULSS_PLACES[place])


@pytest.mark.parametrize("column", list(COLUMNS))
@pytest.mark.parametrize("place", list(GAULSS_PLACES))
def test_a_parametric_column_of_the_gaulss_predictors_in_other_units_gives_the_unit_fit(place, column):
    ref_mu, ref_sigma, _, ref_converged = unit_gaulss(place)
    offset, spread = COLUMNS[column]
    x = with_column(offset, spread)
    mu, sigma, _, converged = native.fit_gaulss(x, GAULSS_Y, *GAULSS_PLACES[place])
    assert converged is ref_converged is True
    close(mu.predict(x), ref_mu.predict(U), "mean")
    close(sigma.predict(x), ref_sigma.predict(U), "log sigma")
    close([mu.edf_total, sigma.edf_total], [ref_mu.edf_total, ref_sigma.edf_total], "edf")
    for fit, ref in ((mu, ref_mu), (sigma, ref_sigma)):
        ranges = fit.term_col_ranges()
        if len(ranges) < 2:
            continue
        col = ranges[-1][0]
        close(fit.beta[col] * spread, ref.beta[col], "slope")
        size = abs(ref.beta[0]) + abs(fit.beta[col] * offset)
        np.testing.assert_allclose(fit.beta[0] + fit.beta[col] * offset, ref.beta[0], rtol=0, atol=RTOL * size,
                                   err_msg="intercept")


# A smooth, a 0/1 column and a random effect: the intercept (with the random
# effect, which shares it) takes c, the rest of the fit does not move.  y + c
# itself carries the rounding of c (up to half an ulp, 1.1e-16·c) and so does
# every fitted value the criterion's deviance reads; that rounding moves the
# point where the search stops within its tolerance (the noise it puts in the
# criterion grows with c).  Measured on processors with AVX-512 and with AVX2
# (whose kernels round differently) at c from 1e8 to 1e10, the predictions
# move by 1e-15·c to 2.3e-14·c (the smoothing parameter by up to 2e-4), where
# a change of the data itself by half an ulp of c moves them by 0.3 ulp; a
# jitter set by the largest diagonal entry gave 2e-13·c, and 3.7e-12·c at
# 1e10, not converged.  Bound: 5e-14·c, plus 1e-9 of y's spread for the
# search's own tolerance.
OFFSET_RNG = np.random.default_rng(5)
OFFSET_X = np.column_stack([
    OFFSET_RNG.uniform(size=300),
    (OFFSET_RNG.uniform(size=300) < 0.4).astype(float),
    OFFSET_RNG.integers(0, 12, 300).astype(float),
])
OFFSET_Y = (np.sin(5.0 * OFFSET_X[:, 0]) + 0.5 * OFFSET_X[:, 1]
            + 0.3 * OFFSET_RNG.normal(size=12)[OFFSET_X[:, 2].astype(int)] + 0.25 * OFFSET_RNG.normal(size=300))
OFFSET_TERMS = [(0, "cr", 10), (1, "parametric"), (2, "re")]


@pytest.mark.parametrize("c", [1e3, 1e6, 1e9, 1e10, -1e10])
def test_a_constant_added_to_the_response_moves_the_predictions_by_it_alone(c):
    base = native.fit_additive("gaussian", OFFSET_X, OFFSET_Y, OFFSET_TERMS)
    moved = native.fit_additive("gaussian", OFFSET_X, OFFSET_Y + c, OFFSET_TERMS)
    assert moved.converged is base.converged is True
    bound = 5e-14 * abs(c) + 1e-9 * np.std(OFFSET_Y)
    assert np.max(np.abs((moved.predict(OFFSET_X) - c) - base.predict(OFFSET_X))) < bound
    # The smooth's and the 0/1 column's coefficients stay.
    end = moved.term_col_ranges()[1][1]
    np.testing.assert_allclose(moved.beta[1:end], base.beta[1:end], rtol=0, atol=bound)


# The sinh-arcsinh model with the column in the location predictor alone, or
# in all four (location, log-scale, skewness, tail weight).
SHASH_PLACES = {
    "mu": (1, 0, 0, 0),
    "all four": (1, 1, 1, 1),
}


def shash_terms(place):
    smooths = ([(0, "cr", 10)], [(1, "cr", 6)], [], [])
    return [list(terms) + ([(2, "parametric")] if used else []) for terms, used in zip(smooths, SHASH_PLACES[place])]


# A location with a clear smooth of u₀, so that its smoothing parameter is
# interior: at the bound ρ = 30 the edf subtracts a trace of order e³⁰ and
# carries its rounding, some 1e-6, whatever the units.
@functools.lru_cache(maxsize=None)
def unit_shash(place):
    z = np.random.default_rng(17).normal(size=N)
    y = np.sin(3.0 * U[:, 0]) + U[:, 2] + (0.1 + 0.2 * U[:, 1]) * np.sinh((np.arcsinh(z) + 0.3) / 1.2)
    return y, native.fit_shash(*shash_terms(place), U, y)


@pytest.mark.parametrize("column", list(COLUMNS))
@pytest.mark.parametrize("place", list(SHASH_PLACES))
def test_a_parametric_column_of_the_shash_predictors_in_other_units_gives_the_unit_fit(place, column):
    offset, spread = COLUMNS[column]
    y, ref = unit_shash(place)
    x = with_column(offset, spread)
    fit = native.fit_shash(*shash_terms(place), x, y)
    assert fit.converged is ref.converged is True
    assert fit.inner_converged is ref.inner_converged is True
    for p in (0.1, 0.5, 0.9):
        close(fit.predict_quantile(x, p), ref.predict_quantile(U, p), f"{p}-quantile")
    for name, got, want in zip("μσεδ", fit.predict_params(x), ref.predict_params(U)):
        close(got, want, name)
    close(fit.edf, ref.edf, "edf")
    close(fit.rho, ref.rho, "rho")
    # The LAML integrates over the coefficients: each slope in other units
    # brings the Jacobian 1/spread.
    used = sum(SHASH_PLACES[place])
    close(fit.laml + used * np.log(spread), ref.laml, "laml")
    # u = (c − offset)/spread: in every predictor the change along the
    # column over one spread is the unit slope, and the value at c = offset
    # the unit value at u = 0 (ShashGamFit keeps its coefficients to itself).
    at = lambda c: np.array([[0.3, 0.6, c]])
    close(fit.predict_eta(at(offset + spread)) - fit.predict_eta(at(offset)),
          ref.predict_eta(at(1.0)) - ref.predict_eta(at(0.0)), "slopes")
    close(fit.predict_eta(at(offset)), ref.predict_eta(at(0.0)), "values at u = 0")
