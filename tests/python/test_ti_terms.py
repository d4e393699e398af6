"""ti terms: the interaction of centred margins, used whole.

Each ti margin is centred on the fitting rows, which separates the term from the
intercept and from the main effects of its covariates; the product of the
centred margins is not centred again, so main effects beside ti interactions
span the full tensor product (te) over the same margins, at the fitting rows
and at any new rows, and fit an interaction as well as te does.
"""

import numpy as np
import pytest

import quarn._quarn_native as native

RNG = np.random.default_rng(43)
X3 = RNG.uniform(0.0, 1.0, (400, 3)) * np.array([1.0, 50.0, 1e-3]) + np.array([0.0, -20.0, 7.0])
Y3 = np.sin(2.0 * np.pi * X3[:, 0]) * np.cos(X3[:, 1] / 10.0) + RNG.normal(0.0, 0.3, 400)


def span_residual(a, b):
    """Largest relative distance of a column of b from the column span of a,
    which must be of full column rank."""
    u, s, _ = np.linalg.svd(a, full_matrices=False)
    assert s[-1] > 1e-8 * s[0]
    residual = b - u @ (u.T @ b)
    return (np.linalg.norm(residual, axis=0) / np.linalg.norm(b, axis=0)).max()


# Main effects beside every ti interaction over the same margins, and the
# full tensor product: two margins (te), three (te_multi).
SPANS = [
    ([(0, "cr", 5), (1, "cr", 5), ((0, 1), "ti", (5, 5))], [((0, 1), "te", (5, 5))], [16]),
    ([(0, "cr", 4), (1, "cr", 5), (2, "cr", 3), ((0, 1), "ti", (4, 5)), ((0, 2), "ti", (4, 3)),
      ((1, 2), "ti", (5, 3)), ((0, 1, 2), "ti", (4, 5, 3))],
     [((0, 1, 2), "te_multi", (4, 5, 3))], [12, 6, 8, 24]),
]  # fmt: skip


@pytest.mark.parametrize("anova, full, ti_widths", SPANS, ids=["two_margins", "three_margins"])
def test_main_effects_and_ti_span_the_tensor_product(anova, full, ti_widths):
    a = native.fit_additive("gaussian", X3, Y3, anova)
    t = native.fit_additive("gaussian", X3, Y3, full)
    # A ti term has prod(k_i - 1) columns: the product of its centred margins.
    ranges = a.term_col_ranges()
    assert [end - first for first, end in ranges[-len(ti_widths) :]] == ti_widths
    assert a.beta.size == t.beta.size
    # At the fitting rows and beyond them (the margins continue linearly).
    lo, hi = X3.min(axis=0), X3.max(axis=0)
    grid = lo + (hi - lo) * np.linspace(-0.2, 1.2, 9)[:, None]
    new = np.array(np.meshgrid(*grid.T)).reshape(3, -1).T
    for x in (X3, new):
        assert span_residual(a.evaluate_lpmatrix(x), t.evaluate_lpmatrix(x)) < 1e-9
    # The same functions: the unpenalised least-squares fits agree everywhere.
    coef_a = np.linalg.lstsq(a.evaluate_lpmatrix(X3), Y3, rcond=None)[0]
    coef_t = np.linalg.lstsq(t.evaluate_lpmatrix(X3), Y3, rcond=None)[0]
    np.testing.assert_allclose(a.evaluate_lpmatrix(new) @ coef_a, t.evaluate_lpmatrix(new) @ coef_t,
                               atol=1e-8 * np.abs(Y3).max())  # fmt: skip


# n = 1000, x ~ U(0, 1)^2, y = f + N(0, 0.3^2); root mean square error against f
# on a 12 x 12 grid, s(x0) + s(x1) + ti(x0, x1) against te(x0, x1), (5, 5) margins.
FUNCTIONS = {
    "sin_sin": lambda a, b: np.sin(2.0 * np.pi * a) * np.sin(2.0 * np.pi * b),
    "cos_product": lambda a, b: np.cos(3.0 * a * b),
}
GRID = np.array(np.meshgrid(np.linspace(0, 1, 12), np.linspace(0, 1, 12))).reshape(2, -1).T


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_interaction_fits_as_well_as_te(name):
    f = FUNCTIONS[name]
    errors = {"ti": [], "te": []}
    for seed in range(8):
        rng = np.random.default_rng(1000 + seed)
        x = rng.uniform(0.0, 1.0, (1000, 2))
        y = f(x[:, 0], x[:, 1]) + rng.normal(0.0, 0.3, 1000)
        for key, terms in [("ti", [(0, "cr", 5), (1, "cr", 5), ((0, 1), "ti", (5, 5))]),
                           ("te", [((0, 1), "te", (5, 5))])]:  # fmt: skip
            model = native.fit_additive("gaussian", x, y, terms)
            assert model.converged
            errors[key].append(np.sqrt(np.mean((model.predict(GRID) - f(GRID[:, 0], GRID[:, 1])) ** 2)))
    ratio = np.mean(errors["ti"]) / np.mean(errors["te"])
    # Ratios of the mean errors: 0.93 (sin_sin) and 1.04 (cos_product) over
    # these eight seeds, 0.91 and 1.05 over twenty, single seeds 0.77–1.27;
    # with the product of the centred margins centred again they were 2.9 and
    # 1.5 times te's.  Eight seeds hold the mean of either well within 10%.
    assert ratio < 1.10
