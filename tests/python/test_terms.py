"""Term tuples of fit_additive: what each parses to, and the refusals with their
exact messages and exception types."""

import numpy as np
import pytest

import quarn._quarn_native as native
from native_hooks import hooks

parse = hooks._test_term_specs

BASIS_NAMES = "'cr', 'cr_stable', 're', 'parametric' (alias 'linear'), 'te', 'te_multi', 'ti', or 'tp'"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class TermTuple(tuple):
    pass


@pytest.mark.parametrize(
    "terms, parsed",
    [
        ([(0, "cr")], [("Cr", 0, 10)]),
        # (A tuple longer than its basis takes is refused: test_messages.py.)
        ([(0, "cr", 6), (1, "re")], [("Cr", 0, 6), ("Re", 1)]),
        ([(2, "cr_stable")], [("CrStable", 2, 10)]),
        ([(2, "cr_stable", 4)], [("CrStable", 2, 4)]),
        ([(0, "linear"), (0, "parametric")], [("Parametric", 0), ("Parametric", 0)]),
        ([((0, 1), "te")], [("Tensor", 0, 1, 10, 10)]),
        ([((0, 1), "te", (4, 5))], [("Tensor", 0, 1, 4, 5)]),
        ([((0, 1, 2), "ti")], [("TensorInteraction", (0, 1, 2), (5, 5, 5), 3)]),
        ([((0, 1, 2), "te_multi", (3, 4, 6))], [("TensorMulti", (0, 1, 2), (3, 4, 6), 3)]),
        ([((0, 2), "tp")], [("Tps", 20, (0, 2))]),
        ([((0, 1, 2), "tp")], [("Tps", 30, (0, 1, 2))]),
        ([((0, 2), "tp", 7)], [("Tps", 7, (0, 2))]),
        # Integers: int, bool and __index__; tuple and list subclasses.
        ([(True, "cr", Index(5))], [("Cr", 1, 5)]),
        ([TermTuple((Index(3), "re"))], [("Re", 3)]),
        ([((Index(0), True), "te", (Index(3), 4))], [("Tensor", 0, 1, 3, 4)]),
        ([(2**64 - 1, "parametric")], [("Parametric", 2**64 - 1)]),
    ],
)
def test_term_tuples_parse(terms, parsed):
    assert parse(terms) == parsed


TERM_ERRORS = [
    # (terms, exception type, exact message)
    ([], ValueError, "fit_additive: terms list must be non-empty"),
    ([[0, "cr"]], ValueError, "fit_additive: term 0 must be a tuple; got [0, 'cr']"),
    ([(0, "cr"), "cr"], ValueError, "fit_additive: term 1 must be a tuple; got 'cr'"),
    ([(0,)], ValueError, "fit_additive: term 0 tuple must have at least 2 elements"),
    ([()], ValueError, "fit_additive: term 0 tuple must have at least 2 elements"),
    ([(0, 1)], TypeError, "'int' object cannot be cast as 'str'"),
    ([(0, None)], TypeError, "'NoneType' object cannot be cast as 'str'"),
    # Univariate: the column is read before the basis name is judged.
    ([("a", "foo")], ValueError, "fit_additive: univariate term 0 first element must be an integer column index"),
    ([(1.0, "re")], ValueError, "fit_additive: univariate term 0 first element must be an integer column index"),
    ([(2**64, "re")], ValueError, "fit_additive: univariate term 0 first element must be an integer column index"),
    ([(0, "foo")], ValueError, f"fit_additive: term 0 basis must be {BASIS_NAMES}; got foo"),
    ([(0, "CR")], ValueError, f"fit_additive: term 0 basis must be {BASIS_NAMES}; got CR"),
    ([(0, "cr"), (1, "bad")], ValueError, f"fit_additive: term 1 basis must be {BASIS_NAMES}; got bad"),
    # te
    ([(0, "te")], ValueError, "fit_additive: tensor term 0 first element must be a (col_a, col_b) tuple"),
    ([((0, 1, 2), "te")], ValueError,
     "fit_additive: tensor term 0 cols tuple must have exactly 2 elements; for a tensor product of 3 or more columns "
     "use 'te_multi'"),
    ([((0, 1), "te", 5)], ValueError, "fit_additive: tensor term 0 k must be a (k_a, k_b) tuple"),
    ([((0, 1), "te", (5,))], ValueError, "fit_additive: tensor term 0 k tuple must have exactly 2 elements"),
    # te_multi / ti
    ([(0, "ti")], ValueError, "fit_additive: term 0 first element must be a tuple of column indices"),
    ([((0,), "te_multi")], ValueError, "fit_additive: term 0 cols tuple must have at least 2 elements"),
    ([((0, 1), "ti", [5, 5])], ValueError, "fit_additive: term 0 k must be a tuple of marginal basis dims"),
    (
        [((0, 1, 2), "te_multi", (4, 5))],
        ValueError,
        "fit_additive: term 0 k tuple length (2) must match cols length (3)",
    ),
    # tp
    ([([0, 1], "tp")], ValueError, "fit_additive: tp term 0 first element must be a tuple of column indices"),
    ([((0,), "tp")], ValueError, "fit_additive: tp term 0 cols tuple must have at least 2 elements"),
]

NEGATIVE_COLUMN = "column index {} is negative; the columns of x are counted from 0"
NEGATIVE_K = "k={} is negative; k, the basis dimension, must be a positive integer"

# A negative column index or basis dimension, in every position a term takes one.
NEGATIVE_NUMBERS = [
    ([(-1, "cr", 10)], "term 0 (-1, 'cr', 10): " + NEGATIVE_COLUMN.format(-1)),
    ([(0, "cr"), (-2, "linear")], "term 1 (-2, 'linear'): " + NEGATIVE_COLUMN.format(-2)),
    ([(Index(-1), "re")], "term 0 " + "(%r, 're'): " + NEGATIVE_COLUMN.format(-1)),
    ([(-(2**70), "cr")], f"term 0 ({-(2**70)}, 'cr'): " + NEGATIVE_COLUMN.format(-(2**70))),
    ([(0, "cr", -3)], "term 0 (0, 'cr', -3): " + NEGATIVE_K.format(-3)),
    ([(0, "cr_stable", -1)], "term 0 (0, 'cr_stable', -1): " + NEGATIVE_K.format(-1)),
    ([((0, -1), "te")], "term 0 ((0, -1), 'te'): " + NEGATIVE_COLUMN.format(-1)),
    ([((0, 1), "te", (5, -5))], "term 0 ((0, 1), 'te', (5, -5)): " + NEGATIVE_K.format(-5)),
    ([((-3, 1, 2), "te_multi")], "term 0 ((-3, 1, 2), 'te_multi'): " + NEGATIVE_COLUMN.format(-3)),
    ([((0, 1), "ti", (4, -5))], "term 0 ((0, 1), 'ti', (4, -5)): " + NEGATIVE_K.format(-5)),
    ([((0, -2), "tp")], "term 0 ((0, -2), 'tp'): " + NEGATIVE_COLUMN.format(-2)),
    ([((0, 1), "tp", -3)], "term 0 ((0, 1), 'tp', -3): " + NEGATIVE_K.format(-3)),
]


@pytest.mark.parametrize("terms, kind, message", TERM_ERRORS)
def test_term_errors(terms, kind, message):
    with pytest.raises(BaseException) as info:
        parse(terms)
    assert type(info.value) is kind
    assert str(info.value) == message


@pytest.mark.parametrize("terms, message", NEGATIVE_NUMBERS)
def test_a_negative_column_or_dimension_is_refused_naming_the_term(terms, message):
    message = message.replace("%r", repr(terms[0][0]))
    with pytest.raises(ValueError) as info:
        parse(terms)
    assert str(info.value) == "fit_additive: " + message
    # The fit entries parse with the same rules, naming themselves and the list.
    with pytest.raises(ValueError) as info:
        native.fit_gaulss(np.zeros((3, 3)), np.zeros(3), [(0, "cr")], terms)
    assert str(info.value) == "fit_gaulss: sigma_terms " + message
    with pytest.raises(ValueError) as info:
        native.fit_shash([], terms, [], [], np.zeros((3, 3)), np.zeros(3))
    assert str(info.value) == "fit_shash: tau_terms " + message


NOT_WHOLE_K = "k={} is not a whole number; k, the basis dimension, must be a positive integer"
NOT_WHOLE_COLUMN = "column index {} is not a whole number; the columns of x are counted from 0"
TOO_LARGE_K = "k={} is too large; k, the basis dimension, must be a positive integer"
TOO_LARGE_COLUMN = "column index {} is too large; the columns of x are counted from 0"


@pytest.mark.parametrize(
    "terms, message",
    [
        # A number that is not a whole number >= 0 below 2**64, in every place a
        # term takes one, is refused naming the term and the number.
        ([(0, "cr", 10.0)], NOT_WHOLE_K.format("10.0")),
        ([(0, "cr", 10.5)], NOT_WHOLE_K.format("10.5")),
        ([(0, "cr", None)], NOT_WHOLE_K.format("None")),
        ([(0, "cr", (5, 5))], NOT_WHOLE_K.format("(5, 5)")),
        ([(0, "cr", 2**64)], TOO_LARGE_K.format(2**64)),
        ([((0, 2**64), "te")], TOO_LARGE_COLUMN.format(2**64)),
        ([((0, 1), "te", (4, "5"))], NOT_WHOLE_K.format("'5'")),
        ([((0, 1.5), "ti")], NOT_WHOLE_COLUMN.format("1.5")),
        ([((0, 1), "ti", (4, 2**70))], TOO_LARGE_K.format(2**70)),
        ([((0, "x"), "tp")], NOT_WHOLE_COLUMN.format("'x'")),
        ([((0, 1), "tp", 2.0)], NOT_WHOLE_K.format("2.0")),
    ],
)
def test_numbers_that_are_not_counts_are_refused_naming_the_term(terms, message):
    with pytest.raises(ValueError) as info:
        parse(terms)
    assert str(info.value) == f"fit_additive: term 0 {terms[0]!r}: {message}"


def test_an_index_method_that_fails_keeps_its_own_error():
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("no index here")

    with pytest.raises(ZeroDivisionError, match="^no index here$"):
        parse([(0, "cr", Broken())])


def test_the_first_offending_term_is_reported():
    with pytest.raises(ValueError, match="^fit_additive: term 1 tuple must have at least 2 elements$"):
        parse([(0, "cr"), (1,), (2, "bad")])


def test_items_appended_during_the_parse_are_not_read():
    terms = []

    class Grows:
        def __index__(self):
            terms.append((0, "bad"))
            return 0

    terms.extend([(Grows(), "cr"), (1, "re")])
    assert parse(terms) == [("Cr", 0, 10), ("Re", 1)]
    assert len(terms) == 3


def test_a_list_that_shrinks_ends_the_parse_early():
    terms = []

    class Shrinks:
        def __index__(self):
            del terms[1:]
            return 0

    terms.extend([(Shrinks(), "cr"), (1, "bad"), (2, "bad")])
    assert parse(terms) == [("Cr", 0, 10)]


X3 = np.random.default_rng(5).uniform(size=(60, 3))
# Every covariate has a curved effect, so no smoothing parameter runs off to
# its upper end (where the penalised Hessian is ill-conditioned).
Y3 = np.sin(3 * X3[:, 0]) + np.sin(4 * X3[:, 1]) + np.cos(5 * X3[:, 2])


@pytest.mark.parametrize("terms, kind, message", TERM_ERRORS)
def test_fit_additive_raises_term_errors_unchanged(terms, kind, message):
    # Not re-raised as an argument error of `terms`: the list itself was accepted.
    with pytest.raises(BaseException) as info:
        native.fit_additive("gaussian", X3, Y3, terms)
    assert type(info.value) is kind
    assert str(info.value) == message


def test_fit_additive_reports_term_errors_before_the_family():
    with pytest.raises(ValueError, match="^fit_additive: terms list must be non-empty$"):
        native.fit_additive("no-such-family", X3, Y3, [])
    with pytest.raises(ValueError, match="^fit_additive: term 0 must be a tuple"):
        native.fit_additive("no-such-family", X3, Y3, [[0, "cr"]])
    with pytest.raises(ValueError, match="^unknown family no-such-family;"):
        native.fit_additive("no-such-family", X3, Y3, [(0, "cr")])


def test_fit_additive_term_columns_are_checked_by_the_design():
    # The family is resolved first; the design builder then names the term.
    with pytest.raises(ValueError, match="^fit_additive: term 1 reads column 5 but x has only 3 columns$"):
        native.fit_additive("gaussian", X3, Y3, [(0, "cr", 5), (5, "cr")])


def test_parsed_dimensions_reach_the_design():
    # The parametric column is one the smooths' unpenalised parts cannot make.
    x = np.column_stack([X3, X3[:, 0] ** 2])
    model = native.fit_additive("gaussian", x, Y3, [(0, "cr", 6), ((1, 2), "te", (3, 4)), (3, "linear")])
    # A centred cr term has k − 1 columns, a te term k_a·k_b − 1, a parametric one 1.
    assert model.term_col_ranges() == [(1, 6), (6, 17), (17, 18)]
    assert model.beta.shape == (18,)


EVERY_BASIS = [
    [((0, 1), "te", (4, 4))],
    [((0, 1, 2), "te_multi", (3, 3, 3))],
    [(0, "cr", 5), ((0, 1), "ti", (4, 4))],
    [((0, 1), "tp", 12)],
    [(0, "cr_stable", 6), (2, "parametric")],
    [(0, "cr", 5), (1, "re")],
]


def fit_every_basis(terms):
    x = X3.copy()
    x[:, 1] = np.round(x[:, 1] * 4.0) if terms[-1][1] == "re" else x[:, 1]
    return native.fit_additive("gaussian", x, Y3, terms), x


@pytest.mark.parametrize("terms", EVERY_BASIS)
def test_every_basis_fits_and_predicts(terms):
    model, x = fit_every_basis(terms)
    ranges = model.term_col_ranges()
    assert len(ranges) == len(terms)
    assert ranges[0][0] == 1 and ranges[-1][1] == model.beta.size
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    lp = model.evaluate_lpmatrix(x)
    np.testing.assert_allclose(lp @ model.beta, model.predict(x), rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(lp[:, 0], 1.0)
    assert model.edf_per_term.size == len(model.rho) > 0


def penalties_of(term):
    """A tensor term has one penalty per margin, a parametric term none."""
    basis = term[1]
    if basis in ("parametric", "linear"):
        return 0
    return len(term[0]) if basis in ("te", "te_multi", "ti") else 1


@pytest.mark.parametrize("terms", EVERY_BASIS)
def test_edf_per_term_entries_add_up_to_the_edf_of_each_term(terms):
    # Entry j is n_j − λ_j·tr(H⁻¹S_j): the edf of a single-penalty term, and for
    # a tensor term of q columns and m margins, its edf plus (m − 1)·q in sum.
    model, _ = fit_every_basis(terms)
    entries = iter(model.edf_per_term)
    total = 1.0  # the intercept
    for term, (start, stop) in zip(terms, model.term_col_ranges()):
        m, q = penalties_of(term), stop - start
        own = [next(entries) for _ in range(m)]
        assert all(0.0 < e <= q for e in own)
        total += sum(own) - (m - 1) * q if m else q
    assert next(entries, None) is None
    assert total == pytest.approx(model.edf_total, rel=1e-9)


# A repeated term with an unpenalised part (the linear part of a cr smooth, the
# margins' linear products of a te or ti smooth, a parametric column) is singular at
# every smoothing parameter: refused before the design is built, whatever the
# family, instead of a LAPACK failure after the whole search.
@pytest.mark.parametrize(
    "terms, repeat",
    [
        ([(0, "cr", 6), (1, "cr", 5), (0, "cr", 6)], "term 2 repeats term 0"),
        ([(1, "cr_stable", 5)] * 2, "term 1 repeats term 0"),
        ([(2, "linear"), (2, "parametric")], "term 1 repeats term 0"),
        ([((0, 1), "te", (3, 4)), (2, "re"), ((0, 1), "te", (3, 4))], "term 2 repeats term 0"),
        ([((0, 1, 2), "te_multi", (3, 3, 3))] * 2, "term 1 repeats term 0"),
        ([((0, 1), "ti", (4, 4))] * 2, "term 1 repeats term 0"),
    ],
)
@pytest.mark.parametrize("family", ["gaussian", "poisson", "negbin"])
def test_a_repeated_term_with_an_unpenalised_part_is_refused(terms, repeat, family):
    with pytest.raises(ValueError, match=f"^fit_additive: {repeat}: the copies share their unpenalised part"):
        native.fit_additive(family, X3, np.round(np.exp(Y3)), terms)


def test_three_hundred_copies_of_a_smooth_are_refused_before_the_design():
    # Built, this design would hold 300 penalties of order 2101 (10 GB).
    with pytest.raises(ValueError, match="^fit_additive: term 1 repeats term 0"):
        native.fit_additive("negbin", X3, np.round(np.exp(Y3)), [(0, "cr", 8)] * 300)


# Copies penalised in every direction stay fittable: a random effect (identity
# penalty) and a thin-plate smooth (full-rank penalty); as does a smooth beside
# a random effect of the same column (whose values come in pairs: a level for
# every row could not be told apart from the residual).
@pytest.mark.parametrize(
    "terms",
    [
        [(1, "re")] * 2,
        [((0, 1), "tp", 8)] * 2,
        [(0, "cr", 6), (0, "re")],
    ],
)
def test_repeats_penalised_in_every_direction_still_fit(terms):
    x = X3.copy()
    x[:, 1] = np.round(x[:, 1] * 4.0)
    x[30:, 0] = x[:30, 0]
    model = native.fit_additive("gaussian", x, Y3, terms)
    assert np.isfinite(model.reml_value) and np.all(np.isfinite(model.beta))
