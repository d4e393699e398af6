"""Fits of public and simulated data (tests/data) whose criterion has a
plateau or more than one basin: each search must end at the lowest point it
can reach and say converged only there.

Each row carries the optimum an independent implementation of the same
model reached.  Where quarn has a diagnostic of its own criterion at a
parameter vector (`evaluate_reml_at_*`), the reference's point is scored
with it, and quarn's reported optimum may be no higher than that score plus
ASSERT_NATS: a higher optimum means the search stopped on a plateau or in a
higher basin.  The Gaussian rows have no such diagnostic, but their basis is
the reference's, so the reference's score is quarn's; the sinh-arcsinh
criterion differs from the reference's by a constant, so those rows compare
effective degrees of freedom instead.
"""

import pathlib

import numpy as np
import pytest

import quarn._quarn_native as native

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

# The searches stop where the model promises less than 1e-3 nats; the
# references' optima are quoted to six or seven digits.  0.01 nats is far
# below the gaps between basins seen on these data (0.4 to 20 nats).
ASSERT_NATS = 0.01


def load(name, response, covariates):
    table = np.genfromtxt(DATA / name, delimiter=",", names=True)
    x = np.ascontiguousarray(np.column_stack([table[c] for c in covariates]).astype(float))
    return x, table[response].astype(float), table


def tweedie_theta(sp, phi, p):
    return np.r_[np.log(sp), np.log(phi), np.log((p - 1.0) / (2.0 - p))]


def ocat_row():
    x, y, _ = load("affairs_ordinal_601.csv", "class", ("age", "yearsmarried", "religiousness"))
    fit = native.fit_additive("ocat", x, y, [(0, "cr", 6), (1, "cr", 6), (2, "cr", 5)], r=4)
    cuts = np.array([-1.0, -0.447818, 0.674258])
    theta = np.r_[np.log([424803.4, 5850.331, 28155732.0]), np.log(np.diff(cuts))]
    return fit, fit.evaluate_reml_at_ocat(y, x, theta, 4, [6, 6, 5])["score"]


def scat_row():
    x, y, _ = load("prices_800.csv", "price", ("area", "year", "lot"))
    fit = native.fit_additive("scat", x, y, [(0, "cr", 8), (1, "cr", 8), (2, "cr", 8)])
    theta = np.r_[np.log([1.61145e-7, 1.46770e-8, 2.46672e-10]), np.log(24583.24**2), np.log(3.000308 - 3.0)]
    return fit, fit.evaluate_reml_at_scat(y, x, theta, [8, 8, 8])["score"]


def weighted_tweedie_fit(name, response, covariates, ks, sp, phi, p):
    x, y, table = load(name, response, covariates)
    w = table["w"].astype(float)
    fit = native.fit_additive("tw", x, y, [(i, "cr", k) for i, k in enumerate(ks)], weights=w)
    return fit, fit.evaluate_reml_at_tweedie(y, x, tweedie_theta(sp, phi, p), ks, weights=w)["score"]


def tweedie_visits_row():
    return weighted_tweedie_fit("visits_weighted_4406.csv", "visits", ("age", "income"), [8, 8], [191.55, 0.22645],
                                2.57473, 1.38602)


def tweedie_articles_row():
    return weighted_tweedie_fit("articles_weighted_915.csv", "articles", ("phd",), [10], [1.17716], 1.06245, 1.05)


# The cost smooth has two basins: a nearly straight one behind a barrier of
# half a nat, and a wigglier one 0.9 nats lower, narrower than the second
# look's moves.
def tweedie_trips_row():
    return weighted_tweedie_fit("trips_weighted_659.csv", "trips", ("costC", "income"), [10, 6], [2.61299, 303.349],
                                6.266699, 1.489883)


def negbin_fit(name, response, covariates, sp, theta):
    x, y, _ = load(name, response, covariates)
    k = [10] * len(covariates)
    fit = native.fit_additive("nb", x, y, [(i, "cr", 10) for i in range(len(covariates))])
    return fit, fit.evaluate_reml_at_negbin(y, x, np.r_[np.log(sp), np.log(theta)], k)["score"]


def negbin_row():
    return negbin_fit("ozone_330.csv", "O3", ("temp", "ibt", "vh", "ibh"), [2879.16, 31788319.0, 14446980.0, 11620.26],
                      24.042)


# Beer tax and income trade their share of the fit: from the default start
# the search ends with the beer-tax smooth nearly straight, 0.59 above the
# basin where it is free and the income smooth is nearly straight.
def negbin_fatalities_row():
    return negbin_fit("fatalities_336.csv", "fatal", ("beertax", "unemp", "income"), [1.094159, 98.7893, 3861.27],
                      2.52447)


# Five points that a cubic spline of five or more knots can interpolate; the
# score of the interpolating end is higher than that of the straight line.
X5 = np.array([0.02831967114546297, 0.12428327649956394, 0.29971189053738478, 0.42268722119765845, 0.67062441469363032])
Y5 = np.array([0.35151007009301971, 0.90347015165180859, 0.094012297760874566, -0.74349924935380840, -0.92172537625843744])


def five_point_row():
    fit = native.fit("gaussian", X5[:, None].copy(), Y5, k=5)
    return fit, 2.395


# The publications data: the smooth ends in a shallow minimum (edf 9.0)
# behind a barrier from its straight line, 0.56 lower.  The lower point is
# the end of a search started at theta = 0.5.
def negbin_articles_row():
    x, y, _ = load("articles_weighted_915.csv", "articles", ("phd",))
    fit = native.fit_additive("nb", x, y, [(0, "cr", 10)])
    return fit, fit.evaluate_reml_at_negbin(y, x, np.array([15.5393, 0.543546]), [10])["score"]


# A subset of the publications data (80% of the rows, drawn with seed 7):
# the smooth of one covariate ends in a shallow minimum of its own (edf 8.2)
# behind a barrier from its straight line, which scores 2.1 lower.  The
# lower point is the end of a search started at theta = 0.5.
def negbin_articles_subset_row():
    x0, y0, _ = load("articles_weighted_915.csv", "articles", ("phd",))
    rng = np.random.default_rng(7)
    rows = np.sort(rng.choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y = np.ascontiguousarray(x0[rows]), y0[rows]
    fit = native.fit_additive("nb", x, y, [(0, "cr", 10)])
    return fit, fit.evaluate_reml_at_negbin(y, x, np.array([14.3683, 0.521083]), [10])["score"]


# Another subset (seed 66) with frequency weights 0 to 3: the smooth ends in
# a shallow minimum (ρ 5.15) with a barrier's top near the midpoint of its
# first probe and a well 3 units lighter, 0.15 lower at its own theta.
def negbin_articles_weighted_subset_row():
    x0, y0, _ = load("articles_weighted_915.csv", "articles", ("phd",))
    rng = np.random.default_rng(66)
    rows = np.sort(rng.choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y = np.ascontiguousarray(x0[rows]), y0[rows]
    w = rng.integers(0, 4, len(y)).astype(float)
    fit = native.fit_additive("nb", x, y, [(0, "cr", 10)], weights=w)
    return fit, fit.evaluate_reml_at_negbin(y, x, np.array([1.97860843, 0.43744688]), [10], weights=w)["score"]


def negbin_subset_fit(name, response, covariates, k, seed, theta):
    x0, y0, _ = load(name, response, covariates)
    rng = np.random.default_rng(seed)
    rows = np.sort(rng.choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y = np.ascontiguousarray(x0[rows]), y0[rows]
    ks = [k] * len(covariates)
    fit = native.fit_additive("nb", x, y, [(i, "cr", k) for i in range(len(covariates))])
    return fit, fit.evaluate_reml_at_negbin(y, x, np.asarray(theta), ks)["score"]


# Subsets of the ozone data (80% of the rows, seeds 39 and 44): the search
# ends with the temperature smooth straight (ρ near 16) while a dip where it
# is free (ρ near 8) lies on the straight line's shoulder, narrower than the
# plateau's probe ladder, 0.12 and 0.07 lower.  The lower points are the
# ends of searches started at theta = 0.5.
def negbin_ozone_subset_39_row():
    return negbin_subset_fit("ozone_330.csv", "O3", ("temp", "ibt", "vh", "ibh"), 8, 39,
                             [7.89992822, 9.68477795, 18.12128402, 7.53610904, 3.21657861])


def negbin_ozone_subset_44_row():
    return negbin_subset_fit("ozone_330.csv", "O3", ("temp", "ibt", "vh", "ibh"), 8, 44,
                             [7.80710336, 16.96437165, 17.30020706, 8.941301, 3.10721637])


# Seed 70: the temperature smooth ends straight (ρ 14.9) while a dip where
# it is free (ρ 7.7) lies on the shoulder, lower only at its own theta (0.017
# lower there, 0.002 above the end at the end's theta).  The lower point is
# the end of a search started at theta = 10.
def negbin_ozone_subset_70_row():
    return negbin_subset_fit("ozone_330.csv", "O3", ("temp", "ibt", "vh", "ibh"), 8, 70,
                             [7.70254, 14.18388, 14.21187, 9.01964, 2.94937])


# Seed 45: the temperature smooth ends straight (ρ 14.7) while the basin
# where it is free (ρ 9.3) lies 0.012 lower, along a narrow valley in which
# the inversion-temperature smooth moves with it (ρ 10.3 to 9.2): the Newton
# step of the other smooths from the plateau's shoulder crosses the valley,
# 0.47 above the end, and its halves reach it.  The lower point is the end
# of a search started at theta = 10.
def negbin_ozone_subset_45_row():
    return negbin_subset_fit("ozone_330.csv", "O3", ("temp", "ibt", "vh", "ibh"), 8, 45,
                             [9.34091864, 9.15265261, 17.41004296, 8.02848983, 3.30279057])


def negbin_weighted_subset_fit(seed, theta):
    x0, y0, _ = load("ozone_330.csv", "O3", ("temp", "ibt", "vh", "ibh"))
    rng = np.random.default_rng(seed)
    rows = np.sort(rng.choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y = np.ascontiguousarray(x0[rows]), y0[rows]
    w = rng.integers(0, 4, len(y)).astype(float)
    fit = native.fit_additive("nb", x, y, [(i, "cr", 8) for i in range(4)], weights=w)
    return fit, fit.evaluate_reml_at_negbin(y, x, np.asarray(theta), [8] * 4, weights=w)["score"]


# A subset of the ozone data with frequency weights 0 to 3 (seed 1035): the
# search ends with the inversion-temperature smooth straight (rho 14.3)
# while a basin where it is free (rho 5.7) lies 0.022 lower, reached only
# with the other smooths and theta moving with it: moving it alone rises at
# every rung.  The lower point is the end of a search started at theta = 100.
def negbin_ozone_weighted_subset_row():
    return negbin_weighted_subset_fit(1035, [6.11599979, 5.68907887, 6.41425626, 5.11768896, 3.56724607])


# Another such subset (seed 1045): the search ends with three smooths
# straight (rho near 15), while the basin where all three are free (rho 6.2,
# 5.8, 9.6) lies 0.42 lower; freeing any one alone, or all three along the
# straight line to the basin, rises first.  The lower point is the end of a
# search started at theta = 10.
def negbin_ozone_shared_signal_row():
    return negbin_weighted_subset_fit(1045, [6.23027801, 5.81343775, 9.59689876, 7.33852343, 3.17651653])


# A third (seed 2085): the search ends with three smooths straight (rho 13 to
# 17) and the basin where they are free (rho 7.4, 8.3, 8.7) lies 0.52 lower,
# several Newton steps from the point with the three at their starting
# balance: one step from there still scores above the end.  The lower point
# is the end of a search started at theta = 10.
def negbin_ozone_anchor_descent_row():
    return negbin_weighted_subset_fit(2085, [7.39792817, 8.28201987, 8.65742026, 6.46521633, 3.21473955])


# A fourth (seed 1123): the search ends with the inversion-temperature
# smooth straight (rho 17.6) while the basin where it is free (rho 5.6, with
# theta and the visibility smooth moving too) lies 0.58 lower.  At the end's
# theta the ladder's rungs 8.6 and 5.6 both stand 0.1 above the end, either
# side of a dip at 7, and 2.6 climbs a wall.  The lower point is the end of
# a search started at theta = 0.5.
def negbin_ozone_dip_before_the_wall_row():
    return negbin_weighted_subset_fit(1123, [6.25500182, 5.59560677, 4.77577694, 10.85089895, 4.75336223])


# A third (seed 1040): the income smooth ends in a shallow minimum at rho
# 4.3 while a basin at 7.4 lies 0.030 lower only with theta and the
# beer-tax smooth moved too; at the end's theta, with the others held, the
# income smooth's valley there stands 0.065 above the end, behind a barrier
# of 0.1.  The lower point is the end of a search started at theta = 0.5.
def negbin_fatalities_valley_row():
    return negbin_subset_fit("fatalities_336.csv", "fatal", ("beertax", "unemp", "income"), 10, 1040,
                             [6.08914544, 5.20259839, 7.37778996, 0.79528629])


# The doctor-visits data with their survey weights, a subset (80% of the
# rows, seed 5011), cr 6 in age and income: the search ends with the income
# smooth at rho 4.9 (edf 2.5), in a shallow minimum of its own, while a
# basin where it is wigglier (rho -1.9, edf 4.7, theta a little higher) lies
# 0.19 lower.  At the end's theta, moving that smooth alone rises 1.2 over a
# barrier near rho 1 and falls into the basin near -2, narrower than the
# probes on either side of it.  The lower point is the end of a search
# started at theta = 0.5.
def negbin_visits_barrier_row():
    x0, y0, table = load("visits_weighted_4406.csv", "visits", ("age", "income"))
    rows = np.sort(np.random.default_rng(5011).choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y, w = np.ascontiguousarray(x0[rows]), y0[rows], table["w"].astype(float)[rows]
    fit = native.fit_additive("nb", x, y, [(0, "cr", 6), (1, "cr", 6)], weights=w)
    theta = np.array([4.76573902, -1.88077922, 0.03419046])
    return fit, fit.evaluate_reml_at_negbin(y, x, theta, [6, 6], weights=w)["score"]


# A fifth (seed 1167): the search ends with the temperature smooth straight
# (rho 16.7) while a basin where it is free (rho 7.9, with the inversion
# base temperature and visibility smooths and theta moving too) lies 0.039
# lower.  At the end's theta, with the others held, the smooth's ladder
# leaves its plateau over a hump of 0.02 near rho 10 and reaches only a dip
# 0.012 above the end near 8.5.  The lower point is the end of a search
# started at theta = 100.
def negbin_ozone_shoulder_descent_row():
    return negbin_weighted_subset_fit(1167, [7.93512046, 8.1514027, 6.45168819, 6.49028996, 3.57771232])


# Ozone subset 1002: the search ends with three smooths straight (rho 15 to
# 16); the basin where the temperature and visibility smooths are free (rho
# 7.2, 8.7) lies 0.025 lower, three Newton steps from the anchors, the
# second of which gains a twentieth of the first.  The lower point is the
# end of a search started at theta = 10.
def negbin_ozone_subset_1002_row():
    return negbin_subset_fit("ozone_330.csv", "O3", ("temp", "ibt", "vh", "ibh"), 8, 1002,
                             [7.23806727, 14.4198629, 8.74290445, 7.89568567, 3.02103379])


# A subset of the fatalities data (seed 15): the income smooth ends in a
# shallow minimum (ρ 4.9) beside a lower one at ρ 7.5, across a barrier
# narrower than the look's first move; 0.056 lower at its own theta.
def negbin_fatalities_subset_row():
    return negbin_subset_fit("fatalities_336.csv", "fatal", ("beertax", "unemp", "income"), 10, 15,
                             [6.75780902, 5.31481871, 7.52488334, 0.82136332])


# Another subset of the fatalities data (seed 1020): the search stops with
# the income smooth at rho 5.39, where the gradient (0.008 nats a unit)
# passes its test relative to a score of 2000, while past an inflection the
# criterion goes on falling, to 0.030 lower at rho 6.91 and its own theta.
# The lower point is the end of a search started at theta = 10.
def negbin_fatalities_inflection_row():
    return negbin_subset_fit("fatalities_336.csv", "fatal", ("beertax", "unemp", "income"), 10, 1020,
                             [6.152201, 4.6688771, 6.91246966, 0.76840004])


def tweedie_subset_fit(name, response, covariates, k, seed, theta, weighted=False):
    """A Tweedie fit of 80% of the rows, drawn with `seed` (with the file's
    weights `w` when `weighted`), and its score at `theta`."""
    x0, y0, table = load(name, response, covariates)
    rng = np.random.default_rng(seed)
    rows = np.sort(rng.choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y = np.ascontiguousarray(x0[rows]), y0[rows]
    w = table["w"].astype(float)[rows] if weighted else None
    fit = native.fit_additive("tw", x, y, [(i, "cr", k) for i in range(len(covariates))], weights=w)
    return fit, fit.evaluate_reml_at_tweedie(y, x, np.asarray(theta), [k] * len(covariates), weights=w)["score"]


# Subsets of the fatalities data as Tweedie counts (seeds 5 and 14): the
# beer-tax smooth ends wiggly in a minimum that curves by about 1.6 per unit
# of ρ squared, too steeply for the look's full probes, while its nearly
# straight basin lies 5.4 and 4.1 lower behind a barrier of under a nat.
def tweedie_fatalities_subset_5_row():
    return tweedie_subset_fit("fatalities_336.csv", "fatal", ("beertax", "unemp", "income"), 10, 5,
                              [7.188296, 4.437766, 3.687048, -0.520950, 2.944439])


def tweedie_fatalities_subset_14_row():
    return tweedie_subset_fit("fatalities_336.csv", "fatal", ("beertax", "unemp", "income"), 10, 14,
                              [6.394454, 3.829847, 2.797307, -0.550646, 2.944439])


# A subset of the house prices (seed 4) under a scaled t: the lot-size
# smooth ends in a minimum whose probes at 4 and 8 units lighter rise 0.70
# and 1.18 nats, while between them, behind a barrier, lies a valley 0.70
# lower.
def scat_prices_subset_row():
    x0, y0, _ = load("prices_800.csv", "price", ("area", "year", "lot"))
    rng = np.random.default_rng(4)
    rows = np.sort(rng.choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y = np.ascontiguousarray(x0[rows]), y0[rows]
    fit = native.fit_additive("scat", x, y, [(i, "cr", 8) for i in range(3)])
    theta = np.array([-15.806670, -17.426508, -21.875461, 20.223474, -10.0])
    return fit, fit.evaluate_reml_at_scat(y, x, theta, [8, 8, 8])["score"]


# A subset of the weighted visits (seed 19) as Tweedie counts: the income
# smooth's probes at 4 and 8 units lighter rise 1.9 and 0.09 nats and the
# next far more; the valley they bracket lies 0.33 below the end.
def tweedie_visits_subset_row():
    x0, y0, table = load("visits_weighted_4406.csv", "visits", ("age", "income"))
    rng = np.random.default_rng(19)
    rows = np.sort(rng.choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y, w = np.ascontiguousarray(x0[rows]), y0[rows], table["w"].astype(float)[rows]
    fit = native.fit_additive("tw", x, y, [(0, "cr", 8), (1, "cr", 8)], weights=w)
    theta = np.array([4.878062, -0.360785, 0.987411, -0.528237])
    return fit, fit.evaluate_reml_at_tweedie(y, x, theta, [8, 8], weights=w)["score"]


# A subset of the weighted publications (rows drawn with seed 9005) as
# Tweedie counts: the smooth in the PhD department's prestige ends nearly
# straight (rho 12.6, edf 2.3), while 0.74 lower, behind a barrier of 1.3
# nats, a narrow well (rho 2.56, edf 10.5) lies before a steep wall.  The
# look's probes 4, 8 and 16 units lighter bracket the well, but the parabola
# through them has its vertex on the barrier; narrowing the bracket finds it.
def tweedie_articles_well_row():
    return tweedie_subset_fit("articles_weighted_915.csv", "articles", ("phd",), 12, 9005,
                              [2.5557327, 0.0589482, -2.9444390], weighted=True)


# Another subset of the publications (seed 9010, no weights), cr with k = 9:
# the smooth ends on the plateau of its straight line (rho 17.9, edf 2.0).
# The look's probes back from the plateau rise 0.04, 0.57 and 4.1 nats at 4,
# 8 and 16 units lighter, bracketing nothing, while between the last two,
# behind a barrier of 1.1, a well (rho 4.63, edf 6.85) lies 0.34 lower.
def tweedie_articles_steep_step_row():
    return tweedie_subset_fit("articles_weighted_915.csv", "articles", ("phd",), 9, 9010,
                              [4.6320012, 0.0638824, -2.9444390])


# A third subset of the publications (seed 9050, no weights), cr with k = 9:
# again the straight line's plateau (rho 19.4, edf 2.0), and a well (rho
# 4.38, edf 7.05) 0.56 lower.  The way back from the plateau rises to 0.19
# nats eight units lighter and falls to 0.04 at sixteen, where its moves run
# out on the well's wall; the search from that probe reaches the well.
def tweedie_articles_valley_wall_row():
    return tweedie_subset_fit("articles_weighted_915.csv", "articles", ("phd",), 9, 9050,
                              [4.3759526, 0.0698684, -2.9444390])


SCORED_ROWS = {
    "ocat affairs": ocat_row,
    "scaled t prices": scat_row,
    "weighted Tweedie visits": tweedie_visits_row,
    "weighted Tweedie articles": tweedie_articles_row,
    "weighted Tweedie trips": tweedie_trips_row,
    "negative binomial ozone": negbin_row,
    "negative binomial fatalities": negbin_fatalities_row,
    "negative binomial articles": negbin_articles_row,
    "negative binomial articles subset": negbin_articles_subset_row,
    "negative binomial weighted articles subset": negbin_articles_weighted_subset_row,
    "negative binomial ozone subset 39": negbin_ozone_subset_39_row,
    "negative binomial ozone subset 44": negbin_ozone_subset_44_row,
    "negative binomial ozone subset 70": negbin_ozone_subset_70_row,
    "negative binomial ozone subset 45": negbin_ozone_subset_45_row,
    "negative binomial weighted ozone subset": negbin_ozone_weighted_subset_row,
    "negative binomial weighted ozone subset, three smooths together": negbin_ozone_shared_signal_row,
    "negative binomial weighted ozone subset, several steps from the anchors": negbin_ozone_anchor_descent_row,
    "negative binomial ozone subset 1002, a slowing descent from the anchors": negbin_ozone_subset_1002_row,
    "negative binomial weighted ozone subset, a dip before the wall": negbin_ozone_dip_before_the_wall_row,
    "negative binomial weighted visits subset, a basin behind a barrier": negbin_visits_barrier_row,
    "negative binomial weighted ozone subset, a descent from the shoulder": negbin_ozone_shoulder_descent_row,
    "negative binomial fatalities subset": negbin_fatalities_subset_row,
    "negative binomial fatalities subset past an inflection": negbin_fatalities_inflection_row,
    "negative binomial fatalities subset, a valley lower with the others moved": negbin_fatalities_valley_row,
    "Tweedie fatalities subset 5": tweedie_fatalities_subset_5_row,
    "Tweedie fatalities subset 14": tweedie_fatalities_subset_14_row,
    "scaled t prices subset": scat_prices_subset_row,
    "weighted Tweedie visits subset": tweedie_visits_subset_row,
    "weighted Tweedie articles subset, a well beside a wall": tweedie_articles_well_row,
    "Tweedie articles subset, a well in the last step of a way": tweedie_articles_steep_step_row,
    "Tweedie articles subset, a search from a basin's wall": tweedie_articles_valley_wall_row,
    "gaussian five points": five_point_row,
}


@pytest.mark.parametrize("row", list(SCORED_ROWS))
def test_the_search_ends_no_higher_than_the_reference_optimum(row):
    fit, at_reference = SCORED_ROWS[row]()
    assert fit.converged
    assert np.isfinite(fit.reml_value)
    assert fit.reml_value <= at_reference + ASSERT_NATS, (fit.reml_value, at_reference)


def test_the_scaled_t_diagnostic_solves_as_far_as_the_fit_does():
    # Fuel use against weight: the fit ends with nu near 3, where the tail
    # rows' majorising steps converge linearly and an inner solve from a cold
    # start takes some 90 iterations.  The diagnostic at the fit's own end
    # must reach the same inner optimum, not report a solve cut short.
    x, y, _ = load("te_fuel_93.csv", "mpg", ("weight",))
    fit = native.fit_additive("scat", x, y, [(0, "cr", 6)])
    assert fit.converged
    at_end = fit.evaluate_reml_at_scat(y, x, np.r_[fit.rho, fit.shape_params], [6])
    assert at_end["converged"]
    # The diagnostic's inner tolerance is 1e-8 and these steps converge
    # linearly, so its score stands within a few 1e-6 of the fit's.
    assert at_end["score"] == pytest.approx(fit.reml_value, rel=1e-6)


def test_a_weighted_tweedie_fit_with_a_larger_basis_fits():
    x, y, table = load("articles_weighted_915.csv", "articles", ("phd",))
    fit = native.fit_additive("tw", x, y, [(0, "cr", 12)], weights=table["w"].astype(float))
    assert fit.converged and np.isfinite(fit.reml_value)


@pytest.mark.parametrize("k", [5, 10])
def test_five_points_are_smoothed_to_a_line_not_interpolated(k):
    fit = native.fit("gaussian", X5[:, None].copy(), Y5, k=k)
    assert fit.converged
    # The straight line leaves a residual variance near 0.17; interpolation
    # leaves next to none.
    assert fit.edf_total == pytest.approx(2.0, abs=0.05)
    assert fit.scale > 0.1


SHASH_TERMS = {
    "mu": ([(0, "cr", 10)], []),
    "mu and tau": ([(0, "cr", 10), (1, "parametric")], [(0, "cr", 10), (1, "parametric")]),
}
SHASH_REFERENCE_EDF = {"mu": 7.42, "mu and tau": 12.80}


@pytest.mark.parametrize("model", list(SHASH_TERMS))
def test_the_sinh_arcsinh_search_leaves_the_straight_line(model):
    x, y, _ = load("wages_sim_534.csv", "wage", ("exper", "educ"))
    mu, tau = SHASH_TERMS[model]
    fit = native.fit_shash(mu, tau, [], [], x, y, b=0.01)
    assert fit.converged
    assert fit.edf == pytest.approx(SHASH_REFERENCE_EDF[model], rel=0.02)


# Subsets (80% of the rows, drawn with the seed) where a surface and a smooth
# of one of its covariates, or a tensor interaction and its main effects,
# trade their fit between them: the lower basin has both smoothing
# parameters moved, and no move of one reaches it.  On the fatalities and
# weighted trips subsets it lies along the diagonal valley (the default
# start ended 0.97 and 0.12 nats above it); on the trips subset 9070 the
# surface's own way brackets it behind a barrier of 2 nats, 0.35 above the
# end with the income smooth held, and 0.036 below once that moves too.  There
# is no diagnostic of quarn's criterion for these bases, so the lower end is
# the one a search from another start of phi reaches.
COUPLED_SMOOTHS_CASES = {
    "fatalities, tp surface with cr smooths": (
        "fatalities_336.csv", "fatal", ("beertax", "unemp", "income"), 9038, False,
        [((0, 1), "tp", 12), (1, "cr", 7), (2, "cr", 6)]),
    "weighted trips, ti interaction with cr main effects": (
        "trips_weighted_659.csv", "trips", ("costC", "income"), 9075, True,
        [((0, 1), "ti", (4, 4)), (0, "cr", 6), (1, "cr", 6)]),
    "trips, tp surface with a cr smooth": (
        "trips_weighted_659.csv", "trips", ("costC", "income"), 9070, False,
        [((0, 1), "tp", 12), (1, "cr", 7)]),
}


@pytest.mark.parametrize("case", list(COUPLED_SMOOTHS_CASES))
def test_a_tweedie_basin_along_two_coupled_smooths_is_reached(case):
    name, response, covariates, seed, weighted, terms = COUPLED_SMOOTHS_CASES[case]
    x0, y0, table = load(name, response, covariates)
    rows = np.sort(np.random.default_rng(seed).choice(len(y0), int(0.8 * len(y0)), replace=False))
    x, y = np.ascontiguousarray(x0[rows]), y0[rows]
    kw = {"weights": table["w"].astype(float)[rows]} if weighted else {}
    fit = native.fit_additive("tw", x, y, terms, **kw)
    lower = native.fit_additive("tw", x, y, terms, tweedie_phi=10.0, **kw)
    assert fit.converged and lower.converged
    assert fit.reml_value <= lower.reml_value + ASSERT_NATS, (fit.reml_value, lower.reml_value)


# (seed of a row subset and weight draw or None for all rows and the data's
# weights, weight factor, unit of y).  Article counts lie on a lattice: at
# the smallest power the criterion has a narrow basin in φ where the compound
# Poisson's jumps fall on it, which searches from the middle of the power's
# range missed by 4 to 40 nats (with the smooth a straight line, or not).
TWEEDIE_POWER_CASES = [(None, 0.1, 1.0), (None, 1.0, 1.0), (None, 10.0, 1.0), (200, 0.1, 1.0), (204, 1.0, 1.0),
                       (204, 1.0, 1000.0)]


@pytest.mark.parametrize("seed, scale, unit", TWEEDIE_POWER_CASES)
def test_an_estimated_tweedie_power_finds_the_basin_of_the_smallest_power(seed, scale, unit):
    x, y, table = load("articles_weighted_915.csv", "articles", ("phd",))
    w = table["w"].astype(float)
    if seed is not None:
        rng = np.random.default_rng(seed)
        rows = rng.choice(len(y), 700, replace=False)
        x, y = np.ascontiguousarray(x[rows]), y[rows]
        w = rng.lognormal(-0.5, 1.0, len(y))
    w, y = scale * w, unit * y
    estimated = native.fit_additive("tw", x, y, [(0, "cr", 10)], weights=w)
    fixed = native.fit_additive("tw", x, y, [(0, "cr", 10)], weights=w, tweedie_p=1.05)
    assert estimated.converged
    assert estimated.reml_value <= fixed.reml_value + ASSERT_NATS


def negbin_counts_in_units(scale):
    # Overdispersed counts whose mean depends on the first column alone,
    # multiplied by `scale`: the model of y·scale is still a negative
    # binomial of about the same θ, and its search must reach the basin of
    # the fit in counts (the noise columns smoothed away).
    rng = np.random.default_rng(21)
    x = rng.uniform(size=(5000, 3))
    mu = np.exp(8.0 + 4.0 * np.sin(3.0 * x[:, 0]))
    y = rng.negative_binomial(0.5, 0.5 / (0.5 + mu)).astype(float)
    return x, y * scale


@pytest.mark.parametrize("scale", [1e6, 1e8])
def test_a_negative_binomial_search_reaches_the_basin_of_its_counts_in_any_units(scale):
    terms = [(i, "cr", 10) for i in range(3)]
    x, counts = negbin_counts_in_units(1.0)
    unit = native.fit_additive("nb", x, counts, terms)
    _, y = negbin_counts_in_units(scale)
    fit = native.fit_additive("nb", x, y, terms)
    at_unit_point = fit.evaluate_reml_at_negbin(y, x, np.r_[unit.rho, np.log(unit.scale)], [10] * 3)["score"]
    assert fit.converged
    assert fit.reml_value <= at_unit_point + ASSERT_NATS, (fit.reml_value, at_unit_point)
    # The pure-noise columns stay near straight lines, as in counts.
    assert fit.edf_total == pytest.approx(unit.edf_total, abs=0.5)
