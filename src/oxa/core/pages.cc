#include "oxa/core/pages.h"

#include <cstdint>
#include <fstream>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace oxa {

std::size_t huge_page_size() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  static const std::size_t size = [] {
    std::size_t bytes = 0;
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    // A power of two, or none at all.
    if (!(in >> bytes) || (bytes & (bytes - 1)) != 0) bytes = 0;
    return bytes;
  }();
  return size;
#else
  return 0;
#endif
}

void prefer_huge_pages(void* begin, void* end) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t huge = huge_page_size();
  if (!huge) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + huge - 1) & ~(huge - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(huge - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin, (void)end;
#endif
}

std::shared_ptr<std::byte[]> new_buffer(std::size_t nbytes) {
  const std::size_t huge = huge_page_size();
  if (!huge || nbytes < huge) return std::shared_ptr<std::byte[]>(new std::byte[nbytes == 0 ? 1 : nbytes]);
  // The last part of a huge page gets one too where that costs at most a quarter more memory.
  const std::size_t whole = (nbytes + huge - 1) / huge * huge;
  const std::size_t room = whole - nbytes <= nbytes / 4 ? whole : nbytes;
  const std::align_val_t align{huge};
  auto* p = static_cast<std::byte*>(::operator new[](room, align));
  prefer_huge_pages(p, p + room);
  return std::shared_ptr<std::byte[]>(p, [align](std::byte* q) { ::operator delete[](q, align); });
}

}  // namespace oxa
