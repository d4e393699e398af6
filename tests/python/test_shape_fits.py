"""Fits of the shape and quantile families on seeded data with known truths:
recovery of the shape parameters within sampling error, the fitted values, the
Fellner-Schall refusals, the counter patterns, and the REML diagnostics at and
around the fitted point."""

import math

import numpy as np
import pytest
from scipy import stats

import quarn._quarn_native as native
from draws import tweedie_sample

RNG = np.random.default_rng(7301)
N = 1500
X = RNG.uniform(0.0, 1.0, size=(N, 2))
F0 = np.sin(2.0 * np.pi * X[:, 0])
F1 = 0.5 * np.cos(np.pi * X[:, 1])
TERMS = [(0, "cr", 10), (1, "cr", 6)]
K_PER_TERM = [10, 6]


ETA_NB = 1.0 + F0 + F1
Y_NB = RNG.negative_binomial(3.0, 3.0 / (3.0 + np.exp(ETA_NB))).astype(float)  # θ = 3
ETA_TW = 0.5 + F0 + F1
Y_TW = tweedie_sample(np.exp(ETA_TW), 1.5, 2.0, RNG)
ETA_T = 2.0 + F0 + F1
Y_T = ETA_T + 0.5 * RNG.standard_t(5.0, N)  # σ = 0.5, ν = 5
CUTS = np.array([-1.0, 0.5, 2.0])  # gaps 1.5, 1.5
ETA_OC = 0.5 + F0 + F1
LATENT = ETA_OC + RNG.logistic(0.0, 1.0, N)
Y_OC = 1.0 + np.searchsorted(CUTS, LATENT).astype(float)
Y_Q = ETA_T + RNG.normal(0.0, 1.0, N)


@pytest.fixture(scope="module")
def fits():
    return {
        "negbin": native.fit_additive("negbin", X, Y_NB, TERMS),
        "tweedie": native.fit_additive("tweedie", X, Y_TW, TERMS),
        "scat": native.fit_additive("scat", X, Y_T, TERMS),
        "ocat": native.fit_additive("ocat", X, Y_OC, TERMS, r=4),
        "median": native.fit_additive("elf", X, Y_Q, TERMS),
    }


def rms(a):
    return float(np.sqrt(np.mean(np.square(a))))


def test_negative_binomial_recovers_theta_and_the_mean(fits):
    m = fits["negbin"]
    assert m.converged
    theta = math.exp(m.shape_params[0])
    # The sampling sd of log θ̂ at n = 1500, θ = 3 is about 0.07.
    assert abs(math.log(theta / 3.0)) < 0.25
    assert m.scale == pytest.approx(theta, rel=1e-12)
    assert rms(m.predict(X) - ETA_NB) < 0.1
    stats = m.fit_stats
    assert stats["no_refresh_attempts"] == stats["line_search_trials"]
    assert stats["no_refresh_hits"] <= stats["no_refresh_attempts"]
    assert stats["inner_pirls_calls"] > 0
    # The working weights hold θ: the covariance is H⁻¹, of the order of a
    # Poisson fit's, not θ times it.
    pois = native.fit_additive("poisson", X, Y_NB, TERMS)
    assert np.trace(m.vcov()) < 3.0 * np.trace(pois.vcov())


def test_negative_binomial_without_penalty_still_estimates_theta():
    x = X[:, :1]
    eta = 0.5 + 1.5 * x[:, 0]
    y = RNG.negative_binomial(2.0, 2.0 / (2.0 + np.exp(eta))).astype(float)
    m = native.fit_additive("negbin", x, y, [(0, "parametric")], theta=20.0)
    assert m.converged
    assert len(m.rho) == 0
    assert abs(math.log(math.exp(m.shape_params[0]) / 2.0)) < 0.3


# Negative binomial with one tensor-product smooth, whose margin penalties share
# their coefficients: the optimum of the criterion per seed, found with the
# search's tolerances tightened to 1e-12 (default tolerances stop within 5e-6 of
# it on every seed).  A screen that misjudges the penalty determinant of such
# terms rejects every trial and stops up to 12 units above these values.
NB_TENSOR_TERMS = {"te": [((0, 1), "te", (5, 5))], "te_multi": [((0, 1), "te_multi", (4, 4))]}
NB_TENSOR_OPTIMA = [
    ("te", 100, 880.476381),
    ("te", 101, 942.764307),
    ("te", 102, 902.402724),
    ("te", 103, 915.522555),
    ("te", 104, 925.265464),
    ("te", 105, 910.590392),
    ("te", 106, 928.368833),
    ("te", 107, 907.989457),
    ("te", 108, 933.093128),
    ("te", 109, 943.133192),
    ("te_multi", 100, 879.945532),
    ("te_multi", 101, 943.306379),
    ("te_multi", 102, 902.247467),
    ("te_multi", 103, 913.986966),
    ("te_multi", 104, 924.493133),
    ("te_multi", 105, 909.257428),
    ("te_multi", 106, 928.567018),
    ("te_multi", 107, 907.374821),
    ("te_multi", 108, 932.624187),
    ("te_multi", 109, 941.003266),
]


@pytest.mark.parametrize("kind, seed, optimum", NB_TENSOR_OPTIMA)
def test_negative_binomial_with_a_tensor_term_reaches_the_optimum(kind, seed, optimum):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(400, 2))
    eta = 1.0 + np.sin(2.0 * np.pi * x[:, 0]) + 3.0 * (x[:, 1] - 0.5) ** 2
    y = rng.negative_binomial(4, 4.0 / (4.0 + np.exp(eta))).astype(float)
    m = native.fit_additive("nb", x, y, NB_TENSOR_TERMS[kind])
    assert m.converged
    assert m.reml_value == pytest.approx(optimum, rel=1e-7)


def test_tweedie_recovers_power_and_dispersion(fits):
    m = fits["tweedie"]
    assert m.converged
    log_phi, p_transform = m.shape_params
    p = 1.0 + 1.0 / (1.0 + math.exp(-p_transform))
    assert abs(p - 1.5) < 0.05
    assert m.scale == pytest.approx(math.exp(log_phi), rel=1e-12)
    assert abs(math.log(m.scale / 2.0)) < 0.15
    # Per-observation CV of about 1.2 (φ = 2, p = 1.5): far noisier than the NB data.
    assert rms(m.predict(X) - ETA_TW) < 0.2
    assert m.fit_stats["no_refresh_attempts"] == 0


def test_tweedie_with_fixed_power_has_one_shape_parameter():
    m = native.fit_additive("tweedie", X, Y_TW, TERMS, tweedie_p=1.5)
    assert m.converged
    assert len(m.shape_params) == 1
    assert abs(math.log(m.scale / 2.0)) < 0.15


@pytest.mark.parametrize("c", [1e3, 1e-14])
def test_tweedie_is_equivariant_in_the_units_of_y(fits, c):
    """y·c follows the Tweedie law with mean c·μ and dispersion c^(2−p)·φ: the
    fit moves ρ and log φ by (2 − p̂)·log c, the intercept by log c and the
    criterion by n₊·log c.  With the start φ in the same units the two
    searches are the same.  At c = 1e-14 the fitted φ lies far below 1e-6: no
    floor of φ may be tied to the units of y."""
    m = fits["tweedie"]
    big = native.fit_additive("tweedie", X, c * Y_TW, TERMS, tweedie_phi=c ** 0.5)
    assert big.converged
    p = 1.0 + 1.0 / (1.0 + math.exp(-m.shape_params[1]))
    shift = (2.0 - p) * math.log(c)
    np.testing.assert_allclose(big.rho, m.rho + shift, rtol=0, atol=1e-6)
    np.testing.assert_allclose(big.shape_params, m.shape_params + np.array([shift, 0.0]), rtol=0, atol=1e-6)
    assert big.scale == pytest.approx(m.scale * math.exp(shift), rel=1e-6)
    np.testing.assert_allclose(big.beta[1:], m.beta[1:], rtol=1e-6, atol=1e-9)
    assert big.beta[0] == pytest.approx(m.beta[0] + math.log(c), abs=1e-6)
    np.testing.assert_allclose(big.predict_response(X) / c, m.predict_response(X), rtol=1e-6)
    assert big.reml_value == pytest.approx(m.reml_value + np.count_nonzero(Y_TW > 0) * math.log(c), rel=1e-9)
    assert big.fit_stats["inner_pirls_calls"] == m.fit_stats["inner_pirls_calls"]
    if c < 1.0:
        assert big.scale < 1e-6


def test_scaled_t_recovers_scale_and_degrees_of_freedom(fits):
    m = fits["scat"]
    assert m.converged
    log_sigma2, log_nu3 = m.shape_params
    assert m.scale == pytest.approx(math.exp(log_sigma2), rel=1e-12)
    assert abs(math.log(m.scale / 0.25)) < 0.2
    nu = 3.0 + math.exp(log_nu3)
    assert 3.3 < nu < 12.0
    assert rms(m.predict(X) - ETA_T) < 0.06


def soil_data():
    """Like log zinc concentrations of 155 soil samples (4.7 to 7.5) beside the
    distance to a river, an elevation in metres and an easting in metres (a
    parametric column far from zero against its spread)."""
    rng = np.random.default_rng(155)
    dist = rng.uniform(0.0, 0.88, 155)
    elev = rng.uniform(5.0, 10.5, 155)
    east = rng.uniform(178600.0, 181400.0, 155)
    y = 4.9 + 1.8 * np.exp(-5.0 * dist) - 0.15 * (elev - 7.5) + 1e-4 * (east - 1.8e5) + 0.25 * rng.standard_t(5, 155)
    return np.column_stack([dist, elev, east]), y, [(0, "cr", 10), (1, "cr", 10), (2, "parametric")]


SCAT_DATA = {"t5": lambda: (X, Y_T, TERMS), "soil": soil_data}
SCAT_UNIT_FITS = {}


def scat_unit_fit(name):
    if name not in SCAT_UNIT_FITS:
        x, y, terms = SCAT_DATA[name]()
        SCAT_UNIT_FITS[name] = (x, y, terms, native.fit_additive("scat", x, y, terms))
    return SCAT_UNIT_FITS[name]


# (data, a, b): y·a + b·sd(y).  The scales run over the range where σ² and
# the covariance, which move by a², stay normal doubles; the offsets reach
# where y itself keeps its spread to only 1e-7 (9 of its 16 digits lost).
SCAT_UNITS = [("t5", a, 0.0) for a in (1e-30, 1e-20, 1e-12, 1e-10, 1e-3, 10.0, 1e10, 1e30)] + [
    (name, 1.0, b) for name in ("t5", "soil") for b in (1e2, 1e6, 1e8, 1e9, -1e9)] + [("soil", 1e-12, 1e8)]


@pytest.mark.parametrize("data, a, b", SCAT_UNITS)
def test_scaled_t_is_equivariant_in_the_units_of_y(data, a, b):
    """The scaled-t model of y·a + c is that of y moved: the fitted values by
    the same change, the coefficients by a (the intercept by c as well), σ²
    and the covariance by a², λ by 1/a², the criterion by (n − Mp)·log a;
    the edf and the verdict stay.  The fit centres and scales y by its own
    median and spread, so the search is the same whatever the units; with
    σ² started at 1 and nothing standardised, y·1e-12 ran its inner fits 1e24
    times too wide and failed, and y + 1e8 lost the fit to cancellation."""
    x, y, terms, m = scat_unit_fit(data)
    c = b * a * float(np.std(y, ddof=1))
    moved = native.fit_additive("scat", x, a * y + c, terms)
    assert moved.converged == m.converged
    span = np.ptp(m.predict(x))
    assert np.max(np.abs((moved.predict(x) - c) / a - m.predict(x))) < 1e-6 * span
    assert moved.edf_total == pytest.approx(m.edf_total, rel=1e-6)
    if b != 0.0:
        return
    # A scale alone keeps y to its last bits: the search is the same one.
    la = math.log(a)
    mp = 3  # the intercept and one straight line per smooth
    np.testing.assert_allclose(moved.rho, m.rho - 2.0 * la, rtol=0, atol=1e-6)
    np.testing.assert_allclose(moved.beta, a * m.beta, rtol=1e-6)
    assert moved.scale == pytest.approx(a * a * m.scale, rel=1e-6)
    np.testing.assert_allclose(moved.vcov(), a * a * m.vcov(), rtol=1e-6, atol=1e-9 * a * a * np.abs(m.vcov()).max())
    np.testing.assert_allclose(moved.shape_params, m.shape_params + np.array([2.0 * la, 0.0]), rtol=0, atol=1e-6)
    assert moved.reml_value - (len(y) - mp) * la == pytest.approx(m.reml_value, abs=1e-6 * abs(m.reml_value))


def test_ocat_recovers_the_cut_points(fits):
    m = fits["ocat"]
    assert m.converged
    assert m.scale == 1.0
    gaps = np.exp(m.shape_params)
    np.testing.assert_allclose(gaps, [1.5, 1.5], rtol=0.2)
    # The first cut point is pinned at -1, so the predictor carries the truth's intercept.
    assert rms(m.predict(X) - ETA_OC) < 0.2


def linear_ocat(seed, n=1000):
    """A latent 2x + logistic noise cut at 0, 1, 2: a truly linear effect."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, 1))
    latent = 2.0 * x[:, 0] + rng.logistic(0.0, 1.0, n)
    return x, 1.0 + np.searchsorted([0.0, 1.0, 2.0], latent).astype(float)


def test_ocat_score_levels_off_as_smoothing_grows():
    """As λ → ∞ the fit tends to the unpenalised fit of the penalty's null
    space and ½·log|H| grows by exactly the ½·rank per unit ρ that ½·log|λS|₊
    does: the score tends to a finite limit (its steps over ρ = 10 … 40 shrink
    by about e⁻⁵ each, the last at the score's rounding), and so does its
    ρ gradient, to 0."""
    x, y = linear_ocat(1)
    m = native.fit_additive("ocat", x, y, [(0, "cr", 10)], r=4)
    at = [m.evaluate_reml_at_ocat(y, x, np.r_[rho, m.shape_params], 4, [10]) for rho in range(10, 45, 5)]
    scores = np.array([d["score"] for d in at])
    steps = np.abs(np.diff(scores))
    assert np.all(steps[1:] <= np.maximum(0.05 * steps[:-1], 1e-10 * abs(scores[-1])))
    assert steps[-1] <= 1e-10 * abs(scores[-1])
    assert abs(at[-1]["grad_rho"][0]) < 1e-9
    assert all(d["converged"] for d in at)
    # The log-determinants differ by a constant there: one unit of ρ per unit of rank in both.
    gap = [d["log_det_h"] - d["log_det_lambda_s"] for d in at]
    assert gap[-1] == pytest.approx(gap[-2], abs=1e-8)


def test_ocat_fits_straight_lines_as_often_as_the_binomial_fit():
    """A truly linear latent effect: REML sets the smooth straight (λ at its
    bound, edf 2 with the intercept) on a share of samples that depends on
    chance, not on the family; ocat does so as often as the binomial fit of the
    same data split at the top cut point (over 200 seeds both 125 times; over
    these 40, 22 and 21)."""
    ocat_straight = binomial_straight = 0
    for seed in range(40):
        x, y = linear_ocat(seed)
        m = native.fit_additive("ocat", x, y, [(0, "cr", 10)], r=4)
        b = native.fit_additive("binomial", x, (y == 4.0).astype(float), [(0, "cr", 10)])
        assert m.converged and b.converged
        ocat_straight += m.edf_total < 2.05
        binomial_straight += b.edf_total < 2.05
    assert ocat_straight >= binomial_straight - 2
    assert ocat_straight >= 18


def ocat_units_data():
    rng = np.random.default_rng(5)
    u = rng.uniform(0.0, 1.0, size=(1000, 3))
    latent = 2.0 * (np.sin(3.0 * u[:, 0]) * np.cos(4.0 * u[:, 1]) + u[:, 2]) + rng.logistic(0.0, 1.0, 1000)
    return u, 1.0 + np.searchsorted([0.0, 1.0, 2.0], latent).astype(float)


@pytest.mark.parametrize("scale, offset", [(30.0, 1990.0), (1.0, 1000.0), (1.8e5, 2e4), (1e8, -5e7), (1e-6, 0.0),
                                           (1e-8, 0.0), (1e8, 0.0)])
def test_ocat_with_a_parametric_column_in_any_units_gives_the_unit_fit(scale, offset):
    """A calendar year, an income or a column of 1e-8 units beside two smooths:
    the same fitted values, edf, score (½·log|H| gains log|scale|, the column's
    Jacobian) and cut points as the unit column, the slope by the change of
    variables."""
    u, y = ocat_units_data()
    terms = [(0, "cr", 10), (1, "cr", 10), (2, "parametric")]
    ref = native.fit_additive("ocat", u, y, terms, r=4)
    x = u.copy()
    x[:, 2] = offset + scale * u[:, 2]
    m = native.fit_additive("ocat", x, y, terms, r=4)
    assert ref.converged and m.converged
    fitted = ref.predict(u)
    np.testing.assert_allclose(m.predict(x), fitted, rtol=0, atol=1e-6 * np.ptp(fitted))
    assert m.edf_total == pytest.approx(ref.edf_total, rel=1e-6)
    np.testing.assert_allclose(m.edf_per_term, ref.edf_per_term, rtol=1e-6)
    np.testing.assert_allclose(m.shape_params, ref.shape_params, rtol=0, atol=1e-6)
    assert m.reml_value - math.log(scale) == pytest.approx(ref.reml_value, rel=1e-8)
    assert m.beta[-1] * scale == pytest.approx(ref.beta[-1], rel=1e-6)


@pytest.mark.parametrize("seed", range(6))
def test_ocat_with_a_two_dimensional_tp_term_fits_like_its_te_counterpart(seed):
    """A 2-D thin-plate term on unit coordinates (n = 500, three categories):
    a real smooth of about the size the tensor product of the same surface
    finds (edf 10 to 14 against 9 to 12 here), as close to the true predictor,
    not the collapse to a plane (edf 1, an error the size of the surface's
    spread, about 1.05)."""
    rng = np.random.default_rng(100 + seed)
    u = rng.uniform(0.0, 1.0, size=(500, 2))
    eta = 2.0 * np.sin(3.0 * u[:, 0]) * np.cos(4.0 * u[:, 1])
    y = 1.0 + np.searchsorted([-1.0, 0.0], eta + rng.logistic(0.0, 1.0, 500)).astype(float)
    tp = native.fit_additive("ocat", u, y, [((0, 1), "tp", 20)], r=3)
    te = native.fit_additive("ocat", u, y, [((0, 1), "te", (5, 5))], r=3)
    assert tp.converged and te.converged
    assert 0.5 * te.edf_total < tp.edf_total < 2.0 * te.edf_total
    assert sum(tp.edf_per_term) + 1.0 == pytest.approx(tp.edf_total, rel=1e-9)
    # Errors against the truth of 0.2 to 0.4 for both, where the spread is
    # 1.05: the two bases (20 radial functions against 25 tensor products)
    # differ by up to a third on these seeds; the collapse is four times te's.
    assert rms(tp.predict(u) - eta) < 1.5 * rms(te.predict(u) - eta)


@pytest.mark.parametrize("tau, shift", [(0.5, 0.0), (0.9, 1.2815515655446004)])
def test_quantile_fit_tracks_the_conditional_quantile(fits, tau, shift):
    m = fits["median"] if tau == 0.5 else native.fit_additive("quantile", X, Y_Q, TERMS, tau=tau)
    assert m.converged
    assert len(m.shape_params) == 0
    assert rms(m.predict(X) - (ETA_T + shift)) < 0.15
    coverage = np.mean(Y_Q <= m.predict(X))
    assert abs(coverage - tau) < 0.04
    assert m.fit_stats["no_refresh_attempts"] == 0


@pytest.mark.parametrize("tau", [0.5, 0.8])
def test_quantile_intervals_match_the_spread_of_the_estimate(tau):
    # 200 replicate fits: the reported standard errors of the fitted
    # quantile against the replicates' own spread, and the coverage of the
    # true quantile by 95% intervals.  With 200 replicates the empirical sd is
    # known to about 5%, averaged over 10 points better; the smoothing bias
    # and the choice of λ cost a few points of coverage.
    grid = np.linspace(0.05, 0.95, 10)[:, None]
    truth = np.sin(2.0 * np.pi * grid[:, 0]) + 0.5 * stats.norm.ppf(tau)
    fitted, se = [], []
    for rep in range(200):
        r = np.random.default_rng(9000 + rep)
        x = r.uniform(0.0, 1.0, 500)
        y = np.sin(2.0 * np.pi * x) + 0.5 * r.standard_normal(500)
        m = native.fit("quantile", x[:, None], y, tau=tau)
        lp = m.evaluate_lpmatrix(grid)
        fitted.append(lp @ m.beta)
        se.append(np.sqrt(np.einsum("ij,jk,ik->i", lp, m.vcov(), lp)))
    fitted, se = np.array(fitted), np.array(se)
    ratio = np.mean(se.mean(axis=0) / fitted.std(axis=0))
    assert 0.85 < ratio < 1.15
    assert np.mean(np.abs(fitted - truth) < stats.norm.ppf(0.975) * se) > 0.88


PATH_LABELS = [
    ("negbin", {}, Y_NB, "negbin"),
    ("nb", {}, Y_NB, "negbin"),
    ("tweedie", {}, Y_TW, "tweedie"),
    ("scat", {}, Y_T, "scat"),
    ("tdist", {}, Y_T, "scat"),
    ("ocat", {"r": 4}, Y_OC, "ocat"),
    ("elf", {}, Y_Q, "elf"),
]


@pytest.mark.parametrize("name, kwargs, y, label", PATH_LABELS)
def test_fellner_schall_is_refused_naming_the_family_and_those_that_offer_it(name, kwargs, y, label):
    native.set_outer_algorithm("fREML")
    try:
        with pytest.raises(ValueError) as info:
            native.fit(name, X, y, **kwargs)
    finally:
        native.set_outer_algorithm(None)
    assert str(info.value) == (
        "set_outer_algorithm(\"fREML\") chose Fellner-Schall updates of the smoothing parameters, which only the "
        "binomial, poisson, quasipoisson, quasibinomial, gamma, Gamma and inverse_gaussian fits offer; "
        f"{label} fits choose them by damped Newton on the REML score. Call set_outer_algorithm(\"REML\") or "
        "set_outer_algorithm(None) before it: both optimise the same REML criterion, so the choice changes the "
        "search, not the model."
    )


def test_fellner_schall_choice_still_reports_bad_data_first():
    native.set_outer_algorithm("fREML")
    try:
        with pytest.raises(ValueError, match=r"^NegBin requires y ≥ 0; got y=-1 at row 0$"):
            native.fit("negbin", X, np.r_[-1.0, Y_NB[1:]])
    finally:
        native.set_outer_algorithm(None)


@pytest.mark.parametrize(
    "name, kwargs, message",
    [
        ("negbin", {"theta": 0.0}, "negbin theta must be > 0; got theta=0"),
        ("tweedie", {"tweedie_p": 1.0}, "tweedie fixed p must be in (1, 2); got tweedie_p=1"),
        ("tdist", {"nu": np.inf}, "scat nu, the starting degrees of freedom, must be finite and > 3; got nu=inf"),
        ("scat", {"sigma2": -2.0}, "scat sigma2, the starting squared scale, must be finite and > 0; got sigma2=-2"),
        ("tweedie", {"tweedie_phi": np.nan},
         "tweedie tweedie_phi, the starting dispersion, must be finite and > 0; got tweedie_phi=NaN"),
        ("ocat", {}, "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
        ("ocat", {"r": 2}, "ocat requires r >= 3, got r=2"),
        ("elf", {"tau": 0.0}, "elf/quantile tau must be in (0, 1); got tau=0"),
    ],
)
def test_shape_argument_messages(name, kwargs, message):
    with pytest.raises(ValueError) as info:
        native.fit(name, X, np.abs(Y_T), **kwargs)
    assert str(info.value) == message


def test_quantile_refuses_an_empty_response():
    with pytest.raises(ValueError, match="^y must have one value per row of x|^CR spline|^Quantile"):
        native.fit("elf", np.zeros((0, 1)), np.zeros(0))


# ---- REML diagnostics ----------------------------------------------------------

DIAG = [
    ("negbin", "evaluate_reml_at_negbin", Y_NB, {}),
    ("tweedie", "evaluate_reml_at_tweedie", Y_TW, {}),
    ("scat", "evaluate_reml_at_scat", Y_T, {}),
    ("ocat", "evaluate_reml_at_ocat", Y_OC, {"n_cats": 4}),
]


def diagnose(model, method, y, theta, extra):
    fn = getattr(model, method)
    if "n_cats" in extra:
        return fn(y, X, theta, extra["n_cats"], K_PER_TERM)
    return fn(y, X, theta, K_PER_TERM)


@pytest.mark.parametrize("name, method, y, extra", DIAG)
def test_diagnostics_reproduce_the_fitted_score_and_rise_away_from_it(fits, name, method, y, extra):
    m = fits[name]
    # Every model is reported in the units of its y, the scaled t's too
    # (whose search ran on y/sd(y)).
    theta = np.r_[m.rho, m.shape_params]
    at = diagnose(m, method, y, theta, extra)
    assert at["converged"]
    assert at["score"] == pytest.approx(m.reml_value, rel=1e-6, abs=1e-6)
    for i in range(len(theta)):
        for step in (-0.05, 0.05):
            moved = theta.copy()
            moved[i] += step
            assert diagnose(m, method, y, moved, extra)["score"] >= at["score"] - 1e-6 * abs(at["score"])


def test_diagnostic_parts_add_up(fits):
    m = fits["negbin"]
    d = m.evaluate_reml_at_negbin(Y_NB, X, np.r_[m.rho, m.shape_params], K_PER_TERM)
    assert list(d)[:3] == ["score", "beta", "eta"]
    assert d["dp"] == pytest.approx(d["deviance"] + d["bsb_total"], rel=1e-12)
    expected = (0.5 * d["log_det_h"] + 0.5 * d["dp"] - 0.5 * d["log_det_lambda_s"] - d["ls"]
                - 0.5 * d["mp"] * math.log(2.0 * math.pi))
    assert d["score"] == pytest.approx(expected, rel=1e-12)
    assert d["theta"] == pytest.approx(math.exp(m.shape_params[0]))
    t = m.evaluate_reml_at_tweedie(Y_TW, X, np.array([0.0, 0.0, -20.0, -10.0]), K_PER_TERM)
    assert t["phi"] == 1e-6 and t["p"] == 1.05
    s = m.evaluate_reml_at_scat(Y_T, X, np.zeros(4), K_PER_TERM)
    assert s["nu"] == 4.0 and s["sigma2"] == 1.0
    o = m.evaluate_reml_at_ocat(Y_OC, X, np.zeros(4), 4, K_PER_TERM)
    assert len(o["grad_rho"]) == 2 and len(o["bsb_per_term"]) == 2
    assert "mu" not in o and "dp" not in o


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.evaluate_reml_at_negbin(Y_NB, X, np.zeros(2), K_PER_TERM), ValueError,
         "evaluate_reml_at_negbin expects theta=[ρ_1..ρ_T, log_θ] (length 3); got 2"),
        (lambda m: m.evaluate_reml_at_tweedie(Y_NB, X, np.zeros(3), K_PER_TERM), ValueError,
         "evaluate_reml_at_tweedie expects theta=[ρ_1..ρ_T, log_φ, p_transform] (length 4); got 3"),
        (lambda m: m.evaluate_reml_at_scat(Y_NB, X, np.zeros(5), K_PER_TERM), ValueError,
         "evaluate_reml_at_scat expects theta=[ρ_1..ρ_T, log_σ², log_(ν-3)] (length 4); got 5"),
        (lambda m: m.evaluate_reml_at_ocat(Y_OC, X, np.zeros(4), 2, K_PER_TERM), ValueError,
         "evaluate_reml_at_ocat requires n_cats >= 3; got n_cats=2"),
        (lambda m: m.evaluate_reml_at_ocat(Y_OC, X, np.zeros(5), 4, K_PER_TERM), ValueError,
         "evaluate_reml_at_ocat expects theta=[ρ_1..ρ_T, θ_1..θ_(R-2)] (length 4); got 5"),
        (lambda m: m.evaluate_reml_at_negbin(Y_NB[:-1], X, np.zeros(3), K_PER_TERM), ValueError,
         f"evaluate_reml_at_negbin: y has {N - 1} entries but x has {N} rows"),
        (lambda m: m.evaluate_reml_at_negbin(Y_NB, X, np.zeros(3), []), ValueError,
         "Additive: terms list must be non-empty"),
        (lambda m: m.evaluate_reml_at_negbin(Y_NB, X, [0.0, 0.0, 0.0], K_PER_TERM), TypeError,
         "argument 'theta': 'list' object cannot be cast as 'ndarray'"),
        (lambda m: m.evaluate_reml_at_negbin(Y_NB, X, np.zeros(3), "ab"), TypeError, "argument 'k_per_term': "),
        (lambda m: m.evaluate_reml_at_negbin(Y_NB, X, np.zeros(3), 3), TypeError,
         "argument 'k_per_term': 'int' object cannot be cast as 'Sequence'"),
    ],
)
def test_diagnostic_argument_checks(fits, call, error, message):
    with pytest.raises(error) as info:
        call(fits["median"])
    assert str(info.value).startswith(message)


def test_diagnostics_ignore_the_model_they_are_called_on(fits):
    theta = np.r_[fits["negbin"].rho, fits["negbin"].shape_params]
    a = fits["negbin"].evaluate_reml_at_negbin(Y_NB, X, theta, K_PER_TERM)
    b = fits["median"].evaluate_reml_at_negbin(Y_NB, X, theta, K_PER_TERM)
    assert a["score"] == b["score"]


def test_quantile_refuses_prior_weights_it_cannot_use():
    with pytest.raises(ValueError, match="^Quantile \\(ELF\\) does not take prior weights$"):
        native.fit("quantile", X, Y_Q, weights=np.ones(N))


@pytest.mark.parametrize("name, y", [("negbin", Y_NB), ("tweedie", Y_TW), ("scat", Y_T)])
def test_shape_fits_reject_non_finite_responses(name, y):
    bad = y.copy()
    bad[3] = np.nan
    with pytest.raises(ValueError, match=r"requires finite y; got y=NaN at row 3$"):
        native.fit(name, X, bad)


def test_ocat_with_an_unallocatable_number_of_categories_is_refused():
    with pytest.raises(ValueError, match="too large to allocate$"):
        native.fit("ocat", X, Y_OC, r=2**64 - 1)


# ---- scaled t on heavy-tailed, heteroscedastic data ------------------------------

def t_series(seed, n=133):
    """A crash-test-like record: flat and quiet, then a large dip and bump with a
    noise level that decays over time."""
    r = np.random.default_rng(seed)
    t = np.sort(np.round(r.uniform(2.4, 57.6, n), 1))
    f = np.where(t < 14, 0.0, -120 * np.exp(-((t - 21) / 5) ** 2) + 45 * np.exp(-((t - 31) / 5) ** 2)
                 - 10 * np.exp(-((t - 40) / 6) ** 2))
    sd = np.where(t < 14, 2.0, 25.0 * np.exp(-(t - 14) / 30) + 5)
    return t[:, None].copy(), np.round(f + sd * r.standard_normal(n), 1)


# ν̂ of an independent implementation of the same criterion on these series.
SERIES_NU = [3.44, 3.00, 8.74, 5.38, 4.42, 3.00, 4.15, 4.93, 3.26, 3.58, 3.00, 3.00]


@pytest.mark.parametrize("seed", range(12))
def test_scaled_t_converges_on_heavy_tailed_series(seed):
    """The criterion has no jumps where residuals cross r² = νσ², so the search
    ends at its optimum (ν̂ to the two decimals given) and says so only there:
    at the reported point each coordinate's ±0.05 move raises the score."""
    x, y = t_series(seed)
    m = native.fit_additive("scat", x, y, [(0, "cr", 20)])
    assert m.converged
    assert 3.0 + math.exp(m.shape_params[1]) == pytest.approx(SERIES_NU[seed], abs=0.01)
    theta = np.r_[m.rho, m.shape_params]
    at = m.evaluate_reml_at_scat(y, x, theta, [20])["score"]
    assert at == pytest.approx(m.reml_value, abs=1e-4)
    for i in range(len(theta)):
        for step in (-0.05, 0.05):
            moved = theta.copy()
            moved[i] += step
            assert m.evaluate_reml_at_scat(y, x, moved, [20])["score"] > at - 1e-6 * abs(at)


def test_scaled_t_score_has_no_jumps_along_a_line_through_the_optimum():
    """Third differences of the score along a line (step 0.005) are of the order
    of the inner solve's tolerance (1e-5 at most); an H whose weights switch
    between the observed and the Fisher information as residuals cross
    r² = νσ² makes them 1e-2 and more."""
    x, y = t_series(0)
    m = native.fit_additive("scat", x, y, [(0, "cr", 20)])
    theta = np.r_[m.rho, m.shape_params]
    d = np.array([0.3, 1.0, 0.5]) / math.sqrt(1.34)
    steps = np.linspace(-0.3, 0.3, 121)
    v = np.array([m.evaluate_reml_at_scat(y, x, theta + t * d, [20])["score"] for t in steps])
    assert np.argmin(v) == 60
    assert np.abs(np.diff(v, 3)).max() < 1e-4


def test_scaled_t_intervals_cover_at_the_nominal_rate():
    """vcov is H⁻¹ in the units of y (the t weights carry 1/σ² already): over 200
    replicates the standard errors match the spread of the fitted curve and 95%
    intervals cover the truth about 95% of the time (σ²·H⁻¹ gave se/sd 0.42 and
    coverage 0.59).  The Monte-Carlo sd of the coverage is about 0.01."""
    rng = np.random.default_rng(1)
    grid = np.linspace(0.02, 0.98, 25)[:, None]
    truth = np.sin(2.0 * np.pi * grid[:, 0])
    etas, ses = [], []
    for _ in range(200):
        x = rng.uniform(size=(300, 1))
        y = np.sin(2.0 * np.pi * x[:, 0]) + 0.4 * rng.standard_t(5, 300)
        m = native.fit("scat", x, 10.0 * y, k=10)
        lp = m.evaluate_lpmatrix(grid)
        etas.append(m.predict(grid) / 10.0)
        ses.append(np.sqrt(np.einsum("ij,jk,ik->i", lp, m.vcov(), lp)) / 10.0)
    etas, ses = np.array(etas), np.array(ses)
    coverage = np.mean(np.abs(etas - truth) < 1.96 * ses)
    assert 0.92 < coverage < 0.985
    assert 0.9 < np.mean(ses.mean(axis=0) / etas.std(axis=0)) < 1.2


def outlying_data(seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(200, 2))
    y = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * x[:, 1] + 0.3 * rng.standard_normal(200)
    idx = rng.choice(200, 8, replace=False)
    y[idx] += rng.choice([-1.0, 1.0], 8) * rng.uniform(5.0, 20.0, 8)
    return x, y


@pytest.mark.parametrize("nu, sigma2, fits", [(3.01, 1e-6, True), (1e6, 1e-6, True), (3.01, 1e-12, True),
                                               (3.01, 1e6, True), (50.0, 1e-300, True)])
def test_scaled_t_extreme_starts_fit_or_are_refused_by_name(nu, sigma2, fits):
    """A legal start gives a fit or a ValueError that names it, never a
    RuntimeError (a singular working system included) or a NaN in the text.
    On these data (residual sd 0.3) every start reaches the default start's
    optimum (the score to 1e-8 relative: the search stops at a gradient of
    5e-7 where the score is flat); the first three were refused or ended
    unconverged while tail observations took Fisher steps, and σ² = 1e-300,
    whose inner fit fails at the start, fits from a safer start with heavier
    smoothing."""
    x, y = outlying_data(3)
    terms = [(0, "cr", 10), (1, "cr", 6)]
    if not fits:
        with pytest.raises(ValueError) as e:
            native.fit_additive("scat", x, y, terms, nu=nu, sigma2=sigma2)
        assert str(e.value).startswith("scat/TDist: the inner fit does not converge at the start nu=")
        assert "NaN" not in str(e.value)
        return
    m = native.fit_additive("scat", x, y, terms, nu=nu, sigma2=sigma2)
    ref = native.fit_additive("scat", x, y, terms)
    assert m.converged and np.all(np.isfinite(m.beta))
    assert m.reml_value == pytest.approx(ref.reml_value, rel=1e-8)
    assert m.edf_total == pytest.approx(ref.edf_total, rel=1e-4)


@pytest.fixture(scope="module")
def series_default_fit():
    x, y = t_series(0)
    return native.fit_additive("scat", x, y, [(0, "cr", 20)])


# (ν, σ² in the units of y at c = 1, outcome).  σ² is scaled by c² with y, so
# each start is the same start in other units.  The first two starts were
# refused ("did not converge ... grad norm = NaN") while their tail
# observations took Fisher steps some r²/σ² too short; the third, some 1e15
# below the residuals' scale, was refused while the solve's jitter, set by
# the largest diagonal entry, drowned the observations the fit had not yet
# reached.  The rest sit so far from the residuals' scale that whether the
# inner fit at the start converges rests on the rounding of the processor's
# kernels ("either": refused by name, or a fit at the default optimum).  Where
# it converges far below the scale, it does so in a poor optimum in β, and the
# search from there stops at once, not converged; the search from the default
# start then runs and its end is kept.
SERIES_STARTS = [(3.01, 1e-6, "fit"), (1000.0, 1e-3, "fit"), (5.0, 1e-12, "fit"), (50.0, 1e-300, "either"),
                 (1000.0, 1e-300, "either"), (3.01, 1e300, "either"), (50.0, 1e300, "either")]


@pytest.mark.parametrize("c", [1.0, 1e3])
@pytest.mark.parametrize("nu, sigma2, outcome", SERIES_STARTS)
def test_scaled_t_legal_starts_reach_the_default_optimum_or_are_refused_by_name(series_default_fit, c, nu, sigma2,
                                                                                outcome):
    """A legal start either converges to the optimum the default start reaches
    (the same ν, σ², edf and score to the outer search's tolerance: the score
    is flat in log(ν − 3), which moves by some 4e-4 between searches that stop
    at a gradient of 5e-7 from different sides, the score by 1e-10 relative)
    or is refused by a message that names the
    start and carries no NaN."""
    x, y = t_series(0)
    ref = series_default_fit
    start = sigma2 * c * c
    try:
        m = native.fit_additive("scat", x, c * y, [(0, "cr", 20)], nu=nu, sigma2=start)
    except ValueError as e:
        assert outcome == "either", str(e)
        text = str(e)
        assert text.startswith("scat/TDist: the inner fit does not converge at the start nu=")
        assert "NaN" not in text and "nan" not in text
        return
    assert m.converged
    assert np.all(np.isfinite(m.beta)) and np.all(np.isfinite(m.vcov()))
    assert m.shape_params[1] == pytest.approx(ref.shape_params[1], abs=2e-3)
    assert m.shape_params[0] - 2.0 * math.log(c) == pytest.approx(ref.shape_params[0], abs=1e-4)
    assert m.edf_total == pytest.approx(ref.edf_total, rel=1e-5)
    # The criterion of y·c: that of y moved by (n − Mp)·log c (Mp = 2 for cr).
    assert m.reml_value - (len(y) - 2) * math.log(c) == pytest.approx(ref.reml_value, rel=1e-8)
    assert m.predict(x) / c == pytest.approx(ref.predict(x), rel=1e-5, abs=1e-5 * float(np.std(y)))


# ---- the Tweedie power search over [1.05, 1.95] ------------------------------------------


def tweedie_power_data(where):
    """n = 400 responses whose best power lies inside the power's range (a
    compound Poisson-gamma sample with p = 1.5), at its upper end (positive
    responses without zeros: the criterion falls towards p = 2) or at its lower
    end (a Poisson-like sample: p = 1.02, every jump of nearly one size)."""
    rng = np.random.default_rng(7)
    x = rng.uniform(0.0, 1.0, 400)
    mu = np.exp(1.0 + np.sin(2.0 * np.pi * x))
    if where == "inside":
        y = tweedie_sample(mu, 1.5, 1.2, rng)
    elif where == "upper":
        y = np.exp(np.sin(2.0 * np.pi * x) + 0.3 * rng.standard_t(5, 400))
    else:
        y = tweedie_sample(mu, 1.02, 1.0, rng)
    return x[:, None], y


def decoded_power(v):
    return min(max(1.0 + 1.0 / (1.0 + math.exp(-v)), 1.05), 1.95)


POWER_GRID = np.linspace(1.05, 1.95, 10)


@pytest.mark.parametrize("c", [1.0, 1.5, 1e-3])
@pytest.mark.parametrize("where", ["inside", "upper", "lower"])
def test_tweedie_power_search_reaches_the_best_power_in_any_units(where, c):
    """The estimated power is the best point of [1.05, 1.95] for the criterion:
    its score is at or below that of every fit with the power fixed on a grid,
    and it lies where the grid's best does (at an end when the criterion falls
    towards it).  Before, the search stepped past an end of the range, where the
    clamped power left the criterion flat, and stopped there converged: p = 1.05
    with a score 50 worse than at 1.95 on the 'upper' data.  The scores of the
    fixed and estimated fits at the same power agree to the search's tolerance
    (some 1e-9 relative), asserted at 1e-7."""
    x, y = tweedie_power_data(where)
    y = c * y
    model = native.fit("tw", x, y, k=10)
    p_hat = decoded_power(model.shape_params[1])
    grid = np.array([native.fit("tw", x, y, k=10, tweedie_p=p).reml_value for p in POWER_GRID])
    best = float(grid.min())
    assert model.converged
    assert model.reml_value <= best + 1e-7 * abs(best)
    if where == "upper":
        assert p_hat == 1.95
    elif where == "lower":
        assert p_hat == 1.05
    else:
        assert abs(p_hat - POWER_GRID[np.argmin(grid)]) < 0.1
        assert 1.3 < p_hat < 1.7
    # The same power and fit in every unit of y (the search sees y over its mean).
    ref = native.fit("tw", x, y / c, k=10)
    assert p_hat == pytest.approx(decoded_power(ref.shape_params[1]), abs=1e-5)
    assert model.edf_total == pytest.approx(ref.edf_total, rel=1e-5)
    np.testing.assert_allclose(model.predict(x), ref.predict(x) + math.log(c), rtol=0, atol=1e-5)


# ---- scaled t in the units of y ------------------------------------------------------------


SCAT_N = 400


def scat_unit_data(spread, weighted):
    rng = np.random.default_rng(11)
    x = rng.uniform(0.0, 1.0, SCAT_N)
    y = spread * (np.sin(2.0 * np.pi * x) + 0.3 * rng.standard_t(5, SCAT_N))
    w = rng.choice([1.0, 2.0, 3.0], SCAT_N) if weighted else None
    return x[:, None], y, w


@pytest.mark.parametrize("c", [1e-3, 0.1, 10.0, 1e3])
@pytest.mark.parametrize("spread, weighted", [(1.0, False), (50.0, False), (50.0, True)])
def test_scaled_t_reports_lambda_and_score_in_the_units_of_y(spread, weighted, c):
    """For y·c the t deviance is free of units while β moves by c, so λ moves by
    1/c² and the criterion by (Σw − Mp)·log c, as the Gaussian fit's does (its
    weights are normalised, so only unweighted fits compare with it).  This
    holds whether or not the fit standardises y (sd(y) above 1: spread 50 at
    every c but 1e-3; spread 1 at c = 10 and 1e3): λ, ρ and the REML value used
    to stay in the standardised units, off by sd(y)².  A fit of the
    unstandardised y·c runs its own search, which stops at a gradient of
    5e-7·(1 + min(|V|, 2000)): ρ within some 3e-4 of the other's (asserted at
    1e-3), the score, flat there, within 1e-8 relative, the fitted values
    within 1e-4 of sd(y·c)."""
    x, y, w = scat_unit_data(spread, weighted)
    ref = native.fit("scat", x, y, k=10, weights=w)
    model = native.fit("scat", x, c * y, k=10, weights=w)
    assert model.converged and ref.converged
    log_c = math.log(c)
    np.testing.assert_allclose(model.rho, ref.rho - 2.0 * log_c, rtol=0, atol=1e-3)
    np.testing.assert_allclose(getattr(model, "lambda"), np.exp(model.rho), rtol=1e-15)
    total = SCAT_N if w is None else float(w.sum())
    shift = (total - 2.0) * log_c  # Mp = 2 for a cr smooth
    assert model.reml_value - ref.reml_value == pytest.approx(shift, abs=1e-8 * abs(ref.reml_value) + 1e-8)
    if w is None:
        gauss_ref = native.fit("gaussian", x, y, k=10)
        gauss = native.fit("gaussian", x, c * y, k=10)
        assert model.reml_value - ref.reml_value == pytest.approx(gauss.reml_value - gauss_ref.reml_value,
                                                                  abs=1e-8 * abs(ref.reml_value) + 1e-8)
        # The diagnostic (which takes no weights) at the reported parameters
        # and the caller's y gives the reported score.
        at = model.evaluate_reml_at_scat(c * y, x, np.r_[model.rho, model.shape_params], [10])
        assert at["score"] == pytest.approx(model.reml_value, rel=1e-8)
    np.testing.assert_allclose(model.predict(x), c * ref.predict(x), rtol=0, atol=1e-4 * c * float(np.std(y)))
