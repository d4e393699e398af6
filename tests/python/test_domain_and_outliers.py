"""Models at the edge of what their family can carry: a Gamma smooth whose
inverse link must keep every mean positive, a scaled-t fit with one value
many orders of magnitude beyond the rest, and a random effect with a level
for every row beside an estimated scale, which no data can identify.
"""

import pathlib

import numpy as np
import pytest

import quarn._quarn_native as native

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


def wages():
    table = np.genfromtxt(DATA / "wages_1988_28155.csv", delimiter=",", names=True)
    x = np.ascontiguousarray(np.column_stack([table["experience"], table["education"]]).astype(float))
    return x, table["wage"].astype(float)


# The wage survey under the Gamma family's inverse link: the mean wage falls
# towards the oldest workers, where the unrestricted working fit of 1/wage
# crosses zero.  Every fit must keep η > 0 at every row (a positive mean),
# and converge with a finite scale, covariance and intervals, in any units.
GAMMA_WAGE_MODELS = {
    "cr k=10": lambda x, y: native.fit("Gamma", x[:, :1], y, k=10),
    "cr_stable k=10": lambda x, y: native.fit("Gamma", x[:, :1], y, k=10, design="cr_stable"),
    "cr k=5": lambda x, y: native.fit("Gamma", x[:, :1], y, k=5),
    "with education": lambda x, y: native.fit_additive("Gamma", x, y, [(0, "cr", 10), (1, "cr", 10)]),
}


@pytest.mark.parametrize("unit", [1.0, 1e3, 1e-3])
@pytest.mark.parametrize("model", sorted(GAMMA_WAGE_MODELS))
def test_gamma_inverse_link_keeps_every_mean_positive(model, unit):
    x, y = wages()
    fit = GAMMA_WAGE_MODELS[model](x, y * unit)
    xs = x if model == "with education" else x[:, :1]
    eta = fit.predict(xs)
    assert fit.converged
    assert eta.min() > 0.0
    assert np.isfinite(fit.scale) and fit.scale > 0.0
    assert np.isfinite(fit.vcov()).all()
    for scale in ("link", "response"):
        assert np.isfinite(np.asarray(fit.predict_ci(xs[::97], 0.95, scale))).all()
    assert fit.edf_total == pytest.approx(sum(fit.edf_per_term) + 1.0, rel=1e-6)


def test_gamma_inverse_wage_smooth_matches_the_reference():
    x, y = wages()
    fit = native.fit("Gamma", x[:, :1], y, k=10)
    assert fit.converged
    # The reference's optimum: edf 9.89, scale 0.578, REML 200891.914.
    assert fit.reml_value == pytest.approx(200891.914, abs=0.01)
    assert fit.edf_total == pytest.approx(9.89, abs=0.01)
    assert fit.scale == pytest.approx(0.578, abs=0.001)
    # The mean at 63 years of experience is positive: η about 0.0009.
    assert fit.predict(np.array([[63.0]]))[0] == pytest.approx(0.00090, abs=0.00005)


def scat_draw(seed):
    rng = np.random.default_rng(seed)
    n = 2000
    x = rng.uniform(0.0, 1.0, (n, 3))
    y = 0.3 * np.sin(x[:, 0]) + 0.3 * np.sin(2.0 * x[:, 1]) + rng.normal(0.0, 0.3, n)
    return x, y


SCAT_TERMS = [(i, "cr", 10) for i in range(3)]


def scat_fit(x, y):
    return native.fit_additive("scat", x, y, SCAT_TERMS)


def test_scaled_t_with_one_value_at_1e12_fits_as_the_reference():
    x, y = scat_draw(1)
    y[5] = 1e12
    fit = scat_fit(x, y)
    assert fit.converged
    # The reference: edf 7.12, ν 3.578, σ 0.2420.
    assert fit.edf_total == pytest.approx(7.12, rel=0.03)
    assert 3.0 + np.exp(fit.shape_params[1]) == pytest.approx(3.578, rel=0.01)
    assert np.sqrt(fit.scale) == pytest.approx(0.2420, rel=0.01)
    # The criterion of the fit's own point is the optimum it reports (before,
    # the inner solve stranded at its first step scored 7e21 there), and no
    # point about it scores lower.
    theta = np.r_[fit.rho, fit.shape_params]
    at = fit.evaluate_reml_at_scat(y, x, theta, [10, 10, 10])
    assert at["converged"]
    assert at["score"] == pytest.approx(fit.reml_value, abs=1e-3)
    for j in range(theta.size):
        for step in (-0.3, 0.3):
            moved = theta.copy()
            moved[j] += step
            assert fit.evaluate_reml_at_scat(y, x, moved, [10, 10, 10])["score"] > fit.reml_value - 1e-3


# One wild value is what the scaled t exists for: wherever it lies, the fit
# is that of the same data with the value at 1e9 (which the t already
# discounts to nothing), not a fit dragged towards it.
@pytest.mark.parametrize("wild", [1e12, 1e15, -1e12])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_scaled_t_discounts_one_wild_value_at_any_size(seed, wild):
    x, y = scat_draw(seed)
    y[5] = 1e9
    near = scat_fit(x, y)
    y[5] = wild
    far = scat_fit(x, y)
    assert near.converged and far.converged
    assert far.edf_total == pytest.approx(near.edf_total, rel=0.03)
    keep = np.arange(len(y)) != 5
    spread = np.ptp(near.predict(x)[keep])
    assert np.max(np.abs(far.predict(x)[keep] - near.predict(x)[keep])) < 0.03 * spread


def re_per_row_data(seed=1, n=400):
    rng = np.random.default_rng(seed)
    x0 = rng.uniform(0.0, 1.0, n)
    group = np.arange(n, dtype=float)
    y = 0.3 * np.sin(2.0 * x0) + rng.normal(0.0, 0.3, n)
    return np.ascontiguousarray(np.column_stack([x0, group])), y


RE_TERMS = [(0, "cr", 10), (1, "re")]
# Each family with a response of its domain.
RE_RESPONSES = {
    "gaussian": lambda y: y,
    "scat": lambda y: y,
    "tw": lambda y: np.exp(y),
    "Gamma": lambda y: np.exp(y),
    "gamma": lambda y: np.exp(y),
    "inverse.gaussian": lambda y: np.exp(y),
    "quasipoisson": lambda y: np.round(np.exp(y + 1.0)),
    "quasibinomial": lambda y: 1.0 / (1.0 + np.exp(-y)),
    "poisson": lambda y: np.round(np.exp(y + 1.0)),
    "nb": lambda y: np.round(np.exp(y + 1.0)),
}
ESTIMATED_SCALE = ["gaussian", "scat", "tw", "Gamma", "gamma", "inverse.gaussian", "quasipoisson", "quasibinomial"]


@pytest.mark.parametrize("family", ESTIMATED_SCALE)
def test_a_level_per_row_beside_an_estimated_scale_is_refused(family):
    x, y = re_per_row_data()
    with pytest.raises(ValueError, match=r"term 1 \(1, 're'\) gives each of the 400 rows .* cannot be told apart"):
        native.fit_additive(family, x, RE_RESPONSES[family](y), RE_TERMS)


def test_a_single_re_design_with_a_level_per_row_is_refused():
    x, y = re_per_row_data()
    with pytest.raises(ValueError, match=r"the 're' design gives each of the 400 rows"):
        native.fit("gaussian", x[:, 1:], y, design="re")


@pytest.mark.parametrize("family", ["poisson", "nb"])
def test_a_level_per_row_beside_a_known_scale_still_fits(family):
    x, y = re_per_row_data()
    fit = native.fit_additive(family, x, RE_RESPONSES[family](y), RE_TERMS)
    assert np.isfinite(fit.beta).all()


# What does identify the two variances: a level holding two rows, unequal
# prior weights (σ_b² + φ/aᵢ); rows of zero weight count for nothing.
def test_a_re_term_the_data_can_separate_from_the_residual_fits():
    x, y = re_per_row_data()
    shared = x.copy()
    shared[1, 1] = shared[0, 1]
    assert np.isfinite(native.fit_additive("gaussian", shared, y, RE_TERMS).scale)
    weights = np.where(np.arange(len(y)) % 2 == 0, 1.0, 2.0)
    assert np.isfinite(native.fit_additive("gaussian", x, y, RE_TERMS, weights=weights).scale)
    zero = np.ones(len(y))
    zero[1] = 0.0
    with pytest.raises(ValueError, match="gives each of the 399 rows of positive weight"):
        native.fit_additive("gaussian", shared, y, RE_TERMS, weights=zero)
