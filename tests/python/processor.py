"""What the processor running the tests offers, for the few fits whose
outcome is known to differ between the AVX-512 and AVX2 kernels' rounding
(the open cases each marker names)."""

import pytest


def _has_avx512():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " avx512f" in line for line in f)
    except OSError:
        return False


HAS_AVX512 = _has_avx512()


def differs_without_avx512(reason):
    """Known to end elsewhere under the AVX2 kernels' rounding: expected to
    fail there (not strictly), checked as written on AVX-512 processors."""
    return pytest.mark.xfail(not HAS_AVX512, reason=reason, strict=False)
