/*
 * Builds the Python class around a fitted model and controls how its instances are created,
 * accessed and destroyed. The class is created on first use from a small spec, filled with
 * descriptors from a static table, and kept in one atomic cell for the rest of the process; a type
 * made elsewhere can be put in that cell first. Fits and loaders hand a model to wrap_fitted_gam,
 * which allocates an instance and constructs the model and a borrow counter inside it. Code that
 * then uses an instance goes through SharedModel or ExclusiveModel, which check the receiver's
 * type and use the counter to allow either many readers or one writer.
 */
#include "python/fitted_gam_type.hpp"

#include <new>
#include <utility>

#include "python/args.hpp"
#include "python/fitted_gam_items.hpp"

namespace quarn::py {
namespace {

// Null until a type is built or adopted, and then never replaced: both writers swap only against
// null. The cell owns one reference, which is not given back.
std::atomic<PyObject*> g_fitted_gam_type{nullptr};

void fitted_gam_dealloc(PyObject* self) {
  // Read before the memory is freed, because the type is still needed for tp_free and for the
  // final release.
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<FittedGamObject*>(self);
  // The members were built by placement new in wrap_fitted_gam, and tp_free returns only raw
  // memory, so their destructors have to be called by hand. Without this the model's own storage
  // would leak. A member added to FittedGamObject with a destructor needs a line here and a
  // construction there.
  object->value.~optional();
  object->borrow.~atomic();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their class
}

// What a fitted model holds and how to keep it.
constexpr const char* kFittedGamDoc =
    "A fitted GAM. fit and fit_additive return one, fit_gaulss one per predictor, and\n"
    "FittedGam.deserialize / deserialize_json rebuild one; it has no constructor, and\n"
    "nothing changes it but shift_intercept.\n\n"
    "It holds the coefficients (beta, intercept first, then one block per term as\n"
    "term_col_ranges() gives them), their covariance vcov(), the log smoothing\n"
    "parameters rho (lambda = exp(rho)), the effective degrees of freedom (edf_total,\n"
    "edf_per_term), the scale, the family's fitted shape parameters (shape_params), the\n"
    "criterion value (reml_value), the number of rows n, the outer iterations n_iters,\n"
    "the converged flag, the fit counters (fit_stats), the link, and the recipe that\n"
    "rebuilds design rows for new covariates (knots, centrings, reparameterisations),\n"
    "from which predict, predict_response, predict_ci, predict_diff and\n"
    "evaluate_lpmatrix work. The data it was fitted to are not kept.\n\n"
    "Saving: serialize() returns bytes that FittedGam.deserialize(b) restores bit for\n"
    "bit; serialize_json() returns a JSON text that FittedGam.deserialize_json(s)\n"
    "restores (reals read back correctly rounded); pickle.dumps / pickle.loads and\n"
    "copy.deepcopy go through serialize. A restored model predicts as the saved one.\n\n"
    "`lambda` is a Python keyword, so model.lambda does not parse: read it as\n"
    "getattr(model, \"lambda\") or np.exp(model.rho).";

// Only the docstring and the deallocator come through slots; the zero entry ends the list. Methods
// and attributes are left to build_type.
PyType_Slot g_fitted_gam_slots[] = {
    {Py_tp_doc, const_cast<char*>(kFittedGamDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&fitted_gam_dealloc)},
    {0, nullptr},
};

// No Python constructor: instances come only from fits and loaders.  The
// items are installed in table order after the class is created.
PyType_Spec g_fitted_gam_spec = {
    "quarn._quarn_native.FittedGam",
    static_cast<int>(sizeof(FittedGamObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_fitted_gam_slots,
};

// ---- the item table ------------------------------------------------------------
// Each record is static: the descriptors keep pointers to them for the life
// of the process.

#define QUARN_GETTER(name, impl, doc) \
  PyGetSetDef { name, &getter_entry<impl>, nullptr, doc, nullptr }

// QUARN_GETTER leaves the setter null, so assigning to this or any other attribute made with it
// raises AttributeError.
PyGetSetDef g_beta = QUARN_GETTER(
    "beta", fitted_gam_beta,
    "The fitted coefficients as a 1-D float64 array of length p, intercept first, then\n"
    "one block per term in the order of term_col_ranges(); predict(x) is\n"
    "evaluate_lpmatrix(x) @ beta.");
// CPython cuts the first line of such a docstring off as the text signature, which
// inspect.signature reads. It does so only if the line starts with the method's name and is
// followed by the "--" line and a blank line, so keep that layout in every method docstring here.
PyMethodDef g_shift_intercept = {
    "shift_intercept", fastcall_method<fitted_gam_shift_intercept>(), METH_FASTCALL | METH_KEYWORDS,
    "shift_intercept($self, delta)\n--\n\n"
    "Add `delta` to the intercept coefficient, so that every prediction on the link\n"
    "scale moves by `delta` (and the response scale by the inverse link of the moved\n"
    "value); nothing else of the model changes, its covariance included. Choosing\n"
    "`delta` is the caller's policy. No effect on an empty coefficient vector.\n"
    "Returns None."};
PyGetSetDef g_rho = QUARN_GETTER(
    "rho", fitted_gam_rho,
    "Fitted log smoothing parameters as a 1-D float64 array, one entry per smoothing\n"
    "parameter (one for a single-smooth fit).");
PyGetSetDef g_lambda = QUARN_GETTER(
    "lambda", fitted_gam_lambda,
    "The smoothing parameters lambda_j = exp(rho_j) as a 1-D float64 array. `lambda` is\n"
    "a Python keyword, so model.lambda does not parse: read getattr(model, \"lambda\"),\n"
    "or np.exp(model.rho).");
// Worked case for a tensor term with two margins and q = 25: entries of 18 and 14 give an edf of
// 18 + 14 - 25 = 7. Each entry starts from the full q, so the sum counts the q columns once per
// margin and the surplus has to come off.
PyGetSetDef g_edf_per_term = QUARN_GETTER(
    "edf_per_term", fitted_gam_edf_per_term,
    "Effective degrees of freedom per smoothing parameter as a 1-D float64 array, in\n"
    "the order of rho: entry j is n_j - lambda_j * tr(H^-1 S_j), with S_j the j-th\n"
    "penalty, n_j the number of coefficients it acts on and H the penalised Hessian.\n"
    "For a term with one penalty (cr, cr_stable, re, tp) that is the term's edf. A\n"
    "tensor-product term (te, te_multi, ti) has one penalty per margin, each acting on\n"
    "all q coefficients of the term: its entries are not edfs of parts of the term,\n"
    "and the term's edf is their sum minus (margins - 1) * q. Columns no penalty acts\n"
    "on (the intercept, linear terms) count in edf_total alone.");
// Gaussian example: RSS 90, penalty sum 6, n = 100 and Mp = 4 give (90 + 6) / (100 - 4) = 1.
PyGetSetDef g_scale = QUARN_GETTER(
    "scale", fitted_gam_scale,
    "The fitted scale, a float, by family: 1.0 for poisson, binomial and ocat (known\n"
    "scale); for gaussian (RSS + sum_j lambda_j b'S_j b)/(n - Mp), Mp the number of\n"
    "unpenalised coefficients; for quasipoisson, quasibinomial, both gammas and\n"
    "inverse Gaussian the Pearson estimate sum_i w_i (y_i - mu_i)^2 / V(mu_i) over\n"
    "(n - edf_total); for negative binomial theta (variance mu + mu^2/theta); for\n"
    "scaled t sigma^2; for Tweedie phi; for the quantile loss its width sigma (elf_sigma\n"
    "when given, else the automatic value). n counts the rows of positive weight.\n"
    "Negative binomial: theta is searched on [e^-10, e^10]; a theta of e^10 = 22026.47\n"
    "is that upper bound, reached when the data show no overdispersion (the Poisson\n"
    "limit).\n"
    "vcov() is scale times the inverse penalised Hessian only for the gaussian, quasi,\n"
    "gamma, inverse Gaussian and Tweedie families (see vcov): for negative binomial\n"
    "and scaled t, vcov() is the inverse penalised information itself, and dividing\n"
    "it by scale (theta or sigma^2) does not give that inverse.");
PyGetSetDef g_edf_total = QUARN_GETTER(
    "edf_total", fitted_gam_edf_total,
    "Total effective degrees of freedom of the fit, a float: tr(H^-1 X'WX), with W\n"
    "the working weights of the final fit and H = X'WX + sum_j lambda_j S_j. The\n"
    "intercept and every unpenalised column count 1 each and each smooth term its own\n"
    "edf (see edf_per_term); at most p, the number of coefficients.");
PyGetSetDef g_n = QUARN_GETTER(
    "n", fitted_gam_n,
    "The number of rows of x the model was fitted to, an int. Rows of zero weight are\n"
    "counted here, unlike in the n of scale's formulas.");
PyGetSetDef g_n_iters = QUARN_GETTER(
    "n_iters", fitted_gam_n_iters,
    "The number of iterations of the outer smoothing-parameter search, an int: damped\n"
    "Newton steps (over the shape parameters too, for the families that estimate\n"
    "them), or Fellner-Schall updates after set_outer_algorithm('fREML'). 0 for a\n"
    "model with neither smoothing nor shape parameters to choose.");
PyGetSetDef g_converged = QUARN_GETTER(
    "converged", fitted_gam_converged,
    "Whether the fit converged, a bool: True only when the outer search met its\n"
    "convergence tests, the final inner fit at the chosen smoothing parameters\n"
    "converged too, and every fitted quantity (beta, rho, scale, edf, vcov) is finite.\n"
    "A False fit is still returned; treat its values with care.");
PyGetSetDef g_reml_value = QUARN_GETTER(
    "reml_value", fitted_gam_reml_value,
    "The criterion the smoothing-parameter search minimised, at the fit: minus the log\n"
    "restricted (REML) or Laplace-approximate (LAML) marginal likelihood, a float.\n"
    "Constants of the data that do not move with the fit are left out: the Poisson\n"
    "criterion omits -sum_i w_i log(y_i!), and the binomial criterion with trials as\n"
    "prior weights omits the log binomial coefficients sum_i log C(trials_i, successes_i).\n"
    "A value is therefore compared only with fits of the same family on the same data\n"
    "(the same y and weights), never across families. The prior weights of poisson,\n"
    "binomial, ocat, negbin, tdist and tweedie are frequency weights here as in the fit:\n"
    "a fit with weight 2 on every row has the reml_value of the rows given twice. 0.0\n"
    "for a fit run by Fellner-Schall updates (set_outer_algorithm('fREML')), which\n"
    "evaluate no criterion.");
// vcov is a method and not an attribute like scale or beta, so Python code has to call it;
// METH_NOARGS makes the interpreter refuse any argument.
PyMethodDef g_vcov = {
    "vcov", noargs_method<fitted_gam_vcov>(), METH_NOARGS,
    "vcov($self)\n--\n\n"
    "Posterior covariance of the coefficients as a (p, p) float64 array. With\n"
    "H = X'WX + sum_j lambda_j S_j at the fit (W the working weights of the final\n"
    "inner fit), by family:\n"
    "  gaussian, quasipoisson, quasibinomial, Gamma, gamma, inverse_gaussian:\n"
    "      scale * H^-1 (W at unit dispersion, scale the estimated dispersion);\n"
    "  tweedie: scale * H^-1, scale = phi;\n"
    "  poisson, binomial, ocat: H^-1 (scale is 1);\n"
    "  negbin: H^-1 itself, the inverse penalised information at the fitted theta;\n"
    "      W already holds theta, and scale = theta is not a factor of it;\n"
    "  scaled t (tdist): H^-1 itself; W already holds 1/sigma^2, and scale =\n"
    "      sigma^2 is not a factor of it;\n"
    "  quantile (elf): the sandwich H^-1 J H^-1 with J = X' diag(g_i^2) X, g_i half\n"
    "      the slope of observation i's loss at the fit; scale (the loss width) is not\n"
    "      a factor of it.\n"
    "So H^-1 is vcov() / scale only for the first two groups."};
// Worked values: for ocat with four categories, [0, 0] puts the cut points at -1, -1 + 1 = 0 and 0
// + 1 = 1. For scaled t, [0, 0] means sigma^2 = 1 and nu = 4. For Tweedie, a second entry of 0
// means p = 1 + 1/2 = 1.5.
PyGetSetDef g_shape_params = QUARN_GETTER(
    "shape_params", fitted_gam_shape_params,
    "The family's fitted shape parameters as a 1-D float64 array on the family's own\n"
    "unconstrained scale, in the units of y; those of the family value the final fit\n"
    "used. Empty for the families without any (gaussian, binomial, poisson, the\n"
    "quasi families, both gammas, inverse Gaussian, and the quantile family, whose\n"
    "loss settings are not fitted).\n"
    "Ordered categorical: the log gaps between adjacent cut points above the first\n"
    "(the first cut point is -1), n_cats - 2 entries v: the cut points are a_1 = -1 and\n"
    "a_j = a_(j-1) + exp(v[j-2]) for j = 2 .. n_cats - 1 (see predict_response for the\n"
    "category probabilities). Each log gap is searched on [-3, 3].\n"
    "Scaled t: [log sigma^2, log(nu - 3)]. log(nu - 3) is searched on [-10, 10], so nu\n"
    "lies in [3 + e^-10, 3 + e^10 = 22029.47]; a nu of 3 + e^10 is that upper bound,\n"
    "reached when the data show no tails heavier than the normal's (the normal limit).\n"
    "Tweedie: [log phi] with the power fixed, [log phi, log((p - 1)/(2 - p))] with it\n"
    "estimated, so p = 1 + 1/(1 + exp(-v1)); the power is held to [1.05, 1.95] and\n"
    "a power at either end is reported as that end.\n"
    "Negative binomial: [log theta] (variance mu + mu^2/theta; scale holds theta).");
PyGetSetDef g_fit_stats = QUARN_GETTER(
    "fit_stats", fitted_gam_fit_stats,
    "Diagnostic counters of the fit as a dict, always present: the six counters\n"
    "outer_iterations, line_search_trials, no_refresh_attempts, no_refresh_hits,\n"
    "inner_pirls_calls and inner_pirls_iterations_total, and the two derived ratios\n"
    "pirls_iters_per_call and no_refresh_hit_rate (0.0 when their divisor is 0).");
// The docstring is put together by joining adjacent string literals at compile time, so signature,
// layout and extra must be literals or macros that expand to them; a const char* variable would
// not compile. `extra` follows the last sentence directly and has to bring its own line breaks.
#define QUARN_REML_METHOD(name, impl, signature, layout, extra)                                           \
  PyMethodDef {                                                                                           \
    name, fastcall_method<impl>(), METH_FASTCALL | METH_KEYWORDS,                                        \
        signature "\n--\n\n"                                                                             \
        "Diagnostic: the REML/LAML criterion of the fit path at a given parameter vector\n"              \
        "theta = " layout ", with one cubic regression spline term\n"                                    \
        "per entry of k_per_term (term j reads column j of x). The inner fit is re-run at\n"              \
        "that theta without any outer search; returns a dict of the score and its additive\n"          \
        "components. It does not use the model it is called on: every input comes from the\n"           \
        "arguments, so any FittedGam, of any family, gives the same result." extra                      \
  }
// The prior weights of the two families that take them in the diagnostic.
#define QUARN_REML_WEIGHTS                                                                              \
  "\n\nweights (optional): the fit's prior weights, one per row of x; each row counts\n"                \
  "as that many observations in the inner fit and in every part of the score, as in\n"                  \
  "the fit (weight 0 is the row removed)."
// The signature text is only documentation. Arguments are bound by the Signature constants in
// fitted_gam_reml.cpp, so names, order and defaults have to be changed in both places.
PyMethodDef g_evaluate_reml_at_ocat =
    QUARN_REML_METHOD("evaluate_reml_at_ocat", fitted_gam_evaluate_reml_at_ocat,
                      "evaluate_reml_at_ocat($self, y, x, theta, n_cats, k_per_term)",
                      "[rho_1..rho_T, theta_1..theta_(R-2)] (log gaps between adjacent cut points)", "");
// weights=None mirrors the required count of 4 in kTweedieSignature.
PyMethodDef g_evaluate_reml_at_tweedie =
    QUARN_REML_METHOD("evaluate_reml_at_tweedie", fitted_gam_evaluate_reml_at_tweedie,
                      "evaluate_reml_at_tweedie($self, y, x, theta, k_per_term, weights=None)",
                      "[rho_1..rho_T, log phi, log((p - 1)/(2 - p))]", QUARN_REML_WEIGHTS);
PyMethodDef g_evaluate_reml_at_scat =
    QUARN_REML_METHOD("evaluate_reml_at_scat", fitted_gam_evaluate_reml_at_scat,
                      "evaluate_reml_at_scat($self, y, x, theta, k_per_term)",
                      "[rho_1..rho_T, log sigma^2, log(nu - 3)]", "");
// Like the Tweedie entry, this one documents the optional weights; the ocat and scat entries pass
// an empty `extra` because their signatures have no such argument.
PyMethodDef g_evaluate_reml_at_negbin =
    QUARN_REML_METHOD("evaluate_reml_at_negbin", fitted_gam_evaluate_reml_at_negbin,
                      "evaluate_reml_at_negbin($self, y, x, theta, k_per_term, weights=None)",
                      "[rho_1..rho_T, log theta]", QUARN_REML_WEIGHTS);
#undef QUARN_REML_WEIGHTS
#undef QUARN_REML_METHOD
// Example: terms of 9 and 4 columns give [(1, 10), (10, 14)], and the coefficients of the second
// are beta[10:14].
PyMethodDef g_term_col_ranges = {
    "term_col_ranges", noargs_method<fitted_gam_term_col_ranges>(), METH_NOARGS,
    "term_col_ranges($self)\n--\n\n"
    "Per-term column ranges of the design matrix (the intercept column followed by one\n"
    "block per term) as a list of (first, last_exclusive) pairs; the intercept column 0\n"
    "lies outside every range."};
PyMethodDef g_evaluate_lpmatrix = {
    "evaluate_lpmatrix", fastcall_method<fitted_gam_evaluate_lpmatrix>(), METH_FASTCALL | METH_KEYWORDS,
    "evaluate_lpmatrix($self, x_new)\n--\n\n"
    "The design matrix at new covariates `x_new` (a 2-D float64 array), shape\n"
    "(n_new, p), column 0 the intercept."};
PyMethodDef g_predict = {
    "predict", fastcall_method<fitted_gam_predict>(), METH_FASTCALL | METH_KEYWORDS,
    "predict($self, x_new)\n--\n\n"
    "Linear predictor at new covariates given as a 2-D float64 array\n"
    "(n_new, n_input_dims); a 1-D float64 array of length n_new. A row with a NaN\n"
    "covariate predicts NaN. Random effects: a NaN or infinite group id gives NaN\n"
    "(and NaN intervals in predict_ci); a finite group id not seen in the fit gets\n"
    "the population level, a zero effect."};
// Worked case for ocat with r = 3, shape_params = [0] and eta = 0: the cut points are -1 and 0, so
// P(1) = F(-1) = 0.269, P(2) = F(0) - F(-1) = 0.231 and P(3) = 1 - F(0) = 0.5.
PyMethodDef g_predict_response = {
    "predict_response", fastcall_method<fitted_gam_predict_response>(), METH_FASTCALL | METH_KEYWORDS,
    "predict_response($self, x_new)\n--\n\n"
    "Mean on the response scale: the inverse link applied to the linear predictor,\n"
    "element by element. With the Gamma inverse link (family \"Gamma\"), mu = 1/eta is\n"
    "defined only for eta > 0: where the linear predictor is <= 0 (outside the\n"
    "family's domain, for instance far outside the data) the result is +inf.\n\n"
    "Ordered categorical (ocat): the result is the latent linear predictor eta itself\n"
    "(as predict gives it), not a category or a probability; so is predict_ci's. With\n"
    "the cut points a_0 = -inf, a_1 = -1, a_j = a_(j-1) + exp(shape_params[j-2]) for\n"
    "j = 2 .. r - 1 and a_r = +inf, the probability of category j (1 .. r) is\n"
    "P(y = j) = F(a_j - eta) - F(a_(j-1) - eta), F(t) = 1/(1 + exp(-t)) the logistic\n"
    "distribution function."};
// With the inverse link, a link-scale interval of 1 to 3 around 2 maps to mean 1/2 with bounds 1
// and 1/3, which are swapped to lo = 1/3 and hi = 1. An interval of -1 to 3 around 1 gives mean 1,
// lo = 1/3 and hi = inf.
PyMethodDef g_predict_ci = {
    "predict_ci", fastcall_method<fitted_gam_predict_ci>(), METH_FASTCALL | METH_KEYWORDS,
    "predict_ci($self, x_new, level=0.95, scale=\"response\")\n--\n\n"
    "Wald interval of the prediction at each row of `x_new` from the stored coefficient\n"
    "covariance and the standard normal quantile. Returns (mean, lo, hi). `scale` is\n"
    "\"response\" by default: the link-scale interval mapped by the inverse link, with\n"
    "its bounds swapped where the link decreases (Gamma's inverse link), so that\n"
    "lo <= mean <= hi for every family; \"link\" gives the interval of the linear\n"
    "predictor itself. With the Gamma inverse link a response-scale bound whose eta\n"
    "is <= 0 is +inf: (inf, inf, inf) where the whole link interval is <= 0, and\n"
    "hi = inf where it only reaches below 0 (see predict_response). For ocat both\n"
    "scales give the interval of the latent predictor eta (see predict_response)."};
PyMethodDef g_predict_diff = {
    "predict_diff", fastcall_method<fitted_gam_predict_diff>(), METH_FASTCALL | METH_KEYWORDS,
    "predict_diff($self, x_a, x_b, level=0.95)\n--\n\n"
    "Wald interval of the contrast predict(x_a) - predict(x_b) on the link scale, with\n"
    "the covariance between the two predictions accounted for. A single row on one side\n"
    "is compared with every row of the other. Returns (diff, lo, hi)."};
PyMethodDef g_serialize = {
    "serialize", noargs_method<fitted_gam_serialize>(), METH_NOARGS,
    "serialize($self)\n--\n\n"
    "The model as the length-framed byte buffer, restored bit for bit by `deserialize`."};
// METH_CLASS makes this callable on the class itself, with the class instead of a model as first
// argument. build_type reads the same flag to choose the kind of descriptor.
PyMethodDef g_deserialize = {
    "deserialize", fastcall_method<fitted_gam_deserialize>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
    "deserialize($cls, bytes)\n--\n\n"
    "Rebuild a model from the bytes of `serialize`; ValueError on a bad buffer."};
PyMethodDef g_serialize_json = {
    "serialize_json", noargs_method<fitted_gam_serialize_json>(), METH_NOARGS,
    "serialize_json($self)\n--\n\n"
    "The fit as a plain UTF-8 JSON string, unframed and meant for reading by people. It\n"
    "carries the same fitted state as `serialize` (coefficients, covariance, knots,\n"
    "centrings, reparameterisations); a model read back from it predicts as this one,\n"
    "up to the decimal representation of reals."};
// Needs METH_CLASS for the same reason as deserialize: there is no instance yet when it is called.
PyMethodDef g_deserialize_json = {
    "deserialize_json", fastcall_method<fitted_gam_deserialize_json>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
    "deserialize_json($cls, s)\n--\n\n"
    "Rebuild a FittedGam from a JSON string produced by `serialize_json`; ValueError on\n"
    "input it cannot parse."};
PyMethodDef g_reduce = {"__reduce__", noargs_method<fitted_gam_reduce>(), METH_NOARGS,
                        "__reduce__($self)\n--\n\n"
                        "Pickle support through the byte buffer of `serialize`."};

#undef QUARN_GETTER

// One row of the table that build_type walks. It points at the static records above and owns
// nothing.
struct Item {
  PyGetSetDef* getter;  // exactly one of the two is set
  PyMethodDef* method;
};

// A record defined above shows up on the class only if it is listed here, and its position here
// sets its place in the class dict: predict_diff is defined before serialize but installed last.
const Item kItems[] = {
    {&g_beta, nullptr},          {nullptr, &g_shift_intercept}, {&g_rho, nullptr},
    {&g_lambda, nullptr},        {&g_edf_per_term, nullptr},    {&g_scale, nullptr},
    {&g_edf_total, nullptr},     {&g_n, nullptr},               {&g_n_iters, nullptr},
    {&g_converged, nullptr},     {&g_reml_value, nullptr},      {nullptr, &g_vcov},
    {&g_shape_params, nullptr},  {&g_fit_stats, nullptr},
    {nullptr, &g_evaluate_reml_at_ocat},    {nullptr, &g_evaluate_reml_at_tweedie},
    {nullptr, &g_evaluate_reml_at_scat},    {nullptr, &g_evaluate_reml_at_negbin},
    {nullptr, &g_term_col_ranges},
    {nullptr, &g_evaluate_lpmatrix}, {nullptr, &g_predict},     {nullptr, &g_predict_response},
    {nullptr, &g_predict_ci},    {nullptr, &g_serialize},       {nullptr, &g_deserialize},
    {nullptr, &g_serialize_json}, {nullptr, &g_deserialize_json}, {nullptr, &g_reduce},
    {nullptr, &g_predict_diff},
};

// Creates the class and installs every row of kItems. A failure at any step drops the half-filled
// class and returns the interpreter's exception, and since nothing has been published by then, a
// later call can start afresh.
PyResult<PyRef> build_type() {
  PyRef type = PyRef::steal(PyType_FromSpec(&g_fitted_gam_spec));
  if (!type) return PyError::fetch();
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  // The class is immutable to Python code, so the descriptors go straight
  // into its dict, in table order.
  PyObject* dict = type_object->tp_dict;
  // tp_dict is a borrowed pointer that lives as long as the type. PyType_FromSpec returns a class
  // that is already set up, dict included, so a null here would be a broken assumption and not a
  // Python error to report.
  QUARN_CHECK(dict != nullptr, "FittedGam has no type dict");
  for (const Item& item : kItems) {
    // Three kinds of descriptor: a getter row becomes an attribute, a method with METH_CLASS set
    // (deserialize, deserialize_json) a class method, and the rest ordinary methods. The flag must
    // be tested before falling back to PyDescr_NewMethod, whose descriptors expect an instance as
    // receiver.
    PyRef descriptor = PyRef::steal(item.getter != nullptr ? PyDescr_NewGetSet(type_object, item.getter)
                                    : (item.method->ml_flags & METH_CLASS) != 0
                                        ? PyDescr_NewClassMethod(type_object, item.method)
                                        : PyDescr_NewMethod(type_object, item.method));
    if (!descriptor) return PyError::fetch();
    const char* name = item.getter != nullptr ? item.getter->name : item.method->ml_name;
    // The dict takes its own reference to the descriptor. A name listed twice would silently
    // replace the earlier entry. Writing to the dict directly also does not fill type slots, so a
    // special method backed by one, such as __len__, would not work through this table; __reduce__
    // has no slot and does.
    if (PyDict_SetItemString(dict, name, descriptor.get()) < 0) return PyError::fetch();
  }
  // Direct writes to tp_dict bypass the type's attribute setter, which would normally invalidate
  // the interpreter's lookup cache. This call does it, so that no stale lookup result survives.
  PyType_Modified(type_object);
  return type;
}

PyError borrow_error(const char* text) { return PyError::lazy(PyExc_RuntimeError, text); }

// Checks that `self` is an instance of the class in the cell before its memory is read as a
// FittedGamObject. The pointer returned is borrowed and stays valid only while the caller keeps
// `self` alive.
PyResult<FittedGamObject*> cast_receiver(PyObject* self) {
  QPY_TRY(PyObject* type, fitted_gam_type());
  QUARN_CHECK(self != nullptr, "FittedGam item called without a receiver");
  // The spec does not set Py_TPFLAGS_BASETYPE, so a class built here cannot be subclassed from
  // Python.
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) return cast_error(self, "FittedGam");
  auto* object = reinterpret_cast<FittedGamObject*>(self);
  // wrap_fitted_gam fills the optional before it hands the instance out, so an empty one means a
  // broken invariant and not a caller's mistake.
  QUARN_CHECK(object->value.has_value(), "FittedGam instance without a model");
  return object;
}

}  // namespace

// Returns the class as a borrowed pointer, which callers must not release. The acquire load pairs
// with the release half of the swap below, so a thread that sees the pointer also sees the
// finished class.
PyResult<PyObject*> fitted_gam_type() {
  if (PyObject* existing = g_fitted_gam_type.load(std::memory_order_acquire)) return existing;
  QPY_TRY(PyRef created, build_type());
  PyObject* expected = nullptr;
  // Two threads can both find the cell empty and both build a class; the swap lets only the first
  // one in. On failure `expected` holds the winner, so every caller works with the same class,
  // which the type check in cast_receiver depends on.
  if (!g_fitted_gam_type.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) {
    return expected;  // another thread built it first; ours is dropped
  }
  return created.release();  // the cell keeps this reference for the process
}

// Offers an existing type for the cell. The first writer wins, so this has an effect only before
// fitted_gam_type has built its own. The type must have the instance layout of FittedGamObject,
// because wrap_fitted_gam allocates from it and constructs the members in place.
void adopt_fitted_gam_type(PyObject* type) {
  PyObject* expected = nullptr;
  // The reference is taken before the type is published, so the cell never holds a pointer it does
  // not own. It is given back if the cell was already filled, even by this same type.
  Py_INCREF(type);
  if (!g_fitted_gam_type.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) Py_DECREF(type);
}

// Takes the model by value and moves it into a new instance, which the caller then owns.
PyResult<PyRef> wrap_fitted_gam(FittedGam value) {
  QPY_TRY(PyObject* type_object, fitted_gam_type());
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  // Calling tp_alloc directly goes round the ban on instantiation from Python. For a heap type it
  // also takes a reference to the class, the one that fitted_gam_dealloc releases.
  PyRef instance = PyRef::steal(type->tp_alloc(type, 0));
  if (!instance) return PyError::fetch();
  auto* object = reinterpret_cast<FittedGamObject*>(instance.get());
  // tp_alloc gives zeroed memory, not C++ objects, so both members are constructed in place. Do
  // not put a step that can return early between the allocation and these lines: dropping the
  // instance would run fitted_gam_dealloc over members that do not exist yet.
  new (&object->borrow) std::atomic<std::int64_t>(0);
  new (&object->value) std::optional<FittedGam>(std::move(value));
  return instance;
}

// ---- borrows ---------------------------------------------------------------------

PyResult<SharedModel> SharedModel::take(PyObject* self) {
  // The counter is 0 when free, the number of readers when positive, and -1 while a writer holds
  // the model. Two readers take it from 0 to 1 to 2, and it has to come back to 0 before a writer
  // can enter.
  QPY_TRY(FittedGamObject* object, cast_receiver(self));
  std::int64_t current = object->borrow.load(std::memory_order_acquire);
  for (;;) {
    // Tested again on every pass, because a writer may have come in between the load and the swap.
    // Adding 1 to -1 would make a model in use by a writer look free.
    if (current == -1) return borrow_error("Already mutably borrowed");
    // On failure `current` is refreshed with the value the swap saw.
    if (object->borrow.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) break;
  }
  return SharedModel(object);
}

SharedModel::~SharedModel() {
  // Gives back one reader's share. A null object_ marks a guard that holds no borrow, and
  // subtracting for it would upset the count.
  if (object_ != nullptr) object_->borrow.fetch_sub(1, std::memory_order_acq_rel);
}

// Succeeds only from 0, so a reader or another writer makes it fail at once with a RuntimeError;
// it does not wait.
PyResult<ExclusiveModel> ExclusiveModel::take(PyObject* self) {
  QPY_TRY(FittedGamObject* object, cast_receiver(self));
  std::int64_t expected = 0;
  // There is no retry here, so the strong form is needed: a spurious failure of the weak one would
  // report a free model as borrowed.
  if (!object->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    return borrow_error("Already borrowed");
  }
  return ExclusiveModel(object);
}

ExclusiveModel::~ExclusiveModel() {
  // A plain store is enough, since nobody else can change the counter while it is -1: both take
  // functions refuse. The release order makes the writer's changes visible to whoever borrows the
  // model next.
  if (object_ != nullptr) object_->borrow.store(0, std::memory_order_release);
}

}  // namespace quarn::py
