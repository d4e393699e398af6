// Value checks of a loaded model: the numbers every saved model of this
// system holds, whatever form it was read from.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/types.hpp"
#include "outer/fitted_gam.hpp"

namespace quarn {

// Every entry finite; otherwise "{kind}: stored {field} holds {value} at
// {position}".
Status check_finite_array(const char* kind, const char* field, const Vector& v);
Status check_finite_array(const char* kind, const char* field, const Matrix& m);

// Whether v is square, finite and equal to its transpose bit for bit, as a
// fitted covariance is; the fast verdict check_model_values reads first, a
// matrix that fails it being examined entry by entry.  It runs on AVX-512
// or AVX2 registers where the processor has them; sound_covariance_portable,
// the same verdict on any processor, and sound_covariance_avx2, the AVX2
// kernel's (the portable kernel's where AVX2 is missing), are exposed for
// tests.
bool sound_covariance(const Matrix& v);
bool sound_covariance_portable(const Matrix& v);
bool sound_covariance_avx2(const Matrix& v);

// Which kernel a CovarianceScan compares its blocks with: the widest the
// processor has, AVX2 registers (where it has them), or the portable one.
enum class CovarianceKernel { Best, Avx2, Portable };

// sound_covariance's verdict on a square row-major p x p matrix that is
// being written row by row: each strip of eight rows is examined once it is
// in place (rows_ready), while it is still in cache, and verdict() finishes
// once every row is.
class CovarianceScan {
 public:
  CovarianceScan(const double* data, Index p, CovarianceKernel kernel = CovarianceKernel::Best);
  // Rows [0, rows) hold their final values.
  void rows_ready(Index rows);
  bool verdict();

 private:
  const double* d_;
  Index p_;
  Index blocked_;  // 8·(p / 8): the rows and columns the block scan covers
  Index scanned_ = 0;
  enum class Kernel { Portable, Avx2, Avx512 };
  Kernel kernel_;
  std::uint64_t differ_ = 0;
  std::uint64_t carried_ = 0;
};

// The model's own numbers, after its shapes were checked (len(rho) aside,
// every array has the length the others imply):
// - a model marked converged holds only finite beta, rho, lambda, scale,
//   edf_total, edf_per_term, vcov and shape_params (the fit never reports
//   a model with any other as converged); a model not converged may hold
//   NaN or infinities there, as its fit left them;
// - scale is never negative (0 is a converged exact Gaussian fit's);
// - vcov is symmetric up to rounding relative to sqrt(V_ii·V_jj), with no
//   negative diagonal entry (entries that are not finite pair with entries
//   that are not finite);
// - edf_total, and in a converged model every edf_per_term entry, lies in
//   [0, p] up to the slack the fit allows (kEdfRangeSlack·p);
// - shape_params has a length some family of the stored link stores.
// vcov_sound, when given, is sound_covariance(model.vcov), found while vcov
// was read.
Status check_model_values(const FittedGam& model, std::optional<bool> vcov_sound = std::nullopt);

}  // namespace quarn
