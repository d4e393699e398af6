"""What help() tells a user holds: the basis sizes a term gets when its
dimensions are left out, the ordered-categorical probabilities from the cut
points, the scaled-t bound on nu, and the notes on reading a model."""

import math

import numpy as np
import pytest

import quarn._quarn_native as native

RNG = np.random.default_rng(48)
N = 400
# Natural units: a position in km, a temperature in degrees C, a year, a depth in m.
X = np.column_stack([RNG.uniform(0.0, 40.0, N), RNG.uniform(-5.0, 30.0, N),
                     RNG.uniform(1990.0, 2020.0, N), RNG.uniform(0.0, 800.0, N)])
SIGNAL = np.sin(X[:, 0] / 7.0) + 0.04 * X[:, 1] + 0.001 * X[:, 3]
Y = 12.0 + SIGNAL + RNG.normal(0.0, 0.4, N)


def doc_of(item):
    return " ".join(item.__doc__.split())


# (term without dimensions, the docstring's words for its size, columns it gets)
DEFAULTS = [
    ((0, "cr"), "cr and cr_stable 10 (9 columns)", 9),
    ((0, "cr_stable"), "cr and cr_stable 10 (9 columns)", 9),
    (((0, 1), "te"), "te (10, 10), 99 columns", 99),
    (((0, 1), "te_multi"), "te_multi 5^m - 1 columns", 5 ** 2 - 1),
    (((0, 1, 3), "te_multi"), "te_multi 5^m - 1 columns", 5 ** 3 - 1),
    (((0, 1), "ti"), "ti 4^m", 4 ** 2),
    (((0, 1, 3), "ti"), "ti 4^m", 4 ** 3),
    (((0, 1), "tp"), "tp 10 per column (20 for two columns", 20),
    (((0, 1, 3), "tp"), "30 for three), one column per knot", 30),
]


@pytest.mark.parametrize("term, words, columns", DEFAULTS, ids=[f"{t[1]}-{c}" for t, _, c in DEFAULTS])
def test_a_term_without_dimensions_has_the_documented_size(term, words, columns):
    assert words in doc_of(native.fit_additive)
    model = native.fit_additive("gaussian", X, Y, [term])
    ((first, last),) = model.term_col_ranges()
    assert (first, last) == (1, 1 + columns)
    assert model.beta.size == 1 + columns


def test_fit_without_k_has_the_documented_cr_size():
    assert "default 10: k - 1 columns" in doc_of(native.fit)
    model = native.fit("gaussian", X, Y)
    assert model.term_col_ranges() == [(1, 10)]


def test_a_random_effect_has_one_level_per_distinct_value():
    assert "one level per distinct value" in doc_of(native.fit_additive)
    groups = np.column_stack([np.floor(X[:, 0] / 5.0), X[:, 1]])  # 8 groups of km
    levels = np.unique(groups[:, 0]).size
    model = native.fit_additive("gaussian", groups, Y, [(0, "re")])
    assert model.term_col_ranges() == [(1, 1 + levels)]
    # A continuous column: every distinct value becomes a level.
    rounded = np.column_stack([np.round(X[:, 0], 1), X[:, 1]])
    model = native.fit_additive("gaussian", rounded, Y, [(0, "re")])
    assert model.term_col_ranges() == [(1, 1 + np.unique(rounded[:, 0]).size)]


# ---- ordered categories ------------------------------------------------------------


def logistic_cdf(t):
    return 0.5 * (1.0 + np.tanh(0.5 * t))


def category_probabilities(model, x, r):
    """P(y = j), j = 1 .. r, by the docstring's formula from the cut points."""
    v = model.shape_params
    cuts = [-math.inf, -1.0]
    for j in range(2, r):
        cuts.append(cuts[-1] + math.exp(v[j - 2]))
    cuts.append(math.inf)
    eta = model.predict_response(x)
    return np.column_stack([logistic_cdf(cuts[j] - eta) - logistic_cdf(cuts[j - 1] - eta) for j in range(1, r + 1)])


def test_ocat_category_probabilities_follow_the_documented_formula():
    doc = doc_of(native.FittedGam.predict_response)
    assert "latent linear predictor" in doc and "P(y = j) = F(a_j - eta) - F(a_(j-1) - eta)" in doc
    r = 4
    latent = 2.0 * np.sin(X[:, 0] / 7.0) + RNG.logistic(size=N)
    y = 1.0 + np.searchsorted([-1.2, 0.3, 1.5], latent).astype(float)
    model = native.fit_additive("ocat", X, y, [(0, "cr", 10)], r=r)
    assert model.converged
    np.testing.assert_array_equal(model.predict_response(X), model.predict(X))
    prob = category_probabilities(model, X, r)
    assert np.all(prob > 0.0)
    np.testing.assert_allclose(prob.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    # The fit's own deviance is -2 sum_i log P(y_i): re-run at the fitted
    # parameters, the inner fit's deviance matches the formula's (up to the
    # inner solve's tolerance on the coefficients).
    at = model.evaluate_reml_at_ocat(y, X, np.r_[model.rho, model.shape_params], r, [10])
    deviance = -2.0 * np.log(prob[np.arange(N), y.astype(int) - 1]).sum()
    assert deviance == pytest.approx(at["deviance"], rel=1e-6)


# ---- reading a model ------------------------------------------------------------------


def test_the_scaled_t_degrees_of_freedom_stop_at_the_documented_bound():
    doc = doc_of(native.FittedGam.shape_params)
    assert "log(nu - 3) is searched on [-10, 10]" in doc and "3 + e^10 = 22029.47" in doc
    assert f"{3.0 + math.exp(10.0):.2f}" == "22029.47"
    # Normal errors: no tails heavier than the normal's, so nu runs to the bound
    # and stops there.
    y = 12.0 + SIGNAL + np.random.default_rng(3).normal(0.0, 0.4, N)
    model = native.fit("scat", X, y, k=10)
    assert model.converged
    assert model.shape_params[1] == 10.0


def test_the_class_docstring_says_what_a_model_holds_and_how_to_save_it():
    doc = doc_of(native.FittedGam)
    for words in ["beta", "vcov()", "rho", "reml_value", "term_col_ranges()", "serialize()",
                  "FittedGam.deserialize(b)", "serialize_json()", "deserialize_json(s)", "pickle",
                  'getattr(model, "lambda")', "np.exp(model.rho)"]:
        assert words in doc


def test_lambda_is_read_as_the_docstrings_say():
    assert 'getattr(model, "lambda")' in doc_of(native.FittedGam.__dict__["lambda"])
    model = native.fit("gaussian", X, Y, k=8)
    np.testing.assert_allclose(getattr(model, "lambda"), np.exp(model.rho), rtol=1e-15)


COUNTS = RNG.poisson(np.exp(1.0 + np.sin(X[:, 0] / 7.0))).astype(float)
# method -> (y, theta after the one rho, extra arguments before k_per_term)
DIAGNOSTICS = {
    "evaluate_reml_at_ocat": (1.0 + (COUNTS > 2) + (COUNTS > 4), [0.3], (3,)),
    "evaluate_reml_at_scat": (Y, [math.log(0.16), 1.0], ()),
    "evaluate_reml_at_negbin": (COUNTS, [math.log(3.0)], ()),
    "evaluate_reml_at_tweedie": (COUNTS, [0.0, 0.0], ()),
}


@pytest.mark.parametrize("method", list(DIAGNOSTICS))
def test_diagnostics_do_not_use_their_model(method):
    assert "does not use the model it is called on" in doc_of(getattr(native.FittedGam, method))
    y, shape, extra = DIAGNOSTICS[method]
    theta = np.r_[1.0, shape]
    results = [getattr(m, method)(y, X, theta, *extra, [8])
               for m in (native.fit("gaussian", X, Y, k=6), native.fit("poisson", X, COUNTS, k=12))]
    assert results[0]["score"] == results[1]["score"]
    np.testing.assert_array_equal(results[0]["beta"], results[1]["beta"])


@pytest.mark.parametrize("family", ["gaussian", "gamma"])
def test_relative_weights_move_only_what_the_docstring_says(family):
    assert "reml_value by (n/2) log c" in doc_of(native.fit)
    w = np.random.default_rng(5).uniform(0.5, 2.0, N)
    w[::10] = 0.0
    positive = np.count_nonzero(w)
    y = Y if family == "gaussian" else np.exp(Y / 6.0)
    a = native.fit(family, X, y, k=10, weights=w)
    b = native.fit(family, X, y, k=10, weights=1e3 * w)
    np.testing.assert_allclose(b.predict_response(X), a.predict_response(X), rtol=1e-9)
    assert b.edf_total == pytest.approx(a.edf_total, rel=1e-9)
    assert b.scale == pytest.approx(1e3 * a.scale, rel=1e-9)
    np.testing.assert_allclose(getattr(b, "lambda"), 1e3 * getattr(a, "lambda"), rtol=1e-6)
    assert b.reml_value - a.reml_value == pytest.approx(0.5 * positive * math.log(1e3), rel=1e-9)
