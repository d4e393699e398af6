"""Sinh-arcsinh fits of public data (tests/data) in their natural units.

The criterion of these fits has more than one branch of inner maxima: one
where σ = exp(eta_tau) + b drains to its bound b while the skewness and
kurtosis take over the scale, and regular ones that differ in the skewness
and in where the location smooth wiggles.  Each row carries the log smoothing
parameters an independent implementation reached; quarn's own criterion,
evaluated there by the test hook (an inner solve from the start
coefficients), may be no higher than at the end of quarn's search by more
than ASSERT_NATS.
"""

import pathlib

import numpy as np
import pytest

import quarn._quarn_native as native
from processor import differs_without_avx512
from native_hooks import hooks

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

# The reference optima are quoted to a tenth or a hundredth in log smoothing
# parameter; the basins these rows are about lie 0.5 to 20 nats apart.
ASSERT_NATS = 0.05


def load(name, response, covariates):
    table = np.genfromtxt(DATA / name, delimiter=",", names=True)
    x = np.ascontiguousarray(np.column_stack([table[c] for c in covariates]).astype(float))
    return x, table[response].astype(float)


def ppgdp():
    """GDP per person (USD) against female life expectancy and fertility."""
    return load("ppgdp_199.csv", "ppgdp", ("lifeExpF", "fertility"))


def house():
    """Sale prices against lot size (square feet)."""
    return load("house_lots_546.csv", "price", ("lotsize",))


def prices_lot():
    """Sale prices (USD) against lot area (square feet), another city."""
    return load("prices_800.csv", "price", ("lot",))


LIFE = [(0, "cr", 10)]

# (data, four term lists, reference log smoothing parameters).
ROWS = {
    "ppgdp location": (ppgdp, (LIFE, [], [], []), [-13.2]),
    "ppgdp location, scale and skewness": (
        ppgdp, (LIFE, [(0, "cr", 8)], [(1, "cr", 6)], []), [-13.0, 7.9, 6.6]),
    "house all four": (
        house, ([(0, "cr", 10)], [(0, "cr", 10)], [(0, "cr", 6)], [(0, "cr", 6)]), [-14.16, 7.85, 11.64, 12.47]),
}
STILL_SHORT = set()


def bound(y):
    return 0.01 * np.std(y, ddof=1)


@pytest.mark.parametrize(
    "row",
    [pytest.param(r, marks=pytest.mark.xfail(strict=True, reason="ends in a poorer basin")) if r in STILL_SHORT
     else r for r in ROWS],
)
def test_the_search_ends_no_lower_than_the_reference_point(row):
    data, terms, reference = ROWS[row]
    x, y = data()
    b = bound(y)
    fit = native.fit_shash(*terms, x, y, b=b)
    assert fit.converged and fit.inner_converged
    at_reference = hooks._test_shash_laml_at(*terms, x, y, b, np.array(reference, dtype=float))
    assert at_reference.laml <= fit.laml + ASSERT_NATS, (fit.laml, at_reference.laml, fit.rho)


def test_sigma_is_not_left_at_its_bound():
    # The search used to step onto the branch where exp(eta_tau) is 1e-12 of
    # b on every row (edf 5.48), 8 nats below a regular maximum of its own
    # criterion.
    x, y = ppgdp()
    b = bound(y)
    fit = native.fit_shash(LIFE, [], [], [], x, y, b=b)
    assert fit.converged
    _, sigma, _, _ = fit.predict_params(x)
    assert np.median(sigma) > 2.0 * b
    assert fit.edf > 8.0


# Subsets of the fertility model whose first solves land where sigma sits at
# its bound on every row.  V there grows as a solve drains exp(eta_tau), so
# such a point used to end the search converged at whatever V its solve's
# stopping point gave (tens of nats apart between two stops).  Seed 21 has a
# regular maximum off the bound; seed 23 ends at none.
@pytest.mark.parametrize("seed, regular", [(21, True), (23, False)])
def test_a_fit_with_sigma_at_its_bound_is_never_converged(seed, regular):
    x, y = subset(ppgdp, seed)
    b = bound(y)
    fit = native.fit_shash([(1, "cr", 10)], [], [], [], x, y, b=b)
    _, sigma, _, _ = fit.predict_params(x)
    at_bound = np.max(sigma) < b * (1.0 + 1e-3)
    assert not (fit.converged and at_bound)
    if regular:
        assert fit.converged and np.median(sigma) > 2.0 * b


@pytest.mark.parametrize("unit", [0.1, 100.0])
def test_the_fit_does_not_depend_on_the_units_of_y(unit):
    x, y = ppgdp()
    base = native.fit_shash(LIFE, [], [], [], x, y, b=bound(y))
    scaled = native.fit_shash(LIFE, [], [], [], x, unit * y, b=bound(unit * y))
    assert scaled.converged == base.converged
    assert scaled.edf == pytest.approx(base.edf, abs=1e-4)
    # lambda S acts on location coefficients in the units of y, and the
    # density of y and the two unpenalised location directions each carry
    # the Jacobian of the change of units.
    assert scaled.rho[0] + 2.0 * np.log(unit) == pytest.approx(base.rho[0], abs=1e-3)
    n = len(y)
    assert scaled.laml + (n - 2) * np.log(unit) == pytest.approx(base.laml, abs=1e-4 * abs(base.laml))
    grid = x[:5]
    np.testing.assert_allclose(scaled.predict_quantile(grid, 0.5), unit * base.predict_quantile(grid, 0.5),
                               rtol=1e-4)


def subset(data, seed):
    """80% of the rows, drawn with `seed`."""
    x, y = data()
    rows = np.sort(np.random.default_rng(seed).choice(len(y), int(0.8 * len(y)), replace=False))
    return np.ascontiguousarray(x[rows]), y[rows]


# Subsets on which the search used to end in different basins in different
# units of y: the fuel-use location smooth in a maximum of its own with a
# higher one at lighter smoothing (edf 5.11 or 7.59), the wage model with
# both smooths straight (LAML 11 lower) or free, where a climb that left the
# straight lines stopped short of its maximum and gave way to them, and the
# income model whose skewness smooth is free (LAML 1.86 higher) or straight:
# there the climb that freed it ended with the scale smooth straight a
# thousandth short of the bound of ρ, where the gradient is rounding noise,
# and was taken for no maximum in one unit; the ozone model with all four
# parameters smooth in temperature, whose kurtosis smooth is free (LAML 1.30
# higher) or straight: the climb that freed it stopped with the location and
# skewness smooths on their plateaus, whose gradients there (a thousandth)
# are rounding noise the difference Hessian does not read as flat, and in
# one unit it was taken for no maximum and gave way to the straight one.
# The last entry is the edf tolerance: the scale smooth's ρ stays within
# rounding noise of the bound, and the skewness smooth's end moves with that
# noise by about 0.01 in ρ; the ozone model's plateau smooths stop at
# different points of their plateaus, which moves edf in the third decimal.
# The income location smooth in life expectancy, one more subset, ended 3.0
# lower in units x 1 than in x 0.01 (edf 12.37 against 12.14): the first
# climb in x 1 ran into the spike of a fold and the maximum beside it, which
# x 0.01 reaches directly, was met again only by a climb on firm points from
# the last firm point of that climb.
# The income location smooth alone (two subsets) used to end not converged in
# every unit: its climbs passed through points that are not firm maxima of
# the inner likelihood into the spike of a fold, and the fit fell back on
# the last firm point on the way, no maximum; a climb from there that keeps
# to firm points reaches the maximum beside the fold (edf 10.76 and 9.93,
# against 8.84 and 9.02 reported not converged).
# The income model with location, scale and skewness smooth, another subset,
# ended with all three smooths straight (edf 7.00) in units × 1 and × 0.01
# and free (edf 12.82, LAML 5.9 higher) in × 100: the inner solve at the
# start has two maxima and rounding chooses between them, and the first
# step from the one threw every smooth onto its plateau, far from the free
# maximum in all three coordinates at once.
# The income location smooth in fertility, another subset, ended in units
# x 100 at a maximum 22 below the one it reaches in x 1 (edf 12.97 against
# 7.19): the probe towards heavier smoothing, solved from the end's
# coefficients, gave up below the end, while from the start coefficients it
# leads to the higher maximum.
# The ozone model with location and scale smooth in temperature and skewness
# in inversion base height ended 1.18 lower in units x 0.01 and x 100: there
# the climb reached the maximum of x 1 but crept at it, by 2e-9 a step with a
# gradient of 5e-4, until its iterations ran out, not converged, and the end
# of an earlier climb was kept.
# The income location smooth in fertility, a third subset, ended in units
# x 100 at a maximum 38 below the straight line it ends at in x 1 (edf 12.96
# against 5.00): at the bound of ρ the solves from the wiggly ends'
# coefficients went to the branch where σ sits at its bound, with a repaired
# Hp, and the straight line's own maximum was never seen.
UNIT_ROWS = {
    "fuel-use location": (lambda: load("te_fuel_93.csv", "mpg", ("weight", "hp")), 1, ([(0, "cr", 6)], [], [], []),
                          1e-3),
    "wage location and scale": (
        lambda: load("wages_sim_534.csv", "wage", ("exper", "educ")), 1, ([(0, "cr", 8)], [(1, "cr", 8)], [], []),
        1e-3),
    "income location, scale and skewness": (
        ppgdp, 1, ([(0, "cr", 8)], [(0, "cr", 8)], [(1, "cr", 5)], []), 0.02),
    "ozone location, scale, skewness and kurtosis": (
        lambda: load("ozone_330.csv", "O3", ("temp",)), 7,
        ([(0, "cr", 10)], [(0, "cr", 10)], [(0, "cr", 6)], [(0, "cr", 6)]), 5e-3),
    "income location beside a fold": (ppgdp, 10, ([(0, "cr", 8)], [], [], []), 1e-3),
    "income location beside a fold, another subset": (ppgdp, 3, ([(0, "cr", 8)], [], [], []), 1e-3),
    "income location, scale and skewness, all straight in some units": (
        ppgdp, 10, ([(0, "cr", 8)], [(0, "cr", 8)], [(1, "cr", 5)], []), 1e-3),
    "income location in fertility": (ppgdp, 24, ([(1, "cr", 10)], [], [], []), 1e-3),
    "income location in fertility, straight in every unit": (ppgdp, 27, ([(1, "cr", 10)], [], [], []), 1e-3),
    "income location beside a fold, a third subset": (ppgdp, 9, ([(0, "cr", 10)], [], [], []), 1e-3),
    "ozone location, scale and skewness": (
        lambda: load("ozone_330.csv", "O3", ("temp", "ibh")), 16, ([(0, "cr", 8)], [(0, "cr", 8)], [(1, "cr", 5)], []),
        1e-3),
}


# Under the AVX2 kernels' rounding the three units of this row end at three
# maxima of a criterion flat in the location smooth's ρ (edf 9.35, 9.07,
# 9.07; LAML 0.02 and 0.14 apart): one of the open cases of a search near a
# fold or a flat ridge.
UNIT_ROWS_DIFFERING_WITHOUT_AVX512 = {"income location, scale and skewness"}


@pytest.mark.parametrize("row", [
    pytest.param(row, marks=differs_without_avx512("ends at another flat maximum under the AVX2 kernels"))
    if row in UNIT_ROWS_DIFFERING_WITHOUT_AVX512 else row
    for row in UNIT_ROWS
])
def test_subsets_fit_alike_in_any_units_of_y(row):
    data, seed, terms, edf_tolerance = UNIT_ROWS[row]
    x, y = subset(data, seed)
    n = len(y)
    fits = {unit: native.fit_shash(*terms, x, unit * y, b=0.01 * np.std(unit * y)) for unit in (1.0, 0.01, 100.0)}
    base = fits[1.0]
    assert base.converged
    for unit, fit in fits.items():
        assert fit.converged, unit
        assert fit.edf == pytest.approx(base.edf, abs=edf_tolerance), unit
        assert fit.laml + (n - 2) * np.log(unit) == pytest.approx(base.laml, abs=1e-4 * abs(base.laml)), unit


# Subsets on which the search ended at a regular maximum below another one,
# in every unit of y.  Income against life expectancy and fertility, location
# and scale smooth: the scale smooth stood free in a maximum of its own (edf
# 13.53) with V falling on every side for more than the probes' reach, while
# with it straight V is 0.16 higher.  Income against life expectancy, all
# four parameters smooth: of the probes that beat that end, the best led a
# climb to the spike of a fold; the next one leads to a maximum 0.72 higher,
# with the skewness and kurtosis smooths at lighter smoothing.  Income
# against life expectancy and fertility, location and scale smooth, another
# subset, and the location smooth alone in life expectancy and in fertility:
# from the lower maximum (the location smooth nearly unpenalised, edf 12.67
# to 12.99) the probes' solves from its coefficients gave up below it, and
# from the start coefficients one leads to a maximum 6 to 69 higher.  The
# location smooth alone in fertility, two more subsets: it stood in a maximum
# of its own (edf 7.22), or stopped short of one not converged (edf 11.06),
# 5.2 and 19.7 below its straight line, whose solves at the bound of ρ from
# those ends' coefficients reached no regular maximum.  The location smooth
# alone in life expectancy, two more subsets: a climb from a probe passed
# firm points above the maximum the search kept (a straight line, edf 5.00,
# and a smooth nearly unpenalised, edf 12.99) and then ran into the spike of
# a fold, and was set aside whole; from the highest of those points the
# search climbs again on firm points, with its probes, to a maximum 28.0 and
# 21.7 higher.  The location smooth in life expectancy, a third subset: the
# climb kept ended at a maximum 0.55 below the one that the inner maximum
# followed by a climb that ran into a fold leads to, solved again at the
# kept end's ρ from that climb's last firm coefficients.  The location
# smooth in life expectancy, a fourth subset: the climb that ran into the
# fold followed an inner maximum that leads, on firm points, to a maximum
# 11.8 above the one kept (edf 10.83 against 12.66).  Sale prices against
# lot area, all four parameters smooth: from the default start, where the
# shape blocks are barely penalised, the tail parameter drained towards 0
# and every solve stopped at its cap, and the search ended at no maximum,
# 516 below the maximum a start five units heavier reaches.  Each row holds
# the LAML of the lower maximum (or end) in units x 1.
HIGHER_ROWS = {
    "income location and scale": (ppgdp, 3, ([(0, "cr", 8)], [(1, "cr", 8)], [], []), -1550.621),
    "income, all four parameters in life expectancy": (
        ppgdp, 6, ([(0, "cr", 10)], [(0, "cr", 10)], [(0, "cr", 6)], [(0, "cr", 6)]), -1505.415),
    "income location and scale, another subset": (ppgdp, 7, ([(0, "cr", 8)], [(1, "cr", 8)], [], []), -1530.205),
    "income location in life expectancy": (ppgdp, 29, ([(0, "cr", 10)], [], [], []), -1589.263),
    "income location in fertility": (ppgdp, 5, ([(1, "cr", 10)], [], [], []), -1673.488),
    "income location in fertility, a wiggle below the straight line": (
        ppgdp, 12, ([(1, "cr", 10)], [], [], []), -1589.765),
    "income location in fertility, short of a maximum below the straight line": (
        ppgdp, 20, ([(1, "cr", 10)], [], [], []), -1629.773),
    "income location in life expectancy, straight below a fold": (ppgdp, 31, ([(0, "cr", 10)], [], [], []), -1582.726),
    "income location in life expectancy, free below a fold": (ppgdp, 25, ([(0, "cr", 10)], [], [], []), -1613.353),
    "income location in life expectancy, on a branch a climb left": (
        ppgdp, 4, ([(0, "cr", 10)], [], [], []), -1570.935),
    "income location in life expectancy, a maximum beside a fold": (
        ppgdp, 37, ([(0, "cr", 10)], [], [], []), -1578.382),
    "sale prices, all four parameters in lot area": (
        prices_lot, 0, ([(0, "cr", 10)], [(0, "cr", 10)], [(0, "cr", 6)], [(0, "cr", 6)]), -8493.927),
}


def subset_fit(row, unit):
    """The fit of a table row's subset in units `unit` of y, and its LAML
    in units x 1."""
    data, seed, terms, _ = row
    x, y = subset(data, seed)
    fit = native.fit_shash(*terms, x, unit * y, b=0.01 * np.std(unit * y))
    return fit, fit.laml + (len(y) - 2) * np.log(unit)


@pytest.mark.parametrize("unit", [1.0, 0.01])
@pytest.mark.parametrize("row", list(HIGHER_ROWS))
def test_the_search_ends_above_a_lower_maximum(row, unit):
    fit, laml = subset_fit(HIGHER_ROWS[row], unit)
    assert fit.converged
    assert laml > HIGHER_ROWS[row][3] + 0.1


# Subsets whose search ends at no firm maximum (its climbs run into the
# spike of a fold), which then reported the last firm point of a climb it
# had gone back on: for the location smooth in life expectancy the start
# itself (edf 13.00), 20.8 below the firm points the climbs passed through;
# for the location smooth in fertility a point 26.7 below them.  The fit is
# the highest firm point the search reached.  Each row holds the LAML of the
# point once reported, in units x 1.
SHORT_ROWS = {
    "income location in life expectancy": (ppgdp, 38, ([(0, "cr", 10)], [], [], []), -1593.158),
    "income location in fertility": (ppgdp, 10, ([(1, "cr", 10)], [], [], []), -1637.172),
}


@pytest.mark.parametrize("unit", [1.0, 0.01])
@pytest.mark.parametrize("row", list(SHORT_ROWS))
def test_a_search_short_of_a_maximum_reports_its_highest_firm_point(row, unit):
    fit, laml = subset_fit(SHORT_ROWS[row], unit)
    assert laml > SHORT_ROWS[row][3] + 1.0
    assert 0.0 < fit.edf <= sum(fit.block_p)

