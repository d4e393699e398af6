"""Columns far from zero give the fit of the same columns near zero.

A parametric column with a large offset (a timestamp, a year, a coordinate
in metres) spans, with the intercept, what the centred column spans; the
identifiability test must judge it by its spread, in either term order.  A cr
smooth places its knots by the column's spread, so a latitude plus 1e6 gives
the smooth of the latitude itself, up to the rounding of the shifted data.
"""

import numpy as np
import pytest

import quarn._quarn_native as native


def far_column_data(seed):
    rng = np.random.default_rng(seed)
    n = 400
    x = rng.normal(size=n)
    u = rng.normal(size=n)
    y = np.sin(x / 5.0) + u + rng.normal(0.0, 0.5, n)
    return x, u, y


def parametric_slope(model, x, u, parametric_first):
    # The slope of the parametric term read off the fitted means: the
    # coefficient itself is in the column's own units.
    ranges = model.term_col_ranges()
    j = 0 if parametric_first else 1
    return model.beta[ranges[j][0]]


@pytest.mark.parametrize("offset", [1e8, 1e9, 3e9, -2e9])
@pytest.mark.parametrize("parametric_first", [False, True])
@pytest.mark.parametrize("smooth", [(0, "cr", 10), (0, "cr", 20), (0, "cr_stable", 10)])
def test_a_parametric_column_far_from_zero_fits_in_either_order(offset, parametric_first, smooth):
    for seed in (0, 1, 3, 7, 10, 11, 17):
        x, u, y = far_column_data(seed)
        want = None
        for c in (0.0, offset):
            xs = np.column_stack([x, u + c])
            terms = [(1, "parametric"), smooth] if parametric_first else [smooth, (1, "parametric")]
            model = native.fit_additive("gaussian", xs, y, terms)
            assert model.converged
            slope = parametric_slope(model, x, u, parametric_first)
            fitted = model.predict(xs)
            if want is None:
                want = (slope, fitted, model.edf_total)
                continue
            # u + c rounds u to the spacing of doubles near c (about 4.8e-7 at
            # 3e9): the slope moves by that relative to the spread of u.
            assert slope == pytest.approx(want[0], abs=1e-6), (seed, c)
            assert np.max(np.abs(fitted - want[1])) < 1e-6 * np.ptp(want[1]), (seed, c)
            assert model.edf_total == pytest.approx(want[2], abs=1e-4)


def test_columns_that_repeat_the_intercept_or_each_other_are_still_refused_far_from_zero():
    x, u, y = far_column_data(0)
    far = 1e9
    constant = np.column_stack([x, np.full(x.size, far)])
    with pytest.raises(ValueError, match=r"term 1 \(1, 'parametric'\) and the intercept"):
        native.fit_additive("gaussian", constant, y, [(0, "cr", 10), (1, "parametric")])
    # Two copies of one far column differ only by rounding.
    twice = np.column_stack([x, u + far, u + far])
    with pytest.raises(ValueError, match=r"terms 1 \(1, 'parametric'\) and 2 \(2, 'parametric'\)"):
        native.fit_additive("gaussian", twice, y, [(0, "cr", 10), (1, "parametric"), (2, "parametric")])
    # A far column that is an affine function of another, to well within its
    # rounding: dependent with the intercept.  (At 1e9 the rounding of u + c,
    # 6e-8 of the spread, already separates the two beyond working precision.)
    affine = np.column_stack([x, u + 1e6, 2.0 * u + 5.0])
    with pytest.raises(ValueError, match="linearly dependent"):
        native.fit_additive("gaussian", affine, y, [(0, "cr", 10), (1, "parametric"), (2, "parametric")])


LATITUDE = np.random.default_rng(3).uniform(38.2, 39.0, 900)


@pytest.mark.parametrize(
    "family, response, offsets",
    [
        ("gaussian",
         np.sin(8 * LATITUDE) + np.random.default_rng(4).normal(0.0, 0.3, 900),
         [(1e6, 1e-6), (1e8, 1e-5)]),
        ("gamma",
         np.random.default_rng(5).gamma(4.0, np.exp(1.0 + 0.5 * np.sin(8 * LATITUDE)) / 4.0),
         [(1e6, 1e-6), (1e8, 1e-5)]),
    ],
)
def test_a_cr_smooth_of_a_column_far_from_zero_is_the_smooth_of_the_column(family, response, offsets):
    base = native.fit(family, LATITUDE[:, None], response, k=10)
    want = base.predict(LATITUDE[:, None])
    for offset, bound in offsets:
        shifted = LATITUDE + offset
        model = native.fit(family, shifted[:, None], response, k=10)
        got = model.predict(shifted[:, None])
        assert model.converged
        # The rounding of the shifted column, relative to its spread, is
        # about 1.5e-10 at 1e6 and 2e-8 at 1e8.
        assert np.max(np.abs(got - want)) <= bound * np.ptp(want), offset
        assert model.reml_value == pytest.approx(base.reml_value, abs=1e-3)


def test_knots_follow_the_column_through_an_offset():
    # Values 1e-7 apart near 1e6 are distinct data: a tolerance taken from
    # the column's magnitude rather than its spread would merge them.
    x = 1e6 + np.arange(40) * 1e-7
    y = np.sin(np.arange(40) / 6.0)
    model = native.fit("gaussian", x[:, None], y, k=10)
    near = native.fit("gaussian", (x - 1e6)[:, None], y, k=10)
    assert model.edf_total == pytest.approx(near.edf_total, rel=1e-6)
