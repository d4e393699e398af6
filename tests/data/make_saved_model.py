"""Writes saved-model compatibility fixtures beside this script.

    saved_model_v2.bin, saved_model_v2.json, saved_model_v2_expected.json
        the model below as saved before tp terms carried a coordinate scale:
        written by that release and never rewritten (this version would add
        the scale), kept to show that such files load and predict as before
    saved_model_v2_tp_scale.bin, .json, _expected.json
        the same model with its tp term's coordinate scale (an extension after
        the last field of the byte form, the "coord_scale" member in the JSON
        form), as saved while a ti term still centred the product of its
        centred margins again (its stored centring W x (W - 1)): written by
        that release and never rewritten, kept to show that such ti terms load
        and predict from their own centring
    saved_model_v2_ti.bin, .json, _expected.json
        the same model as saved while the byte form had no checksum (format
        version 2): the ti term uses the product of its centred margins whole,
        its stored centring the W x W identity; written by that release and
        never rewritten (this version writes format version 3, the same body
        followed by a CRC-32C of the bytes before it)

Each fixture holds FittedGam.serialize(), FittedGam.serialize_json() and the
model's attributes and predictions at fixed new rows. Later versions must keep
loading them (tests/python/test_persist.py); the fuzzers start from them. Run
by hand only, after a change that deliberately alters the saved forms, with
a new stem for the files it writes:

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


def main(stem="saved_model_v3"):
    x, y, x_new = data()
    model = native.fit_additive("poisson", x, y, TERMS)
    (HERE / f"{stem}.bin").write_bytes(model.serialize())
    (HERE / f"{stem}.json").write_text(model.serialize_json())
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
    (HERE / f"{stem}_expected.json").write_text(json.dumps(expected) + "\n")


if __name__ == "__main__":
    main()
