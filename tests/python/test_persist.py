"""Saving and restoring FittedGam: byte buffer, JSON text, pickling and copies of
every family and term kind; the committed saved model of this version; the
refusals of damaged and hostile inputs with their exact messages."""

import copy
import json
import math
import pathlib
import pickle
import re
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


def _crc32c_table():
    table = []
    for b in range(256):
        c = b
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for byte in data:
        c = (c >> 8) ^ CRC32C_TABLE[(c ^ byte) & 0xFF]
    return c ^ 0xFFFFFFFF


def sealed(buffer):
    """A version-3 buffer whose checksum is made to fit its (edited) bytes."""
    return buffer[:-4] + crc32c(buffer[:-4]).to_bytes(4, "little")


def unsealed(buffer):
    """A version-3 buffer as saved before the checksum: version 2, no checksum."""
    return buffer[:5] + (2).to_bytes(4, "little") + buffer[9:-4]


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
    assert buffer[:9] == b"QUARN\x03\x00\x00\x00"
    assert int.from_bytes(buffer[9:17], "little") == len(buffer) - 21
    assert int.from_bytes(buffer[-4:], "little") == crc32c(buffer[:-4])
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
    """The model's buffer with `scale` replaced (its offset follows beta, rho,
    lambda) and marked not converged, as a fit that ends without a dispersion
    saves it."""
    buffer = bytearray(model.serialize())
    at = 17 + (17 + 8 * model.beta.size) + 2 * (17 + 8 * model.rho.size)
    buffer[at : at + 8] = struct.pack("<d", value)
    converged_at = at + 16 + (17 + 8 * model.rho.size) + 16
    assert buffer[converged_at] == 1
    buffer[converged_at] = 0
    return sealed(bytes(buffer))


def test_nan_scale_keeps_its_bits_in_bytes_and_becomes_null_in_json():
    m = fit_model("gaussian", "single")
    payload_nan = struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\xff")[0]
    loaded = native.FittedGam.deserialize(with_scale(m, payload_nan))
    assert loaded.converged is False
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
    # Saved again, each form is the committed one to the byte (the byte form
    # now with version 3 and its checksum): a model saved without the
    # coordinate scale is not given one.
    if form == "bytes":
        again = m.serialize()
        assert again[5:9] == (3).to_bytes(4, "little")
        assert unsealed(again) == committed(stem, form)
        assert int.from_bytes(again[-4:], "little") == crc32c(again[:-4])
    else:
        assert m.serialize_json() == committed(stem, form)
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
    """A saved model in the form without a checksum, so that each edit below
    reaches the frame tests and the decoder."""
    return unsealed(fit_model("gaussian", "single").serialize())


def patched(buffer, at, raw):
    b = bytearray(buffer)
    b[at : at + len(raw)] = raw
    return bytes(b)


BYTE_CASES = [
    ("empty", lambda b: b"", "buffer too short (0 < 17 header bytes)"),
    ("sixteen", lambda b: b[:16], "buffer too short (16 < 17 header bytes)"),
    ("magic", lambda b: b"X" + b[1:], "bad magic; expected [81, 85, 65, 82, 78], got [88, 85, 65, 82, 78]"),
    (
        "version4",
        lambda b: patched(b, 5, (4).to_bytes(4, "little")),
        "unsupported format_version=4 (this build expects 3, or 2 without a checksum). Re-serialize with a matching "
        "quarn release, or roll a migration.",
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


# ---- the checksum of the byte form -------------------------------------------------------


def test_damaged_buffer_is_refused_as_damaged():
    good = fit_model("gaussian", "single").serialize()
    for damaged in [good[:40] + bytes([good[40] ^ 4]) + good[41:], good[:-1], good + b"\x00"]:
        with pytest.raises(ValueError) as info:
            native.FittedGam.deserialize(damaged)
        n = len(damaged) - 4
        stored = int.from_bytes(damaged[-4:], "little")
        assert str(info.value) == (
            f"FittedGam.deserialize: the model is damaged: its CRC-32C checksum 0x{stored:08x} does not match "
            f"0x{crc32c(damaged[:-4]):08x}, that of the {n} bytes before it"
        )


def test_pickled_model_with_a_flipped_bit_is_refused():
    m = fit_model("bernoulli", "single")
    dumped = bytearray(pickle.dumps(m))
    at = dumped.index(m.serialize()) + 200
    dumped[at] ^= 0x01
    with pytest.raises(ValueError, match="^FittedGam.deserialize: the model is damaged: "):
        pickle.loads(bytes(dumped))


def test_no_single_bit_flip_of_a_saved_model_loads():
    # Every bit of a small real model's buffer, flipped in turn: none loads.
    # Flips of the magic or the version are refused by them (a version of 2
    # leaves the checksum as 4 trailing bytes), every other by the checksum.
    y = RESPONSES["poisson"]
    good = native.fit("poisson", X[:60], y[:60], k=4).serialize()
    outcomes = {}
    for at in range(len(good)):
        for bit in range(8):
            damaged = good[:at] + bytes([good[at] ^ (1 << bit)]) + good[at + 1 :]
            with pytest.raises(ValueError) as info:
                native.FittedGam.deserialize(damaged)
            words = str(info.value).removeprefix("FittedGam.deserialize: ")
            kind = next(k for k in ["bad magic", "unsupported format_version", "4 trailing bytes", "the model is damaged"] if words.startswith(k))
            outcomes[kind] = outcomes.get(kind, 0) + 1
    assert outcomes == {
        "bad magic": 40,
        "unsupported format_version": 31,
        "4 trailing bytes": 1,
        "the model is damaged": 8 * (len(good) - 9),
    }


# ---- the values a loaded model must hold, both forms ---------------------------------------


def terms_of(doc):
    return doc["predictor"]["Additive"]["term_predictors"]


def packed(values):
    return struct.pack(f"<{len(values)}d", *[math.nan if v is None else v for v in values])


class Edit:
    """One damage of a saved model: applied to its JSON document, and to its
    byte buffer by replacing the bytes of the values it changes (found once
    in the buffer) and refitting the checksum."""

    def __init__(self, doc, buffer):
        self.doc, self.buffer = doc, bytearray(buffer)

    def replace(self, old, new, last=False):
        at = self.buffer.rindex(old) if last else self.buffer.index(old)
        assert last or self.buffer.count(old) == 1
        self.buffer[at : at + len(old)] = new

    def entry(self, array, index, json_value, byte_value=None):
        old = packed(array["data"])
        array["data"][index] = json_value
        new = list(array["data"])
        new[index] = json_value if byte_value is None else byte_value
        self.replace(old, packed(new))

    def real(self, key, value):
        self.replace(bits(self.doc[key]), bits(value))
        self.doc[key] = value

    def link(self, name):
        names = ["Identity", "Log", "Logit", "Inverse"]
        vcov = packed(self.doc["vcov"]["data"])
        self.replace(vcov + struct.pack("<I", names.index(self.doc["link_kind"])), vcov + struct.pack("<I", names.index(name)))
        self.doc["link_kind"] = name


def scale_to(value):
    return lambda e: e.real("scale", value)


# (model, damage, words after the loader's prefix; a pair when the JSON text,
# which carries non-finite reals as null, reads the damage as NaN)
VALUE_CASES = [
    ("cr_knot_inf", "all", lambda e: e.entry(terms_of(e.doc)[0]["Cr"]["knots"], 2, None, math.inf),
     ("CrPredictor: stored knots holds inf at entry 2", "CrPredictor: stored knots holds NaN at entry 2")),
    ("cr_centring_nan", "all", lambda e: e.entry(terms_of(e.doc)[0]["Cr"]["centring"], 7, None),
     "CrPredictor: stored centring holds NaN at row 1, column 2"),
    ("cr_stable_reparam_v_nan", "all", lambda e: e.entry(terms_of(e.doc)[1]["CrStable"]["reparam_v"], 0, None),
     "CrStablePredictor: stored reparam_v holds NaN at row 0, column 0"),
    ("te_centring_nan", "all", lambda e: e.entry(terms_of(e.doc)[3]["Tensor"]["centring"], 4, None),
     "TensorPredictor: stored centring holds NaN at row 0, column 4"),
    ("ti_margin_centring_nan", "all", lambda e: e.entry(terms_of(e.doc)[4]["TensorMulti"]["margin_centrings"][0], 1, None),
     "TensorMultiPredictor: stored margin centring holds NaN at row 0, column 1"),
    ("te_multi_centring_nan", "multi", lambda e: e.entry(terms_of(e.doc)[0]["TensorMulti"]["centring"], 3, None),
     "TensorMultiPredictor: stored centring holds NaN at row 0, column 3"),
    ("tp_v_rot_nan", "tp", lambda e: e.entry(terms_of(e.doc)[0]["Tps"]["v_rot"], 9, None),
     "TpsPredictor: stored v_rot holds NaN at row 1, column 1"),
    ("tp_coord_scale_tiny", "tp", lambda e: e.replace(bits(terms_of(e.doc)[0]["Tps"]["coord_scale"]), bits(1e-300)) or terms_of(e.doc)[0]["Tps"].update(coord_scale=1e-300),
     "TpsPredictor: stored coord_scale 0.{} lies outside the distances between its knots, [{}, {}]"),
    ("beta_nan", "all", lambda e: e.entry(e.doc["beta"], 3, None), "beta holds NaN at entry 3 in a model marked converged"),
    ("rho_nan", "all", lambda e: e.entry(e.doc["rho"], 1, None), "rho holds NaN at entry 1 in a model marked converged"),
    ("edf_per_term_nan", "all", lambda e: e.entry(e.doc["edf_per_term"], 0, None),
     "edf_per_term holds NaN at entry 0 in a model marked converged"),
    ("scale_negative", "all", scale_to(-1.0), "scale is -1, a negative dispersion"),
    ("vcov_nan", "all", lambda e: e.entry(e.doc["vcov"], 0, None), "vcov holds NaN at row 0, column 0 in a model marked converged"),
    ("vcov_negated", "all", lambda e: [e.entry(e.doc["vcov"], i, -e.doc["vcov"]["data"][i]) for i in range(len(e.doc["vcov"]["data"]))],
     "vcov has the negative variance {} on its diagonal at 0"),
    ("vcov_asymmetric", "all", lambda e: e.entry(e.doc["vcov"], 1, e.doc["vcov"]["data"][1] + math.sqrt(e.doc["vcov"]["data"][0] * e.doc["vcov"]["data"][e.doc["vcov"]["dim"][0] + 1])),
     "vcov is not symmetric: entry (0, 1) is {} but entry (1, 0) is {}"),
    ("edf_total_large", "all", lambda e: e.real("edf_total", 1e9), "edf_total is 1000000000, outside [0, p] = [0, {p}]"),
    ("edf_total_negative", "all", lambda e: e.real("edf_total", -1.0), "edf_total is -1, outside [0, p] = [0, {p}]"),
    ("edf_per_term_large", "all", lambda e: e.entry(e.doc["edf_per_term"], 2, 1e9),
     "edf_per_term holds 1000000000 at entry 2, outside [0, p] = [0, {p}]"),
    ("shape_length_logit", "scat", lambda e: e.link("Logit"),
     "shape_params holds 2 values, but a model with the Logit link stores none"),
    ("shape_nan", "scat", lambda e: e.entry(e.doc["shape_params"], 1, None),
     "shape_params holds NaN at entry 1 in a model marked converged"),
    ("te_cols_used", "all", lambda e: e.replace(struct.pack("<3Q", 2, 4, 5), struct.pack("<3Q", 2, 4, 3)) or e.doc["predictor"]["Additive"]["cols_used"].__setitem__(3, [4, 3]),
     "AdditivePredictor: term 3 reads columns [4, 5] but cols_used lists [4, 3]"),
    ("tp_cols_used", "tp", lambda e: e.replace(struct.pack("<3Q", 2, 0, 1), struct.pack("<3Q", 2, 1, 0), last=True) or e.doc["predictor"]["Additive"]["cols_used"].__setitem__(0, [1, 0]),
     "AdditivePredictor: term 0 reads columns [0, 1] but cols_used lists [1, 0]"),
    ("parametric_col", "all", lambda e: e.replace(struct.pack("<IQ", 7, 0), struct.pack("<IQ", 7, 2)) or terms_of(e.doc)[5]["Parametric"].update(col=2),
     "ParametricPredictor: stored col is 2, but the term reads column 0 of the one column it is handed"),
]


@pytest.fixture(scope="module")
def value_models():
    y = RESPONSES["gaussian"]
    return {
        "all": fit_model("gaussian", "all"),
        "multi": fit_model("bernoulli", "multi"),
        "tp": fit_model("gaussian", "tp"),
        "scat": native.fit_additive("scat", X, y, [(0, "cr", 6)]),
    }


@pytest.mark.parametrize("name, key, damage, words", VALUE_CASES, ids=[c[0] for c in VALUE_CASES])
def test_loaders_refuse_values_no_fit_saves(value_models, name, key, damage, words):
    m = value_models[key]
    assert m.converged
    edit = Edit(json.loads(m.serialize_json()), m.serialize())
    damage(edit)
    byte_words, json_words = words if isinstance(words, tuple) else (words, words)
    for loader, text, expected in [
        ("deserialize", sealed(bytes(edit.buffer)), byte_words),
        ("deserialize_json", json.dumps(edit.doc).replace("NaN", "null"), json_words),
    ]:
        with pytest.raises(ValueError) as info:
            getattr(native.FittedGam, loader)(text)
        message = str(info.value)
        prefix = f"FittedGam.{loader}: "
        assert message.startswith(prefix), message
        got = message.removeprefix(prefix)
        expected = expected.replace("{p}", str(m.beta.size))
        # "{}" stands for values of the model written in the words.
        assert re.fullmatch(".+".join(map(re.escape, expected.split("{}"))), got), got


def test_what_fits_save_loads():
    # Models at the edges of the rules: an exact Gaussian fit (scale 0,
    # converged), ordered-categorical thresholds (identity link, scale 1),
    # Tweedie, negative-binomial and scaled-t shape values.
    rng = np.random.default_rng(3)
    x = rng.uniform(size=(300, 3))
    f = np.sin(6 * x[:, 0])
    terms = [(0, "cr", 6), ((1, 2), "tp", 8), (2, "linear")]
    models = [
        # Parametric terms only: how near a smooth's exact fit comes to a zero
        # scale rests on the rounding of its solve at the λ the search ends at.
        native.fit_additive("gaussian", x, 3 * x[:, 0] + 1, [(0, "linear"), (2, "linear")]),
        native.fit_additive("ocat", x, np.digitize(f + rng.normal(0, 0.5, 300), [-0.5, 0, 0.5]) + 1.0, terms, r=4),
        native.fit_additive("tweedie", x, rng.poisson(np.exp(f)) * rng.gamma(2, 0.5, 300), terms),
        native.fit_additive("negbin", x, rng.poisson(np.exp(1 + f) * rng.gamma(2, 0.5, 300)).astype(float), terms),
        native.fit_additive("scat", x, f + rng.standard_t(4, 300) * 0.3, terms),
    ]
    assert models[0].converged and models[0].scale < 1e-20
    for m in models:
        assert_same_model(m, native.FittedGam.deserialize(m.serialize()))
        assert_same_model(m, native.FittedGam.deserialize_json(m.serialize_json()))
