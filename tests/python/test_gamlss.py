"""The GAMLSS entries: fit_shash with its ShashGamFit, and fit_gaulss.

Independent checks: the sinh-arcsinh distribution function is written here from
its definition, Z = sinh(delta * asinh((y - mu) / (sigma * delta)) - eps) standard
normal, with scipy.stats.norm; simulated data come from that same definition."""

import copy
import pathlib
import pickle
import textwrap

import numpy as np
import pytest
from scipy import stats

import quarn._quarn_native as native
from native_hooks import hooks
from sigint_child import interrupt_fit


def shash_cdf(y, mu, sigma, eps, delta):
    r = (y - mu) / (sigma * delta)
    return stats.norm.cdf(np.sinh(delta * np.arcsinh(r) - eps))


def shash_draw(rng, mu, sigma, eps, delta):
    z = rng.standard_normal(np.shape(mu))
    return mu + sigma * delta * np.sinh((np.arcsinh(z) + eps) / delta)


def simulate(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, 2))
    mu = np.sin(2.0 * np.pi * x[:, 0])
    sigma = 0.4 * np.exp(0.7 * x[:, 1])
    return x, shash_draw(rng, mu, sigma, -0.3, 1.25), mu, sigma


@pytest.fixture(scope="module")
def smooth_fit():
    x, y, _, _ = simulate(5000, 1)
    return native.fit_shash([(0, "cr", 10)], [(1, "cr", 8)], [], [], x, y)


@pytest.fixture(scope="module")
def constant_fit():
    rng = np.random.default_rng(2)
    y = shash_draw(rng, np.full(4000, 2.0), 0.5, 0.6, 0.8)
    return native.fit_shash([], [], [], [], np.zeros((4000, 1)), y)


# ---- fit_shash -------------------------------------------------------------------


def test_smooth_model_recovers_the_truth(smooth_fit):
    assert smooth_fit.converged and smooth_fit.inner_converged
    assert smooth_fit.block_p == (10, 8, 1, 1)
    assert smooth_fit.rho.shape == (2,)
    grid = np.column_stack([np.linspace(0.05, 0.95, 10), np.linspace(0.05, 0.95, 10)])
    mu, sigma, eps, delta = smooth_fit.predict_params(grid)
    # Pointwise standard errors at n = 5000 are a few hundredths of sigma for mu
    # and a few percent for sigma; the bounds are several of them.
    np.testing.assert_allclose(mu, np.sin(2.0 * np.pi * grid[:, 0]), atol=0.12)
    np.testing.assert_allclose(sigma / (0.4 * np.exp(0.7 * grid[:, 1])), 1.0, atol=0.2)
    np.testing.assert_allclose(eps, -0.3, atol=0.15)
    np.testing.assert_allclose(delta, 1.25, atol=0.15)


def test_constant_model_is_the_maximum_likelihood_fit(constant_fit):
    fit = constant_fit
    assert fit.converged and fit.inner_converged
    assert fit.block_p == (1, 1, 1, 1)
    assert fit.rho.shape == (0,) and fit.rho.dtype == np.float64
    assert fit.edf == pytest.approx(4.0)
    eta = fit.predict_eta(np.empty((3, 0)))
    assert eta.shape == (3, 4)
    assert (eta == eta[0]).all()
    mu, sigma, eps, delta = (p[0] for p in fit.predict_params(np.empty((1, 0))))
    # The truth is (2, 0.5, 0.6, 0.8); n = 4000 pins each to a few percent.
    assert mu == pytest.approx(2.0, abs=0.1)
    assert sigma == pytest.approx(0.5, rel=0.15)
    assert eps == pytest.approx(0.6, abs=0.2)
    assert delta == pytest.approx(0.8, abs=0.1)


@pytest.mark.parametrize("p", [0.01, 0.1, 0.5, 0.9, 0.995])
def test_quantiles_invert_the_distribution_function(smooth_fit, p):
    x = np.column_stack([np.linspace(0.0, 1.0, 7), np.linspace(1.0, 0.0, 7)])
    q = smooth_fit.predict_quantile(x, p)
    mu, sigma, eps, delta = smooth_fit.predict_params(x)
    # The normal quantile is a rational approximation good to about 1e-9.
    np.testing.assert_allclose(shash_cdf(q, mu, sigma, eps, delta), p, rtol=0, atol=1e-8)


def test_fitted_quantiles_cover_new_data(smooth_fit):
    x, y, _, _ = simulate(20000, 3)
    for p in (0.1, 0.5, 0.9):
        coverage = np.mean(y <= smooth_fit.predict_quantile(x, p))
        assert coverage == pytest.approx(p, abs=0.02)


def test_default_bound_follows_the_scale_of_y():
    x, y, _, _ = simulate(1500, 4)
    base = native.fit_shash([(0, "cr", 6)], [], [], [], x, y)
    scaled = native.fit_shash([(0, "cr", 6)], [], [], [], x, 1000.0 * y)
    assert scaled.b == pytest.approx(1000.0 * base.b, rel=1e-12)
    assert native.fit_shash([], [], [], [], x, y, b=0.25).b == 0.25
    grid = x[:5]
    np.testing.assert_allclose(scaled.predict_quantile(grid, 0.8), 1000.0 * base.predict_quantile(grid, 0.8), rtol=1e-4)


def test_getters_and_predictions_return_new_objects(smooth_fit):
    rho = smooth_fit.rho
    rho[:] = 99.0
    assert (smooth_fit.rho != 99.0).all()
    assert isinstance(smooth_fit.edf, float) and isinstance(smooth_fit.laml, float)
    assert smooth_fit.b > 0.0
    _, sigma, _, _ = smooth_fit.predict_params(np.zeros((2, 2)))
    assert (sigma >= smooth_fit.b).all()
    assert smooth_fit.predict_eta(np.empty((0, 2))).shape == (0, 4)
    assert smooth_fit.predict_quantile(np.empty((0, 2)), 0.5).shape == (0,)


@pytest.mark.parametrize("p, text", [(0.0, "0"), (1.0, "1"), (float("nan"), "NaN"), (-0.5, "-0.5")])
def test_quantile_level_is_checked_first(smooth_fit, p, text):
    narrow = np.zeros((3, 0))  # lacks the columns the smooths read
    with pytest.raises(ValueError, match=rf"^shash quantile p must be in \(0, 1\); got {text}$"):
        smooth_fit.predict_quantile(narrow, p)


def test_prediction_errors(smooth_fit):
    with pytest.raises(ValueError, match="^AdditivePredictor: term 0 expects column 0 but x has only 0 columns$"):
        smooth_fit.predict_eta(np.zeros((3, 0)))
    with pytest.raises(TypeError, match="^argument 'p': "):
        smooth_fit.predict_quantile(np.zeros((3, 2)), "half")
    with pytest.raises(TypeError, match="^argument 'x': 'list' object cannot be cast as 'ndarray'$"):
        smooth_fit.predict_params([[0.0, 0.0]])
    with pytest.raises(TypeError):
        native.ShashGamFit()


X5 = np.column_stack([np.linspace(0.0, 1.0, 30), np.sqrt(np.arange(30.0))])
Y5 = np.linspace(-1.0, 1.0, 30)


def with_value(array, index, value):
    out = array.copy()
    out[index] = value
    return out


@pytest.mark.parametrize(
    "args, kwargs, kind, message",
    [
        (([], [], [], [], X5, np.empty(0)), {}, ValueError, "fit_shash: empty response"),
        (([], [], [], [], X5[:5], Y5[:4]), {}, ValueError, "fit_shash: x has 5 rows but y has 4 entries"),
        (([], [], [], [], X5, with_value(Y5, 3, np.nan)), {}, ValueError, "fit_shash: y must be finite; got y=NaN at row 3"),
        (
            ([], [], [], [], with_value(X5, (7, 1), -np.inf), Y5),
            {},
            ValueError,
            "fit_shash: x must be finite; got x=-inf at row 7, column 1",
        ),
        (([], [], [], [], X5, Y5), {"b": -1}, ValueError, "fit_shash: b must be finite and \u2265 0; got b=-1"),
        (([], [], [], [], X5, Y5), {"b": float("inf")}, ValueError, "fit_shash: b must be finite and \u2265 0; got b=inf"),
        (
            ([(0, "cr", 5), (1, "cr", 5)], [], [], [], X5, Y5),
            {},
            ValueError,
            "fit_shash: mu_terms gives the mu predictor 2 smoothing penalties; each predictor takes at most one, "
            "that is one cr, cr_stable, re or tp term beside any parametric terms. A te, te_multi or ti term has one "
            "penalty per column, so a te term of two columns counts as two; a tp term smooths several columns with "
            "one penalty",
        ),
        (
            ([], [((0, 1), "te", (4, 4))], [], [], X5, Y5),
            {},
            ValueError,
            "fit_shash: tau_terms gives the tau predictor 2 smoothing penalties; each predictor takes at most one, "
            "that is one cr, cr_stable, re or tp term beside any parametric terms. A te, te_multi or ti term has one "
            "penalty per column, so a te term of two columns counts as two; a tp term smooths several columns with "
            "one penalty",
        ),
        (([], [], [], [(5, "cr")], X5, Y5), {}, ValueError,
         "fit_shash (phi terms): term 0 reads column 5 but x has only 2 columns"),
        (([], [], [], [(0, "nope")], X5, Y5), {}, ValueError, "fit_shash: phi_terms term 0 basis must be "),
        (((), [], [], [], X5, Y5), {}, TypeError, "argument 'mu_terms': 'tuple' object cannot be cast as 'list'"),
        (
            ([(0, "cr", 5)], [], [], [], X5, np.full(len(Y5), 0.1)),
            {"b": 0},
            ValueError,
            "fit_shash: y is constant, so there is no spread to fit with \u03c3 = exp(\u03b7_\u03c4) + b and b = 0",
        ),
    ],
)
def test_fit_shash_refusals(args, kwargs, kind, message):
    with pytest.raises(kind) as info:
        native.fit_shash(*args, **kwargs)
    assert str(info.value).startswith(message)


def heteroscedastic_series(seed, n=133):
    """A short record like a crash-test acceleration trace: flat and quiet, then
    a deep dip and a rebound with a spread that decays; values rounded to 0.1."""
    r = np.random.default_rng(seed)
    t = np.sort(np.round(r.uniform(2.4, 57.6, n), 1))
    f = np.where(t < 14, 0.0, -120 * np.exp(-(((t - 21) / 5) ** 2)) + 45 * np.exp(-(((t - 31) / 5) ** 2))
                 - 10 * np.exp(-(((t - 40) / 6) ** 2)))
    sd = np.where(t < 14, 2.0, 25.0 * np.exp(-(t - 14) / 30) + 5)
    return t[:, None].copy(), np.round(f + sd * r.standard_normal(n), 1)


SERIES_TERMS = ([(0, "cr", 20)], [(0, "cr", 10)], [], [])


# On these series the observed information is indefinite and the criterion has
# spikes where a maximum held up by the penalty meets a saddle: there edf went
# to -50 ... -2856 while the fit said converged (seed 9 with b = 0.05 and 0.1,
# seed 2 with b = 0.01), and seed 2 with b = 0.1 said converged at its start
# after an inner solve that had not converged.  Seed 2 with b = 0.01 then
# crept towards its maximum for 50 iterations without reaching it.  On seed 9
# with b = 0.05 and 0.1 the criterion rises into such a spike with no
# ordinary optimum on the way (None): the search has to say so, with the fit
# of a proper maximum; the others converge.
@pytest.mark.parametrize(
    "seed, b, converges",
    [(0, 0.01, True), (1, 0.05, True), (2, 0.05, True), (2, 0.1, True), (3, 0.01, True), (4, 0.1, True),
     (6, 0.05, True), (10, 0.01, True), (11, 0.1, True), (2, 0.01, True), (9, 0.05, None), (9, 0.1, None)],
)
def test_shash_convergence_verdict_goes_with_a_possible_edf(seed, b, converges):
    x, y = heteroscedastic_series(seed)
    fit = native.fit_shash(*SERIES_TERMS, x, y, b=b)
    p = sum(fit.block_p)
    assert np.isfinite(fit.laml)
    assert 0.0 < fit.edf <= p
    if converges:
        assert fit.converged and fit.inner_converged


# A Newton step that overshot into another basin used to be accepted because
# V was higher there than at its start: on these series the search then
# settled on a maximum with the location smooth penalised almost to a line
# (edf 13 and 15, V 20 below the maximum the search now finds), whose median
# misses the dip at t = 21 by 60-90 and the rebound at t = 31 by 60.
@pytest.mark.parametrize("seed", [1, 10])
def test_shash_median_follows_the_dip_and_the_rebound(seed):
    x, y = heteroscedastic_series(seed)
    fit = native.fit_shash(*SERIES_TERMS, x, y, b=0.05)
    assert fit.converged
    mu, sigma, eps, delta = fit.predict_params(np.array([[21.0], [31.0]]))
    median = mu + sigma * delta * np.sinh(eps / delta)
    assert median[0] < -90.0 and median[1] > 20.0


# Where the criterion's Hessian in ρ is indefinite (at the start), the step
# used to be set by the first power of ten that made it definite once
# shifted: a small change of b moved the first step from 0.9 to 358 and the
# fits at b = 0.01, 0.05 and 0.1 onto different maxima (edf 19.1 / 25.2 / 19.1
# on seed 3, 22.1 / 21.0 / 21.0 on seed 8).  Nearby bounds give nearby fits.
@pytest.mark.parametrize("seed", [3, 8])
def test_shash_fits_at_nearby_bounds_agree(seed):
    x, y = heteroscedastic_series(seed)
    fits = [native.fit_shash(*SERIES_TERMS, x, y, b=b) for b in (0.01, 0.05, 0.1)]
    assert all(f.converged for f in fits)
    edf = [f.edf for f in fits]
    assert max(edf) - min(edf) < 0.2


def wages():
    """The simulated wage data: wage = exp(0.5 + 0.08 educ + 0.04 exper
    - 0.0007 exper^2 + N(0, 0.5^2)); x holds (exper, educ) in years."""
    data = np.genfromtxt(pathlib.Path(__file__).resolve().parents[1] / "data" / "wages_sim_534.csv",
                         delimiter=",", names=True)
    return np.column_stack([data["exper"], data["educ"]]), data["wage"]


EXPER = [(0, "cr", 10)]
EXPER_EDUC = [(0, "cr", 10), (1, "parametric")]


# Started at rho = 0, the search used to step onto the plateau where the
# experience smooth is a straight line (rho 26.9, edf 5.00 and 8.00) and stop
# there, converged, since the gradient vanishes on it; the criterion is 6 and
# 13 higher at the curved optimum (edf 7.42 and 12.80 by an independent REML
# fit), whose median follows the rise and fall of wages with experience.
@pytest.mark.parametrize(
    "terms, edf, medians",
    [((EXPER, [], [], []), 7.42, None),
     ((EXPER_EDUC, EXPER_EDUC, [], []), 12.80, (4.65, 7.56, 5.85))],
    ids=["location", "location_and_scale"],
)
def test_shash_search_leaves_the_straight_line_plateau(terms, edf, medians):
    x, y = wages()
    fit = native.fit_shash(*terms, x, y, b=0.01)
    assert fit.converged and fit.inner_converged
    assert fit.edf == pytest.approx(edf, rel=0.02)
    # No point of the criterion is higher: the plateau, either side of the
    # optimum, and the optimum moved one unit in each rho.
    probes = [np.full(len(fit.rho), 26.9)]
    for j in range(len(fit.rho)):
        for step in (-2.0, -1.0, 1.0, 2.0):
            probe = fit.rho.copy()
            probe[j] += step
            probes.append(probe)
    for rho in probes:
        at = hooks._test_shash_laml_at(*terms, x, y, 0.01, rho)
        assert at.laml <= fit.laml + 1e-6 * abs(fit.laml), rho
    if medians is not None:
        median = fit.predict_quantile(np.array([[2.0, 12.0], [25.0, 12.0], [48.0, 12.0]]), 0.5)
        # The truth rises and falls; the straight line missed exper 48 by 24%.
        assert median[1] > max(median[0], median[2])
        assert np.all(np.abs(median - np.array(medians)) < 0.2 * np.array(medians))


# Right-skewed data with all four predictors smooth: the first climb stopped
# short of a maximum (converged False, edf 10.50, LAML -735.07), at a point
# where the inner maximum it followed gives way.  Looking from there both
# ways along each smooth finds the regular maximum beside it, in any units.
def test_shash_climb_that_stops_short_looks_both_ways():
    rng = np.random.default_rng(105)
    n = 300
    x = rng.uniform(0.0, 1.0, (n, 3))
    y = np.exp(1.0 + np.sin(3.0 * x[:, 0])) * rng.lognormal(0.0, 0.4 + 0.3 * x[:, 1], n) * (1.0 + 0.1 * x[:, 2])
    terms = ([(0, "cr", 10)], [(1, "cr", 6)], [(2, "cr", 6)], [(0, "cr", 6)])
    fits = {c: native.fit_shash(*terms, x, y * c, b=0.01 * np.std(y * c, ddof=1)) for c in (1.0, 0.01, 100.0)}
    unit = fits[1.0]
    assert unit.converged and unit.inner_converged
    assert unit.laml > -735.07 + 0.5
    b = 0.01 * np.std(y, ddof=1)
    for j in range(len(unit.rho)):
        for step in (-2.0, -1.0, 1.0, 2.0):
            rho = unit.rho.copy()
            rho[j] += step
            at = hooks._test_shash_laml_at(*terms, x, y, b, rho)
            assert at.laml <= unit.laml + 1e-6 * abs(unit.laml), rho
    # y times c: the location smooth's rho moves by -2 log c, the LAML by
    # -(n - 2) log c (the location smooth's null space is not penalised).
    for c in (0.01, 100.0):
        fit = fits[c]
        assert fit.converged
        assert fit.edf == pytest.approx(unit.edf, abs=1e-4)
        np.testing.assert_allclose(fit.rho, unit.rho + np.array([-2.0 * np.log(c), 0.0, 0.0, 0.0]), atol=1e-2)
        assert fit.laml + (n - 2) * np.log(c) == pytest.approx(unit.laml, abs=1e-3)


def test_constant_response_with_a_positive_bound_is_a_finite_fit():
    x = np.linspace(0.0, 1.0, 60)[:, None]
    fit = native.fit_shash([(0, "cr", 5)], [], [], [], x, np.full(60, 2.5), b=0.01)
    assert np.isfinite(fit.edf) and np.isfinite(fit.laml)
    mu, sigma, _, _ = fit.predict_params(x)
    np.testing.assert_allclose(mu, 2.5, rtol=0, atol=1e-6)
    assert np.all(sigma >= 0.01)


def test_parametric_terms_are_unpenalised():
    x, y, _, _ = simulate(600, 5)
    fit = native.fit_shash([(0, "parametric"), (1, "cr", 5)], [(1, "linear")], [], [(0, "cr", 5)], x, y)
    assert fit.block_p == (6, 2, 1, 5)
    assert fit.rho.shape == (2,)  # mu and phi, in block order


# ---- fit_gaulss ----------------------------------------------------------------


def test_gaulss_recovers_a_variance_function():
    rng = np.random.default_rng(6)
    n = 4000
    x = rng.uniform(0.0, 1.0, size=(n, 1))
    log_sigma = -1.0 + 1.5 * x[:, 0] ** 2
    y = 2.0 + np.cos(3.0 * x[:, 0]) + np.exp(log_sigma) * rng.standard_normal(n)
    mean, scale, passes, converged = native.fit_gaulss(x, y, [(0, "cr", 8)], [(0, "cr", 8)])
    assert isinstance(mean, native.FittedGam) and isinstance(scale, native.FittedGam)
    assert converged is True and passes >= 2
    grid = np.linspace(0.05, 0.95, 10)[:, None]
    np.testing.assert_allclose(scale.predict(grid), -1.0 + 1.5 * grid[:, 0] ** 2, atol=0.15)
    np.testing.assert_allclose(mean.predict(grid), 2.0 + np.cos(3.0 * grid[:, 0]), atol=0.06)


def test_gaulss_stopping():
    x, y, _, _ = simulate(300, 7)
    _, _, passes, converged = native.fit_gaulss(x, y, [(0, "cr", 6)], [(1, "cr", 6)], max_iter=0)
    assert (passes, converged) == (0, False)
    _, _, passes, converged = native.fit_gaulss(x, y, [(0, "cr", 6)], [(1, "cr", 6)], 2, 0.0)
    assert (passes, converged) == (2, False)


def wage_survey():
    """A published 1988 wage survey: weekly wage, experience (0-63 years) and
    education (0-18 years); x holds (experience, education)."""
    data = np.genfromtxt(pathlib.Path(__file__).resolve().parents[1] / "data" / "wages_1988_28155.csv",
                         delimiter=",", names=True)
    return np.column_stack([data["experience"], data["education"]]), data["wage"]


# On the wage survey the full log-sigma steps cycled between two states (log
# sigma moved by 0.5 at the rows with no education on every pass), so the
# answer depended on whether max_iter was odd or even and no cap converged.
def test_gaulss_settles_where_the_full_steps_cycle():
    x, y = wage_survey()
    terms = [(0, "cr", 10), (1, "cr", 10)]
    grid = np.array([[e, ed] for e in (0.0, 20.0, 40.0, 63.0) for ed in (0.0, 12.0, 18.0)])
    answers = []
    for max_iter in (100, 101):
        mean, scale, passes, converged = native.fit_gaulss(x, y, terms, terms, max_iter=max_iter)
        assert converged and passes < 100
        answers.append((mean.predict(grid), scale.predict(grid)))
    for a, b in zip(*answers):
        np.testing.assert_allclose(a, b, rtol=1e-12)


# n = 12 rows and a mean of 6 coefficients: sigma can collapse towards 0 at
# rows the mean interpolates.  The weights exp(-2 eta_sigma) used to overflow
# ("requires finite prior weights") or the mean fit's factorisation failed;
# every draw is now a fit with finite predictors, converged or not.
def test_gaulss_fits_twelve_rows_whatever_sigma_does():
    for seed in range(100, 140):
        rng = np.random.default_rng(seed)
        x = rng.uniform(0.0, 10.0, size=(12, 2))
        y = 2.0 + np.sin(x[:, 0]) + rng.normal(0.0, 0.2 + 0.1 * x[:, 1])
        mean, scale, passes, converged = native.fit_gaulss(x, y, [(0, "cr", 6)], [(1, "cr", 5)])
        assert 0 < passes <= 50, seed
        assert np.isfinite(mean.predict(x)).all() and np.isfinite(scale.predict(x)).all(), seed
        if converged:
            assert np.isfinite(mean.vcov()).all() and np.isfinite(scale.vcov()).all(), seed


def location_scale_data(n=300, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, 2))
    return x, np.sin(2.0 * np.pi * x[:, 0]) + 0.3 * np.exp(0.8 * x[:, 1]) * rng.standard_normal(n)


# The start's floor of the absolute residuals was 0.001 * max(sd(y), 1e-12):
# for y in units of 1e-25 or smaller it lay above every residual, and the
# passes ended unconverged with sigma 20% to 1e5-fold off.  Each block's fit
# is unit-free, so the fits at any scale agree to the rounding of the
# searches' paths.
@pytest.mark.parametrize("scale", [1e-30, 1e-25, 1e-20, 1e-15, 1e-5, 1e5, 1e15, 1e30])
def test_gaulss_gives_the_unit_fit_in_any_units_of_y(scale):
    x, y = location_scale_data()
    terms = ([(0, "cr", 8)], [(1, "cr", 6)])
    ref_mean, ref_scale, ref_passes, ref_converged = native.fit_gaulss(x, y, *terms)
    mean, log_sigma, passes, converged = native.fit_gaulss(x, scale * y, *terms)
    assert ref_converged and converged and passes == ref_passes
    ref_mu = ref_mean.predict(x)
    np.testing.assert_allclose(mean.predict(x) / scale, ref_mu, rtol=0, atol=1e-9 * np.ptp(ref_mu))
    np.testing.assert_allclose(log_sigma.predict(x) - np.log(scale), ref_scale.predict(x), rtol=0, atol=1e-9)
    assert log_sigma.edf_total == pytest.approx(ref_scale.edf_total, rel=1e-9)


@pytest.mark.parametrize(
    "x, y, message",
    [
        (X5, np.empty(0), "invalid parameter: gaulss: empty response"),
        (X5[:5], Y5[:4], "invalid parameter: y must have one value per row of x; got 4 values of y for the 5 rows of x"),
        (X5, with_value(Y5, 2, np.inf), "invalid parameter: gaulss: y must be finite; got y=inf at row 2"),
        (with_value(X5, (4, 0), np.nan), Y5, "invalid parameter: gaulss: x must be finite; got x=NaN at row 4, column 0"),
    ],
)
def test_gaulss_errors_are_value_errors_with_the_display_text(x, y, message):
    with pytest.raises(ValueError) as info:
        native.fit_gaulss(x, y, [(0, "cr", 5)], [(0, "cr", 5)])
    assert str(info.value) == message


@pytest.mark.parametrize(
    "item, says, never",
    [
        (native.fit_gaulss, ["(mu_fit, log_sigma_fit, n_iters, converged)", "z_q"], ["wrapper"]),
        (native.fit_shash, ["term tuples of `fit_additive`", "cannot be saved"], ["build_term_specs"]),
        (native.ShashGamFit, ["cannot be saved", "TypeError"], ["two-stage", "Python package"]),
        (native.ShashGamFit.laml, ["Higher is better", "FittedGam.reml_value", "minimised"], []),
        (native.fit, ["starting values", "`tweedie_p` fixes"], []),
        (native.fit_additive, ["starting values", "`tweedie_p` fixes"], []),
    ],
)
def test_docstrings_describe_this_package(item, says, never):
    doc = " ".join(item.__doc__.split())
    assert all(phrase in doc for phrase in says), doc
    assert not any(phrase in doc for phrase in never), doc


def test_a_shash_fit_cannot_be_pickled_or_copied():
    x, y, _, _ = simulate(200, 9)
    fit = native.fit_shash([(0, "cr", 5)], [], [], [], x, y)
    for copy_of in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            copy_of(fit)


def test_gamlss_fits_print_nothing(capfd):
    x, y, _, _ = simulate(300, 8)
    native.fit_shash([(0, "cr", 5)], [], [], [], x, y)
    native.fit_gaulss(x, y, [(0, "cr", 5)], [(1, "cr", 5)])
    out, err = capfd.readouterr()
    assert out == "" and err == ""


# Fits that run for many seconds, so that the signal lands inside them: a
# sinh-arcsinh fit with four smooths on 3e5 rows, and a Gaussian location-scale
# fit on 5e5 rows whose alternation never meets tol = 0.
LONG_GAMLSS_FITS = {
    "fit_shash": """
        x = rng.uniform(0.0, 1.0, size=(300_000, 4))
        y = np.sin(2.0 * np.pi * x[:, 0]) + 0.3 * np.exp(x[:, 1]) * np.sinh(np.arcsinh(rng.standard_normal(300_000)) + 0.2)
        call = lambda: native.fit_shash(*[[(j, "cr", 10)] for j in range(4)], x, y)
    """,
    "fit_gaulss": """
        x = rng.uniform(0.0, 1.0, size=(500_000, 1))
        y = np.cos(3.0 * x[:, 0]) + np.exp(x[:, 0]) * rng.standard_normal(500_000)
        call = lambda: native.fit_gaulss(x, y, [(0, "cr", 20)], [(0, "cr", 20)], max_iter=100_000, tol=0.0)
    """,
}


@pytest.mark.parametrize("name", sorted(LONG_GAMLSS_FITS))
def test_sigint_stops_a_gamlss_fit(name):
    setup = "rng = np.random.default_rng(5)\n" + textwrap.dedent(LONG_GAMLSS_FITS[name])
    out, err, waited = interrupt_fit(setup, after=1.0)  # well inside the fit
    assert out == "KeyboardInterrupt", err
    assert err == ""
    assert waited < 5.0
