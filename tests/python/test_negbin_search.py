"""The negative-binomial search ends at the lowest point it can reach: on
counts whose smooths are partly straight lines, with correlated covariates in
natural units, the search used to stop short (converged = False with a gradient
far from zero) or on a plateau where one smooth is a straight line while a
lower basin of its log smoothing parameter lay a few units away.  Each end is
checked against the criterion itself at points that move one log smoothing
parameter a few units either way."""

import numpy as np
import pytest

import quarn._quarn_native as native

K = 10


def ozone_like(seed, n=300):
    """Four correlated covariates in natural units (temperatures, heights,
    pressures); one wiggly effect, two straight lines and a bowl; θ = 20."""
    rng = np.random.default_rng(seed)
    u = 0.8 * rng.normal(size=(n, 1)) + 0.6 * rng.normal(size=(n, 4))
    u = (u - u.min(0)) / np.ptp(u, 0)
    x = u * np.array([50.0, 200.0, 500.0, 4000.0]) + np.array([30.0, 0.0, 5300.0, 100.0])
    eta = 1.0 + u[:, 0] + 0.8 * np.sin(3.0 * u[:, 0]) + 0.6 * u[:, 1] + 0.5 * u[:, 2] - 1.2 * (u[:, 3] - 0.4) ** 2
    mu = np.exp(eta)
    y = rng.negative_binomial(20.0, 20.0 / (20.0 + mu)).astype(float)
    return x, y


def lowest_probe(model, x, y, weights=None):
    """The lowest criterion value, relative to the reported score, over points
    that move one log smoothing parameter by ±3, ±6 or ±9 (θ held)."""
    at = np.r_[model.rho, model.shape_params]
    lowest = np.inf
    for j in range(len(model.rho)):
        for step in (-9.0, -6.0, -3.0, 3.0, 6.0, 9.0):
            moved = at.copy()
            moved[j] += step
            kw = {} if weights is None else {"weights": weights}
            score = model.evaluate_reml_at_negbin(y, x, moved, [K] * len(model.rho), **kw)["score"]
            lowest = min(lowest, score - model.reml_value)
    return lowest


# Seeds on which the search stopped early (87, 154) or on a plateau above a
# lower point (113); 0 reaches its optimum either way.
@pytest.mark.parametrize("seed", [0, 87, 113, 154])
@pytest.mark.parametrize("weighted", [False, True])
def test_search_ends_converged_below_every_probe(seed, weighted):
    x, y = ozone_like(seed)
    w = None
    if weighted:
        w = np.random.default_rng(seed + 1000).lognormal(0.0, 0.6, len(y))
        w /= w.mean()
    terms = [(i, "cr", K) for i in range(4)]
    m = native.fit_additive("nb", x, y, terms) if w is None else native.fit_additive("nb", x, y, terms, weights=w)
    assert m.converged
    kw = {} if w is None else {"weights": w}
    own = m.evaluate_reml_at_negbin(y, x, np.r_[m.rho, m.shape_params], [K] * 4, **kw)["score"]
    assert own == pytest.approx(m.reml_value, rel=1e-9, abs=1e-9)
    # 0.01 nats: the search's stall verdict accepts a point whose model promises
    # less than 1e-3 along one capped step; a plateau may go on falling by a few
    # thousandths over many steps, never by a hundredth.
    assert lowest_probe(m, x, y, w) > -0.01


def test_covariates_in_other_units_give_the_same_end():
    # The second look reads only the criterion's own units (nats, log
    # smoothing parameters), so covariates in other units land on the same end.
    x, y = ozone_like(113)
    terms = [(i, "cr", K) for i in range(4)]
    a = native.fit_additive("nb", x, y, terms)
    b = native.fit_additive("nb", x * np.array([1e-3, 10.0, 1.0, 1e3]) + 5.0, y, terms)
    assert b.reml_value == pytest.approx(a.reml_value, abs=1e-4)
    assert b.edf_total == pytest.approx(a.edf_total, abs=1e-2)


def test_the_criterion_is_flat_along_a_straight_line_smooths_plateau():
    """Under a large λ a smooth's coefficients lie almost in its penalty's null
    space; the penalty's products with them must keep their (tiny) size there,
    or λ multiplies their rounding and the criterion drifts along the plateau
    of a straight-line smooth, where it is flat.  A drift downwards led a
    search of 200,000 rows to ρ 46, where the inner solves fail.  From ρ 24 to
    32 the score of a linear effect's smooth moves by some e⁻²⁴ in exact
    arithmetic; the drift was 8.5e-4 at ρ 32 here, and is 1.5e-5 now."""
    rng = np.random.default_rng(1)
    n = 2000
    x = rng.uniform(size=(n, 4))
    mu = np.exp(1.0 + np.sin(3.0 * x[:, 0]) + 0.5 * x[:, 1])
    y = rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float)
    probe = native.fit_additive("poisson", x[:50], y[:50], [(0, "cr", K)])
    theta = np.array([7.8, 24.0, 24.7, 16.4, 1.098])
    scores = []
    for rho in [24.0, 26.0, 28.0, 30.0, 32.0]:
        theta[1] = rho
        d = probe.evaluate_reml_at_negbin(y, x, theta, [K] * 4)
        assert d["converged"]
        scores.append(d["score"])
    assert max(scores) - min(scores) < 2e-4, scores
