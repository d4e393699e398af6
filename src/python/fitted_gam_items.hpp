// Implementations of the FittedGam items, in the order of the class's item
// table.  Getters and no-argument methods take the receiver only; the others
// are fast calls with keywords.  Each binds its arguments, then casts the
// receiver and takes its borrow (fitted_gam_type.hpp), then converts the
// arguments, and releases everything on every way out.
#pragma once

#include "python/boundary.hpp"

namespace quarn::py {

// fitted_gam_attrs.cpp
PyResult<PyRef> fitted_gam_beta(PyObject* self);
PyResult<PyRef> fitted_gam_shift_intercept(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);
PyResult<PyRef> fitted_gam_rho(PyObject* self);
PyResult<PyRef> fitted_gam_lambda(PyObject* self);
PyResult<PyRef> fitted_gam_edf_per_term(PyObject* self);
PyResult<PyRef> fitted_gam_scale(PyObject* self);
PyResult<PyRef> fitted_gam_edf_total(PyObject* self);
PyResult<PyRef> fitted_gam_n(PyObject* self);
PyResult<PyRef> fitted_gam_n_iters(PyObject* self);
PyResult<PyRef> fitted_gam_converged(PyObject* self);
PyResult<PyRef> fitted_gam_reml_value(PyObject* self);
PyResult<PyRef> fitted_gam_vcov(PyObject* self);
PyResult<PyRef> fitted_gam_shape_params(PyObject* self);
PyResult<PyRef> fitted_gam_fit_stats(PyObject* self);
PyResult<PyRef> fitted_gam_term_col_ranges(PyObject* self);

// fitted_gam_reml.cpp
PyResult<PyRef> fitted_gam_evaluate_reml_at_ocat(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames);
PyResult<PyRef> fitted_gam_evaluate_reml_at_tweedie(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames);
PyResult<PyRef> fitted_gam_evaluate_reml_at_scat(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames);
PyResult<PyRef> fitted_gam_evaluate_reml_at_negbin(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames);

// fitted_gam_predict.cpp
PyResult<PyRef> fitted_gam_evaluate_lpmatrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);
PyResult<PyRef> fitted_gam_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> fitted_gam_predict_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyResult<PyRef> fitted_gam_predict_ci(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> fitted_gam_predict_diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

// fitted_gam_persist.cpp (deserialize and deserialize_json are class methods:
// `self` is the class and is not read)
PyResult<PyRef> fitted_gam_serialize(PyObject* self);
PyResult<PyRef> fitted_gam_deserialize(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyResult<PyRef> fitted_gam_serialize_json(PyObject* self);
PyResult<PyRef> fitted_gam_deserialize_json(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyResult<PyRef> fitted_gam_reduce(PyObject* self);

}  // namespace quarn::py
