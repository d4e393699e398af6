"""FittedGam: attributes, borrowing, shift_intercept, predictions, intervals and
contrasts, checked against each other and against closed forms."""

import numpy as np
import pytest
from scipy import stats

import quarn._quarn_native as native
from native_hooks import hooks

RNG = np.random.default_rng(7)
N = 300
X = RNG.uniform(0.0, 1.0, size=(N, 3))
F = np.sin(2.0 * np.pi * X[:, 0])
Y_REAL = F + 0.5 * X[:, 1] ** 2 + RNG.normal(0.0, 0.3, N)
Y_COUNTS = RNG.poisson(np.exp(1.0 + F)).astype(float)
Y_BINARY = (RNG.uniform(size=N) < 1.0 / (1.0 + np.exp(-2.0 * F))).astype(float)
Y_POSITIVE = RNG.gamma(5.0, np.exp(0.5 * F) / 5.0)
X_NEW = np.column_stack([np.linspace(-0.1, 1.1, 25), np.linspace(0.0, 1.0, 25), np.full(25, 0.5)])
ADDITIVE_TERMS = [(0, "cr", 8), (1, "cr", 6), (2, "linear")]


def logistic(eta):
    return np.where(eta >= 0, 1.0 / (1.0 + np.exp(-np.abs(eta))), np.exp(-np.abs(eta)) / (1.0 + np.exp(-np.abs(eta))))


def inverse(eta):
    # Gamma means are positive: eta <= 0 has left the link's domain towards
    # ever larger means; NaN stays NaN.
    with np.errstate(divide="ignore"):
        return np.where(np.isnan(eta), np.nan, np.where(eta > 0, 1.0 / np.where(eta > 0, eta, 1.0), np.inf))


# name -> (fit it, inverse link); a fresh model per use, since some tests shift it.
MODELS = {
    "gaussian": (lambda: native.fit("gaussian", X, Y_REAL, k=10), lambda eta: eta),
    "gaussian additive": (lambda: native.fit_additive("gaussian", X, Y_REAL, ADDITIVE_TERMS), lambda eta: eta),
    "poisson": (lambda: native.fit("poisson", X, Y_COUNTS, k=12), np.exp),
    "poisson additive": (lambda: native.fit_additive("poisson", X, Y_COUNTS, ADDITIVE_TERMS), np.exp),
    "bernoulli": (lambda: native.fit("bernoulli", X, Y_BINARY, k=8), logistic),
    "Gamma": (lambda: native.fit("Gamma", X, Y_POSITIVE, k=8), inverse),
}


@pytest.fixture(params=list(MODELS))
def fitted(request):
    make, inverse_link = MODELS[request.param]
    return make(), inverse_link


@pytest.fixture
def gaussian():
    return MODELS["gaussian"][0]()


@pytest.fixture
def additive():
    return MODELS["gaussian additive"][0]()


# ---- attributes -------------------------------------------------------------------

ARRAY_ATTRIBUTES = ["beta", "rho", "lambda", "edf_per_term", "shape_params"]


@pytest.mark.parametrize("name", ARRAY_ATTRIBUTES)
def test_array_attributes_are_fresh_copies(additive, name):
    first = getattr(additive, name)
    second = getattr(additive, name)
    assert first is not second
    assert first.dtype == np.float64 and first.ndim == 1 and first.flags.owndata
    np.testing.assert_array_equal(first, second)
    if first.size:
        first[...] = 123.0
        np.testing.assert_array_equal(getattr(additive, name), second)


def test_vcov_is_a_fresh_symmetric_copy(additive):
    p = additive.beta.size
    v = additive.vcov()
    assert v.shape == (p, p) and v.dtype == np.float64
    np.testing.assert_allclose(v, v.T, rtol=0, atol=1e-12 * np.abs(v).max())
    assert np.all(np.linalg.eigvalsh(v) > 0)
    v[...] = 0.0
    assert np.abs(additive.vcov()).max() > 0


def test_scalar_attribute_types(fitted):
    model, _ = fitted
    assert type(model.n) is int and model.n == N
    assert type(model.n_iters) is int
    for name in ("scale", "edf_total", "reml_value"):
        assert type(getattr(model, name)) is float
    assert model.converged is True
    assert model.shape_params.shape == (0,)


@pytest.mark.parametrize("name", list(MODELS))
def test_smoothing_parameters_and_edf_agree(name):
    model = MODELS[name][0]()
    additive = name.endswith("additive")
    # One smoothing parameter per smooth term; the linear term has none.
    assert model.rho.shape == model.edf_per_term.shape == ((2,) if additive else (1,))
    # The stored λ and NumPy's exp may differ in the last bit.
    np.testing.assert_allclose(getattr(model, "lambda"), np.exp(model.rho), rtol=4 * np.finfo(float).eps)
    # Unpenalised columns (the intercept and the linear term) have one degree
    # of freedom each and are not part of any term's edf.
    unpenalised = 2.0 if additive else 1.0
    assert model.edf_per_term.sum() == pytest.approx(model.edf_total - unpenalised, rel=1e-8)


def test_fit_stats_keys_and_ratios(fitted):
    model, _ = fitted
    stats_ = model.fit_stats
    assert list(stats_) == [
        "outer_iterations",
        "line_search_trials",
        "no_refresh_attempts",
        "no_refresh_hits",
        "inner_pirls_calls",
        "inner_pirls_iterations_total",
        "pirls_iters_per_call",
        "no_refresh_hit_rate",
    ]
    for key in list(stats_)[:6]:
        assert type(stats_[key]) is int and stats_[key] >= 0
    calls = stats_["inner_pirls_calls"]
    expected = stats_["inner_pirls_iterations_total"] / calls if calls else 0.0
    assert stats_["pirls_iters_per_call"] == expected
    attempts = stats_["no_refresh_attempts"]
    assert stats_["no_refresh_hit_rate"] == (stats_["no_refresh_hits"] / attempts if attempts else 0.0)
    assert model.fit_stats is not stats_


@pytest.mark.parametrize("name", ARRAY_ATTRIBUTES + ["scale", "edf_total", "n", "n_iters", "converged", "fit_stats"])
def test_attributes_cannot_be_assigned(gaussian, name):
    with pytest.raises(AttributeError):
        setattr(gaussian, name, 3)


def test_class_items_in_table_order():
    names = [k for k in native.FittedGam.__dict__ if not k.startswith("__")]
    assert names == [
        "beta", "shift_intercept", "rho", "lambda", "edf_per_term", "scale", "edf_total", "n", "n_iters",
        "converged", "reml_value", "vcov", "shape_params", "fit_stats", "evaluate_reml_at_ocat",
        "evaluate_reml_at_tweedie", "evaluate_reml_at_scat", "evaluate_reml_at_negbin", "term_col_ranges",
        "evaluate_lpmatrix", "predict", "predict_response", "predict_ci", "serialize", "deserialize",
        "serialize_json", "deserialize_json", "predict_diff",
    ]  # fmt: skip
    assert native.FittedGam.predict_ci.__text_signature__ == '($self, x_new, level=0.95, scale="response")'
    with pytest.raises(TypeError):
        native.FittedGam.predict = None


@pytest.mark.parametrize(
    "name, signature",
    [
        ("shift_intercept", "($self, delta)"),
        ("vcov", "($self)"),
        ("term_col_ranges", "($self)"),
        ("evaluate_reml_at_ocat", "($self, y, x, theta, n_cats, k_per_term)"),
        ("evaluate_reml_at_tweedie", "($self, y, x, theta, k_per_term, weights=None)"),
        ("evaluate_reml_at_scat", "($self, y, x, theta, k_per_term)"),
        ("evaluate_reml_at_negbin", "($self, y, x, theta, k_per_term, weights=None)"),
        ("evaluate_lpmatrix", "($self, x_new)"),
        ("predict", "($self, x_new)"),
        ("predict_response", "($self, x_new)"),
        ("predict_ci", '($self, x_new, level=0.95, scale="response")'),
        ("predict_diff", "($self, x_a, x_b, level=0.95)"),
        ("serialize", "($self)"),
        ("deserialize", "($cls, bytes)"),
        ("serialize_json", "($self)"),
        ("deserialize_json", "($cls, s)"),
        ("__reduce__", "($self)"),
    ],
)
def test_method_text_signatures(name, signature):
    method = getattr(native.FittedGam, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.strip()  # prose follows the signature line


@pytest.mark.parametrize("name", ["beta", "edf_total", "n", "n_iters", "converged"])
def test_plain_attributes_say_what_they_hold(name):
    assert getattr(native.FittedGam, name).__doc__.strip()


# What a user reads about the numbers: per family, and the constants left out.
@pytest.mark.parametrize(
    "item, phrases",
    [
        ("scale", ["poisson", "Pearson", "theta", "sigma^2", "phi", "quantile loss", "e^10 = 22026.47",
                   "Poisson limit"]),
        ("vcov", ["tweedie: scale * H^-1", "negbin: H^-1 itself", "scaled t (tdist): H^-1 itself", "sandwich"]),
        ("predict_response", ["linear predictor is <= 0", "+inf"]),
        ("reml_value", ["log(y_i!)", "binomial coefficients", "same family on the same data"]),
        ("predict", ["NaN or infinite group id gives NaN", "population level, a zero effect"]),
        ("predict_ci", ['"response" by default', "lo <= mean <= hi"]),
    ],
)
def test_docstrings_say_what_the_numbers_are(item, phrases):
    doc = " ".join(getattr(native.FittedGam, item).__doc__.split())
    for phrase in phrases:
        assert phrase in doc


# The vcov docstring's forms, checked on the intercept entry of H = X'WX + S (S is
# zero there): scale * H^-1 where the fit estimates a dispersion, H^-1 itself
# for the negative binomial, whose working weights, the observed information
# mu·theta·(theta + y)/(theta + mu)^2 of the log link, hold theta.
@pytest.mark.parametrize("family", ["gaussian", "poisson", "gamma", "negbin"])
def test_vcov_is_the_form_its_docstring_gives(family):
    rng = np.random.default_rng(11)
    x = rng.uniform(0.0, 10.0, size=(400, 1))
    mu = np.exp(1.0 + np.sin(x[:, 0] / 2))
    y = {"gaussian": mu + rng.normal(0.0, 0.5, 400), "poisson": rng.poisson(mu).astype(float),
         "gamma": rng.gamma(2.0, mu / 2.0), "negbin": rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)}
    model = native.fit(family, x, y[family], k=8)
    m = model.predict_response(x)
    weight_sum = {"gaussian": 400.0, "poisson": m.sum(), "gamma": 400.0,
                  "negbin": (m * model.scale * (model.scale + y["negbin"]) / (model.scale + m) ** 2).sum()}[family]
    h00 = np.linalg.inv(model.vcov())[0, 0]
    factor = 1.0 if family in ("poisson", "negbin") else model.scale
    assert h00 * factor == pytest.approx(weight_sum, rel=1e-5)


def test_shift_intercept_docstring_leaves_the_policy_to_the_caller():
    doc = native.FittedGam.shift_intercept.__doc__
    assert "caller's policy" in doc and "quantile layer" not in doc


def test_term_col_ranges(gaussian, additive):
    p = gaussian.beta.size
    assert gaussian.term_col_ranges() == [(1, p)]
    ranges = additive.term_col_ranges()
    assert ranges == [(1, 8), (8, 13), (13, 14)]
    assert all(type(a) is int and type(b) is int for a, b in ranges)
    assert ranges[-1][1] == additive.beta.size


# ---- method calls: binding, receiver, conversion --------------------------------------


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda m: m.predict(), TypeError, "FittedGam.predict() missing 1 required positional argument: 'x_new'"),
        (
            lambda m: m.predict_diff(X_NEW),
            TypeError,
            "FittedGam.predict_diff() missing 1 required positional argument: 'x_b'",
        ),
        (
            lambda m: m.predict_diff(),
            TypeError,
            "FittedGam.predict_diff() missing 2 required positional arguments: 'x_a' and 'x_b'",
        ),
        (
            lambda m: m.predict_ci(X_NEW, 0.9, "link", 1),
            TypeError,
            "FittedGam.predict_ci() takes from 1 to 3 positional arguments but 4 were given",
        ),
        (
            lambda m: m.evaluate_lpmatrix(X_NEW, X_NEW),
            TypeError,
            "FittedGam.evaluate_lpmatrix() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda m: m.predict(x=X_NEW),
            TypeError,
            "FittedGam.predict() got an unexpected keyword argument 'x'",
        ),
        (
            lambda m: m.predict_ci(X_NEW, x_new=X_NEW),
            TypeError,
            "FittedGam.predict_ci() got multiple values for argument 'x_new'",
        ),
        (lambda m: m.shift_intercept(), TypeError, "FittedGam.shift_intercept() missing 1 required positional "
                                                   "argument: 'delta'"),
        (lambda m: m.predict(X_NEW.tolist()), TypeError, "argument 'x_new': 'list' object cannot be cast as 'ndarray'"),
        (
            lambda m: m.predict(X_NEW.astype(np.float32)),
            TypeError,
            "argument 'x_new': 'ndarray' object cannot be cast as 'ndarray': its dtype is float32; pass a float64 "
            "array, e.g. arr.astype(numpy.float64)",
        ),
        (
            lambda m: m.predict_response(X_NEW[:, 0]),
            TypeError,
            "argument 'x_new': 'ndarray' object cannot be cast as 'ndarray': it has 1 dimension (shape (25,)) where 2 "
            "are needed; pass a 2-D float64 array, e.g. arr.reshape(-1, 1) for a single column",
        ),
        (lambda m: m.predict_diff(X_NEW, 1.0), TypeError, "argument 'x_b': 'float' object cannot be cast as 'ndarray'"),
        (lambda m: m.predict_ci(X_NEW, level=None), TypeError, "argument 'level': ..."),
        (lambda m: m.predict_ci(X_NEW, level="0.9"), TypeError, "argument 'level': ..."),
        (
            lambda m: m.predict_ci(X_NEW, scale=None),
            TypeError,
            "argument 'scale': 'NoneType' object cannot be cast as 'str'",
        ),
        (lambda m: m.predict_diff(X_NEW, X_NEW, None), TypeError, "argument 'level': ..."),
        (lambda m: m.shift_intercept("a"), TypeError, "argument 'delta': ..."),
        (lambda m: m.vcov(1), TypeError, "..."),
        (lambda m: m.term_col_ranges(x=1), TypeError, "..."),
    ],
)
def test_call_errors(gaussian, call, kind, message):
    before = gaussian.beta
    with pytest.raises(BaseException) as info:
        call(gaussian)
    assert type(info.value) is kind
    if message.endswith("..."):
        assert str(info.value).startswith(message[:-3])
    else:
        assert str(info.value) == message
    np.testing.assert_array_equal(gaussian.beta, before)


def test_foreign_receivers_are_refused_by_the_descriptors():
    with pytest.raises(TypeError):
        native.FittedGam.predict(object(), X_NEW)
    with pytest.raises(TypeError):
        native.FittedGam.beta.__get__(object())


# ---- shift_intercept and borrowing ----------------------------------------------------


class FloatHook:
    """A real whose conversion runs `hook` first (re-entering the model)."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __float__(self):
        self.hook()
        return self.value


def test_shift_intercept_moves_every_prediction(fitted):
    model, inverse_link = fitted
    eta = model.predict(X_NEW)
    beta = model.beta
    vcov = model.vcov()
    stats_ = model.fit_stats
    assert model.shift_intercept(0.5) is None
    np.testing.assert_allclose(model.predict(X_NEW), eta + 0.5, rtol=0, atol=1e-12)
    np.testing.assert_allclose(model.predict_response(X_NEW), inverse_link(model.predict(X_NEW)), rtol=1e-14)
    assert model.beta[0] == beta[0] + 0.5
    np.testing.assert_array_equal(model.beta[1:], beta[1:])
    np.testing.assert_array_equal(model.vcov(), vcov)
    assert model.fit_stats == stats_
    model.shift_intercept(2)  # an int is accepted as a real
    assert model.beta[0] == beta[0] + 0.5 + 2.0


def test_a_delta_reading_the_model_meets_the_exclusive_borrow(gaussian):
    beta = gaussian.beta
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        gaussian.shift_intercept(FloatHook(1.0, lambda: gaussian.beta))
    # The failed call released its borrow and changed nothing.
    np.testing.assert_array_equal(gaussian.beta, beta)
    gaussian.shift_intercept(FloatHook(1.0, lambda: None))
    assert gaussian.beta[0] == beta[0] + 1.0


def test_a_level_shifting_the_model_meets_the_shared_borrow(gaussian):
    beta = gaussian.beta
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        gaussian.predict_ci(X_NEW, FloatHook(0.9, lambda: gaussian.shift_intercept(1.0)))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        gaussian.predict_diff(X_NEW, X_NEW, FloatHook(0.9, lambda: gaussian.shift_intercept(1.0)))
    np.testing.assert_array_equal(gaussian.beta, beta)
    gaussian.shift_intercept(1.0)  # free again


def test_shared_borrows_nest(gaussian):
    inner = {}
    level = FloatHook(0.9, lambda: inner.setdefault("eta", gaussian.predict(X_NEW)))
    mean, _, _ = gaussian.predict_ci(X_NEW, level, "link")
    np.testing.assert_array_equal(inner["eta"], mean)


# ---- predictions ----------------------------------------------------------------------


def test_lpmatrix_times_beta_is_the_prediction(fitted):
    model, inverse_link = fitted
    lp = model.evaluate_lpmatrix(X_NEW)
    assert lp.shape == (X_NEW.shape[0], model.beta.size) and lp.dtype == np.float64
    assert lp.flags.owndata and lp.flags.c_contiguous
    np.testing.assert_array_equal(lp[:, 0], 1.0)
    eta = model.predict(X_NEW)
    # NumPy's product and quarn's sum in their own orders: each row within
    # p·eps·(|X||beta|) of the exact value, however much its terms cancel.
    bound = 2.0 * (lp.shape[1] + 1) * np.finfo(float).eps * (np.abs(lp) @ np.abs(model.beta))
    assert np.all(np.abs(lp @ model.beta - eta) <= bound)
    np.testing.assert_allclose(model.predict_response(X_NEW), inverse_link(eta), rtol=1e-15, atol=0)


def test_identity_link_response_equals_the_prediction(gaussian):
    np.testing.assert_array_equal(gaussian.predict_response(X_NEW), gaussian.predict(X_NEW))


@pytest.mark.parametrize("name", ["gaussian", "gaussian additive", "poisson", "poisson additive"])
def test_training_rows_give_the_fitted_linear_predictor(name):
    model = MODELS[name][0]()
    y = Y_REAL if name.startswith("gaussian") else Y_COUNTS
    lp = model.evaluate_lpmatrix(X)
    mu = model.predict_response(X)
    # The intercept is unpenalised and both links are canonical, so at the
    # fitted coefficients the score equation of the intercept holds:
    # Σ (y − μ̂) = 0, to the tolerance of the inner solve.
    assert abs(np.sum(y - mu)) < 1e-5 * np.sum(np.abs(y))
    # Gaussian: vcov = scale·H⁻¹ and edf = tr(H⁻¹ XᵀX) tie vcov, the design
    # rows at the training data and the reported edf together.
    if name.startswith("gaussian"):
        edf = np.trace(model.vcov() @ (lp.T @ lp)) / model.scale
        assert edf == pytest.approx(model.edf_total, rel=1e-8)


def test_extra_columns_are_ignored_by_a_single_smooth(gaussian):
    np.testing.assert_array_equal(
        gaussian.predict(X_NEW[:, :1].copy()), gaussian.predict(np.column_stack([X_NEW, X_NEW]))
    )


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=0)[::2],
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: np.require(a, requirements="C").copy().view(),
    ],
)
def test_layouts_and_read_only_arrays_give_the_same_predictions(additive, layout):
    view = layout(X_NEW)
    view.flags.writeable = False
    np.testing.assert_array_equal(additive.predict(view), additive.predict(np.ascontiguousarray(X_NEW)))
    np.testing.assert_array_equal(additive.evaluate_lpmatrix(view), additive.evaluate_lpmatrix(X_NEW))


def test_zero_rows(additive):
    empty = np.empty((0, 3))
    assert additive.predict(empty).shape == (0,)
    assert additive.predict_response(empty).shape == (0,)
    assert additive.evaluate_lpmatrix(empty).shape == (0, additive.beta.size)
    assert [a.shape for a in additive.predict_ci(empty)] == [(0,), (0,), (0,)]


@pytest.mark.parametrize(
    "which, x_new, message",
    [
        ("gaussian", np.empty((3, 0)), "CrPredictor: x has no column 0 to read"),
        ("gaussian additive", X_NEW[:, :2], "AdditivePredictor: term 2 expects column 2 but x has only 2 columns"),
        ("gaussian additive", X_NEW[:, :1], "AdditivePredictor: term 1 expects column 1 but x has only 1 columns"),
        ("gaussian additive", np.empty((4, 0)), "AdditivePredictor: term 0 expects column 0 but x has only 0 columns"),
    ],
)
@pytest.mark.parametrize("method", ["predict", "predict_response", "evaluate_lpmatrix", "predict_ci"])
def test_too_few_columns_are_refused(which, x_new, message, method):
    model = MODELS[which][0]()
    with pytest.raises(ValueError) as info:
        getattr(model, method)(x_new)
    assert str(info.value) == message


# (model, eta, mu): the inverse link at linear predictors set exactly, through a
# model whose coefficients are all zero and whose intercept is then shifted.
INVERSE_LINK_CASES = [
    ("bernoulli", 0.0, 0.5),
    ("bernoulli", 800.0, 1.0),
    ("bernoulli", -800.0, 0.0),
    ("bernoulli", -745.0, np.exp(-745.0)),  # the smallest subnormal, not flushed to 0
    ("poisson", 1000.0, np.inf),
    ("poisson", -1000.0, 0.0),
    ("Gamma", 2.0, 0.5),
    # Gamma means are positive: eta <= 0 gives the bound +inf, never a negative
    # mean; a NaN linear predictor has no prediction.
    ("Gamma", -4.0, np.inf),
    ("Gamma", 0.0, np.inf),
    ("Gamma", -1e-320, np.inf),
    ("Gamma", 1e-300, 1.0 / 1e-300),
    ("Gamma", np.nan, np.nan),
    ("bernoulli", np.nan, np.nan),
    ("poisson", np.nan, np.nan),
    ("gaussian", -3.25, -3.25),
]


@pytest.mark.parametrize("name, eta, mu", INVERSE_LINK_CASES)
def test_inverse_links_at_exact_linear_predictors(name, eta, mu):
    model = MODELS[name][0]()
    if np.isnan(eta):
        hooks._test_alter_model(model, "nan_beta")  # shift_intercept refuses a NaN
    else:
        hooks._test_alter_model(model, "zero_beta")
        model.shift_intercept(eta)
    x = X_NEW[:4]
    np.testing.assert_array_equal(model.predict(x), np.full(4, eta))
    np.testing.assert_array_equal(model.predict_response(x), np.full(4, mu))
    # The response-scale interval maps its three arrays through the same link.
    mean, _, _ = model.predict_ci(x)
    np.testing.assert_array_equal(mean, np.full(4, mu))


@pytest.mark.parametrize("design, kind", [("cr", "Cr"), ("cr_stable", "CrStable"), ("re", "Re")])
def test_single_smooths_refuse_rows_without_columns(design, kind):
    x = np.round(X * 4.0) if design == "re" else X
    model = native.fit("gaussian", x, Y_REAL, k=5, design=design)
    for method in ("predict", "predict_response", "evaluate_lpmatrix", "predict_ci"):
        with pytest.raises(ValueError) as info:
            getattr(model, method)(np.empty((2, 0)))
        assert str(info.value) == f"{kind}Predictor: x has no column 0 to read"
    with pytest.raises(ValueError, match=f"^{kind}Predictor: x has no column 0 to read$"):
        model.predict_diff(X_NEW, np.empty((1, 0)))
    # Without rows there is nothing to read.
    assert model.evaluate_lpmatrix(np.empty((0, 0))).shape == (0, model.beta.size)


def test_extreme_linear_predictors_stay_finite_where_the_link_allows():
    x = X_NEW[:1]
    logit = MODELS["bernoulli"][0]()
    eta = logit.predict(x)[0]
    logit.shift_intercept(800.0 - eta)
    assert logit.predict_response(x)[0] == 1.0
    logit.shift_intercept(-1600.0)
    assert logit.predict_response(x)[0] == 0.0
    log = MODELS["poisson"][0]()
    log.shift_intercept(1000.0)
    assert log.predict_response(x)[0] == np.inf
    # A shift no prediction survives is refused and leaves the model as it was.
    inv = MODELS["Gamma"][0]()
    before = inv.predict_response(x)[0]
    with pytest.raises(ValueError, match="^shift_intercept: delta must be a finite number; got delta=NaN"):
        inv.shift_intercept(np.nan)
    assert inv.predict_response(x)[0] == before


# ---- intervals and contrasts ------------------------------------------------------------


@pytest.mark.parametrize("level", [0.95, 0.5, 0.99, 1e-6, 0.999999])
def test_predict_ci_on_the_link_scale_matches_vcov_and_the_normal_quantile(fitted, level):
    model, _ = fitted
    lp = model.evaluate_lpmatrix(X_NEW)
    se = np.sqrt(np.einsum("ij,jk,ik->i", lp, model.vcov(), lp))
    z = stats.norm.ppf((1.0 + level) / 2.0)
    mean, lo, hi = model.predict_ci(X_NEW, level, "link")
    np.testing.assert_array_equal(mean, model.predict(X_NEW))
    # Acklam's approximation has relative error below 1.15e-9; the bounds
    # η ± z·se are rounded at the magnitude of η, which the differences below
    # expose when z·se is tiny (small levels).
    rounding = 4.0 * np.finfo(float).eps * np.abs(mean).max()
    np.testing.assert_allclose(hi - mean, z * se, rtol=1.5e-9, atol=rounding)
    np.testing.assert_allclose(mean - lo, z * se, rtol=1.5e-9, atol=rounding)


def test_predict_ci_on_the_response_scale_maps_the_link_scale(fitted):
    model, inverse_link = fitted
    link_mean, link_lo, link_hi = model.predict_ci(X_NEW, 0.9, "link")
    mean, lo, hi = model.predict_ci(X_NEW, 0.9)
    # A decreasing link (Gamma's inverse link) maps the upper bound of η to
    # the lower bound of μ: the mapped bounds trade places.
    if inverse_link is inverse:
        link_lo, link_hi = link_hi, link_lo
    for a, b in zip((mean, lo, hi), (link_mean, link_lo, link_hi)):
        np.testing.assert_allclose(a, inverse_link(b), rtol=1e-15, atol=0)
    assert np.all(lo <= mean) and np.all(mean <= hi)


# One fit per family with its inverse link, every link among them; x_new
# reaches beyond the data, where Gamma's inverse-link interval leaves the
# link's domain (η ≤ 0, μ = +inf).
IDENTITY = lambda eta: eta  # noqa: E731
ALL_FAMILIES = [
    ("gaussian", Y_REAL, {}, IDENTITY), ("scat", Y_REAL, {}, IDENTITY), ("elf", Y_REAL, {"tau": 0.3}, IDENTITY),
    ("ocat", np.digitize(Y_REAL, [-0.5, 0.5]) + 1.0, {"r": 3}, IDENTITY),
    ("poisson", Y_COUNTS, {}, np.exp), ("quasipoisson", Y_COUNTS, {}, np.exp), ("nb", Y_COUNTS, {}, np.exp),
    ("tw", Y_POSITIVE, {}, np.exp), ("gamma", Y_POSITIVE, {}, np.exp), ("inverse_gaussian", Y_POSITIVE, {}, np.exp),
    ("binomial", Y_BINARY, {}, logistic), ("quasibinomial", Y_BINARY, {}, logistic),
    ("Gamma", Y_POSITIVE, {}, inverse),
]
X_WIDE = np.column_stack([np.linspace(-3.0, 4.0, 60), np.linspace(-1.0, 2.0, 60), np.full(60, 0.5)])


@pytest.mark.parametrize("name, y, kwargs, inverse_link", ALL_FAMILIES, ids=[f[0] for f in ALL_FAMILIES])
def test_response_intervals_are_ordered_for_every_link(name, y, kwargs, inverse_link):
    model = native.fit_additive(name, X, y, ADDITIVE_TERMS, **kwargs)
    for level in (0.5, 0.95, 0.999999):
        mean, lo, hi = model.predict_ci(X_WIDE, level)
        assert not np.isnan(mean).any()
        assert np.all(lo <= mean) and np.all(mean <= hi)
        np.testing.assert_array_equal(mean, model.predict_response(X_WIDE))
        # The bounds are the mapped link-scale bounds, in increasing order.
        _, link_lo, link_hi = model.predict_ci(X_WIDE, level, "link")
        mapped = np.sort(np.column_stack([inverse_link(link_lo), inverse_link(link_hi)]), axis=1)
        np.testing.assert_allclose(np.column_stack([lo, hi]), mapped, rtol=1e-15, atol=0)


# Random effects at new data: a group id that is no number (NaN, ±inf) has
# no prediction, as a NaN covariate of any other term; a finite id not seen
# in the fit has the population level (a zero effect).
GROUPS = np.floor(X[:, 2] * 5.0)  # ids 0 … 4
X_GROUPS = np.column_stack([X[:, 0], GROUPS])
Y_GROUPS = F + 0.4 * (GROUPS - 2.0) + RNG.normal(0.0, 0.3, N)
NEW_IDS = np.array([np.nan, np.inf, -np.inf, 7.0, 2.5, 2.0])
NO_GROUP = np.array([True, True, True, False, False, False])


def with_covariate(ids):
    return np.column_stack([np.full(ids.size, 0.3), ids])


@pytest.mark.parametrize(
    "fit, new_rows, re_cols",
    [
        (lambda: native.fit_additive("gaussian", X_GROUPS, Y_GROUPS, [(0, "cr", 6), (1, "re")]), with_covariate,
         slice(6, 11)),
        (lambda: native.fit_additive("poisson", X_GROUPS, Y_COUNTS, [(1, "re"), (0, "cr", 6)]), with_covariate,
         slice(1, 6)),
        (lambda: native.fit("gaussian", X_GROUPS[:, 1:], Y_GROUPS, design="re"), lambda ids: ids[:, None],
         slice(1, 6)),
    ],
    ids=["gaussian additive", "poisson additive", "single re"],
)
def test_group_ids_that_are_no_number_predict_nan_and_unseen_ones_the_population(fit, new_rows, re_cols):
    model = fit()
    x_new = new_rows(NEW_IDS)
    eta = model.predict(x_new)
    assert np.all(np.isnan(eta[NO_GROUP])) and np.all(np.isfinite(eta[~NO_GROUP]))
    for scale in ("link", "response"):
        for array in model.predict_ci(x_new, 0.9, scale):
            assert np.all(np.isnan(array[NO_GROUP])) and np.all(np.isfinite(array[~NO_GROUP]))
    rows = model.evaluate_lpmatrix(x_new)
    np.testing.assert_array_equal(rows[3:5, re_cols], 0.0)  # unseen: the population level
    seen = np.zeros(5)
    seen[2] = 1.0
    np.testing.assert_array_equal(rows[5, re_cols], seen)
    population = rows[3] @ model.beta
    assert eta[3] == pytest.approx(population, rel=1e-14) and eta[4] == pytest.approx(population, rel=1e-14)


def test_default_level_and_scale():
    model = MODELS["poisson"][0]()
    default = model.predict_ci(X_NEW)
    explicit = model.predict_ci(X_NEW, 0.95, "response")
    for a, b in zip(default, explicit):
        np.testing.assert_array_equal(a, b)


def test_levels_within_an_ulp_of_one_are_finite(gaussian):
    level = np.nextafter(1.0, 0.0)
    mean, lo, hi = gaussian.predict_ci(X_NEW, level, "link")
    assert np.all(np.isfinite(lo)) and np.all(lo < mean) and np.all(mean < hi)
    _, lo2, _ = gaussian.predict_ci(X_NEW, 0.9999999, "link")
    assert np.all(lo < lo2)


LEVEL_ERRORS = [(1.0, "1"), (0.0, "0"), (-0.0, "-0"), (1.5, "1.5"), (np.nan, "NaN"), (np.inf, "inf"),
                (-np.inf, "-inf"), (1e20, "100000000000000000000"), (-1e-7, "-0.0000001")]  # fmt: skip


@pytest.mark.parametrize("level, text", LEVEL_ERRORS)
def test_level_errors(gaussian, level, text):
    for call in (lambda: gaussian.predict_ci(X_NEW, level), lambda: gaussian.predict_diff(X_NEW, X_NEW, level)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"level must be in (0, 1); got level={text}"


@pytest.mark.parametrize("scale", ["Response", "LINK", "", "mean"])
def test_scale_errors_come_before_level_errors(gaussian, scale):
    with pytest.raises(ValueError) as info:
        gaussian.predict_ci(X_NEW, 2.0, scale)
    assert str(info.value) == f"scale must be 'link' or 'response', got {scale}"


def test_nan_covariates_give_nan_intervals(gaussian):
    x = X_NEW[:3].copy()
    x[1, 0] = np.nan
    for scale in ("link", "response"):
        mean, lo, hi = gaussian.predict_ci(x, 0.95, scale)
        assert np.isnan(mean[1]) and np.isnan(lo[1]) and np.isnan(hi[1])
        assert np.all(np.isfinite(np.r_[mean[::2], lo[::2], hi[::2]]))
    diff, lo, hi = gaussian.predict_diff(x, X_NEW[:1])
    assert np.isnan(diff[1]) and np.isnan(lo[1]) and np.isnan(hi[1])


def test_predict_diff_of_a_point_with_itself_is_zero(fitted):
    model, _ = fitted
    diff, lo, hi = model.predict_diff(X_NEW, X_NEW)
    assert diff.shape == (X_NEW.shape[0],)
    for a in (diff, lo, hi):
        np.testing.assert_array_equal(a, 0.0)


def test_predict_diff_matches_the_contrast_of_design_rows(fitted):
    model, _ = fitted
    a, b = X_NEW[::2], X_NEW[1::2][: X_NEW[::2].shape[0]]
    b = np.vstack([b, X_NEW[:1]])[: a.shape[0]]
    d = model.evaluate_lpmatrix(a) - model.evaluate_lpmatrix(b)
    se = np.sqrt(np.einsum("ij,jk,ik->i", d, model.vcov(), d))
    z = stats.norm.ppf(0.95)
    diff, lo, hi = model.predict_diff(a, b, 0.9)
    np.testing.assert_allclose(diff, model.predict(a) - model.predict(b), rtol=1e-12, atol=1e-12)
    rounding = 4.0 * np.finfo(float).eps * np.abs(diff).max()
    np.testing.assert_allclose(hi - diff, z * se, rtol=1.5e-9, atol=rounding)
    np.testing.assert_allclose(diff - lo, z * se, rtol=1.5e-9, atol=rounding)
    # The contrast's variance includes the covariance of the two predictions,
    # so it is not the sum of the two prediction variances.
    _, lo_a, _ = model.predict_ci(a, 0.9, "link")
    _, lo_b, _ = model.predict_ci(b, 0.9, "link")
    separate = np.hypot(model.predict(a) - lo_a, model.predict(b) - lo_b)
    assert not np.allclose(hi - diff, separate)


def test_predict_diff_broadcasts_a_single_row(additive):
    one, five = X_NEW[:1], X_NEW[3:8]
    forward = additive.predict_diff(one, five)
    backward = additive.predict_diff(five, one)
    for i in range(5):
        single = additive.predict_diff(one, five[i : i + 1])
        for f, s in zip(forward, single):
            assert f.shape == (5,)
            assert f[i] == pytest.approx(s[0], rel=1e-13, abs=1e-13)
    np.testing.assert_allclose(backward[0], -forward[0], rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(backward[2], -forward[1], rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize(
    "rows_a, rows_b, outcome",
    [
        (3, 5, "predict_diff: row counts must match or one must be 1 (broadcast); got a=3, b=5"),
        (0, 2, "predict_diff: row counts must match or one must be 1 (broadcast); got a=0, b=2"),
        (0, 1, 0),
        (1, 0, 0),
        (1, 1, 1),
        (4, 4, 4),
    ],
)
def test_predict_diff_row_counts(additive, rows_a, rows_b, outcome):
    a, b = X_NEW[:rows_a], X_NEW[5 : 5 + rows_b]
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as info:
            additive.predict_diff(a, b)
        assert str(info.value) == outcome
    else:
        assert [r.shape for r in additive.predict_diff(a, b)] == [(outcome,)] * 3


def test_predict_diff_reports_missing_columns_of_either_side(additive):
    with pytest.raises(ValueError, match="^AdditivePredictor: term 2 expects column 2 but x has only 2 columns$"):
        additive.predict_diff(X_NEW, X_NEW[:, :2])


# ---- models whose parts disagree (only a hand-made saved model could) ---------------------


@pytest.mark.parametrize(
    "change, methods, message",
    [
        (
            "drop_beta",
            ["predict", "predict_response", "evaluate_lpmatrix", "predict_ci", "predict_diff"],
            "FittedGam: the stored predictor builds 10 design columns but the model has 9 coefficients",
        ),
        (
            "drop_vcov",
            ["predict_ci", "predict_diff"],
            "FittedGam: the stored vcov is 9 x 9 but the model has 10 coefficients",
        ),
    ],
)
def test_inconsistent_models_are_refused_before_any_product(gaussian, change, methods, message):
    hooks._test_alter_model(gaussian, change)
    calls = {
        "predict": lambda: gaussian.predict(X_NEW),
        "predict_response": lambda: gaussian.predict_response(X_NEW),
        "evaluate_lpmatrix": lambda: gaussian.evaluate_lpmatrix(X_NEW),
        "predict_ci": lambda: gaussian.predict_ci(X_NEW),
        "predict_diff": lambda: gaussian.predict_diff(X_NEW, X_NEW[:1]),
    }
    for method in methods:
        with pytest.raises(ValueError) as info:
            calls[method]()
        assert str(info.value) == message


def test_a_nan_variance_gives_a_nan_interval(gaussian):
    eta = gaussian.predict(X_NEW)
    hooks._test_alter_model(gaussian, "nan_vcov")
    # Where the variance is NaN the whole row (estimate and bounds) is NaN,
    # never a zero-width interval around the estimate.
    for result in (gaussian.predict_ci(X_NEW, 0.9, "link"), gaussian.predict_ci(X_NEW),
                   gaussian.predict_diff(X_NEW, X_NEW[:1])):  # fmt: skip
        for a in result:
            assert np.all(np.isnan(a))
    # Only the intervals are affected.
    np.testing.assert_array_equal(gaussian.predict(X_NEW), eta)


def test_a_negative_variance_clamps_to_a_zero_width_interval(gaussian):
    eta = gaussian.predict(X_NEW)
    hooks._test_alter_model(gaussian, "negate_vcov")
    mean, lo, hi = gaussian.predict_ci(X_NEW, 0.9, "link")
    for a in (mean, lo, hi):
        np.testing.assert_array_equal(a, eta)
