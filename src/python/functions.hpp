// Method records of the module-level functions, in the order the module
// registers them.  Each record is static and lives for the whole process
// (CPython keeps a pointer to it in every function object made from it).
#pragma once

#include "python/python_api.hpp"

#include <string_view>

namespace quarn::py {

// fit_functions.cpp
PyMethodDef* fit_method();
PyMethodDef* fit_additive_method();
// The `what` of the working-memory check fit_additive runs on a design's
// sizes before it builds the design.
inline constexpr std::string_view kBeforeDesignCheck = "fit_additive";
// gamlss_functions.cpp
PyMethodDef* fit_gaulss_method();
PyMethodDef* fit_shash_method();

// outer_override_functions.cpp
PyMethodDef* set_outer_tuning_override_method();
PyMethodDef* set_outer_algorithm_method();

// test_hooks.cpp: private helpers for the test suite, the functions of the
// separate extension _quarn_test (test_module.cpp), never of the shipped module.
PyMethodDef* test_internal_fault_method();
PyMethodDef* test_array_copy_method();
PyMethodDef* test_term_specs_method();
PyMethodDef* test_alter_model_method();
// gamlss_functions.cpp: fit_shash's model evaluated at given ρ.
PyMethodDef* test_shash_laml_at_method();
// test_memory_hooks.cpp: the estimates of check_fit_memory, recorded by the
// observer that install_fit_memory_recorder sets (test extension only).
PyMethodDef* test_fit_memory_records_method();
void install_fit_memory_recorder();

}  // namespace quarn::py
