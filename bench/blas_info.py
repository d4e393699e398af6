"""Which BLAS library quarn's fits run on, and which kernel family it chose.

quarn links the symbol-prefixed OpenBLAS of the scipy-openblas32 package; the
library actually mapped into this process after importing quarn is asked for
its build description and for the kernels it picked for this CPU.
"""

import ctypes


def quarn_blas():
    import quarn._quarn_native  # noqa: F401 - maps quarn's BLAS into the process

    with open("/proc/self/maps") as maps:
        paths = sorted({line.split()[-1] for line in maps if "libscipy_openblas.so" in line})
    if len(paths) != 1:
        return {"library": paths or None}
    lib = ctypes.CDLL(paths[0])
    for name in ("scipy_openblas_get_config", "scipy_openblas_get_corename"):
        getattr(lib, name).restype = ctypes.c_char_p
    return {
        "library": paths[0],
        "config": lib.scipy_openblas_get_config().decode(),
        "kernels": lib.scipy_openblas_get_corename().decode(),
    }


if __name__ == "__main__":
    import json

    print(json.dumps(quarn_blas()))
