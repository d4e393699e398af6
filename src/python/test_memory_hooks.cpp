// The working-memory estimates of the fit entries, recorded for the test
// suite: every check_fit_memory of this extension's own fits (test_module.cpp
// registers them as fit, fit_additive, fit_gaulss and fit_shash) leaves a
// record of the bytes it charged and of the process's resident size at that
// moment, after which the kernel's peak resident size (VmHWM) restarts from
// the present size.  The peak read after the fit is then the peak of the work
// the estimate covers.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "fit/input_checks.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"

namespace quarn::py {
namespace {

struct MemoryRecord {
  long double need = 0.0L;  // the estimate, bytes
  u64 rss = 0;              // VmRSS at the check, bytes
  u64 peak_before = 0;      // VmHWM just before it was reset, bytes
};

std::mutex g_records_mutex;
std::vector<MemoryRecord> g_records;

// A "Key:   value kB" line of /proc/self/status in bytes; 0 when absent.
u64 status_bytes(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  u64 out = 0;
  const std::size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, len) == 0 && line[len] == ':') {
      unsigned long long kb = 0;
      if (std::sscanf(line + len + 1, "%llu", &kb) == 1) out = static_cast<u64>(kb) * 1024;
      break;
    }
  }
  std::fclose(f);
  return out;
}

// The first check since the records were last read is the entry's own, which
// covers the rest of the call: only there does the peak restart (a location-
// scale fit's inner Gaussian fits check again, inside the work it covers).
// The check fit_additive runs before it builds a design is not recorded: it
// charges the design still to be built beside the least work of any family,
// a bound from below for the entry's check that follows.
void record_estimate(std::string_view what, long double need) {
  if (what == kBeforeDesignCheck) return;
  const std::lock_guard<std::mutex> lock(g_records_mutex);
  MemoryRecord r;
  r.need = need;
  r.peak_before = status_bytes("VmHWM");
  if (g_records.empty()) {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
  }
  r.rss = status_bytes("VmRSS");
  g_records.push_back(r);
}

constexpr Signature<0> kRecordsSignature{"_test_fit_memory_records()", {}, 0};

// [(need, rss_at_check, peak_before_check), ...] since the last call, oldest first.
PyResult<PyRef> test_fit_memory_records_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QPY_TRY(const auto bound, bind_arguments(kRecordsSignature, args, nargs, kwnames));
  (void)bound;
  std::vector<MemoryRecord> records;
  {
    const std::lock_guard<std::mutex> lock(g_records_mutex);
    records.swap(g_records);
  }
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return PyError::fetch();
  for (const MemoryRecord& r : records) {
    PyRef item = PyRef::steal(Py_BuildValue("(dKK)", static_cast<double>(r.need), static_cast<unsigned long long>(r.rss),
                                            static_cast<unsigned long long>(r.peak_before)));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return PyError::fetch();
  }
  return out;
}

PyMethodDef g_test_fit_memory_records_def = {
    "_test_fit_memory_records", fastcall_method<test_fit_memory_records_impl>(), METH_FASTCALL | METH_KEYWORDS,
    "_test_fit_memory_records()\n--\n\n"
    "Exists for the test suite: the working-memory estimates of this extension's fits since the last call, "
    "each as (bytes charged, resident bytes at the check, peak resident bytes before it)."};

}  // namespace

void install_fit_memory_recorder() { set_fit_memory_observer(&record_estimate); }

PyMethodDef* test_fit_memory_records_method() { return &g_test_fit_memory_records_def; }

}  // namespace quarn::py
