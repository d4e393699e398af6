"""quarn: generalized additive models fitted by REML/LAML."""

import os


def _load_native():
    """Imports the extension so that its private BLAS starts no worker threads.

    Loading the extension loads its own copy of OpenBLAS, whose load-time
    constructor sizes a worker pool by the CPUs the loading thread may run on
    and starts the workers at once; quarn runs every BLAS call on the calling
    thread, so such a pool would only sit there.  While the extension loads,
    the importing thread is pinned to one of its CPUs, so the library sees one
    CPU and starts no worker.  The pin is that thread's alone (no other thread
    and no environment variable is touched) and its CPU set is restored before
    the import returns, whatever happens.  A library that someone else loaded
    earlier keeps the pool it has.
    """
    pinned = False
    try:
        cpus = os.sched_getaffinity(0)
        if len(cpus) > 1:
            os.sched_setaffinity(0, {min(cpus)})
            pinned = True
    except (AttributeError, OSError):  # no affinity here: load as is
        pass
    try:
        from quarn import _quarn_native
    finally:
        if pinned:
            os.sched_setaffinity(0, cpus)
    return _quarn_native


_quarn_native = _load_native()
del _load_native, os

from quarn._quarn_native import *  # noqa: E402,F401,F403

__all__ = list(_quarn_native.__all__)
