"""The outer search ends at the optimum whatever the size of the score.

A Poisson fit of 20000 rows has a REML score of about -3.5e4 nats; tests
relative to |V| alone let the search stop at a gradient of 0.02 and refuse
decreases below 3.5e-6, so the default search ended 8e-5 (relative) away in
edf from where a thousandfold tighter tolerance ends.  The default search must
return the tight search's point.
"""

import numpy as np
import pytest

import quarn._quarn_native as native


def wiggly_counts(n, terms, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, terms))
    f = sum(np.sin((j + 1) * np.pi * x[:, j]) / (j + 1) for j in range(terms))
    return x, rng.poisson(np.exp(0.5 + f)).astype(float)


@pytest.fixture
def tight_then_default():
    def fit_both(x, y, terms):
        native.set_outer_tuning_override(grad_tol=5e-10, reml_tol=1e-10)
        try:
            tight = native.fit_additive("poisson", x, y, terms)
        finally:
            native.set_outer_tuning_override(None)
        return native.fit_additive("poisson", x, y, terms), tight

    return fit_both


@pytest.mark.parametrize("n, nterms", [(20000, 3), (20000, 10)])
def test_default_search_reaches_the_tight_optimum(tight_then_default, n, nterms):
    x, y = wiggly_counts(n, nterms)
    default, tight = tight_then_default(x, y, [(j, "cr", 10) for j in range(nterms)])
    assert default.converged and tight.converged
    assert abs(default.reml_value) > 2e4  # a score far beyond the size the tests are relative to
    assert default.edf_total == pytest.approx(tight.edf_total, rel=2e-5)
    # The tight search cannot end lower by more than a decrease the default
    # search's gradient test (1e-3 nats per unit of ρ) leaves.
    assert default.reml_value - tight.reml_value < 1e-4
