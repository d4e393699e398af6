"""quarn: generalized additive models fitted by REML/LAML."""

from quarn import _quarn_native
from quarn._quarn_native import *  # noqa: F401,F403

__all__ = list(_quarn_native.__all__)
