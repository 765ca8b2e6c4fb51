// libFuzzer target for the MMdnn weight reader alone, with a bound on its memory: the heap it
// holds at its peak while reading one input may exceed what it held before by at most four times
// the input plus 256 MB; past that the target aborts, and libFuzzer keeps the input.
//   weight_file_fuzz -rss_limit_mb=... -malloc_limit_mb=... <corpus dir>
// (run.py gives both limits for the longest input it lets the fuzzer make.)
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "oxa/core/errors.h"
#include "oxa/mmdnn/weight_file.h"
#include "road.h"

namespace {

// Bytes allocated and not yet freed, and their highest value since the last reset.
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  const int64_t now = g_held.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                      static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* p) {
  // Called before the block is released, so its size is still known.
  g_held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))),
                   std::memory_order_relaxed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oxa::fuzz::silence();
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const int64_t before = g_held.load();
  g_peak.store(before);
  try {
    oxa::mmdnn::parse_weight_file(data, size);
  } catch (const oxa::Error&) {
  }
  const int64_t used = g_peak.load() - before;
  const int64_t bound = 4 * static_cast<int64_t>(size) + (int64_t{256} << 20);
  if (used > bound) {
    std::fprintf(stderr, "==weight_file_fuzz== an input of %zu bytes held %lld bytes at its peak, past %lld\n",
                 size, static_cast<long long>(used), static_cast<long long>(bound));
    std::abort();
  }
  return 0;
}
