"""Fits whose search first ends on a plateau of the criterion (a smooth that
already interpolates, or already is a straight line) or in a shallow basin
beside a deeper one: the reported fit is the lowest point the criterion's
own scores show, and only that point is reported converged."""

import pathlib

import numpy as np
import pytest

import quarn._quarn_native as native

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"

# Five points on a falling curve: from ρ = 0 the REML score descends to the
# interpolating smooth (edf 5, REML 3.20 at k = 5), while the straight line
# (edf 2) scores 2.395 behind a rise in between.
X5 = np.array([0.02831967114546297, 0.12428327649956394, 0.29971189053738478, 0.42268722119765845,
               0.67062441469363032])
Y5 = np.array([0.35151007009301971, 0.90347015165180859, 0.094012297760874566, -0.74349924935380840,
               -0.92172537625843744])


@pytest.mark.parametrize("k", [5, 10])
@pytest.mark.parametrize("x_scale, x_shift, y_scale", [(1.0, 0.0, 1.0), (250.0, 1900.0, 1e4), (1e-3, -5.0, 1e-3)])
def test_five_points_leave_the_interpolating_plateau_for_the_straight_line(k, x_scale, x_shift, y_scale):
    x = (X5 * x_scale + x_shift)[:, None]
    y = Y5 * y_scale
    m = native.fit("gaussian", x, y, k=k)
    assert m.converged
    assert m.edf_total == pytest.approx(2.0, abs=0.02)
    # The same straight line whatever the units.
    unit = native.fit("gaussian", X5[:, None], Y5, k=k)
    np.testing.assert_allclose(m.predict(x) / y_scale, unit.predict(X5[:, None]), rtol=0, atol=1e-6)
    if k == 5:
        assert unit.reml_value <= 2.395 + 0.01


def load(name):
    table = np.genfromtxt(DATA / name, delimiter=",", names=True)
    return {key: table[key] for key in table.dtype.names}


def lowest_probe(score, theta, coordinates, moves=(-20, -10, -5, -2, 2, 5, 10, 20)):
    """The least of the criterion's own scores at theta with one coordinate moved."""
    best = np.inf
    for i in coordinates:
        for d in moves:
            t = theta.copy()
            t[i] = np.clip(t[i] + d, -50, 50)
            best = min(best, score(t))
    return best


def test_weighted_tweedie_subset_finds_the_deeper_basin():
    # A 60% subset of the doctor-visits data with its survey-like weights:
    # the search from its start settles with the income smooth at ρ ≈ 9.3,
    # while some 12 units of ρ lower the criterion sits about 16 nats lower,
    # behind a rise of 1.5 nats.
    a = load("visits_weighted_4406.csv")
    idx = np.sort(np.random.default_rng(2).choice(len(a["visits"]), 2644, replace=False))
    x = np.c_[a["age"], a["income"]][idx]
    y, w = a["visits"][idx], a["w"][idx] / a["w"][idx].mean()
    m = native.fit_additive("tw", x, y, [(0, "cr", 8), (1, "cr", 8)], weights=w)
    assert m.converged
    theta = np.r_[m.rho, m.shape_params]
    score = lambda t: m.evaluate_reml_at_tweedie(y, x, t, [8, 8], weights=w)["score"]  # noqa: E731
    assert m.reml_value <= lowest_probe(score, theta, [0, 1]) + 0.01


def test_ordered_categories_leave_a_shallow_basin_for_the_straight_line():
    # On an 80% subset of the marriage-survey data the religiousness smooth
    # first settles at ρ ≈ 3 (about 3 edf), behind a low barrier from the
    # valley towards the straight line, which scores 0.18 nats lower.
    a = load("affairs_ordinal_601.csv")
    idx = np.sort(np.random.default_rng(4).choice(len(a["class"]), 480, replace=False))
    x = np.c_[a["age"], a["yearsmarried"], a["religiousness"]][idx]
    y = a["class"][idx]
    m = native.fit_additive("ocat", x, y, [(0, "cr", 6), (1, "cr", 6), (2, "cr", 5)], r=4)
    assert m.converged
    theta = np.r_[m.rho, m.shape_params]
    score = lambda t: m.evaluate_reml_at_ocat(y, x, t, 4, [6, 6, 5])["score"]  # noqa: E731
    assert m.reml_value <= lowest_probe(score, theta, [0, 1, 2]) + 0.01


@pytest.mark.parametrize("family, n, terms, seed, deviance_power",
                         [("inverse_gaussian", 3000, 6, 3, 1.0), ("gamma", 2000, 8, 5, 0.0)])
def test_loose_tolerance_families_end_in_the_same_place_in_any_units_of_y(family, n, terms, seed, deviance_power):
    """The inverse Gaussian and gamma searches test their gradient loosely
    (5e-5 per nat of score): with smooths of pure noise, an end where that
    test passed could still leave a tenth of a nat along a flat coordinate,
    and where the search stopped then hung on rounding, so that y in other
    units gave fits 0.6 edf apart.  The same edf, score (shifted by n log c)
    and smoothing parameters (of the smooths not left straight) in every unit: the gamma deviance does not move
    with the units of y, the inverse Gaussian one is divided by c, and its
    log smoothing parameters move by −log c with it."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, size=(n, terms))
    eta = 0.5 * np.sin(2.0 * np.pi * x[:, 0]) + 0.8 * x[:, 1]
    if family == "inverse_gaussian":
        y = rng.wald(np.exp(eta), 4.0)
    else:
        y = rng.gamma(2.0, np.exp(eta) / 2.0)
    spec = [(j, "cr", 10) for j in range(terms)]
    unit = native.fit_additive(family, x, y, spec)
    assert unit.converged
    for c in (1e3, 1e-2):
        m = native.fit_additive(family, x, y * c, spec)
        assert m.converged
        assert m.edf_total == pytest.approx(unit.edf_total, rel=1e-6)
        assert m.reml_value - n * np.log(c) == pytest.approx(unit.reml_value, abs=1e-6 * abs(unit.reml_value))
        # A smooth left at its straight line sits on a plateau, where its ρ
        # moves the score by rounding only and is not determined: its edf is
        # compared, and ρ where the smooth keeps a wiggle.
        np.testing.assert_allclose(m.edf_per_term, unit.edf_per_term, rtol=0, atol=1e-4)
        wiggly = np.asarray(unit.edf_per_term) > 1.001
        assert wiggly.sum() >= 2
        rho = np.asarray(m.rho) + deviance_power * np.log(c)
        np.testing.assert_allclose(rho[wiggly], np.asarray(unit.rho)[wiggly], rtol=0, atol=1e-4)
