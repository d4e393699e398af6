// A hint for large arrays that are written once and then streamed.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quarn {

// Asks the kernel to back the array with huge pages where it can (Linux,
// transparent huge pages in "madvise" mode), before its first write: the
// writes then fault in 2 MiB at a time instead of 4 KiB, which at n = 1e6
// spares tens of thousands of page faults per design.  Only a hint for the
// whole 2 MiB pages inside the array (arrays under 8 MiB are left alone);
// the contents and every result are the same either way.
inline void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace quarn
