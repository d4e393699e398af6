"""Random draws that NumPy does not provide, shared by the tests."""

import numpy as np


def tweedie_sample(mu, p, phi, rng):
    """Compound Poisson-gamma draws with mean mu, power p and dispersion phi
    (mu an array)."""
    lam = mu ** (2.0 - p) / (phi * (2.0 - p))
    shape = (2.0 - p) / (p - 1.0)
    scale = phi * (p - 1.0) * mu ** (p - 1.0)
    counts = rng.poisson(lam)
    return np.array([rng.gamma(shape * c, s) if c > 0 else 0.0 for c, s in zip(counts, scale)])
