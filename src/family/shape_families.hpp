// The families whose likelihood carries shape parameters, and the quantile
// family, with their constructors: tdist_identity, negbin_log, tweedie_log,
// ocat_identity / ocat_with_thresholds, elf_identity.
#pragma once

#include "family/elf.hpp"
#include "family/family.hpp"
#include "family/negbin.hpp"
#include "family/ocat.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "family/tweedie_series.hpp"
