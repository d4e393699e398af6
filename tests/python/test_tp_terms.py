"""Thin-plate (tp) terms in the coordinates' own units: metres on a map grid,
degrees over a small region, millimetres or megametres give the fit of the
same points on the unit square, cube or hypercube; the quantile family fits a
tp term as it fits a te term; saved tp models keep their coordinate scale."""

import json

import numpy as np
import pytest

import quarn._quarn_native as native

N = 600


def unit_data(d, seed=1):
    rng = np.random.default_rng(seed)
    u = rng.uniform(size=(N, d))
    f = np.sin(3.0 * u[:, 0]) * np.cos(4.0 * u[:, 1])
    if d > 2:
        f = f + u[:, 2]
    if d > 3:
        f = f + np.sin(2.0 * u[:, 3])
    return u, f, f + rng.normal(0.0, 0.2, N)


def moved(u, factor, offset):
    x = u * factor
    x[:, 0] += offset[0]
    x[:, 1] += offset[1]
    return x


# One scale for all coordinates (a tp smooth is isotropic), an offset for the first two.
COORDINATES = {
    "milli": (1e-3, (0.0, 0.0)),
    "km": (100.0, (0.0, 0.0)),
    "mega": (1e6, (0.0, 0.0)),
    "utm_metres": (1e5, (4e5, 5.1e6)),
    "degrees": (0.01, (10.0, 50.0)),
}
K = {2: 30, 3: 30, 4: 40}


@pytest.fixture(scope="module", params=[("gaussian", 2), ("gaussian", 3), ("gaussian", 4), ("poisson", 2)],
                ids=lambda p: f"{p[0]}-d{p[1]}")
def unit_fit(request):
    family, d = request.param
    u, f, y = unit_data(d)
    if family == "poisson":
        y = np.random.default_rng(3).poisson(np.exp(f)).astype(float)
    terms = [(tuple(range(d)), "tp", K[d])]
    return family, u, y, terms, native.fit_additive(family, u, y, terms)


@pytest.mark.parametrize("coordinates", list(COORDINATES))
def test_tp_fit_in_other_units_is_the_unit_fit(unit_fit, coordinates):
    family, u, y, terms, base = unit_fit
    factor, offset = COORDINATES[coordinates]
    x = moved(u, factor, offset)
    model = native.fit_additive(family, x, y, terms)
    p = len(model.beta)
    assert base.converged and model.converged
    assert model.edf_total < p - 1
    # The basis is the unit one up to the rounding of the coordinates
    # themselves (ulp of the offset against a spread of `factor`, 1e-12 for
    # the degrees); the search then takes the same steps, so the fits agree
    # far inside the search's own tolerance.
    np.testing.assert_allclose(model.rho, base.rho, rtol=0, atol=1e-6)
    np.testing.assert_allclose(model.edf_total, base.edf_total, rtol=1e-8)
    np.testing.assert_allclose(model.reml_value, base.reml_value, rtol=1e-8)
    eta = base.predict(u)
    np.testing.assert_allclose(model.predict(x), eta, rtol=0, atol=1e-8 * np.ptp(eta))
    x_new = moved(u[:50] * 0.9 + 0.05, factor, offset)
    np.testing.assert_allclose(model.predict(x_new), base.predict(u[:50] * 0.9 + 0.05), rtol=0,
                               atol=1e-8 * np.ptp(eta))


@pytest.mark.parametrize("seed", range(6))
def test_quantile_fit_of_a_tp_term_is_like_its_te_counterpart(seed):
    rng = np.random.default_rng(seed)
    u = rng.uniform(size=(500, 2))
    f = np.sin(3.0 * u[:, 0]) * np.cos(4.0 * u[:, 1])
    y = f + rng.normal(0.0, 0.2, 500)
    tp = native.fit_additive("elf", u, y, [((0, 1), "tp", 20)])
    te = native.fit_additive("elf", u, y, [((0, 1), "te", (5, 5))])
    gaussian = native.fit_additive("gaussian", u, y, [((0, 1), "tp", 20)])
    assert tp.converged and te.converged
    # The intercept plus the term's edf.  The inner solve returns the factor
    # of its Hessian one accepted step before the final coefficients, while
    # edf_total weighs the data at the final ones: they differ by that last
    # step's change of the working weights, a few thousandths here.
    assert abs(tp.edf_total - (1.0 + tp.edf_per_term.sum())) < 0.05
    assert 10.0 < tp.edf_total < len(tp.beta) - 0.5
    # The median of normal noise is its mean: the quantile fit is as close to
    # f as the Gaussian fit of the same basis, and as the te fit up to what
    # the smaller basis (20 against 24 columns) gives away.
    rmse = lambda m: np.sqrt(np.mean((m.predict(u) - f) ** 2))
    assert rmse(tp) < 1.25 * rmse(gaussian)
    assert rmse(tp) < 2.0 * rmse(te)


def test_saved_tp_models_keep_the_coordinate_scale():
    u, _, y = unit_data(2)
    x = moved(u, 1e5, (4e5, 5.1e6))
    model = native.fit_additive("gaussian", x, y, [((0, 1), "tp", 12), (0, "cr", 5)])
    buffer = model.serialize()
    text = model.serialize_json()
    tps = json.loads(text)["predictor"]["Additive"]["term_predictors"][0]["Tps"]
    # The median distance between knots, in metres.
    assert 1e4 < tps["coord_scale"] < 1e5
    for back in (native.FittedGam.deserialize(buffer), native.FittedGam.deserialize_json(text)):
        assert back.serialize() == buffer
        assert back.serialize_json() == text
        np.testing.assert_array_equal(back.predict(x[:40]), model.predict(x[:40]))
    # A text without the member is read as a model saved before the scale
    # existed: its rows take the distances in metres, another basis.
    del tps["coord_scale"]
    legacy = json.loads(text)
    legacy["predictor"]["Additive"]["term_predictors"][0]["Tps"] = tps
    old = native.FittedGam.deserialize_json(json.dumps(legacy, separators=(",", ":")))
    assert "coord_scale" not in old.serialize_json()
    assert len(old.serialize()) < len(buffer)
    assert not np.allclose(old.predict(x[:40]), model.predict(x[:40]))


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "frequency_weights"])
@pytest.mark.parametrize("d, seed", [(2, 0), (2, 1), (2, 2), (3, 0), (3, 1)])
def test_negative_binomial_fit_of_a_tp_term_reaches_its_optimum(d, seed, weighted):
    # A balanced tp basis has penalty entries over several decades; a start
    # set by the largest of them lies where the score is flat to 1e-4 nats per
    # unit of ρ, and a search that stops there fits the intercept alone
    # (edf 1, some 20 nats above the optimum) and says converged.
    rng = np.random.default_rng(seed)
    u = rng.uniform(size=(400, 3))
    f = np.sin(2.0 * np.pi * u[:, 0]) + 0.5 * np.cos(3.0 * u[:, 1]) + 0.5 * u[:, 2]
    eta = 1.0 + 0.5 * f
    y = rng.negative_binomial(3, 3.0 / (3.0 + np.exp(eta))).astype(float)
    w = rng.integers(0, 3, 400).astype(float) if weighted else None
    term = [(tuple(range(d)), "tp", 20 if d == 2 else 30)]
    nb = native.fit_additive("nb", u, y, term, weights=w)
    native.set_outer_tuning_override(grad_tol=5e-10, reml_tol=1e-10)
    try:
        tight = native.fit_additive("nb", u, y, term, weights=w)
    finally:
        native.set_outer_tuning_override(grad_tol=None, reml_tol=None)
    poisson = native.fit_additive("poisson", u, y, term, weights=w)
    assert nb.converged
    # The optimum the tight search finds, up to what the default tolerance
    # leaves (well under a thousandth of a nat here).
    assert nb.reml_value - tight.reml_value < 1e-3
    assert 4.0 < nb.edf_total < len(nb.beta) - 0.5
    # The log mean is estimated about as well as by the Poisson fit of the
    # same basis (the same mean, without the overdispersion).
    rmse = lambda m: np.sqrt(np.mean((m.predict(u) - eta) ** 2))
    assert rmse(nb) < 1.25 * rmse(poisson)
