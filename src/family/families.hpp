// Every family value of the exponential-family paths, with its constructor:
// gaussian_identity, bernoulli_logit, quasibinomial_logit, poisson_log,
// quasipoisson_log, gamma_inverse, gamma_log, inverse_gaussian_log.
#pragma once

#include "family/binomial.hpp"
#include "family/family.hpp"
#include "family/gamma.hpp"
#include "family/gaussian.hpp"
#include "family/inverse_gaussian.hpp"
#include "family/poisson.hpp"
