// libFuzzer harness: the byte-buffer loader on arbitrary input.  A load either
// fails with an error value or returns a model that passes the consistency
// check and saves back to a buffer that loads again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "persist/persist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto loaded = quarn::fitted_gam_deserialize(std::span<const std::uint8_t>(data, size));
  if (!loaded.ok()) return 0;
  if (!quarn::check_loaded_model(loaded.value()).ok()) std::abort();
  const auto saved = quarn::fitted_gam_serialize(loaded.value()).value();
  const auto again = quarn::fitted_gam_deserialize(saved);
  if (!again.ok() || quarn::fitted_gam_serialize(again.value()).value() != saved) std::abort();
  return 0;
}
