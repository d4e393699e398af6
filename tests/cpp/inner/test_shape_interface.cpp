// Compile-time checks: every shape family satisfies the family interface and
// each pirls_fit instance of the shape families instantiates.
#include "family/shape_families.hpp"
#include "inner/elf_armijo.hpp"
#include "inner/ocat_newton_solve.hpp"
#include "inner/pirls.hpp"
namespace quarn {
static_assert(Family<TDist> && PirlsFamily<TDist>);
static_assert(Family<NegBin> && PirlsFamily<NegBin>);
static_assert(Family<Tweedie> && PirlsFamily<Tweedie>);
static_assert(Family<Ocat>);
static_assert(Family<Elf>);
template Result<InnerFit> pirls_fit<TDist>(const PirlsProblem<TDist>&, Matrix, InnerFit*);
template Result<InnerFit> pirls_fit<NegBin>(const PirlsProblem<NegBin>&, const Vector&, InnerFit*);
template Result<InnerFit> pirls_fit<Tweedie>(const PirlsProblem<Tweedie>&, const Vector&, InnerFit*);
}
