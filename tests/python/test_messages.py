"""Calls that cannot be answered say why in words: a covariate whose spread the
cubic spline or thin-plate basis, or the cross-products of a parametric
column, cannot hold, prior weights and responses beyond what a
family's arithmetic can carry, data with nothing to fit, a location-scale model
without spread terms or with a response whose mean overflows, term tuples with
elements no basis takes, and arrays in the other byte order.  None of them
reaches the caller as LAPACK text, and the same data in ordinary units still
fit."""

import re

import numpy as np
import pytest

import quarn._quarn_native as native

RNG = np.random.default_rng(34)
N = 200
X = RNG.uniform(size=(N, 2))
F = np.sin(6.0 * X[:, 0]) + X[:, 1]
Y_REAL = F + RNG.normal(0.0, 0.3, N)
Y_COUNT = RNG.poisson(np.exp(F)).astype(float)
Y_POSITIVE = RNG.gamma(2.0, np.exp(F) / 2.0)
Y_BINARY = (Y_REAL > np.median(Y_REAL)).astype(float)
Y_CAT = np.digitize(Y_REAL, np.quantile(Y_REAL, [0.33, 0.66])).astype(float) + 1.0
TERMS = [(0, "cr", 8), (1, "cr", 5)]

SHAPE_FAMILIES = {
    "nb": (Y_COUNT, {}),
    "tw": (Y_POSITIVE, {}),
    "scat": (Y_REAL, {}),
    "ocat": (Y_CAT, {"r": 3}),
    "elf": (Y_REAL, {}),
}


def with_value(array, index, value):
    out = array.copy()
    out[index] = value
    return out


# ---- covariates whose range the basis cannot hold -------------------------------------

X_FAR = with_value(X, (3, 0), 1e300)

WIDE = r"column {col}: its values from \S+ to {hi} overflow the cubic regression spline basis: the cubes of " \
       r"the knot spacing \S+, summed over the values between two knots, exceed the double range; rescale the column"
NARROW = r"column {col}: its values from \S+ to \S+ lie too close together for the cubic regression spline basis: " \
         r"its penalty, of order 1/h³ for the knot spacing h = \S+, exceeds the double range; rescale the column"
FAR_MESSAGE = WIDE.format(col=0, hi=r"1e\+300")
TPS = r"column {col}: its values from \S+ to {hi} overflow the thin-plate spline basis: its radial functions of " \
      r"the distances between the points, squared and summed over the rows, exceed the double range; rescale the column"
PARAMETRIC = r"column {col}: its values from \S+ to {hi} overflow the design's cross-products: the sum of their " \
             r"squares over the rows exceeds the double range; rescale the column"


def shape_fit(name, x, terms=None):
    y, shape = SHAPE_FAMILIES[name]
    if terms is None:
        return native.fit(name, x, y, **shape)
    return native.fit_additive(name, x, y, terms, **shape)


FAR_CALLS = [
    *[pytest.param(lambda name=name: shape_fit(name, X_FAR), FAR_MESSAGE, id=f"fit-{name}") for name in SHAPE_FAMILIES],
    *[pytest.param(lambda name=name: shape_fit(name, X_FAR, TERMS), FAR_MESSAGE, id=f"additive-{name}")
      for name in SHAPE_FAMILIES],
    pytest.param(lambda: native.fit("poisson", X_FAR, Y_COUNT), FAR_MESSAGE, id="fit-poisson"),
    pytest.param(lambda: native.fit("gaussian", X_FAR, Y_REAL, design="cr_stable"), FAR_MESSAGE, id="cr_stable"),
    pytest.param(lambda: native.fit_additive("poisson", X_FAR, Y_COUNT, [((1, 0), "te", (5, 5))]), FAR_MESSAGE,
                 id="te-margin"),
    pytest.param(lambda: native.fit_additive("poisson", X_FAR, Y_COUNT, [(1, "cr", 5), ((1, 0), "ti", (5, 5))]),
                 FAR_MESSAGE, id="ti-margin"),
    pytest.param(lambda: native.fit_additive("poisson", X_FAR[:, ::-1], Y_COUNT, [(0, "cr", 5), (1, "cr", 8)]),
                 WIDE.format(col=1, hi=r"1e\+300"), id="second-column"),
    pytest.param(lambda: native.fit_gaulss(X_FAR, Y_REAL, [(0, "cr", 8)], [(1, "cr", 5)]),
                 "invalid parameter: " + FAR_MESSAGE, id="fit_gaulss"),
    pytest.param(lambda: native.fit_shash([(0, "cr", 8)], [], [], [], X_FAR, Y_REAL), FAR_MESSAGE, id="fit_shash"),
    # The thin-plate basis squares its radial functions, r² log r in two
    # dimensions: distances of 1e100 already overflow.  A knot far out, or
    # only a row; the column of widest range is named.
    pytest.param(lambda: native.fit_additive("poisson", X_FAR, Y_COUNT, [((0, 1), "tp", 20)]),
                 TPS.format(col=0, hi=r"1e\+300"), id="tp"),
    pytest.param(lambda: native.fit_additive("gaussian", with_value(X, (3, 1), 1e100), Y_REAL, [((0, 1), "tp", 20)]),
                 TPS.format(col=1, hi=r"1e\+100"), id="tp-one-row"),
    pytest.param(lambda: native.fit_additive("gaussian", with_value(X, (0, 1), -1e100), Y_REAL, [((0, 1), "tp", 20)]),
                 TPS.format(col=1, hi=r"\S+"), id="tp-knot"),
    # A parametric column enters the cross-products as it stands.
    pytest.param(lambda: native.fit_additive("poisson", X_FAR, Y_COUNT, [(0, "parametric"), (1, "cr", 5)]),
                 PARAMETRIC.format(col=0, hi=r"1e\+300"), id="parametric"),
    pytest.param(lambda: native.fit_additive("gaussian", with_value(X, (3, 0), 1e155), Y_REAL, [(0, "linear")]),
                 PARAMETRIC.format(col=0, hi=r"1e\+155"), id="parametric-squares"),
    # Spacings too narrow, in the same units-free terms.
    pytest.param(lambda: native.fit("poisson", X * 1e-110, Y_COUNT), NARROW.format(col=0), id="narrow"),
]


@pytest.mark.parametrize("call, message", FAR_CALLS)
def test_a_covariate_spread_the_basis_cannot_hold_is_refused_naming_the_column(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert re.fullmatch(message, str(info.value)), str(info.value)


@pytest.mark.parametrize("scale", [1e-100, 1e100])
@pytest.mark.parametrize("terms", [[(0, "cr", 10)], [((0, 1), "te", (5, 5))]], ids=["cr", "te"])
def test_covariates_in_far_units_that_the_basis_holds_still_fit_the_same(scale, terms):
    # The check reads the knots' spacing, not the size of the values.
    base = native.fit_additive("poisson", X, Y_COUNT, terms)
    scaled = native.fit_additive("poisson", X * scale, Y_COUNT, terms)
    assert scaled.converged
    # About what the outer search's own tolerance leaves between two fits of
    # the same problem reached from different units.
    np.testing.assert_allclose(scaled.reml_value, base.reml_value, rtol=1e-4)
    np.testing.assert_allclose(scaled.predict_response(X * scale), base.predict_response(X), rtol=1e-4)


@pytest.mark.parametrize("family, y, value, terms, converges", [
    ("poisson", Y_COUNT, 1e50, None, True),
    # Squares of about 1e300 in the cross-products.
    ("gaussian", Y_REAL, 1e150, [(0, "parametric"), (1, "cr", 5)], True),
    # The radial basis reaches 7e6 in the outlying row: the criterion's
    # optimum (score 115.5 at rho -8.6, edf 17) lies where the penalised
    # Hessian is so ill-conditioned that the score carries rounding of 1e-3
    # and the search stalls short of its tolerance, so the fit says it has
    # not converged.  A jitter set by the largest diagonal entry hid that
    # optimum and sent rho to its bound 30 (score 253, edf 1.1), reported as
    # converged.
    ("gaussian", Y_REAL, 1e3, [((0, 1), "tp", 20)], False),
], ids=["cr", "parametric", "tp"])
def test_one_outlying_covariate_value_the_basis_holds_still_fits(family, y, value, terms, converges):
    x = with_value(X, (3, 0), value)
    model = native.fit(family, x, y) if terms is None else native.fit_additive(family, x, y, terms)
    assert model.converged is converges and np.isfinite(model.reml_value)
    assert np.all(np.isfinite(model.beta)) and model.edf_total < len(model.beta)


# ---- weights, responses and row counts beyond a family's arithmetic ------------------

TINY = np.full(N, 1e-300)
WEIGHTS = r"{label} prior weights average 1e-300 over the rows of positive weight, below the rounding unit " \
          r"2\.2e-16: the data's information, which they scale, is lost to rounding against the penalty the fit " \
          r"starts from; scale the weights up"
MODEL = native.fit("poisson", X, Y_COUNT)

DATA_CALLS = [
    pytest.param(lambda: native.fit("nb", X, Y_COUNT, weights=TINY), WEIGHTS.format(label="NegBin"), id="nb-weights"),
    pytest.param(lambda: native.fit_additive("tw", X, Y_POSITIVE, TERMS, weights=TINY),
                 WEIGHTS.format(label="Tweedie"), id="tw-weights"),
    pytest.param(lambda: native.fit_additive("scat", X, Y_REAL, TERMS, weights=TINY),
                 WEIGHTS.format(label="scat/TDist"), id="scat-weights"),
    # Poisson and binomial weights scale the log-likelihood as given.
    pytest.param(lambda: native.fit("poisson", X, Y_COUNT, weights=TINY), WEIGHTS.format(label="Poisson"),
                 id="poisson-weights"),
    pytest.param(lambda: native.fit_additive("binomial", X, Y_BINARY, TERMS, weights=TINY),
                 WEIGHTS.format(label="Bernoulli"), id="binomial-weights"),
    pytest.param(lambda: native.fit("nb", X, with_value(Y_COUNT, 3, 1e300)),
                 r"NegBin: y=1e\+300 at row 3 is too large for the negative binomial variance μ \+ μ²/θ: at a mean "
                 r"that size it exceeds the double range for the smallest θ the search may reach \(e\^-10\), as it "
                 r"does for every response above 9\.0\d*e\+151", id="nb-response"),
    *[pytest.param(lambda method=method, theta=theta: getattr(MODEL, method)(np.empty(0), np.empty((0, 1)),
                                                                                np.zeros(theta), [5]),
                   f"{method} needs at least one observation; got n=0", id=method)
      for method, theta in [("evaluate_reml_at_negbin", 2), ("evaluate_reml_at_scat", 3),
                            ("evaluate_reml_at_tweedie", 3)]],
    pytest.param(lambda: MODEL.evaluate_reml_at_ocat(np.empty(0), np.empty((0, 1)), np.zeros(2), 3, [5]),
                 "evaluate_reml_at_ocat needs at least one observation; got n=0", id="evaluate_reml_at_ocat"),
]


@pytest.mark.parametrize("call, message", DATA_CALLS)
def test_data_beyond_a_familys_arithmetic_is_refused_in_words(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert re.fullmatch(message, str(info.value)), str(info.value)


# The weights of these families count observations: 200 rows of weight 1e-3
# are 0.2 of one.  The Tweedie dispersion needs more than that (below about
# one observation of weight its criterion falls without end as φ grows, see
# the next test), so its rows weigh 1e-2 here.
@pytest.mark.parametrize("name, y, weight", [("nb", Y_COUNT, 1e-3), ("tw", Y_POSITIVE, 1e-2), ("scat", Y_REAL, 1e-3),
                                             ("poisson", Y_COUNT, 1e-3), ("binomial", Y_BINARY, 1e-3)])
def test_small_weights_above_the_rounding_unit_still_fit(name, y, weight):
    model = native.fit(name, X, y, weights=np.full(N, weight))
    assert np.isfinite(model.reml_value) and np.all(np.isfinite(model.beta))


def test_tweedie_with_less_than_one_observation_of_weight_is_no_converged_fit():
    # 0.2 observations in all.  As φ grows the saturated term raises the
    # score by about Σ₊aᵢ·(1 + (2 − p)/(p − 1))·log φ (the positive rows) and
    # the null space's term lowers it by (M_p/2)·log φ = log φ: with these
    # weights the fall wins, the criterion has no minimum in φ, and the fit
    # must not claim one.
    try:
        model = native.fit("tw", X, Y_POSITIVE, weights=np.full(N, 1e-3))
    except RuntimeError as error:
        assert str(error).startswith("solver did not converge")
    else:
        assert not model.converged


@pytest.mark.parametrize("name, y", [("quasipoisson", Y_COUNT), ("quasibinomial", Y_BINARY), ("gaussian", Y_REAL),
                                     ("Gamma", Y_POSITIVE)])
def test_families_of_estimated_dispersion_fit_tiny_weights_as_unit_ones(name, y):
    # Their weights are divided by their mean before the fit.
    tiny = native.fit(name, X, y, weights=TINY)
    unit = native.fit(name, X, y)
    assert tiny.converged and unit.converged
    np.testing.assert_allclose(tiny.predict_response(X), unit.predict_response(X), rtol=1e-6)


# ---- one count far above the rest, and fewer rows than unpenalised coefficients -------

COUNT_REASON = ("the fit weights each row by its mean, and beside a weight that large the others' are lost to "
                "rounding, so its working system cannot be factored; check that count, or fit it apart from the "
                "others")


def count_message(label, y, row):
    rest = np.delete(y, row).mean()
    return f"{label}: y={y[row]:g} at row {row} is {y[row] / rest:.6g} times the mean of the other counts " \
           f"({rest:.6g}): {COUNT_REASON}"


@pytest.mark.parametrize("name, label", [("poisson", "Poisson"), ("quasipoisson", "QuasiPoisson"), ("nb", "NegBin")])
@pytest.mark.parametrize("big", [1e20, 1e300])
@pytest.mark.parametrize("additive", [False, True])
def test_a_count_far_above_the_rest_is_refused_naming_its_row(name, label, big, additive):
    y = with_value(Y_COUNT, 3, big)
    call = (lambda: native.fit_additive(name, X, y, TERMS)) if additive else (lambda: native.fit(name, X, y))
    with pytest.raises(ValueError) as info:
        call()
    if name == "nb" and big == 1e300:  # its variance overflows first
        assert str(info.value).startswith("NegBin: y=1e+300 at row 3 is too large for the negative binomial variance")
    else:
        assert str(info.value) == count_message(label, y, 3)


def test_the_outlying_count_is_measured_against_the_weighted_mean_of_the_others():
    # Frequency weights: weight 2 is the row twice, weight 0 removes it.
    y = with_value(Y_COUNT, 3, 1e20)
    w = RNG.choice([0.0, 1.0, 2.0], N)
    w[3] = 1.0
    kept = np.repeat(np.arange(N), w.astype(int))
    with pytest.raises(ValueError) as info:
        native.fit("poisson", X, y, weights=w)
    rest = np.delete(y[kept], np.flatnonzero(kept == 3)).mean()
    assert str(info.value) == f"Poisson: y=1e+20 at row 3 is {1e20 / rest:.6g} times the mean of the other " \
                              f"counts ({rest:.6g}): {COUNT_REASON}"


@pytest.mark.parametrize("name", ["poisson", "quasipoisson", "nb"])
@pytest.mark.parametrize("big", [1e6, 1e9, 1e12, 1e14])
def test_a_large_count_the_working_system_holds_fits_or_is_refused_by_name(name, big):
    # Between the counts a fit holds and the ones it cannot, a fit either
    # ends or is refused by the message above; it never reaches the caller
    # as a factorisation failure.
    y = with_value(Y_COUNT, 3, big)
    try:
        model = native.fit_additive(name, X, y, TERMS)
    except ValueError as error:
        assert big >= 1e12 and str(error).endswith(COUNT_REASON), str(error)
        return
    assert np.all(np.isfinite(model.beta))


TWO_ROWS = X[:2]
ROWS_REASON = ("rows of positive weight cannot determine the model's 3 unpenalised coefficients (the intercept and "
               "each term's unpenalised part, which no penalty restrains); it needs at least 3 rows")


@pytest.mark.parametrize(
    "name, label, y, kwargs",
    [("gaussian", "Gaussian", Y_REAL, {}), ("poisson", "Poisson", Y_COUNT, {}), ("Gamma", "Gamma", Y_POSITIVE, {}),
     ("binomial", "Bernoulli", Y_BINARY, {}), ("nb", "NegBin", Y_COUNT + 1.0, {}),
     ("tw", "Tweedie", Y_POSITIVE, {}), ("scat", "scat/TDist", Y_REAL, {})],
)
def test_fewer_rows_than_unpenalised_coefficients_are_refused_by_size(name, label, y, kwargs):
    # Two cr terms and the intercept: three unpenalised coefficients.
    with pytest.raises(ValueError) as info:
        native.fit_additive(name, TWO_ROWS, y[:2], TERMS, **kwargs)
    assert str(info.value) == f"{label} fit: 2 {ROWS_REASON}"
    # A row of weight 0 is no row.
    with pytest.raises(ValueError) as info:
        native.fit_additive(name, X[:3], y[:3], TERMS, weights=np.array([1.0, 0.0, 1.0]), **kwargs)
    assert str(info.value) == f"{label} fit: 2 {ROWS_REASON}"


def test_a_single_smooth_on_two_rows_still_fits():
    # One cr smooth has two unpenalised coefficients: two rows determine them.
    model = native.fit("gaussian", TWO_ROWS, Y_REAL[:2])
    np.testing.assert_allclose(model.predict(TWO_ROWS), Y_REAL[:2], atol=1e-6 * np.ptp(Y_REAL[:2]))


# ---- terms that cannot be identified say which entry they came to ---------------------

REPEAT_REASON = "the copies share their unpenalised part, so the coefficients are not identifiable"
SINGLE_LEVEL = ("Re basis: column 1 has a single level (4): a random effect with one level is not identifiable "
                "beside the intercept, whose column its indicator repeats; drop the term, or give it a column with "
                "at least two groups")
X_ONE_GROUP = np.column_stack([X[:, 0], np.full(N, 4.0)])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.fit_additive("poisson", X, Y_COUNT, [(0, "cr", 6), (1, "cr", 5), (0, "cr", 6)]),
         f"fit_additive: term 2 repeats term 0: {REPEAT_REASON}"),
        (lambda: native.fit_gaulss(X, Y_REAL, [(0, "cr", 6)], [(1, "linear"), (1, "parametric")]),
         f"invalid parameter: fit_gaulss (sigma terms): term 1 repeats term 0: {REPEAT_REASON}"),
        (lambda: native.fit_shash([(0, "cr", 6)] * 2, [], [], [], X, Y_REAL),
         f"fit_shash (mu terms): term 1 repeats term 0: {REPEAT_REASON}"),
        (lambda: native.fit_shash([], [], [], [(1, "cr", 5)] * 2, X, Y_REAL),
         f"fit_shash (phi terms): term 1 repeats term 0: {REPEAT_REASON}"),
        # One level's indicator is the intercept's column again.
        (lambda: native.fit("gaussian", X_ONE_GROUP[:, 1:], Y_REAL, design="re"),
         SINGLE_LEVEL.replace("column 1", "column 0")),
        (lambda: native.fit_additive("poisson", X_ONE_GROUP, Y_COUNT, [(0, "cr", 6), (1, "re")]), SINGLE_LEVEL),
        (lambda: native.fit_gaulss(X_ONE_GROUP, Y_REAL, [(0, "cr", 6)], [(1, "re")]),
         f"invalid parameter: {SINGLE_LEVEL}"),
    ],
)
def test_terms_that_cannot_be_identified_are_refused_in_words(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


# ---- refusals that name their reason -----------------------------------------------

X_CONSTANT = np.column_stack([X[:, 0], np.full(N, 2.5)])
SHORT = "CR spline knots must be strictly increasing: column {col} has 1 distinct value, fewer than the 2 a cr " \
        "basis (k={k}) needs"


@pytest.mark.parametrize(
    "call, message",
    [
        # A cr basis needs at least two distinct values of its column.
        (lambda: native.fit("gaussian", X_CONSTANT[:, 1:], Y_REAL, k=6), SHORT.format(col=0, k=6)),
        (lambda: native.fit("poisson", X[:1], Y_COUNT[:1], k=5), SHORT.format(col=0, k=5)),
        (lambda: native.fit_additive("poisson", X_CONSTANT, Y_COUNT, [(0, "cr", 6), (1, "cr", 5)]),
         SHORT.format(col=1, k=5) + " (term 1)"),
        (lambda: native.fit_additive("gaussian", X_CONSTANT, Y_REAL, [(1, "cr_stable", 4)]),
         SHORT.format(col=1, k=4) + " (term 0)"),
        (lambda: native.fit_additive("gaussian", X_CONSTANT, Y_REAL, [(0, "linear"), ((0, 1), "te", (5, 4))]),
         SHORT.format(col=1, k=4) + " (term 1)"),
        (lambda: native.fit_gaulss(X_CONSTANT, Y_REAL, [(0, "cr", 6)], [(1, "cr", 5)]),
         "invalid parameter: " + SHORT.format(col=1, k=5) + " (term 0)"),
        (lambda: native.fit_shash([(0, "cr", 6)], [(1, "cr", 5)], [], [], X_CONSTANT, Y_REAL),
         SHORT.format(col=1, k=5) + " (term 0)"),
        # An ordered category is an integer; a fraction is not rounded to one.
        *[(lambda y=y: native.fit("ocat", X, with_value(Y_CAT, 7, y), r=3),
           f"Ocat requires y to be a whole number from 1 to {3}; got y={y:g} at row 7") for y in (1.5, 2.5, 3.4)],
        (lambda: native.fit_additive("ocat", X, with_value(Y_CAT, 0, 0.0), TERMS, r=3),
         "Ocat requires y to be a whole number from 1 to 3; got y=0 at row 0"),
        # The location-scale passes stop once every change is below tol.
        *[(lambda tol=tol: native.fit_gaulss(X, Y_REAL, [(0, "cr", 8)], [(1, "cr", 5)], tol=tol),
           f"fit_gaulss: tol must be finite and >= 0; got tol={text}")
          for tol, text in [(-1.0, "-1"), (-0.5, "-0.5"), (np.nan, "NaN"), (np.inf, "inf")]],
    ],
)
def test_refusals_name_their_reason(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("name, kwargs, y", [("ocat", {"r": 3}, Y_CAT), ("tweedie", {}, Y_POSITIVE),
                                             ("nb", {}, Y_COUNT)])
def test_the_fellner_schall_refusal_names_the_remedy_that_exists(name, kwargs, y):
    native.set_outer_algorithm("fREML")
    try:
        with pytest.raises(ValueError) as info:
            native.fit_additive(name, X, y, TERMS, **kwargs)
    finally:
        native.set_outer_algorithm(None)
    assert 'Call set_outer_algorithm("REML") or set_outer_algorithm(None) before it' in str(info.value)
    assert "method=" not in str(info.value)
    # The remedy it names works.
    for remedy in ("REML", None):
        native.set_outer_algorithm(remedy)
        try:
            assert native.fit_additive(name, X, y, TERMS, **kwargs).converged
        finally:
            native.set_outer_algorithm(None)


def test_two_distinct_values_and_a_small_gaulss_tol_still_fit():
    x = np.column_stack([X[:, 0], (X[:, 1] > 0.5).astype(float)])
    assert native.fit_additive("poisson", x, Y_COUNT, [(0, "cr", 6), (1, "cr", 4)]).converged
    mean, _, passes, _ = native.fit_gaulss(X, Y_REAL, [(0, "cr", 8)], [(1, "cr", 5)], tol=1e-300)
    assert 1 <= passes <= 50 and mean.converged


def test_a_random_effect_of_two_levels_still_fits():
    x = np.column_stack([X[:, 0], (X[:, 1] > 0.5).astype(float)])
    model = native.fit_additive("poisson", x, Y_COUNT, [(0, "cr", 6), (1, "re")])
    assert model.converged and model.beta.size == 1 + 5 + 2


# ---- reals of any size are written short ---------------------------------------------

def test_a_scaled_t_start_far_from_the_data_is_named_in_short_form():
    # Which of the two extreme starts the inner fit refuses depends on the
    # rounding of the processor's kernels; each refusal names its start short,
    # and a start that is not refused ends at the default start's optimum.
    default = native.fit_additive("scat", X, Y_REAL, TERMS)
    refused = 0
    for sigma2, text in [(1e300, "1e+300"), (1e-300, "1e-300")]:
        try:
            m = native.fit_additive("scat", X, Y_REAL, TERMS, sigma2=sigma2)
        except ValueError as e:
            refused += 1
            assert str(e).startswith("scat/TDist: the inner fit does not converge at the start nu=5, "
                                     f"sigma2={text} ("), str(e)
        else:
            assert m.converged
            assert m.reml_value == pytest.approx(default.reml_value, rel=1e-8, abs=1e-6)
    assert refused >= 1


# ---- the Gaussian location-scale model ------------------------------------------------

GAULSS_CALLS = [
    pytest.param(lambda: native.fit_gaulss(X, Y_REAL, [(0, "cr", 8)], []),
                 r"fit_gaulss: sigma_terms must be non-empty: the log-sigma predictor needs at least one term, "
                 r"e\.g\. \[\(0, 'cr'\)\]", id="empty-sigma-terms"),
    *[pytest.param(lambda c=c: native.fit_gaulss(X, np.full(N, c), [(0, "cr", 8)], [(1, "cr", 5)]),
                   rf"invalid parameter: gaulss: the mean or spread of y overflows: y={text} at row 0 is among "
                   r"values so large that their sum, or the sum of their squared deviations from the mean, exceeds "
                   r"the double range; rescale y", id=f"constant-{c:g}")
      for c, text in [(1e307, r"1e\+307"), (-1e307, r"-1e\+307"), (1e200, r"1e\+200")]],
]


@pytest.mark.parametrize("call, message", GAULSS_CALLS)
def test_gaulss_says_what_is_wrong(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert re.fullmatch(message, str(info.value)), str(info.value)


def test_gaulss_on_a_constant_response_of_ordinary_size_still_returns_its_fits():
    mean, _, _, converged = native.fit_gaulss(X, np.full(N, 1e100), [(0, "cr", 8)], [(1, "cr", 5)])
    assert not converged
    np.testing.assert_allclose(mean.predict(X), 1e100, rtol=1e-9)


# ---- term tuples with elements no basis takes ----------------------------------------

EXTRA_ELEMENTS = [
    ((0, "cr", 10, 99), "cr", 3, "(column, 'cr'[, k])"),
    ((0, "cr_stable", 4, "ignored"), "cr_stable", 3, "(column, 'cr_stable'[, k])"),
    ((1, "re", 99), "re", 2, "(column, 're')"),
    ((1, "parametric", 1), "parametric", 2, "(column, 'parametric')"),
    ((1, "linear", None), "linear", 2, "(column, 'linear')"),
    (((0, 1), "te", (5, 5), 3), "te", 3, "((col_a, col_b), 'te'[, (k_a, k_b)])"),
    (((0, 1), "te_multi", (5, 5), "cr"), "te_multi", 3, "((col_1, ..., col_m), 'te_multi'[, (k_1, ..., k_m)])"),
    (((0, 1), "ti", (5, 5), ()), "ti", 3, "((col_1, ..., col_m), 'ti'[, (k_1, ..., k_m)])"),
    (((0, 1), "tp", 10, 2), "tp", 3, "((col_1, ..., col_d), 'tp'[, k])"),
]


@pytest.mark.parametrize("term, basis, most, form", EXTRA_ELEMENTS, ids=[e[1] for e in EXTRA_ELEMENTS])
def test_a_term_tuple_longer_than_its_basis_takes_is_refused_naming_the_term(term, basis, most, form):
    with pytest.raises(ValueError) as info:
        native.fit_additive("poisson", X, Y_COUNT, [(0, "cr", 5), term])
    assert str(info.value) == (f"fit_additive: term 1 tuple has {len(term)} elements; a '{basis}' term takes at "
                               f"most {most}: {form}")


# ---- arrays in the other byte order -----------------------------------------------------

BIG = X.astype(">f8")
SHASH = native.fit_shash([(0, "cr", 5)], [], [], [], X, Y_REAL)
BYTE_ORDER = ("'ndarray' object cannot be cast as 'ndarray': its float64 values are in non-native byte order; "
              "pass an array in native byte order, e.g. arr.astype(numpy.float64)")
BYTE_ORDER_CALLS = [
    ("x", lambda: native.fit("poisson", BIG, Y_COUNT)),
    ("y", lambda: native.fit("poisson", X, Y_COUNT.astype(">f8"))),
    ("weights", lambda: native.fit("poisson", X, Y_COUNT, weights=np.ones(N, ">f8"))),
    ("x", lambda: native.fit_additive("poisson", BIG, Y_COUNT, TERMS)),
    ("y", lambda: native.fit_additive("poisson", X, Y_COUNT.astype(">f8"), TERMS)),
    ("weights", lambda: native.fit_additive("poisson", X, Y_COUNT, TERMS, weights=np.ones(N, ">f8"))),
    ("x", lambda: native.fit_gaulss(BIG, Y_REAL, [(0, "cr", 5)], [(1, "cr", 5)])),
    ("y", lambda: native.fit_gaulss(X, Y_REAL.astype(">f8"), [(0, "cr", 5)], [(1, "cr", 5)])),
    ("x", lambda: native.fit_shash([], [], [], [], BIG, Y_REAL)),
    ("y", lambda: native.fit_shash([], [], [], [], X, Y_REAL.astype(">f8"))),
    ("x_new", lambda: MODEL.predict(BIG)),
    ("x_new", lambda: MODEL.predict_response(BIG)),
    ("x_new", lambda: MODEL.predict_ci(BIG)),
    ("x_new", lambda: MODEL.evaluate_lpmatrix(BIG)),
    ("x_b", lambda: MODEL.predict_diff(X, BIG)),
    ("y", lambda: MODEL.evaluate_reml_at_negbin(Y_COUNT.astype(">f8"), X, np.zeros(2), [5])),
    ("x", lambda: MODEL.evaluate_reml_at_scat(Y_REAL, BIG, np.zeros(3), [5])),
    ("theta", lambda: MODEL.evaluate_reml_at_tweedie(Y_POSITIVE, X, np.zeros(3, ">f8"), [5])),
    ("x", lambda: SHASH.predict_eta(BIG)),
    ("x", lambda: SHASH.predict_quantile(BIG, 0.5)),
]


@pytest.mark.parametrize("name, call", BYTE_ORDER_CALLS)
def test_arrays_in_the_other_byte_order_are_refused_saying_so(name, call):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"argument '{name}': {BYTE_ORDER}"


@pytest.mark.parametrize(
    "array, reason",
    [
        (X.astype(np.float32), "its dtype is float32; pass a float64 array, e.g. arr.astype(numpy.float64)"),
        (X.astype(">f4"), "its dtype is >f4; pass a float64 array, e.g. arr.astype(numpy.float64)"),
        (X.astype(np.int64), "its dtype is int64; pass a float64 array, e.g. arr.astype(numpy.float64)"),
        (Y_REAL.astype(">f8"), f"it has 1 dimension (shape ({N},)) where 2 are needed, and dtype >f8; pass a 2-D "
                               "float64 array, e.g. arr.reshape(-1, 1) for a single column"),
        (X[None], f"it has 3 dimensions (shape (1, {N}, {X.shape[1]})) where 2 are needed; pass a 2-D float64 array"),
    ],
)
def test_other_dtypes_and_dimensions_say_what_the_array_is(array, reason):
    # Only float64 in the other byte order has the byte-order reason; any
    # other array says its dtype or dimensions after the cast message.
    with pytest.raises(TypeError) as info:
        native.fit("poisson", array, Y_COUNT)
    assert str(info.value) == f"argument 'x': 'ndarray' object cannot be cast as 'ndarray': {reason}"


# ---- one table of refusals, in the caller's words -------------------------------------

# Nothing a Python caller reads names the native layer's parameters or syntax.
NATIVE_WORDS = ["init_", "prior_weights", ".len()", ".nrows()", "1..=", "::", "tps", "min.df", "v1", "follow-up",
                "fit path", "method="]
X_THREE = np.column_stack([X, RNG.uniform(size=N)])
X_LEVEL = np.column_stack([X[:, 0], np.full(N, 1.0)])  # column 1 constant
X_TWIN = np.column_stack([X[:, 0], X[:, 0]])  # column 1 a copy of column 0
FS_OFFERED = "binomial, poisson, quasipoisson, quasibinomial, gamma, Gamma and inverse_gaussian"


def with_fellner_schall(call):
    native.set_outer_algorithm("fREML")
    try:
        return call()
    finally:
        native.set_outer_algorithm(None)


def ocat_criterion_at(y):
    model = native.fit("gaussian", X, Y_REAL, k=6)
    return model.evaluate_reml_at_ocat(y, X, np.array([0.0, 0.5]), 3, [6])


REFUSALS = [
    # Counts: negative or beyond 64 bits, named with what they count.
    ("k-negative", lambda: native.fit("gaussian", X, Y_REAL, k=-5), ValueError, ["k=-5 is negative", "basis"], []),
    ("k-huge", lambda: native.fit("gaussian", X, Y_REAL, k=2**64), ValueError, ["k=", "too large"], []),
    ("r-negative", lambda: native.fit("ocat", X, Y_CAT, r=-1), ValueError,
     ["r=-1 is negative", "ordered categories"], []),
    ("max_iter-negative", lambda: native.fit_gaulss(X, Y_REAL, [(0, "cr")], [(1, "cr")], max_iter=-1), ValueError,
     ["max_iter=-1 is negative"], []),
    ("term-k-float", lambda: native.fit_additive("gaussian", X, Y_REAL, [(0, "cr", 10.0)]), ValueError,
     ["term 0", "k=10.0 is not a whole number"], []),
    ("term-k-tuple", lambda: native.fit_additive("gaussian", X, Y_REAL, [(1, "cr", 5), (0, "cr", (5, 5))]), ValueError,
     ["term 1", "k=(5, 5) is not a whole number"], []),
    # Starting values, named as passed.
    ("theta-nan", lambda: native.fit("nb", X, Y_COUNT, theta=np.nan), ValueError, ["theta=NaN", "finite"], []),
    ("nu-2", lambda: native.fit("scat", X, Y_REAL, nu=2.0), ValueError, ["nu=2", "> 3"], []),
    ("sigma2-0", lambda: native.fit("scat", X, Y_REAL, sigma2=0.0), ValueError, ["sigma2=0", "> 0"], []),
    ("tweedie_phi-0", lambda: native.fit("tw", X, Y_POSITIVE, tweedie_phi=0.0), ValueError, ["tweedie_phi=0"], []),
    ("elf_sigma-inf", lambda: native.fit("elf", X, Y_REAL, elf_sigma=np.inf), ValueError,
     ["elf_sigma=inf", "finite"], ["grad norm"]),
    ("elf_sigma-negative", lambda: native.fit("elf", X, Y_REAL, elf_sigma=-1.0), ValueError,
     ["elf_sigma=-1", "or 0 to choose it from the data"], []),
    ("elf_sigma-nan", lambda: native.fit_additive("elf", X, Y_REAL, TERMS, elf_sigma=np.nan), ValueError,
     ["elf_sigma=NaN"], []),
    ("elf_lambda-negative", lambda: native.fit("elf", X, Y_REAL, elf_lambda=-0.5), ValueError,
     ["elf_lambda=-0.5"], []),
    # Arrays that do not match x.
    ("weights-short", lambda: native.fit("gaussian", X, Y_REAL, weights=np.ones(N - 1)), ValueError,
     ["weights", f"{N - 1} weights for the {N} rows of x"], []),
    ("y-short", lambda: native.fit("gaussian", X, Y_REAL[:-1]), ValueError,
     [f"{N - 1} values of y for the {N} rows of x"], []),
    ("y-short-additive", lambda: native.fit_additive("poisson", X, Y_COUNT[:-1], TERMS), ValueError,
     [f"{N - 1} values of y for the {N} rows of x"], []),
    # Responses a family cannot read, refused before the fit.
    ("ocat-y-above-r", lambda: native.fit("ocat", X, with_value(Y_CAT, 0, 4.0), r=3), ValueError,
     ["y=4 at row 0", "from 1 to 3"], []),
    ("ocat-one-class", lambda: native.fit("ocat", X, np.full(N, 2.0), r=3), ValueError,
     ["at least two categories", "every y of positive weight is 2"], ["converge"]),
    ("ocat-criterion-y", lambda: ocat_criterion_at(with_value(Y_CAT, 3, 5.0)), ValueError,
     ["y=5 at row 3", "from 1 to 3"], []),
    # Term lists, named by entry, list and index.
    ("gaulss-bad-sigma-term", lambda: native.fit_gaulss(X, Y_REAL, [(0, "cr")], [(0, "foo")]), ValueError,
     ["fit_gaulss: sigma_terms term 0 basis"], ["fit_additive"]),
    ("gaulss-empty-mu", lambda: native.fit_gaulss(X, Y_REAL, [], [(0, "cr")]), ValueError,
     ["fit_gaulss: mu_terms must be non-empty"], ["fit_additive"]),
    ("gaulss-sigma-column", lambda: native.fit_gaulss(X, Y_REAL, [(0, "cr")], [(9, "cr")]), ValueError,
     ["fit_gaulss (sigma terms): term 0 reads column 9"], ["Additive"]),
    ("shash-two-smooths", lambda: native.fit_shash([(0, "cr"), (1, "cr")], [], [], [], X, Y_REAL), ValueError,
     ["mu_terms gives the mu predictor 2 smoothing penalties", "at most one"], []),
    ("shash-te", lambda: native.fit_shash([], [((0, 1), "te", (4, 4))], [], [], X, Y_REAL), ValueError,
     ["tau_terms", "a te term of two columns counts as two"], []),
    ("te-three-columns", lambda: native.fit_additive("gaussian", X_THREE, Y_REAL, [((0, 1, 2), "te")]), ValueError,
     ["term 0", "te_multi"], []),
    ("tp-k-above-n", lambda: native.fit_additive("gaussian", X, Y_REAL, [((0, 1), "tp", 500)]), ValueError,
     ["tp term of columns (0, 1)", "k=500", f"the {N} rows of x"], []),
    ("tp-constant-column", lambda: native.fit_additive("gaussian", X_LEVEL, Y_REAL, [((0, 1), "tp")]), ValueError,
     ["tp term of columns (0, 1)", "column 1 is constant"], []),
    ("tp-twin-columns", lambda: native.fit_additive("gaussian", X_TWIN, Y_REAL, [((0, 1), "tp")]), ValueError,
     ["columns 0 and 1 hold the same value in every row"], []),
    # Dependent columns: 'ti' only where a tensor smooth repeats a main effect.
    ("dependence-constant-parametric",
     lambda: native.fit_additive("gaussian", X_LEVEL, Y_REAL, [(0, "cr"), (1, "parametric")]), ValueError,
     ["term 1 (1, 'parametric') and the intercept", "constant"], ["'ti'"]),
    ("dependence-collinear-linear",
     lambda: native.fit_additive("gaussian", X_TWIN, Y_REAL, [(0, "linear"), (1, "linear")]), ValueError,
     ["terms 0 (0, 'parametric') and 1 (1, 'parametric')", "collinear"], ["'ti'"]),
    ("dependence-two-cr", lambda: native.fit_additive("gaussian", X, Y_REAL, [(0, "cr", 8), (0, "cr", 9)]),
     ValueError, ["drop one of the terms"], ["'ti'"]),
    ("dependence-te-beside-main-effect",
     lambda: native.fit_additive("gaussian", X, Y_REAL, [(0, "cr"), ((0, 1), "te", (5, 5))]), ValueError,
     ["use 'ti' for an interaction beside its main effects"], []),
    # Values of the model's methods and switches.
    ("shift-nan", lambda: native.fit("gaussian", X, Y_REAL).shift_intercept(np.nan), ValueError,
     ["delta=NaN", "finite"], []),
    ("shift-inf", lambda: native.fit("gaussian", X, Y_REAL).shift_intercept(-np.inf), ValueError,
     ["delta=-inf", "finite"], []),
    ("tuning-negative", lambda: native.set_outer_tuning_override(-1.0, -1.0), ValueError, ["grad_tol=-1", ">= 0"], []),
    ("tuning-nan", lambda: native.set_outer_tuning_override(None, np.nan), ValueError, ["reml_tol=NaN", ">= 0"], []),
    ("deserialize-empty", lambda: native.FittedGam.deserialize(b""), ValueError, ["FittedGam.deserialize:"], []),
    # Fellner-Schall: the switch that chose it and the fits that offer it.
    *[(f"fellner-schall-{name}", lambda name=name, y=y, kw=kw: with_fellner_schall(
        lambda: native.fit(name, X, y, **kw)), ValueError,
       ['set_outer_algorithm("fREML")', FS_OFFERED, f"; {shown} fits choose them"], [])
      for name, shown, y, kw in [("gaussian", "gaussian", Y_REAL, {}), ("nb", "negbin", Y_COUNT, {}),
                                 ("scat", "scat", Y_REAL, {}), ("tw", "tweedie", Y_POSITIVE, {}),
                                 ("ocat", "ocat", Y_CAT, {"r": 3}), ("elf", "elf", Y_REAL, {})]],
    ("fellner-schall-gaulss",
     lambda: with_fellner_schall(lambda: native.fit_gaulss(X, Y_REAL, [(0, "cr")], [(1, "cr")])), ValueError,
     ['set_outer_algorithm("fREML")', FS_OFFERED, "fit_gaulss"], []),
]


@pytest.mark.parametrize("call, kind, words, absent", [pytest.param(*row[1:], id=row[0]) for row in REFUSALS])
def test_refusals_are_in_the_callers_words(call, kind, words, absent):
    try:
        with pytest.raises(BaseException) as info:
            call()
    finally:
        native.set_outer_tuning_override()
    text = str(info.value)
    assert type(info.value) is kind, text
    for word in words:
        assert word in text, (word, text)
    for word in absent + NATIVE_WORDS:
        assert word not in text, (word, text)


def test_a_refused_tolerance_leaves_the_override_as_it_was():
    native.set_outer_tuning_override(grad_tol=10.0, reml_tol=10.0)
    try:
        loose = native.fit("poisson", X, Y_COUNT).n_iters
        with pytest.raises(ValueError):
            native.set_outer_tuning_override(1e-3, -1.0)
        assert native.fit("poisson", X, Y_COUNT).n_iters == loose
    finally:
        native.set_outer_tuning_override()


def test_automatic_elf_values_and_ocat_with_an_empty_category_still_fit():
    assert native.fit("elf", X, Y_REAL, elf_sigma=0.0, elf_lambda=0.0).converged
    # Two categories present of three: the cut points can still be placed.
    assert np.isfinite(native.fit("ocat", X, np.where(Y_CAT == 3.0, 2.0, Y_CAT), r=3).beta).all()
