"""Models whose unpenalised columns are linearly dependent are refused before any fit.

The intercept, each term's penalty null space (the linear part of a cr smooth, the
margins' linear products of a te or ti smooth) and each parametric column must be linearly
independent: otherwise some coefficients are not identifiable at any smoothing
parameter, and the fit ends in a singular factorisation or an unconverged search.
"""

import re

import numpy as np
import pytest

import quarn._quarn_native as native

RNG = np.random.default_rng(34)
X = RNG.uniform(size=(200, 2))
ETA = np.sin(6 * X[:, 0]) + X[:, 1]
Y = {"gaussian": ETA + 0.3 * RNG.standard_normal(200), "poisson": np.round(np.exp(ETA))}
# Column 2 is a copy of column 0.
X_COPY = np.column_stack([X, X[:, 0]])

TEMPLATE = (
    "{entry}: the unpenalised columns of {which} are linearly dependent, so the model is not "
    "identifiable at any smoothing parameter; {advice}"
)
# What the message tells the caller to do: 'ti' only where a tensor smooth repeats a main effect.
USE_TI = "drop one of the terms, or use 'ti' for an interaction beside its main effects"
SAME = "drop one of the terms: smooths of the same columns hold the same unpenalised part"
SMOOTHED = "drop one of the terms: a smooth of a column already holds that column's straight line"
COLLINEAR = ("drop one of the terms: their columns are collinear (a column is a copy or a linear combination of the "
             "others)")
ALONE = "drop the term: its columns are collinear (a column is a copy or a linear combination of the others)"
CONSTANT = "drop the term: its column is constant, which the intercept already holds"


def message(entry, which, advice):
    return TEMPLATE.format(entry=entry, which=which, advice=advice)


UNIDENTIFIABLE = [
    (X, [(0, "cr", 8), (0, "cr", 10)], "terms 0 (0, 'cr', 8) and 1 (0, 'cr', 10)", SAME),
    (X, [(0, "cr", 8), (0, "cr_stable", 8)], "terms 0 (0, 'cr', 8) and 1 (0, 'cr_stable', 8)", SAME),
    (X, [((0, 1), "te", (5, 5)), ((1, 0), "te", (5, 5))],
     "terms 0 ((0, 1), 'te', (5, 5)) and 1 ((1, 0), 'te', (5, 5))", SAME),
    (X, [(0, "cr", 8), ((0, 1), "te", (5, 5))], "terms 0 (0, 'cr', 8) and 1 ((0, 1), 'te', (5, 5))", USE_TI),
    # The product of the centred margins' linear parts, in either margin order.
    (X, [((0, 1), "ti", (5, 5)), ((1, 0), "ti", (4, 6))],
     "terms 0 ((0, 1), 'ti', (5, 5)) and 1 ((1, 0), 'ti', (4, 6))", SAME),
    (X, [(0, "parametric"), (0, "cr", 8)], "terms 0 (0, 'parametric') and 1 (0, 'cr', 8)", SMOOTHED),
    (X, [(0, "cr", 8), (0, "cr", 12)], "terms 0 (0, 'cr', 8) and 1 (0, 'cr', 12)", SAME),
    (X_COPY, [(0, "cr", 8), (2, "cr", 8)], "terms 0 (0, 'cr', 8) and 1 (2, 'cr', 8)", COLLINEAR),
    # Forty near-repeats: refused before their forty penalties are decomposed.
    (X, [(0, "cr", 8 + i) for i in range(40)], "terms 0 (0, 'cr', 8) and 1 (0, 'cr', 9)", SAME),
    # A dependence among three terms, beside a smooth that takes no part in it.
    (np.column_stack([X, 2.0 * X[:, 0] - 3.0 * X[:, 1]]),
     [(0, "linear"), ((0, 1), "tp", 10), (1, "linear"), (2, "linear")],
     "terms 0 (0, 'parametric'), 2 (1, 'parametric') and 3 (2, 'parametric')", COLLINEAR),
    # A constant column repeats the intercept; a te smooth of two equal columns repeats itself.
    (np.column_stack([X, np.full(200, 4.0)]), [(0, "cr", 8), (2, "linear")],
     "term 1 (2, 'parametric') and the intercept", CONSTANT),
    (X_COPY, [(1, "cr", 6), ((0, 2), "te", (5, 5))], "term 1 ((0, 2), 'te', (5, 5))", ALONE),
]


@pytest.mark.parametrize("family", ["poisson", "gaussian"])
@pytest.mark.parametrize("x, terms, which, advice", UNIDENTIFIABLE)
def test_dependent_unpenalised_columns_are_refused_naming_the_terms(x, terms, which, advice, family):
    with pytest.raises(ValueError) as info:
        native.fit_additive(family, x, Y[family], terms)
    assert str(info.value) == message("fit_additive", which, advice)


def with_levels(x):
    out = x.copy()
    out[:, 1] = np.round(out[:, 1] * 4.0)
    return out


# Shared columns whose shared part is penalised, or smooths of different columns.
IDENTIFIABLE = [
    (X, [(0, "cr", 8), (1, "cr", 8)]),
    (X, [(0, "cr", 8), (1, "cr", 8), ((0, 1), "ti", (5, 5))]),
    (with_levels(X), [(1, "re"), (1, "re")]),
    (with_levels(X), [(1, "cr", 4), (1, "re")]),
    (X, [((0, 1), "tp", 8), ((0, 1), "tp", 8)]),
    (X, [(0, "cr", 8), (1, "parametric")]),
    (X, [(0, "cr", 40), (1, "cr", 40)]),
    (X, [((0, 1), "te", (8, 8))]),
]


@pytest.mark.parametrize("family", ["poisson", "gaussian"])
@pytest.mark.parametrize("x, terms", IDENTIFIABLE)
def test_models_identified_by_their_penalties_fit(x, terms, family):
    model = native.fit_additive(family, x, Y[family], terms)
    assert model.converged
    assert np.isfinite(model.reml_value) and np.all(np.isfinite(model.beta))


def test_a_design_refused_for_its_size_is_refused_before_the_rank_test():
    # Two te smooths of 90000 columns each, sharing their unpenalised part.
    with pytest.raises(ValueError, match="too large to allocate") as info:
        native.fit_additive("gaussian", X, Y["gaussian"], [((0, 1), "te", (300, 300)), ((1, 0), "te", (300, 300))])
    assert "unpenalised" not in str(info.value)


# The location-scale entries test each predictor's design and name it.
GAMLSS = [
    (lambda: native.fit_gaulss(X, Y["gaussian"], [(0, "cr", 8), (0, "parametric")], [(1, "cr", 5)]),
     "invalid parameter: " + message("fit_gaulss (mu terms)", "terms 0 (0, 'cr', 8) and 1 (0, 'parametric')", SMOOTHED)),
    (lambda: native.fit_gaulss(X_COPY, Y["gaussian"], [(1, "cr", 5)], [(0, "cr", 8), (2, "cr", 5)]),
     "invalid parameter: " + message("fit_gaulss (sigma terms)", "terms 0 (0, 'cr', 8) and 1 (2, 'cr', 5)", COLLINEAR)),
    (lambda: native.fit_shash([(0, "parametric"), (0, "cr", 8)], [], [], [], X, Y["gaussian"]),
     message("fit_shash (mu terms)", "terms 0 (0, 'parametric') and 1 (0, 'cr', 8)", SMOOTHED)),
    (lambda: native.fit_shash([(0, "cr", 6)], [(1, "linear"), (1, "cr", 5)], [], [], X, Y["gaussian"]),
     message("fit_shash (tau terms)", "terms 0 (1, 'parametric') and 1 (1, 'cr', 5)", SMOOTHED)),
    (lambda: native.fit_shash([], [], [], [(0, "linear"), (2, "linear")], X_COPY, Y["gaussian"]),
     message("fit_shash (phi terms)", "terms 0 (0, 'parametric') and 1 (2, 'parametric')", COLLINEAR)),
]


@pytest.mark.parametrize("call, expected", GAMLSS)
def test_location_scale_predictors_are_tested_and_named(call, expected):
    with pytest.raises(ValueError, match=f"^{re.escape(expected)}$"):
        call()


def test_location_scale_predictors_of_independent_columns_fit():
    mean, log_sigma, _, _ = native.fit_gaulss(X, Y["gaussian"], [(0, "cr", 8), (1, "parametric")], [(1, "cr", 5)])
    assert np.all(np.isfinite(mean.beta)) and np.all(np.isfinite(log_sigma.beta))
    fit = native.fit_shash([(0, "cr", 8), (1, "parametric")], [(1, "linear")], [], [], X, Y["gaussian"])
    assert np.isfinite(fit.laml)
