// The BLAS/LAPACK library of the core.
//
// quarn links its own copy of OpenBLAS, the symbol-prefixed build that the
// scientific Python wheels use (every symbol carries the `scipy_` prefix, so
// it never clashes with another BLAS in the process and nobody else's calls
// reach it).  Before the first call quarn makes, the library is set, once and
// thread-safely, to run every call on the calling thread: a fit's p × p work
// gains nothing from a worker pool, several fits at once would fight over it,
// and with one thread every result is the same whatever the machine's core
// count or OPENBLAS_NUM_THREADS.  Other BLAS users in the process (NumPy,
// SciPy) have their own copies and keep their own thread counts.
//
// Eigen's BLAS back end (EIGEN_USE_BLAS) calls the unprefixed Fortran names
// (dgemm_, dgemv_, ...); blas.cpp defines them as hidden forwarding shims, so
// they bind only inside quarn and are never exported.
#pragma once

#include <string>

namespace quarn::blas {

// Sets the library to one thread on the first call; later calls cost one
// atomic load.  Every entry into the library from the core goes through it.
void ensure_single_threaded();

// The library's build description (version, target, build options).
std::string library_config();

// The kernel family the library chose for this CPU (e.g. "SkylakeX").
std::string kernel_family();

// The library's current thread count (1 once quarn has made a call).
int thread_count();

}  // namespace quarn::blas
