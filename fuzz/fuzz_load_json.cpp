// libFuzzer harness: the JSON loader on arbitrary input.  A load either fails
// with an error value or returns a consistent model whose own text loads
// again and writes back the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "persist/persist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto loaded = quarn::fitted_gam_deserialize_json(text);
  if (!loaded.ok()) return 0;
  if (!quarn::check_loaded_model(loaded.value()).ok()) std::abort();
  const auto saved = quarn::fitted_gam_serialize_json(loaded.value()).value();
  const auto again = quarn::fitted_gam_deserialize_json(saved);
  if (!again.ok() || quarn::fitted_gam_serialize_json(again.value()).value() != saved) std::abort();
  return 0;
}
