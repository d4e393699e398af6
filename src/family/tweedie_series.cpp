#include "family/tweedie_series.hpp"

#include "core/fault.hpp"

namespace quarn {

double tweedie_log_density_series(double, double, double) { internal_fault("tweedie_log_density_series: not built yet"); }
u64 tweedie_modal_index(double, double, double) { internal_fault("tweedie_modal_index: not built yet"); }
u64 tweedie_series_terms(double, double, double) { internal_fault("tweedie_series_terms: not built yet"); }
Vector analytic_shape_score_gradient(bool, const Eigen::Ref<const Vector>&, const Eigen::Ref<const Vector>&, double,
                                     double, double, double) {
  internal_fault("analytic_shape_score_gradient: not built yet");
}

}  // namespace quarn
