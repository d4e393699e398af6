"""The call boundary of quarn._quarn_native: module set-up, argument binding and
conversion, array acceptance, and the NativePanic fault path."""

import importlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarn
import quarn._quarn_native as native
from native_hooks import hooks, subprocess_env

EXPECTED_ALL = [
    "FittedGam",
    "ShashGamFit",
    "fit",
    "fit_additive",
    "fit_gaulss",
    "fit_shash",
    "set_outer_tuning_override",
    "set_outer_algorithm",
]

X = np.arange(12.0).reshape(6, 2)
Y = np.arange(6.0)


def run_python(code):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
        env=subprocess_env(),
    )


# ---- module ------------------------------------------------------------------


def test_module_attributes_and_all():
    assert native.__all__ == EXPECTED_ALL
    assert native.__doc__ == ""
    assert native.__name__ == "quarn._quarn_native"
    for name in EXPECTED_ALL:
        assert hasattr(native, name)
    for name in EXPECTED_ALL[2:]:
        function = getattr(native, name)
        assert function.__name__ == name
        assert function.__module__ == "quarn._quarn_native"
    assert quarn.__all__ == EXPECTED_ALL
    # Exactly the documented names: the test suite's helpers live in their own
    # extension, never in the shipped module.
    assert [name for name in dir(native) if not name.startswith("__")] == sorted(EXPECTED_ALL)
    assert not hasattr(hooks, "fit")


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("quarn._quarn_native")
    try:
        again = importlib.import_module("quarn._quarn_native")
        assert again is first
        assert again.__all__ == EXPECTED_ALL
    finally:
        sys.modules["quarn._quarn_native"] = first


@pytest.mark.parametrize(
    "name, signature",
    [
        (
            "fit",
            '(family_name, x, y, weights=None, k=10, design="cr", theta=None, nu=None, sigma2=None, '
            "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)",
        ),
        (
            "fit_additive",
            "(family_name, x, y, terms, weights=None, theta=None, nu=None, sigma2=None, "
            "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)",
        ),
        ("fit_gaulss", "(x, y, mu_terms, sigma_terms, max_iter=50, tol=1e-6)"),
        ("fit_shash", "(mu_terms, tau_terms, eps_terms, phi_terms, x, y, b=None)"),
        ("set_outer_tuning_override", "(grad_tol=None, reml_tol=None)"),
        ("set_outer_algorithm", "(algorithm=None)"),
    ],
)
def test_text_signatures(name, signature):
    function = getattr(native, name)
    assert function.__text_signature__ == signature
    assert function.__doc__.strip()  # prose follows the signature line


@pytest.mark.parametrize("cls", [native.FittedGam, native.ShashGamFit])
def test_classes_have_no_constructor(cls):
    assert cls.__module__ == "quarn._quarn_native"
    with pytest.raises(TypeError):
        cls()


def test_class_docstrings():
    assert "A fitted GAM" in native.FittedGam.__doc__
    assert "sinh-arcsinh" in native.ShashGamFit.__doc__


# ---- binding -----------------------------------------------------------------

BINDING_ERRORS = [
    (lambda: native.fit("gaussian", X), "fit() missing 1 required positional argument: 'y'"),
    (lambda: native.fit(), "fit() missing 3 required positional arguments: 'family_name', 'x', and 'y'"),
    (lambda: native.fit(y=Y), "fit() missing 2 required positional arguments: 'family_name' and 'x'"),
    (
        lambda: native.fit_additive("gaussian", X),
        "fit_additive() missing 2 required positional arguments: 'y' and 'terms'",
    ),
    (
        lambda: native.fit_shash(),
        "fit_shash() missing 6 required positional arguments: "
        "'mu_terms', 'tau_terms', 'eps_terms', 'phi_terms', 'x', and 'y'",
    ),
    (lambda: native.fit(*range(16)), "fit() takes from 3 to 15 positional arguments but 16 were given"),
    (
        lambda: native.set_outer_algorithm("REML", "x"),
        "set_outer_algorithm() takes from 0 to 1 positional arguments but 2 were given",
    ),
    (
        lambda: hooks._test_array_copy(Y, 1, 2),
        "_test_array_copy() takes 2 positional arguments but 3 were given",
    ),
    (lambda: native.fit("gaussian", X, Y, foo=1), "fit() got an unexpected keyword argument 'foo'"),
    # An unknown keyword is reported before missing arguments.
    (lambda: native.fit(foo=1), "fit() got an unexpected keyword argument 'foo'"),
    (lambda: native.fit("gaussian", X, Y, x=X), "fit() got multiple values for argument 'x'"),
    (
        lambda: native.set_outer_tuning_override(1.0, grad_tol=2.0),
        "set_outer_tuning_override() got multiple values for argument 'grad_tol'",
    ),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert type(info.value) is TypeError


# ---- conversion --------------------------------------------------------------


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


class Text(str):
    pass


class Terms(list):
    pass


class Frame(np.ndarray):
    pass


CONVERSION_ERRORS = [
    # (call, exception type, exact message or prefix ending in "...")
    (lambda: native.fit(1, X, Y), TypeError, "argument 'family_name': 'int' object cannot be cast as 'str'"),
    (lambda: native.fit("gaussian", X, Y, k=10.0), TypeError, "argument 'k': ..."),
    (lambda: native.fit("gaussian", X, Y, k=None), TypeError, "argument 'k': ..."),
    # A count out of range names the argument and what it counts.
    (lambda: native.fit("gaussian", X, Y, k=-1), ValueError,
     "k=-1 is negative; k, the basis dimension, is a whole number >= 0"),
    (lambda: native.fit("gaussian", X, Y, k=2**64), ValueError,
     f"k={2**64} is too large; k, the basis dimension, is a whole number >= 0 below 2**64"),
    (lambda: native.fit("ocat", X, Y, r=-3), ValueError,
     "r=-3 is negative; r, the number of ordered categories, is a whole number >= 0"),
    (lambda: native.fit("gaussian", X, Y, theta="3"), TypeError, "argument 'theta': ..."),
    (lambda: native.fit("gaussian", X, Y, r=1.5), TypeError, "argument 'r': ..."),
    (
        lambda: native.fit("gaussian", X, Y, design=None),
        TypeError,
        "argument 'design': 'NoneType' object cannot be cast as 'str'",
    ),
    (
        lambda: native.fit_additive("gaussian", X, Y, ((0, "cr"),)),
        TypeError,
        "argument 'terms': 'tuple' object cannot be cast as 'list'",
    ),
    (lambda: native.fit_gaulss(X, Y, [], [], max_iter=None), TypeError, "argument 'max_iter': ..."),
    (lambda: native.fit_gaulss(X, Y, [], [], tol=None), TypeError, "argument 'tol': ..."),
    (
        lambda: native.fit_shash([], [], (), [], X, Y),
        TypeError,
        "argument 'eps_terms': 'tuple' object cannot be cast as 'list'",
    ),
    (lambda: native.fit_shash([], [], [], [], X, Y, b="0.1"), TypeError, "argument 'b': ..."),
    (
        lambda: native.set_outer_algorithm(1),
        TypeError,
        "argument 'algorithm': 'int' object cannot be cast as 'str'",
    ),
    (lambda: native.set_outer_tuning_override(grad_tol="x"), TypeError, "argument 'grad_tol': ..."),
    (lambda: native.set_outer_tuning_override(1e-3, []), TypeError, "argument 'reml_tol': ..."),
    # Arguments are converted in parameter order, whatever order they came in.
    (
        lambda: native.fit(theta="x", y=[1.0], x=X, family_name=1),
        TypeError,
        "argument 'family_name': 'int' object cannot be cast as 'str'",
    ),
]


@pytest.mark.parametrize("call, kind, message", CONVERSION_ERRORS)
def test_conversion_errors(call, kind, message):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is kind
    if message.endswith("..."):
        assert str(info.value).startswith(message[:-3])
    else:
        assert str(info.value) == message
    if kind is OverflowError:
        assert not str(info.value).startswith("argument")


def test_real_conversion_keeps_the_cause_of_its_type_error():
    root = ValueError("root cause")

    class Bad:
        def __float__(self):
            raise TypeError("no real here") from root

    with pytest.raises(TypeError) as info:
        native.fit("gaussian", X, Y, theta=Bad())
    assert str(info.value) == "argument 'theta': no real here"
    assert info.value.__cause__ is root


def test_non_type_errors_of_a_conversion_pass_unchanged():
    class Exploding:
        def __float__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="^boom$"):
        native.fit("gaussian", X, Y, nu=Exploding())


@pytest.mark.parametrize(
    "call, outcome",
    [
        (lambda: native.fit("gaussian", X, Y), native.FittedGam),
        # Optional parameters: None means absent; ints, __float__, __index__ and
        # subclasses of str and list are accepted.
        (lambda: native.fit("gaussian", X, Y, None, theta=3, tau=None, r=None), native.FittedGam),
        (
            lambda: native.fit(Text("gaussian"), X, Y, Y, IndexLike(), Text("re"), FloatLike(), r=True),
            native.FittedGam,
        ),
        # The largest k converts; the design builder then refuses it.
        (lambda: native.fit("gaussian", X, Y, k=2**64 - 1), (ValueError, "too large to allocate$")),
        (lambda: native.fit_additive("gaussian", X, Y, Terms([(0, "cr")]), weights=Y), native.FittedGam),
        (
            lambda: native.fit_gaulss(X, Y, [], [], 0, 0),
            (ValueError, "^fit_gaulss: mu_terms must be non-empty"),
        ),
        (lambda: native.fit_shash(Terms(), [], [], [], X, Y, b=None), native.ShashGamFit),
        (lambda: native.set_outer_tuning_override(), type(None)),
        (lambda: native.set_outer_algorithm(None), type(None)),
    ],
)
def test_accepted_arguments_reach_the_implementation(call, outcome):
    if isinstance(outcome, tuple):
        kind, pattern = outcome
        with pytest.raises(kind, match=pattern):
            call()
    else:
        assert type(call()) is outcome


def gaussian_fit_outcome(x, y, **kwargs):
    """What a Gaussian fit of (x, y) gives: its coefficients and score, or its error."""
    try:
        model = native.fit("gaussian", x, y, **kwargs)
    except (ValueError, RuntimeError) as error:
        return type(error), str(error)
    return model.beta.tolist(), model.reml_value


# ---- arrays ------------------------------------------------------------------

ARRAY_REFUSALS = [
    (lambda: native.fit("gaussian", X.tolist(), Y), "argument 'x': 'list' object cannot be cast as 'ndarray'"),
    # A NumPy array of another dtype or dimension: the cast message, then what
    # the array is and what to pass.
    (
        lambda: native.fit("gaussian", X.astype(np.float32), Y),
        "argument 'x': 'ndarray' object cannot be cast as 'ndarray': its dtype is float32; pass a float64 array, "
        "e.g. arr.astype(numpy.float64)",
    ),
    (
        lambda: native.fit("gaussian", X, Y.astype(np.int64)),
        "argument 'y': 'ndarray' object cannot be cast as 'ndarray': its dtype is int64; pass a float64 array, "
        "e.g. arr.astype(numpy.float64)",
    ),
    (
        lambda: native.fit("gaussian", Y, Y),
        "argument 'x': 'ndarray' object cannot be cast as 'ndarray': it has 1 dimension (shape (6,)) where 2 are "
        "needed; pass a 2-D float64 array, e.g. arr.reshape(-1, 1) for a single column",
    ),
    (
        lambda: native.fit("gaussian", X, X),
        "argument 'y': 'ndarray' object cannot be cast as 'ndarray': it has 2 dimensions (shape (6, 2)) where 1 is "
        "needed; pass a 1-D float64 array",
    ),
    (
        lambda: native.fit("gaussian", X, X.astype(np.int32)),
        "argument 'y': 'ndarray' object cannot be cast as 'ndarray': it has 2 dimensions (shape (6, 2)) where 1 is "
        "needed, and dtype int32; pass a 1-D float64 array",
    ),
    (
        lambda: native.fit("gaussian", X, np.float64(1.0)),
        "argument 'y': 'float64' object cannot be cast as 'ndarray'",
    ),
    (
        lambda: native.fit("gaussian", X, np.array(1.0)),
        "argument 'y': 'ndarray' object cannot be cast as 'ndarray': it has 0 dimensions (shape ()) where 1 is "
        "needed; pass a 1-D float64 array",
    ),
    (
        lambda: native.fit("gaussian", X.astype(">f8"), Y),
        "argument 'x': 'ndarray' object cannot be cast as 'ndarray': its float64 values are in non-native byte "
        "order; pass an array in native byte order, e.g. arr.astype(numpy.float64)",
    ),
    (
        lambda: native.fit("gaussian", X.astype(np.float32).view(Frame), Y),
        "argument 'x': 'Frame' object cannot be cast as 'ndarray': its dtype is float32; pass a float64 array, "
        "e.g. arr.astype(numpy.float64)",
    ),
    (
        lambda: native.fit("gaussian", X, Y, weights=[1.0] * 6),
        "argument 'weights': 'list' object cannot be cast as 'ndarray'",
    ),
    (
        lambda: native.fit_shash([], [], [], [], X, None),
        "argument 'y': 'NoneType' object cannot be cast as 'ndarray'",
    ),
]


@pytest.mark.parametrize("call, message", ARRAY_REFUSALS)
def test_array_refusals(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def unaligned(a):
    """A copy of `a` whose data starts one byte past an 8-byte boundary."""
    buffer = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    out = np.frombuffer(buffer[1:].data, dtype=np.float64).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


BASE = np.arange(1.0, 41.0).reshape(8, 5) ** 1.5
ACCEPTED_MATRICES = {
    "row-major": BASE,
    "column-major": np.asfortranarray(BASE),
    "every second row": BASE[::2],
    "reversed columns": BASE[:, ::-1],
    "transposed view": BASE.T,
    "read-only": readonly(BASE),
    "unaligned": unaligned(BASE),
    "subclass": BASE.view(Frame),
    "broadcast": np.broadcast_to(BASE[0], (3, 5)),
    "no rows": BASE[:0],
    "no columns": BASE[:, :0],
}


@pytest.mark.parametrize("layout", ACCEPTED_MATRICES)
def test_accepted_matrix_layouts_copy_exactly(layout):
    a = ACCEPTED_MATRICES[layout]
    copy = hooks._test_array_copy(a, 2)
    assert copy.flags.c_contiguous and copy.flags.owndata and copy.dtype == np.float64
    np.testing.assert_array_equal(copy, np.asarray(a))
    y = np.linspace(0.0, 1.0, a.shape[0])
    assert gaussian_fit_outcome(a, y) == gaussian_fit_outcome(np.ascontiguousarray(a), y)


ACCEPTED_VECTORS = {
    "contiguous": BASE[:, 0].copy(),
    "strided": BASE[:, 1],
    "reversed": BASE[::-1, 2],
    "read-only": readonly(BASE[:, 3]),
    "unaligned": unaligned(BASE[:, 4]),
    "empty": np.empty(0),
}


@pytest.mark.parametrize("layout", ACCEPTED_VECTORS)
def test_accepted_vector_layouts_copy_exactly(layout):
    v = ACCEPTED_VECTORS[layout]
    copy = hooks._test_array_copy(v, 1)
    assert copy.flags.owndata and copy.dtype == np.float64
    np.testing.assert_array_equal(copy, v)
    x = BASE[: v.size]
    assert gaussian_fit_outcome(x, v, weights=v) == gaussian_fit_outcome(x, v.copy(), weights=v.copy())


def test_copy_is_independent_of_the_callers_array():
    a = BASE.copy()
    copy = hooks._test_array_copy(a, 2)
    a[0, 0] = -1.0
    assert copy[0, 0] == BASE[0, 0]


# ---- faults ------------------------------------------------------------------


def test_native_panic_is_a_base_exception_outside_the_module():
    with pytest.raises(BaseException) as info:
        hooks._test_internal_fault()
    panic = info.value
    assert not isinstance(panic, Exception)
    assert type(panic).__name__ == "NativePanic"
    assert type(panic).__bases__ == (BaseException,)
    assert type(panic).__module__ != "quarn._quarn_native"
    assert not hasattr(native, "NativePanic")
    assert panic.args == ("internal fault raised for the test suite",)
    assert "BaseException" in type(panic).__doc__
    # The class is built once; the module keeps working after a fault.
    with pytest.raises(BaseException) as again:
        hooks._test_internal_fault("foreign")
    assert type(again.value) is type(panic)
    assert again.value.args == ("native code failed with an unexpected C++ exception",)
    assert isinstance(native.fit("gaussian", X, Y), native.FittedGam)


def test_fault_inside_a_release_window_closes_it_first():
    for _ in range(3):
        with pytest.raises(BaseException) as info:
            hooks._test_internal_fault("window")
        assert info.value.args == ("internal fault raised for the test suite inside a release window",)
    # The thread holds the interpreter again and its hold count is back to one
    # inside the next call (checked natively: a wrong count is a different fault).
    with pytest.raises(BaseException) as info:
        hooks._test_internal_fault()
    assert info.value.args == ("internal fault raised for the test suite",)


def test_fault_report_reaches_stderr_with_one_backtrace_note():
    result = run_python(
        """
        import _quarn_test as m
        for kind in (None, None, "foreign"):
            try:
                m._test_internal_fault(kind)
            except BaseException as e:
                print(type(e).__name__, e.args[0])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "NativePanic internal fault raised for the test suite",
        "NativePanic internal fault raised for the test suite",
        "NativePanic native code failed with an unexpected C++ exception",
    ]
    err = result.stderr
    assert err.count("internal fault raised for the test suite\n") == 2
    assert "foreign exception raised for the test suite" in err
    assert err.count("hit an internal fault at ") == 3
    assert "test_hooks.cpp:" in err
    assert err.count("QUARN_BACKTRACE") == 1
    assert err.startswith("\n")


def test_running_out_of_memory_ends_the_process_with_the_size():
    # A broadcast view of 2**56 elements takes no memory, but its copy would
    # need 2**59 bytes.
    result = run_python(
        """
        import numpy as np
        import quarn._quarn_native as m
        big = np.broadcast_to(np.zeros(1), (2**28, 2**28))
        m.fit("gaussian", big, big[0])
        """
    )
    assert result.returncode != 0
    assert "memory allocation of 576460752303423488 bytes failed" in result.stderr


def test_numpy_is_imported_on_first_array_use_only():
    result = run_python(
        """
        import sys
        import quarn._quarn_native as m
        print("numpy" in sys.modules)
        try:
            m.fit("gaussian", [[1.0]], [1.0])
        except TypeError as e:
            print(e)
        print("numpy" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "False",
        "argument 'x': 'list' object cannot be cast as 'ndarray'",
        "True",
    ]


def test_missing_numpy_ends_in_native_panic():
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None  # makes `import numpy` fail
        import quarn._quarn_native as m
        try:
            m.fit("gaussian", None, None)
        except BaseException as e:
            print(type(e).__name__, e.args[0])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("NativePanic Failed to access NumPy array API capsule")


def test_subinterpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception) as info:
            interpreters.run_string(interp, "import quarn._quarn_native")
        assert "ImportError" in str(info.value)
        assert "sub-interpreters" in str(info.value)
    finally:
        interpreters.destroy(interp)


def test_calls_write_nothing(capfd):
    with pytest.raises(TypeError):
        native.fit()
    native.fit("gaussian", X, Y)
    out, err = capfd.readouterr()
    assert out == "" and err == ""
