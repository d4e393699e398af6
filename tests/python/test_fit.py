"""fit and fit_additive: family names, design names, shape-argument checks, the
order of their messages, the interpreter-lock window and concurrent fits."""

import concurrent.futures
import threading
import time

import numpy as np
import pytest

import quarn._quarn_native as native

SUPPORTED = (
    "supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, Gamma, "
    "inverse_gaussian, negbin, tdist, tweedie, ocat, elf"
)

RNG = np.random.default_rng(20240611)
N = 240
X = RNG.uniform(0.0, 1.0, size=(N, 3))
F = np.sin(2.0 * np.pi * X[:, 0])
RESPONSES = {
    "real": F + RNG.normal(0.0, 0.3, N),
    "binary": (RNG.uniform(size=N) < 1.0 / (1.0 + np.exp(-2.0 * F))).astype(float),
    "counts": RNG.poisson(np.exp(1.0 + F)).astype(float),
    "proportions": RNG.binomial(10, 1.0 / (1.0 + np.exp(-F))) / 10.0,
    "positive": RNG.gamma(5.0, np.exp(0.5 * F) / 5.0),
}

# Every plain family name, the response it is fitted to and the link it stores,
# told by the inverse link's value at eta = 0.5.
PLAIN_FAMILIES = [
    ("gaussian", "real", 0.5),
    ("bernoulli", "binary", 1.0 / (1.0 + np.exp(-0.5))),
    ("binomial", "binary", 1.0 / (1.0 + np.exp(-0.5))),
    ("poisson", "counts", np.exp(0.5)),
    ("quasipoisson", "counts", np.exp(0.5)),
    ("quasibinomial", "proportions", 1.0 / (1.0 + np.exp(-0.5))),
    ("Gamma", "positive", 2.0),
    ("gamma", "positive", np.exp(0.5)),
    ("inverse_gaussian", "positive", np.exp(0.5)),
    ("inverse.gaussian", "positive", np.exp(0.5)),
]

SHAPE_FAMILIES = ["negbin", "nb", "tdist", "scat", "tweedie", "tw", "ocat", "elf", "quantile"]

TERMS = [(0, "cr", 8), (1, "cr", 5)]


def link_at_half(model, x_row):
    """The model's inverse link at eta = 0.5, found by shifting a copy's intercept."""
    eta = model.predict(x_row)[0]
    model.shift_intercept(0.5 - eta)
    try:
        return model.predict_response(x_row)[0]
    finally:
        model.shift_intercept(eta - 0.5)


@pytest.mark.parametrize("fitter", ["fit", "fit_additive"])
@pytest.mark.parametrize("name, response, mu_half", PLAIN_FAMILIES)
def test_every_plain_family_name_fits_with_its_link(fitter, name, response, mu_half):
    y = RESPONSES[response]
    if fitter == "fit":
        model = native.fit(name, X, y, k=8)
    else:
        model = native.fit_additive(name, X, y, TERMS)
    assert isinstance(model, native.FittedGam)
    assert model.n == N
    assert np.all(np.isfinite(model.beta))
    assert link_at_half(model, X[:1]) == pytest.approx(mu_half, rel=1e-12)


@pytest.mark.parametrize("a, b", [("binomial", "bernoulli"), ("inverse.gaussian", "inverse_gaussian")])
def test_aliases_fit_the_same_model(a, b):
    response = "binary" if a == "binomial" else "positive"
    first = native.fit(a, X, RESPONSES[response])
    second = native.fit(b, X, RESPONSES[response])
    np.testing.assert_array_equal(first.beta, second.beta)
    assert first.reml_value == second.reml_value


@pytest.mark.parametrize(
    "first, second, response",
    [("poisson", "quasipoisson", "counts"), ("bernoulli", "quasibinomial", "proportions"),
     ("gamma", "inverse_gaussian", "positive")],
)  # fmt: skip
def test_names_sharing_a_link_select_different_families(first, second, response):
    a = native.fit(first, X, RESPONSES[response])
    b = native.fit(second, X, RESPONSES[response])
    assert a.reml_value != b.reml_value
    # Poisson and Bernoulli fix the scale at 1; the others estimate it.
    assert (a.scale == 1.0) == (first != "gamma")
    assert b.scale != 1.0


SHAPE_RESPONSES = {"ocat": "categories", "tdist": "real", "scat": "real", "elf": "real", "quantile": "real"}
RESPONSES["categories"] = np.clip(np.round(2.5 + 1.5 * F + RNG.normal(0.0, 0.5, N)), 1, 4)


@pytest.mark.parametrize("fitter", ["fit", "fit_additive"])
@pytest.mark.parametrize("name", SHAPE_FAMILIES)
def test_shape_families_fit_through_both_entries(fitter, name):
    kwargs = {"r": 4} if name == "ocat" else {}
    y = RESPONSES[SHAPE_RESPONSES.get(name, "counts")]
    if fitter == "fit":
        model = native.fit(name, X, y, **kwargs)
    else:
        model = native.fit_additive(name, X, y, TERMS, **kwargs)
    assert np.all(np.isfinite(model.beta))
    assert model.n == N


@pytest.mark.parametrize("name", ["Binomial", "GAUSSIAN", "", "gaussian ", "inverse gaussian", "logit"])
@pytest.mark.parametrize("fitter", ["fit", "fit_additive"])
def test_unknown_family_names(fitter, name):
    with pytest.raises(ValueError) as info:
        if fitter == "fit":
            native.fit(name, X, RESPONSES["real"])
        else:
            native.fit_additive(name, X, RESPONSES["real"], TERMS)
    assert str(info.value) == f"unknown family {name}; {SUPPORTED}"


SHAPE_ARGUMENT_ERRORS = [
    ("negbin", {"theta": 0.0}, "negbin theta must be > 0; got theta=0"),
    ("nb", {"theta": -1.5}, "negbin theta must be > 0; got theta=-1.5"),
    ("negbin", {"theta": -np.inf}, "negbin theta must be > 0; got theta=-inf"),
    ("tweedie", {"tweedie_p": 1.0}, "tweedie fixed p must be in (1, 2); got tweedie_p=1"),
    ("tw", {"tweedie_p": 2.0}, "tweedie fixed p must be in (1, 2); got tweedie_p=2"),
    ("tweedie", {"tweedie_p": np.nan}, "tweedie fixed p must be in (1, 2); got tweedie_p=NaN"),
    ("ocat", {}, "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
    ("ocat", {"r": None}, "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
    ("ocat", {"r": 2}, "ocat requires r >= 3, got r=2"),
    ("elf", {"tau": 1.0}, "elf/quantile tau must be in (0, 1); got tau=1"),
    ("quantile", {"tau": 0.0}, "elf/quantile tau must be in (0, 1); got tau=0"),
    ("elf", {"tau": np.nan}, "elf/quantile tau must be in (0, 1); got tau=NaN"),
    ("elf", {"tau": 1e-7 - 1}, "elf/quantile tau must be in (0, 1); got tau=-0.9999999"),
]


@pytest.mark.parametrize("fitter", ["fit", "fit_additive"])
@pytest.mark.parametrize("name, kwargs, message", SHAPE_ARGUMENT_ERRORS)
def test_shape_argument_checks(fitter, name, kwargs, message):
    with pytest.raises(ValueError) as info:
        if fitter == "fit":
            native.fit(name, X, RESPONSES["counts"], **kwargs)
        else:
            native.fit_additive(name, X, RESPONSES["counts"], TERMS, **kwargs)
    assert str(info.value) == message


def test_fit_additive_checks_shape_arguments_after_the_term_list():
    with pytest.raises(ValueError, match="^fit_additive: term 0 tuple must have at least 2 elements$"):
        native.fit_additive("ocat", X, RESPONSES["counts"], [(0,)])
    with pytest.raises(ValueError, match=r"^family='ocat' requires r=K \(number"):
        native.fit_additive("ocat", X, RESPONSES["counts"], [(0, "cr")])


@pytest.mark.parametrize(
    "name, kwargs, message",
    [
        # Starting values are checked before the fit, in the caller's names;
        # the response is checked by the fit entry.
        ("negbin", {"theta": np.nan}, "negbin theta, the starting overdispersion, must be finite and > 0; got theta=NaN"),
        ("negbin", {"theta": np.inf}, "negbin theta, the starting overdispersion, must be finite and > 0; got theta=inf"),
        ("tdist", {"nu": 3.0, "sigma2": 0.0}, "scat nu, the starting degrees of freedom, must be finite and > 3; got nu=3"),
        ("tweedie", {"tweedie_phi": -1.0}, "tweedie tweedie_phi, the starting dispersion, must be finite and > 0; "
                                           "got tweedie_phi=-1"),
        ("ocat", {"r": 3}, "Ocat requires y to be a whole number from 1 to 3; got y="),
    ],
)
def test_shape_arguments_and_responses_that_cannot_start_a_fit(name, kwargs, message):
    with pytest.raises(ValueError) as info:
        native.fit(name, X, RESPONSES["counts"], **kwargs)
    assert str(info.value).startswith(message)


def test_ignored_shape_arguments_and_automatic_elf_sigma_fit():
    # Arguments a family does not read are ignored; elf_sigma=0 means "calibrate".
    native.fit("tdist", X, RESPONSES["real"], theta=-1.0, tau=7.0, tweedie_p=9.0)
    native.fit("elf", X, RESPONSES["real"], tau=0.25, elf_sigma=0.0)


@pytest.mark.parametrize("kwargs", [{"theta": -1.0}, {"r": 1}, {"tau": 5.0}, {"tweedie_p": 3.0}])
def test_plain_families_ignore_shape_arguments(kwargs):
    plain = native.fit("gaussian", X, RESPONSES["real"])
    with_shape = native.fit("gaussian", X, RESPONSES["real"], **kwargs)
    np.testing.assert_array_equal(plain.beta, with_shape.beta)


def test_shape_arguments_are_converted_even_when_unused():
    with pytest.raises(TypeError, match="^argument 'theta': "):
        native.fit("gaussian", X, RESPONSES["real"], theta="2")
    with pytest.raises(TypeError, match="^argument 'r': "):
        native.fit_additive("gaussian", X, RESPONSES["real"], TERMS, r=3.0)


# ---- designs -------------------------------------------------------------------


@pytest.mark.parametrize("design, width", [("cr", 8), ("cr_stable", 8), ("re", None)])
def test_design_names(design, width):
    x = np.round(X[:, :1] * 6.0)  # seven levels for the random effect
    model = native.fit("gaussian", x, RESPONSES["real"], k=8, design=design)
    p = width if width is not None else 1 + np.unique(x).size
    assert model.beta.shape == (p,)
    assert model.term_col_ranges() == [(1, p)]


def test_cr_and_cr_stable_fit_the_same_model():
    # Reparameterisation changes the coefficients, not the fit.
    cr = native.fit("gaussian", X, RESPONSES["real"], design="cr")
    stable = native.fit("gaussian", X, RESPONSES["real"], design="cr_stable")
    np.testing.assert_allclose(cr.predict(X), stable.predict(X), rtol=0, atol=1e-8)
    assert cr.reml_value == pytest.approx(stable.reml_value, rel=1e-9)
    assert cr.edf_total == pytest.approx(stable.edf_total, rel=1e-7)


@pytest.mark.parametrize("design", ["CR", "tp", "", "re "])
def test_unknown_design_names(design):
    with pytest.raises(ValueError) as info:
        native.fit("gaussian", X, RESPONSES["real"], design=design)
    assert str(info.value) == f"design must be 'cr', 're', or 'cr_stable'; got {design}"


def test_an_unknown_family_is_reported_before_a_bad_design():
    with pytest.raises(ValueError, match="^unknown family nope;"):
        native.fit("nope", X, RESPONSES["real"], design="bad")


def test_shape_checks_come_before_the_design_name():
    with pytest.raises(ValueError, match="^negbin theta must be > 0"):
        native.fit("negbin", X, RESPONSES["counts"], theta=0.0, design="bad")


@pytest.mark.parametrize("design", ["cr", "cr_stable"])
def test_k_below_three_fails_in_the_builder(design):
    with pytest.raises(ValueError, match=r"^CR spline needs k ≥ 3 \(got 2\)$"):
        native.fit("gaussian", X, RESPONSES["real"], k=2, design=design)


def test_re_design_ignores_k():
    x = np.round(X[:, :1] * 4.0)
    first = native.fit("gaussian", x, RESPONSES["real"], k=2, design="re")
    second = native.fit("gaussian", x, RESPONSES["real"], k=50, design="re")
    np.testing.assert_array_equal(first.beta, second.beta)


def test_only_the_first_column_enters_a_single_smooth_fit():
    wide = native.fit("poisson", X, RESPONSES["counts"])
    narrow = native.fit("poisson", X[:, :1].copy(), RESPONSES["counts"])
    np.testing.assert_array_equal(wide.beta, narrow.beta)
    assert wide.reml_value == narrow.reml_value


def test_x_without_columns_is_refused():
    with pytest.raises(ValueError, match="x has 0 columns"):
        native.fit("gaussian", np.empty((N, 0)), RESPONSES["real"])


# ---- data checks and errors of the fit entries -----------------------------------------


@pytest.mark.parametrize(
    "name, y, message",
    [
        ("poisson", [0.0, 1.0, -1.0, -2.0], "Poisson requires y ≥ 0; got y=-1 at row 2"),
        ("Gamma", [0.0, 1.0, 1.0, 2.0], "Gamma requires y > 0; got y=0 at row 0"),
        ("gamma", [1.0, 1.0, -0.5, 2.0], "Gamma requires y > 0; got y=-0.5 at row 2"),
        ("bernoulli", [0.0, 1.5, 0.0, 1.0], "Bernoulli requires y in [0, 1]; got y=1.5 at row 1; binomial data "
                                            "with several trials are passed as proportions (successes / trials) "
                                            "with the trials as prior weights"),
        ("binomial", [0.0, 1.0, -0.5, 1.0], "Bernoulli requires y in [0, 1]; got y=-0.5 at row 2"),
        ("quasibinomial", [0.0, 3.0, 0.0, 1.0], "QuasiBinomial requires y in [0, 1]; got y=3 at row 1; binomial "
                                                "data with several trials are passed as proportions (successes / "
                                                "trials) with the trials as prior weights"),
        ("binomial", [np.nan, 1.0, 0.0, 1.0], "Bernoulli requires y in [0, 1]; got y=NaN at row 0"),
    ],
)
def test_response_rules_of_the_fit_entries(name, y, message):
    x = np.linspace(0.0, 1.0, 4)[:, None]
    with pytest.raises(ValueError) as info:
        native.fit(name, x, np.array(y), k=3)
    assert str(info.value) == message


def test_row_count_checks_come_from_the_entry():
    x = np.linspace(0.0, 1.0, 10)[:, None]
    with pytest.raises(ValueError) as info:
        native.fit("poisson", x, -np.ones(9), k=4)
    assert str(info.value) == "y must have one value per row of x; got 9 values of y for the 10 rows of x"
    with pytest.raises(ValueError) as info:
        native.fit_additive("gaussian", x, np.ones(10), [(0, "cr", 4)], weights=np.ones(8))
    assert str(info.value) == "weights must have one value per row of x; got 8 weights for the 10 rows of x"


def test_weights_enter_the_fit():
    w = np.where(X[:, 0] < 0.5, 1.0, 3.0)
    plain = native.fit("gaussian", X, RESPONSES["real"])
    weighted = native.fit("gaussian", X, RESPONSES["real"], weights=w)
    unit = native.fit("gaussian", X, RESPONSES["real"], weights=np.ones(N))
    assert not np.allclose(plain.beta, weighted.beta)
    np.testing.assert_allclose(unit.beta, plain.beta, rtol=1e-10, atol=1e-12)


def test_the_callers_arrays_are_never_written():
    x, y, w = X.copy(), RESPONSES["counts"].copy(), np.ones(N)
    x.flags.writeable = y.flags.writeable = w.flags.writeable = False
    native.fit("poisson", x, y, weights=w)
    native.fit_additive("poisson", x, y, TERMS, weights=w)
    np.testing.assert_array_equal(x, X)
    np.testing.assert_array_equal(y, RESPONSES["counts"])
    np.testing.assert_array_equal(w, np.ones(N))


def test_fits_print_nothing(capfd):
    native.fit("gaussian", X, RESPONSES["real"])
    native.fit_additive("poisson", X, RESPONSES["counts"], TERMS)
    with pytest.raises(ValueError):
        native.fit("poisson", X, -RESPONSES["counts"] - 1.0)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


# ---- per-thread outer overrides -------------------------------------------------


@pytest.fixture
def reset_overrides():
    yield
    native.set_outer_algorithm(None)
    native.set_outer_tuning_override()


def test_fellner_schall_on_a_plain_path_and_refused_by_the_gaussian_one(reset_overrides):
    newton = native.fit("poisson", X, RESPONSES["counts"])
    native.set_outer_algorithm("fREML")
    fs = native.fit("poisson", X, RESPONSES["counts"])
    assert fs.reml_value == 0.0 and newton.reml_value != 0.0
    with pytest.raises(ValueError, match="^set_outer_algorithm\\(\"fREML\"\\) chose Fellner-Schall updates .*; "
                                         "gaussian fits choose them by damped Newton"):
        native.fit("gaussian", X, RESPONSES["real"])
    native.set_outer_algorithm(None)
    again = native.fit("poisson", X, RESPONSES["counts"])
    np.testing.assert_array_equal(again.beta, newton.beta)


@pytest.mark.parametrize("name", ["fREML", "FellnerSchall", "fellner-schall"])
def test_every_fellner_schall_name_selects_it(name, reset_overrides):
    native.set_outer_algorithm(name)
    assert native.fit("poisson", X, RESPONSES["counts"]).reml_value == 0.0
    # A refused name leaves the stored choice as it was.
    with pytest.raises(ValueError):
        native.set_outer_algorithm("Fellner-Schall")
    assert native.fit("poisson", X, RESPONSES["counts"]).reml_value == 0.0
    native.set_outer_algorithm("REML")
    assert native.fit("poisson", X, RESPONSES["counts"]).reml_value != 0.0


@pytest.mark.parametrize("name", ["REML", "Newton"])
def test_newton_choice_is_the_default_behaviour(name, reset_overrides):
    default = native.fit("gamma", X, RESPONSES["positive"])
    native.set_outer_algorithm(name)
    chosen = native.fit("gamma", X, RESPONSES["positive"])
    np.testing.assert_array_equal(default.beta, chosen.beta)


@pytest.mark.parametrize("name", ["reml", "FREML", "", "fellner_schall"])
def test_unknown_algorithm_names(name, reset_overrides):
    with pytest.raises(ValueError) as info:
        native.set_outer_algorithm(name)
    assert str(info.value) == f"algorithm must be 'REML' or 'fREML' (got {name})"


def test_tuning_override_changes_the_search_and_clears(reset_overrides):
    default = native.fit("poisson", X, RESPONSES["counts"])
    native.set_outer_tuning_override(grad_tol=10.0, reml_tol=10.0)
    loose = native.fit("poisson", X, RESPONSES["counts"])
    assert loose.n_iters < default.n_iters
    native.set_outer_tuning_override()
    cleared = native.fit("poisson", X, RESPONSES["counts"])
    np.testing.assert_array_equal(cleared.beta, default.beta)


@pytest.mark.parametrize("args", [(0.0, None), (None, np.inf), (True, 2)])
def test_tuning_override_stores_any_tolerance_at_or_above_zero(args, reset_overrides):
    assert native.set_outer_tuning_override(*args) is None


def test_overrides_are_per_thread(reset_overrides):
    native.set_outer_algorithm("fREML")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        other = pool.submit(native.fit, "poisson", X, RESPONSES["counts"]).result()
    assert other.reml_value != 0.0
    assert native.fit("poisson", X, RESPONSES["counts"]).reml_value == 0.0


# ---- threads ------------------------------------------------------------------


def test_the_interpreter_lock_is_released_during_a_fit():
    rng = np.random.default_rng(3)
    n = 150_000
    x = rng.uniform(size=(n, 1))
    y = rng.poisson(np.exp(np.sin(6.0 * x[:, 0]))).astype(float)
    timings = {}

    def work():
        start = time.perf_counter()
        native.fit("poisson", x, y, k=20)
        timings["fit"] = time.perf_counter() - start

    worker = threading.Thread(target=work)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    # With the lock held for the whole fit, this thread would stall for about
    # the fit's duration; with it released it keeps running throughout.
    gaps = np.diff(ticks)
    assert timings["fit"] > 0.05
    assert gaps.max() < 0.5 * timings["fit"]
    assert len(ticks) > 1000


def test_concurrent_fits_match_serial_fits():
    rng = np.random.default_rng(11)
    datasets = []
    for i in range(8):
        x = rng.uniform(size=(3000, 2))
        y = rng.poisson(np.exp(np.sin(3.0 * x[:, 0]) + x[:, 1])).astype(float)
        datasets.append((x, y))

    def run(data):
        x, y = data
        single = native.fit("poisson", x, y, k=12)
        additive = native.fit_additive("poisson", x, y, [(0, "cr", 8), (1, "cr", 6)])
        return single.beta, single.reml_value, additive.beta, additive.reml_value

    serial = [run(d) for d in datasets]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        parallel = list(pool.map(run, datasets))
    for s, p in zip(serial, parallel):
        np.testing.assert_array_equal(s[0], p[0])
        assert s[1] == p[1]
        np.testing.assert_array_equal(s[2], p[2])
        assert s[3] == p[3]
