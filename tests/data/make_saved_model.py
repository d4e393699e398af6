"""Writes the saved-model compatibility fixtures beside this script:

    saved_model_v2.bin       FittedGam.serialize() of the model below
    saved_model_v2.json      FittedGam.serialize_json() of the same model
    saved_model_v2_expected.json   its attributes and predictions at fixed new rows

The fixtures record what this version of quarn saves; later versions must keep
loading them (tests/python/test_persist.py). Run by hand only, after a change
that deliberately alters the saved forms:

    .venv/bin/python tests/data/make_saved_model.py
"""

import json
import pathlib

import numpy as np

import quarn._quarn_native as native

HERE = pathlib.Path(__file__).resolve().parent

# Every term kind once, a Poisson response (log link).
TERMS = [
    (0, "cr", 6),
    (1, "cr_stable", 5),
    (2, "re"),
    ((3, 4), "te", (3, 4)),
    ((5, 6, 7), "te_multi", (3, 3, 3)),
    ((0, 1), "ti", (3, 3)),
    ((8, 9), "tp", 6),
    (10, "linear"),
]


def data():
    rng = np.random.default_rng(20261214)
    n = 300
    x = rng.uniform(0, 1, (n, 11))
    x[:, 2] = rng.integers(0, 4, n)
    eta = 0.5 + np.sin(2 * np.pi * x[:, 0]) + 0.3 * x[:, 1] + 0.2 * x[:, 2] + x[:, 3] * x[:, 4] + 0.4 * x[:, 10]
    y = rng.poisson(np.exp(eta)).astype(float)
    x_new = np.tile(np.linspace(-0.1, 1.1, 9)[:, None], (1, 11))
    x_new[:, 2] = np.arange(9) % 5  # level 4 was never seen: an all-zero block row
    return x, y, x_new


def main():
    x, y, x_new = data()
    model = native.fit_additive("poisson", x, y, TERMS)
    (HERE / "saved_model_v2.bin").write_bytes(model.serialize())
    (HERE / "saved_model_v2.json").write_text(model.serialize_json())
    expected = {
        "x_new": x_new.tolist(),
        "predict": model.predict(x_new).tolist(),
        "predict_response": model.predict_response(x_new).tolist(),
        "beta": model.beta.tolist(),
        "rho": model.rho.tolist(),
        "predict_ci_link": [a.tolist() for a in model.predict_ci(x_new, scale="link")],
        "scale": model.scale,
        "edf_total": model.edf_total,
        "n": model.n,
        "converged": model.converged,
        "reml_value": model.reml_value,
        "term_col_ranges": model.term_col_ranges(),
        "fit_stats": model.fit_stats,
    }
    (HERE / "saved_model_v2_expected.json").write_text(json.dumps(expected) + "\n")


if __name__ == "__main__":
    main()
