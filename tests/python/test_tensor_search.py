"""Tensor-product fits whose criterion has a saddle or a long flat valley on
the way to its minimum: the search must reach the minimum and say so.

The data are two public sets (tests/data): seizure counts y on the baseline
count and the age of 236 patients, and the city fuel use (mpg) of 93 car
models on their weight (lb) and horsepower.  The reference optima are those
of an independent implementation of the same criterion, to its three
decimals: the Poisson scores with the constant Σ log yᵢ! added back, which
quarn's criterion leaves out.  Before, the searches stopped 0.22 and 0.38
nats above the Poisson optima (at a saddle where the gradient was 0.004, and
where the Newton step could not be accepted) and 0.04 above the Gaussian one
(on the side of a valley along which the second smoothing parameter runs to
large values), two of them saying converged = True.
"""

import pathlib

import numpy as np
import pytest
from scipy.special import gammaln

import quarn._quarn_native as native

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


def load(name, response, covariates):
    table = np.genfromtxt(DATA / name, delimiter=",", names=True)
    return np.column_stack([table[c] for c in covariates]).astype(float), table[response].astype(float)


X_COUNTS, Y_COUNTS = load("te_counts_236.csv", "y", ("base", "age"))
X_FUEL, Y_FUEL = load("te_fuel_93.csv", "mpg", ("weight", "hp"))
LOG_FACTORIALS = gammaln(Y_COUNTS + 1.0).sum()

# (family, x, y, margins, constant left out of the score, reference optimum,
# reference edf or None)
CASES = {
    "poisson_5x5": ("poisson", X_COUNTS, Y_COUNTS, (5, 5), LOG_FACTORIALS, 773.410, 16.54),
    "poisson_4x4": ("poisson", X_COUNTS, Y_COUNTS, (4, 4), LOG_FACTORIALS, 789.095, None),
    "gaussian_5x5": ("gaussian", X_FUEL, Y_FUEL, (5, 5), 0.0, 212.974, 5.75),
}


def fit(case, x_units=(1.0, 1.0)):
    family, x, y, margins, _, _, _ = CASES[case]
    return native.fit_additive(family, x * np.asarray(x_units), y, [((0, 1), "te", margins)])


@pytest.mark.parametrize("case", list(CASES))
def test_search_reaches_the_reference_optimum_and_says_converged(case):
    _, _, _, _, constant, reference, reference_edf = CASES[case]
    model = fit(case)
    assert model.converged
    # Half a unit of the reference's last decimal, plus the search's own
    # gradient-test slack (far below 1e-4 nats here).
    assert model.reml_value + constant == pytest.approx(reference, abs=1e-3)
    if reference_edf is not None:
        assert model.edf_total == pytest.approx(reference_edf, abs=0.01)


@pytest.mark.parametrize("case", list(CASES))
def test_tightest_search_finds_nothing_lower(case):
    # Before, the tightest tolerances ended the Poisson 5 x 5 fit at 773.517,
    # converged = False; now they end where the default search does.
    native.set_outer_tuning_override(grad_tol=5e-10, reml_tol=1e-10)
    try:
        tight = fit(case)
    finally:
        native.set_outer_tuning_override(None)
    default = fit(case)
    assert tight.converged
    assert abs(default.reml_value - tight.reml_value) < 1e-4


# Weight in kg and power in kW; base count per ten and age in months.
@pytest.mark.parametrize(
    "case, x_units",
    [("gaussian_5x5", (0.45359237, 0.7457)), ("poisson_5x5", (0.1, 12.0)), ("poisson_4x4", (1e-3, 1e3))],
)
def test_same_optimum_in_other_units_of_the_covariates(case, x_units):
    x = CASES[case][1]
    model, moved = fit(case), fit(case, x_units)
    assert moved.converged
    assert moved.reml_value == pytest.approx(model.reml_value, abs=1e-6)
    assert moved.edf_total == pytest.approx(model.edf_total, abs=1e-4)
    fitted = model.predict_response(x)
    np.testing.assert_allclose(moved.predict_response(x * np.asarray(x_units)), fitted, rtol=0,
                               atol=1e-4 * np.ptp(fitted))
