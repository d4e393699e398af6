"""Saving and restoring FittedGam: byte buffer, JSON text, pickling and copies of
every family and term kind; the committed saved model of this version; the
refusals of damaged and hostile inputs with their exact messages."""

import copy
import json
import math
import pathlib
import pickle
import struct

import numpy as np
import pytest

import quarn._quarn_native as native

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
RNG = np.random.default_rng(15)
N = 200
X = RNG.uniform(0.0, 1.0, size=(N, 6))
X[:, 3] = RNG.integers(0, 4, N)
F = np.sin(2.0 * np.pi * X[:, 0]) + 0.5 * X[:, 1]
X_NEW = np.tile(np.linspace(-0.1, 1.1, 13)[:, None], (1, 6))
X_NEW[:, 3] = np.arange(13) % 5

RESPONSES = {
    "gaussian": F + RNG.normal(0.0, 0.3, N),
    "poisson": RNG.poisson(np.exp(0.5 + F)).astype(float),
    "quasipoisson": RNG.poisson(np.exp(0.5 + F)).astype(float),
    "bernoulli": (RNG.uniform(size=N) < 1.0 / (1.0 + np.exp(-F))).astype(float),
    "quasibinomial": (RNG.uniform(size=N) < 1.0 / (1.0 + np.exp(-F))).astype(float),
    "Gamma": RNG.gamma(5.0, np.exp(0.3 * F) / 5.0),
    "gamma": RNG.gamma(5.0, np.exp(0.3 * F) / 5.0),
    "inverse_gaussian": RNG.wald(np.exp(0.2 * F), 20.0),
}

ALL_TERMS = [
    (0, "cr", 6),
    (1, "cr_stable", 5),
    (3, "re"),
    ((4, 5), "te", (3, 3)),
    ((0, 1), "ti", (3, 3)),
    (2, "linear"),
]
MULTI_TERMS = [((0, 1, 2), "te_multi", (3, 3, 3)), (3, "re")]
TP_TERMS = [((0, 1), "tp", 8), (2, "parametric")]


def fit_model(family, kind):
    y = RESPONSES[family]
    if kind == "single":
        return native.fit(family, X, y, k=8)
    if kind == "single_re":
        return native.fit(family, X[:, 3:], y, design="re")
    terms = {"all": ALL_TERMS, "multi": MULTI_TERMS, "tp": TP_TERMS}[kind]
    return native.fit_additive(family, X, y, terms)


MODEL_CASES = [(f, "single") for f in RESPONSES] + [
    ("gaussian", "all"),
    ("poisson", "all"),
    ("bernoulli", "multi"),
    ("gaussian", "tp"),
    ("Gamma", "single_re"),
]


@pytest.fixture(scope="module", params=MODEL_CASES, ids=lambda c: f"{c[0]}-{c[1]}")
def model(request):
    return fit_model(*request.param)


def bits(value):
    return struct.pack("<d", value)


def assert_same_model(a, b, exact=True):
    for name in ["beta", "rho", "lambda", "edf_per_term", "shape_params"]:
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes(), name
    assert a.vcov().tobytes() == b.vcov().tobytes()
    for name in ["scale", "edf_total", "reml_value"]:
        assert bits(getattr(a, name)) == bits(getattr(b, name)), name
    for name in ["n", "n_iters", "converged", "fit_stats"]:
        assert getattr(a, name) == getattr(b, name), name
    assert a.term_col_ranges() == b.term_col_ranges()
    for method in ["predict", "predict_response"]:
        np.testing.assert_array_equal(getattr(a, method)(X_NEW), getattr(b, method)(X_NEW))
    for x, y in zip(a.predict_ci(X_NEW), b.predict_ci(X_NEW)):
        np.testing.assert_array_equal(x, y)


# ---- round trips ----------------------------------------------------------------------


def test_byte_buffer_round_trip(model):
    buffer = model.serialize()
    assert isinstance(buffer, bytes)
    assert buffer[:9] == b"QUARN\x02\x00\x00\x00"
    assert int.from_bytes(buffer[9:17], "little") == len(buffer) - 17
    back = native.FittedGam.deserialize(buffer)
    assert type(back) is native.FittedGam and back is not model
    assert_same_model(model, back)
    assert back.serialize() == buffer


def test_json_round_trip(model):
    text = model.serialize_json()
    assert isinstance(text, str) and text.isascii()
    assert json.loads(text).keys() >= {"beta", "predictor", "link_kind"}
    assert " " not in text and "\n" not in text
    back = native.FittedGam.deserialize_json(s=text)
    # Reals are read correctly rounded, so the text restores every bit.
    assert_same_model(model, back)
    assert back.serialize() == model.serialize()
    assert back.serialize_json() == text


@pytest.mark.parametrize("how", ["pickle", "deepcopy", "copy"])
def test_pickling_and_copies_are_independent(model, how):
    clone = {
        "pickle": lambda m: pickle.loads(pickle.dumps(m, protocol=pickle.HIGHEST_PROTOCOL)),
        "deepcopy": copy.deepcopy,
        "copy": copy.copy,
    }[how](model)
    assert type(clone) is native.FittedGam and clone is not model
    assert_same_model(model, clone)
    before = model.beta
    clone.shift_intercept(1.5)
    np.testing.assert_array_equal(model.beta, before)
    assert clone.beta[0] == before[0] + 1.5


def test_reduce_returns_the_class_loader_and_the_buffer(model):
    loader, args = model.__reduce__()
    assert loader == native.FittedGam.deserialize
    assert args == (model.serialize(),)


def test_shifted_intercept_is_saved(model):
    shifted = native.FittedGam.deserialize(model.serialize())
    shifted.shift_intercept(-0.25)
    for back in [native.FittedGam.deserialize(shifted.serialize()), native.FittedGam.deserialize_json(shifted.serialize_json())]:
        np.testing.assert_array_equal(back.beta, shifted.beta)


def test_link_and_family_predictions_survive(model):
    text = json.loads(model.serialize_json())
    assert text["link_kind"] in {"Identity", "Log", "Logit", "Inverse"}
    assert list(text) == [
        "beta", "rho", "lambda", "scale", "edf_total", "edf_per_term", "n", "n_iters", "converged",
        "reml_value", "predictor", "vcov", "link_kind", "shape_params", "stats",
    ]  # fmt: skip


def test_saving_while_exclusively_borrowed_is_refused():
    m = fit_model("gaussian", "single")

    class Delta:
        def __float__(self):
            for save in [m.serialize, m.serialize_json, m.__reduce__]:
                with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                    save()
            return 0.0

    m.shift_intercept(Delta())


# ---- non-finite values ------------------------------------------------------------------


def with_scale(model, value):
    """The model's buffer with `scale` replaced (its offset follows beta, rho, lambda)."""
    buffer = bytearray(model.serialize())
    at = 17 + (17 + 8 * model.beta.size) + 2 * (17 + 8 * model.rho.size)
    buffer[at : at + 8] = struct.pack("<d", value)
    return bytes(buffer)


def test_nan_scale_keeps_its_bits_in_bytes_and_becomes_null_in_json():
    m = fit_model("gaussian", "single")
    payload_nan = struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\xff")[0]
    loaded = native.FittedGam.deserialize(with_scale(m, payload_nan))
    assert bits(loaded.scale) == bits(payload_nan)
    text = loaded.serialize_json()
    assert '"scale":null' in text
    assert math.isnan(native.FittedGam.deserialize_json(text).scale)


# ---- the committed saved model -------------------------------------------------------------


# Saved before tp terms carried a coordinate scale, then with it while ti terms
# still centred the product of their centred margins again, and as saved now
# (the ti product used whole); tests/data/make_saved_model.py says how they
# were made.
FIXTURES = ["saved_model_v2", "saved_model_v2_tp_scale", "saved_model_v2_ti"]


def committed(stem, form):
    if form == "bytes":
        return (DATA / f"{stem}.bin").read_bytes()
    return (DATA / f"{stem}.json").read_text()


def load(stem, form):
    if form == "bytes":
        return native.FittedGam.deserialize(committed(stem, form))
    return native.FittedGam.deserialize_json(committed(stem, form))


@pytest.mark.parametrize("stem", FIXTURES)
@pytest.mark.parametrize("form", ["bytes", "json"])
def test_committed_saved_model_still_loads(stem, form):
    expected = json.loads((DATA / f"{stem}_expected.json").read_text())
    m = load(stem, form)
    # Stored values come back exactly.
    assert m.beta.tolist() == expected["beta"]
    assert m.rho.tolist() == expected["rho"]
    for name in ["scale", "edf_total", "n", "converged", "reml_value", "fit_stats"]:
        assert getattr(m, name) == expected[name], name
    assert [list(r) for r in m.term_col_ranges()] == expected["term_col_ranges"]
    # Predictions are recomputed, possibly by other BLAS kernels: agreement to
    # rounding, relative to the size of the linear predictor.
    x_new = np.array(expected["x_new"])
    eta = np.array(expected["predict"])
    tol = 1e-12 * max(1.0, np.abs(eta).max())
    np.testing.assert_allclose(m.predict(x_new), eta, rtol=0, atol=tol)
    np.testing.assert_allclose(m.predict_response(x_new), expected["predict_response"], rtol=1e-12)
    for got, want in zip(m.predict_ci(x_new, scale="link"), expected["predict_ci_link"]):
        np.testing.assert_allclose(got, want, rtol=0, atol=tol)
    # Saved again, each form is the committed one to the byte: a model saved
    # without the coordinate scale is not given one.
    assert (m.serialize() if form == "bytes" else m.serialize_json()) == committed(stem, form)
    assert ("coord_scale" in m.serialize_json()) == (stem != "saved_model_v2")


@pytest.mark.parametrize("stem", FIXTURES)
def test_committed_forms_agree(stem):
    assert load(stem, "bytes").serialize() == load(stem, "json").serialize()


def ti_record(doc):
    terms = doc["predictor"]["Additive"]["term_predictors"]
    return next(t["TensorMulti"] for t in terms if "TensorMulti" in t and t["TensorMulti"]["margin_centrings"][0])


@pytest.mark.parametrize("stem", FIXTURES)
def test_committed_ti_term_keeps_its_centring(stem):
    # The fixtures' ti term has margins of 3 knots: a product of 2 x 2 columns,
    # centred again (4 x 3) in the older files and used whole (the 4 x 4
    # identity) in the current one; its columns follow the stored centring.
    ti = ti_record(json.loads(committed(stem, "json")))
    whole = stem == "saved_model_v2_ti"
    assert ti["centring"]["dim"] == [4, 4 if whole else 3]
    if whole:
        assert ti["centring"]["data"] == np.eye(4).ravel().tolist()
    first, end = load(stem, "bytes").term_col_ranges()[5]
    assert end - first == (4 if whole else 3)


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda z: z["data"].__setitem__(1, 1e-300), "stored centring is 4 x 4 but not the identity"),
        (lambda z: z.update(dim=[4, 2], data=z["data"][:8]), "stored centring is 4 x 2, expected 4 x 3 or 4 x 4"),
    ],
    ids=["not_identity", "shape"],
)
def test_damaged_ti_centring_is_refused(edit, message):
    doc = json.loads(committed("saved_model_v2_ti", "json"))
    edit(ti_record(doc)["centring"])
    with pytest.raises(ValueError) as info:
        native.FittedGam.deserialize_json(json.dumps(doc))
    assert str(info.value) == f"FittedGam.deserialize_json: TensorMultiPredictor: {message}"
    # The byte form of the same model is refused with the same reason: the ti
    # centring is the last 4 x 4 identity written (the te term's xp_b before it).
    buffer = bytearray(committed("saved_model_v2_ti", "bytes"))
    identity = struct.pack("<3Q", 4, 4, 16) + struct.pack("<16d", *np.eye(4).ravel())
    at = buffer.rindex(identity)
    if message.endswith("identity"):
        buffer[at + 32 : at + 40] = struct.pack("<d", 1e-300)
    else:
        buffer[at + 8 : at + 16] = struct.pack("<Q", 2)
        buffer[at + 16 : at + 24] = struct.pack("<Q", 8)
        del buffer[at + 24 + 64 : at + 24 + 128]
        buffer[9:17] = struct.pack("<Q", len(buffer) - 17)
    with pytest.raises(ValueError) as info:
        native.FittedGam.deserialize(bytes(buffer))
    assert str(info.value) == f"FittedGam.deserialize: TensorMultiPredictor: {message}"


# ---- refusals ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def buffer():
    return fit_model("gaussian", "single").serialize()


def patched(buffer, at, raw):
    b = bytearray(buffer)
    b[at : at + len(raw)] = raw
    return bytes(b)


BYTE_CASES = [
    ("empty", lambda b: b"", "buffer too short (0 < 17 header bytes)"),
    ("sixteen", lambda b: b[:16], "buffer too short (16 < 17 header bytes)"),
    ("magic", lambda b: b"X" + b[1:], "bad magic; expected [81, 85, 65, 82, 78], got [88, 85, 65, 82, 78]"),
    (
        "version3",
        lambda b: patched(b, 5, (3).to_bytes(4, "little")),
        "unsupported format_version=3 (this build expects 2). Re-serialize with a matching quarn release, or roll a migration.",
    ),
    ("overflow", lambda b: patched(b, 9, (2**64 - 17).to_bytes(8, "little")), "length overflow"),
    (
        "truncated",
        lambda b: b[:-1],
        lambda b: f"truncated body (have {len(b) - 18} bytes, header says {len(b) - 17} payload bytes follow the 17-byte header)",
    ),
    ("appended", lambda b: b + b"\x00\x00", lambda b: f"2 trailing bytes after the {len(b) - 17}-byte body"),
    (
        "header_only",
        lambda b: patched(b[:17], 9, bytes(8)),
        "binary decode failed: io error: unexpected end of file",
    ),
    ("array_version", lambda b: patched(b, 17, b"\x02"), "binary decode failed: unknown array version: 2"),
]


@pytest.mark.parametrize("name, damage, message", BYTE_CASES, ids=[c[0] for c in BYTE_CASES])
def test_damaged_buffers_raise_value_error(buffer, name, damage, message):
    text = message(buffer) if callable(message) else message
    with pytest.raises(ValueError) as info:
        native.FittedGam.deserialize(damage(buffer))
    assert str(info.value) == "FittedGam.deserialize: " + text


@pytest.mark.parametrize("value", [bytearray(b"QUARN"), memoryview(b"QUARN"), "QUARN", None])
def test_deserialize_takes_only_bytes(value):
    with pytest.raises(TypeError, match=r"^argument 'bytes': '\w+' object cannot be cast as 'bytes'$"):
        native.FittedGam.deserialize(value)


def test_loader_binding_errors():
    with pytest.raises(TypeError):
        native.FittedGam.deserialize()
    with pytest.raises(TypeError):
        native.FittedGam.deserialize_json(b"{}")
    with pytest.raises(UnicodeEncodeError):
        native.FittedGam.deserialize_json("\ud800")


JSON_CASES = [
    ("", 1, 0, "EOF while parsing a value"),
    ("{}", 1, 2, "missing field `beta`"),
    ("[]", 1, 2, "invalid length 0, expected struct FittedGam with 15 elements"),
    ("null", 1, 4, "invalid type: null, expected struct FittedGam"),
    ('{\n "beta": trux}', 2, 13, "expected ident"),
    ('{\n "beta": tru', 2, 12, "EOF while parsing a value"),
    ('{"beta":{"v":1,"dim":[3],"data":[1.0,2.0]}}', 1, 42, "data and dimension must match in size"),
    ('{"beta":{"v":1,"dim":[1,1],"data":[1.0]}}', 1, 25, "trailing characters"),
    ('{"beta":{"v":1,"w":0}}', 1, 18, "unknown field `w`, expected one of `v`, `dim`, `data`"),
    ('{"n":-1}', 1, 7, "invalid value: integer `-1`, expected u64"),
    ('{"n":5.0}', 1, 8, "invalid type: floating point `5.0`, expected u64"),
]


@pytest.mark.parametrize("text, line, column, detail", JSON_CASES)
def test_bad_json_raises_value_error_with_its_place(text, line, column, detail):
    with pytest.raises(ValueError) as info:
        native.FittedGam.deserialize_json(text)
    assert str(info.value) == (
        f"FittedGam.deserialize_json: parse failed at line {line}, column {column}: "
        f"{detail} at line {line} column {column}"
    )


def test_json_edits_of_a_real_model(model):
    text = model.serialize_json()
    doc = json.loads(text)
    doc["link_kind"] = "logit"
    with pytest.raises(ValueError, match="unknown variant `logit`, expected one of `Identity`, `Log`, `Logit`, `Inverse`"):
        native.FittedGam.deserialize_json(json.dumps(doc))
    doc["link_kind"] = {"Logit": None}
    assert '"link_kind":"Logit"' in native.FittedGam.deserialize_json(json.dumps(doc)).serialize_json()
    del doc["shape_params"], doc["stats"]
    doc["note"] = [[[{"any": None}]]]
    loaded = native.FittedGam.deserialize_json(json.dumps(doc, indent=2))
    assert loaded.shape_params.size == 0 and loaded.fit_stats["outer_iterations"] == 0
    np.testing.assert_array_equal(loaded.beta, model.beta)
    with pytest.raises(ValueError, match="trailing characters"):
        native.FittedGam.deserialize_json(text + " 1")


def test_inconsistent_saved_model_is_refused_at_load():
    m = fit_model("gaussian", "single")
    doc = json.loads(m.serialize_json())
    doc["beta"]["dim"] = [doc["beta"]["dim"][0] - 1]
    doc["beta"]["data"] = doc["beta"]["data"][:-1]
    with pytest.raises(ValueError) as info:
        native.FittedGam.deserialize_json(json.dumps(doc))
    p = m.beta.size
    assert str(info.value) == (
        f"FittedGam.deserialize_json: the stored predictor builds {p} columns but beta has {p - 1} coefficients"
    )
