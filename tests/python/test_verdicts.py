"""What a fit reports about itself: `converged` only for a fit that is one, a
refusal in words where the answer cannot be written in doubles, and shape
parameters that are the ones the fit used."""

import numpy as np
import pytest

import quarn._quarn_native as native
from native_hooks import hooks


def shash_draw(rng, mu, sigma, eps, delta):
    z = rng.standard_normal(np.shape(mu))
    return mu + sigma * delta * np.sinh((np.arcsinh(z) + eps) / delta)


def all_finite(model):
    return all(
        np.all(np.isfinite(v))
        for v in (model.beta, model.rho, getattr(model, "lambda"), model.scale, model.edf_total,
                  model.edf_per_term, model.vcov())
    )


# ---- sinh-arcsinh search that runs out of line-search trials -------------------------

SHASH_TERMS = ([(0, "cr", 10)], [(1, "cr", 8)], [(0, "cr", 5)], [(1, "cr", 5)])


# Each search ends with a line search in which no trial gains V.  On the two
# short series the gradient there is far from zero (entries of 3e5 and of 7
# nats per unit of rho, away from the bounds): no maximum, yet both were
# reported converged.  On the longer series the free gradient is 0.004, below
# the stall rule's bound: converged.  The search on the first short series no
# longer climbs onto the branch where sigma sits at its bound b (edf 20.5, not
# converged): it ends at a regular maximum (edf 13.9), converged.  On the
# second short series every climb from the default start ends against the
# wall of a fold, where the accepted steps shrink below a millionth while the
# gradient has entries of 3 to 350: no maximum.  It used to be reported
# converged (edf 11.5) after a step of 1e-8 that jumped onto another inner
# maximum, from which V still rose by 0.7; the search that starts again five
# units heavier reaches a regular maximum (edf 12.6).  Every converged end is
# a maximum: moving any rho by 0.3 either way gains nothing.
@pytest.mark.parametrize("n, seed", [(60, 11), (60, 54), (200, 24)])
def test_shash_search_without_a_gaining_trial_is_converged_only_at_a_small_gradient(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 2))
    y = shash_draw(rng, np.sin(2 * np.pi * x[:, 0]), 0.4 * np.exp(0.7 * x[:, 1]), -0.3, 1.25)
    fit = native.fit_shash(*SHASH_TERMS, x, y)
    assert fit.converged
    assert fit.inner_converged and np.isfinite(fit.laml) and 0.0 < fit.edf <= sum(fit.block_p)
    for j in range(len(fit.rho)):
        for move in (-0.3, 0.3):
            moved = fit.rho.copy()
            moved[j] += move
            # The solve there starts from the start coefficients, not the
            # fit's: on a plateau it lands a few thousandths higher.
            assert hooks._test_shash_laml_at(*SHASH_TERMS, x, y, fit.b, moved).laml <= fit.laml + 0.01, (j, move)


# ---- sinh-arcsinh on a constant response ------------------------------------------------

# With every y equal the likelihood grows as sigma falls to b, the only scale
# left: the fit is the same in units of b whatever b and the value of y are.
# b = 1e-300 and 5e-324 gave edf and laml NaN.
@pytest.mark.parametrize("b", [5e-324, 1e-300, 1e-100, 0.01, 1e300])
@pytest.mark.parametrize("value", [2.5, 1e300, -1e-300, 0.0])
def test_shash_constant_response_is_a_finite_fit_at_any_bound(b, value):
    x = np.linspace(0.0, 1.0, 60)[:, None]
    fit = native.fit_shash([(0, "cr", 5)], [], [], [], x, np.full(60, value), b=b)
    reference = native.fit_shash([(0, "cr", 5)], [], [], [], x, np.full(60, 2.5), b=0.01)
    assert np.isfinite(fit.edf) and np.isfinite(fit.laml)
    # From the fit in units of b the laml moves by -(n - 2)·log(b / 0.01): the
    # density of each y, less the two unpenalised directions of the mu block
    # (intercept and slope); the edf does not move.
    assert fit.edf == pytest.approx(reference.edf, rel=1e-9)
    assert fit.laml == pytest.approx(reference.laml - 58 * (np.log(b) - np.log(0.01)), rel=1e-9, abs=1e-6)
    mu, sigma, _, _ = fit.predict_params(x[:5])
    assert np.all(mu == value)
    # sigma = exp(eta_tau) + b sits at b, moved back from the fit's units.
    np.testing.assert_allclose(sigma, b, rtol=1e-9, atol=0)


# ---- results beyond the range of doubles ---------------------------------------------------

RNG = np.random.default_rng(0)
X = RNG.uniform(size=(200, 1))
F = np.sin(6 * X[:, 0])
Y_NORMAL = F + 0.3 * RNG.standard_normal(200)
Y_POSITIVE = RNG.gamma(3.0, np.exp(1 + F) / 3.0)
Y_COUNT = RNG.poisson(np.exp(1 + F)).astype(float)


def times(y, c):
    return y * c


def one_far(y, value):
    y = y.copy()
    y[3] = value
    return y


OVERFLOW = "Gaussian fit: the squares of y overflow the double range: y's spread is "
UNDERFLOW = "Gaussian fit: the squares of y underflow the double range: y's spread is "
T_OVERFLOW = "scat/TDist fit: the squares of y overflow the double range: y's spread is "
T_UNDERFLOW = "scat/TDist fit: the squares of y underflow the double range: y's spread is "

# outcome: a message the fit is refused with, or whether the returned model
# says it converged; finite: whether every number of that model is finite;
# then the prior weights, if any.
BEYOND_RANGE = [
    # The dispersion of a Gaussian moves with the square of y's units: the
    # fit, done in normalised units, cannot be written in the caller's.
    ("gaussian", times(Y_NORMAL, 1e300), OVERFLOW + "7.649e299", None),
    ("gaussian", one_far(Y_NORMAL, 1e300), OVERFLOW + "7.053e298", None),
    ("gaussian", times(Y_NORMAL, 1e155), OVERFLOW + "7.649e154", None),
    ("gaussian", times(Y_NORMAL, 1e-300), UNDERFLOW + "7.649e-301", None),
    ("gaussian", times(Y_NORMAL, 1e150), True, True),
    ("gaussian", times(Y_NORMAL, 1e-150), True, True),
    # Prior weights of 1e-300 bring the dispersion back into range, not the
    # covariance; weights of 1e308 take lambda out of range on their own.
    ("gaussian", times(Y_NORMAL, 1e300), OVERFLOW + "7.649e299", None, np.full(200, 1e-300)),
    ("gaussian", Y_NORMAL, False, False, np.full(200, 1e308)),
    ("gaussian", times(Y_NORMAL, 1e150), True, True, np.full(200, 1e-100)),
    # The scaled-t scale sigma^2 moves with the square of y's units as well
    # (y's spread here is its standard deviation).
    ("scat", times(Y_NORMAL, 1e300), T_OVERFLOW + "7.668e299", None),
    ("scat", one_far(Y_NORMAL, 1e300), T_OVERFLOW + "7.071e298", None),
    ("scat", times(Y_NORMAL, 1e155), T_OVERFLOW + "7.668e154", None),
    ("scat", times(Y_NORMAL, 1e150), True, True),
    ("scat", times(Y_NORMAL, 1e-300), T_UNDERFLOW + "7.668e-301", None),
    ("scat", times(Y_NORMAL, 1e-150), True, True),
    # Squares of y overflow when summed, not the spread's square.
    ("scat", times(Y_NORMAL, 1e154), True, True),
    # Under the inverse link the coefficients move by 1/y: their covariance
    # or lambda leave the range of doubles.  The fit stands, not converged.
    ("Gamma", times(Y_POSITIVE, 1e-300), False, False),
    ("Gamma", times(Y_POSITIVE, 1e300), False, False),
    ("gamma", times(Y_POSITIVE, 1e300), True, True),
    # The quantile fit's covariance moves with the square of y's units.
    ("elf", times(Y_NORMAL, 1e300), False, False),
    ("elf", one_far(Y_NORMAL, 1e300), False, False),
    ("quantile", times(Y_NORMAL, 1e300), False, False),
    ("quasipoisson", times(Y_COUNT, 1e300), False, False),
    # Counts of 1e-300: weights below the factor's resolution, edf_total
    # 0.74 below the two unpenalised columns, intervals of infinite width.
    ("nb", times(Y_COUNT, 1e-300), False, True),
    ("nb", times(Y_COUNT, 1e-5), True, True),
    # Counts scaled far below one: fitted means so small that the data's
    # information is lost to the rounding of the penalty in the inner
    # solve's system, which can no longer be factored short of the optimum
    # (an intercept of -52.3 where it is about -229).  Counts of 1e-10 still
    # reach their optimum.
    ("poisson", times(Y_COUNT, 1e-100), False, True),
    ("poisson", times(Y_COUNT, 1e-30), False, True),
    ("quasipoisson", times(Y_COUNT, 1e-300), False, True),
    ("poisson", times(Y_COUNT, 1e-10), True, True),
]


@pytest.mark.parametrize("family, y, outcome, finite, weights", [row + (None,) * (5 - len(row)) for row in BEYOND_RANGE])
def test_a_model_beyond_the_range_of_doubles_is_never_converged(family, y, outcome, finite, weights):
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as info:
            native.fit(family, X, y, k=10, weights=weights)
        assert str(info.value).startswith(outcome)
        return
    model = native.fit(family, X, y, k=10, weights=weights)
    assert model.converged is outcome
    assert all_finite(model) is finite
    # The fit itself stands: its predictions on the link scale are finite.
    assert np.all(np.isfinite(model.predict(X[:10])))


# ---- the Tweedie power at its clamp -----------------------------------------------------------


def decode_p(v):
    return min(max(1.0 + 1.0 / (1.0 + np.exp(-v)), 1.05), 1.95)


# The power runs to its upper clamp 1.95 on these data; the searched transform
# decoded to 1.9593, 1.9619 and 1.9651 for the three units while every fit and
# criterion used 1.95.
@pytest.mark.parametrize("s", [1e-3, 1.0, 1e3])
def test_tweedie_reports_the_power_and_dispersion_it_used(s):
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(400, 1))
    y = rng.gamma(2.0, np.exp(1 + np.sin(6 * x[:, 0])) / 2.0) ** 1.5 * s
    model = native.fit("tw", x, y, k=10)
    log_phi, p_transform = model.shape_params
    assert decode_p(p_transform) == 1.95
    assert 1.0 + 1.0 / (1.0 + np.exp(-p_transform)) == pytest.approx(1.95, abs=1e-15)
    assert np.exp(log_phi) == pytest.approx(model.scale, rel=1e-14)
    # The criterion at the reported parameters is the one the fit reports.
    at = model.evaluate_reml_at_tweedie(y, x, np.concatenate([model.rho, model.shape_params]), [10])
    assert at["p"] == 1.95 and at["phi"] == pytest.approx(model.scale, rel=1e-12)
    assert at["score"] == pytest.approx(model.reml_value, rel=1e-9)
    loaded = native.FittedGam.deserialize(model.serialize())
    assert np.array_equal(loaded.shape_params, model.shape_params)
    assert np.array_equal(loaded.predict(x[:20]), model.predict(x[:20]))


# ---- shape parameters at the end of their range ------------------------------------------


def near_normal(seed, c):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(400, 1))
    return x, c * (np.sin(2 * np.pi * x[:, 0]) + 0.3 * rng.standard_normal(400))


# On these seeds the t criterion falls all the way to ν → ∞ (the Gaussian
# limit): log(ν − 3) ends at its bound 10 with the gradient still pointing
# past it.  The fit is the Gaussian one (its fitted values to 1e-4 of y's
# range), yet it said converged = False in every unit: the Newton step kept
# asking for a larger ν, and the stall rule read the ν entry of the gradient
# as unfinished work.
@pytest.mark.parametrize("c", [1e-3, 1.0, 100.0])
@pytest.mark.parametrize("seed", [1, 5])
def test_scaled_t_with_nu_at_its_cap_is_converged(seed, c):
    x, y = near_normal(seed, c)
    model = native.fit("scat", x, y, k=10)
    gauss = native.fit("gaussian", x, y, k=10)
    assert model.shape_params[1] == 10.0
    assert model.converged
    assert np.abs(model.predict(x) - gauss.predict(x)).max() < 1e-4 * np.ptp(y)
    assert model.edf_total == pytest.approx(gauss.edf_total, abs=1e-3)


# A model of parametric terms alone has no penalty: its edf is p, up to the
# mismatch of the summaries' factor (the inner solve's last step) and the
# weights at the final means, which reached 2e-5·p here and failed a check
# meant for fits whose weights fell below the factor's resolution (edf short
# by a third of p): converged = False on 9 of these 20 fits at their optimum.
@pytest.mark.parametrize("seed", range(20))
def test_negative_binomial_of_parametric_terms_is_converged(seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(500)
    mu = np.exp(0.5 + 0.3 * x)
    y = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    model = native.fit_additive("nb", x[:, None], y, [(0, "parametric")])
    assert model.converged
    assert model.edf_total == pytest.approx(2.0, abs=1e-3)
