#include "oxa/core/pages.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define OXA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXA_ASAN 1
#endif
#endif
#ifdef OXA_ASAN
#include <sanitizer/asan_interface.h>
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

std::size_t page_size() {
#ifdef __linux__
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
#else
  return 4096;
#endif
}

namespace {

#ifdef __linux__

// Advice about the whole pages of [begin, end).
void advise_pages(void* begin, void* end, int advice) {
  const std::size_t page = page_size();
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

// Under AddressSanitizer a free block is marked unaddressable, and so is the room of a block past
// the bytes it was taken for: a use after free or an overrun is still caught in pooled memory.
void mark_usable(std::byte* p, std::size_t nbytes, std::size_t capacity) {
#ifdef OXA_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, nbytes);
  ASAN_POISON_MEMORY_REGION(p + nbytes, capacity - nbytes);
#else
  (void)p, (void)nbytes, (void)capacity;
#endif
}
void mark_free(std::byte* p, std::size_t capacity) {
#ifdef OXA_ASAN
  ASAN_POISON_MEMORY_REGION(p, capacity);
#else
  (void)p, (void)capacity;
#endif
}

// The capacity of the block that serves `nbytes`: whole pages, in size classes an eighth of the
// power of two below apart (so at most an eighth is lost); from a huge page on, whole huge pages
// where that costs at most a quarter more.
std::size_t capacity_for(std::size_t nbytes) {
  const std::size_t step = std::max(page_size(), std::bit_floor(nbytes) / 8);
  std::size_t capacity = (nbytes + step - 1) / step * step;
  const std::size_t huge = huge_page_size();
  if (huge && nbytes >= huge) {
    const std::size_t whole = (nbytes + huge - 1) / huge * huge;
    if (whole - nbytes <= nbytes / 4) capacity = std::max(capacity, whole);
  }
  return capacity;
}

void unmap(std::byte* p, std::size_t capacity) {
#ifdef OXA_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, capacity);  // the range may be mapped again for anyone
#endif
  ::munmap(p, capacity);
}

// A block of `capacity` bytes mapped afresh; one of a huge page or more on a huge-page boundary,
// asking for huge pages from byte `huge_from` on. Null when the system gives no memory.
std::byte* map_block(std::size_t capacity, std::size_t huge_from) {
  const std::size_t huge = huge_page_size();
  const std::size_t extra = huge && capacity >= huge ? huge : 0;
  void* m = ::mmap(nullptr, capacity + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* p = static_cast<std::byte*>(m);
  if (extra) {
    // Keep the part that starts on a huge-page boundary.
    const std::size_t head = (huge - reinterpret_cast<uintptr_t>(m) % huge) % huge;
    if (head) ::munmap(p, head);
    if (extra - head) ::munmap(p + head + capacity, extra - head);
    p += head;
    if (huge_from < capacity) prefer_huge_pages(p + huge_from, p + capacity);
  }
  return p;
}

// The free blocks the process keeps, in the order they were freed.
class BlockPool {
 public:
  std::byte* take(std::size_t nbytes, std::size_t populate_from) {
    const std::size_t capacity = capacity_for(nbytes);
    {
      std::lock_guard lock(mutex_);
      // The block of this capacity freed last: its pages are the likeliest still in the caches.
      for (std::size_t i = kept_.size(); i-- > 0;)
        if (kept_[i].capacity == capacity) {
          std::byte* p = kept_[i].block;
          kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
          kept_bytes_ -= capacity;
          mark_usable(p, nbytes, capacity);
          return p;
        }
    }
    // Huge pages only where the taker is sure to write.
    const std::size_t huge_from = populate_from < nbytes ? populate_from : capacity;
    std::byte* p = map_block(capacity, huge_from);
    if (!p && release() > 0) p = map_block(capacity, huge_from);
    if (!p) throw std::bad_alloc();
    // Only advice: where the system does not take it, pages are faulted in as they are written.
    if (populate_from < nbytes) {
      const std::size_t page = page_size();
      populate_pages(p + populate_from / page * page, p + (nbytes + page - 1) / page * page);
    }
    mark_usable(p, nbytes, capacity);
    return p;
  }

  void give(std::byte* p, std::size_t nbytes) {
    const std::size_t capacity = capacity_for(nbytes);
    if (capacity >= kPoolKeepsBelow) {
      unmap(p, capacity);
      return;
    }
    mark_free(p, capacity);
    std::vector<Kept> gone;
    {
      std::lock_guard lock(mutex_);
      std::size_t drop = 0;
      while (drop < kept_.size() && kept_bytes_ + capacity > kPoolKeeps) kept_bytes_ -= kept_[drop++].capacity;
      gone.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
      kept_.push_back({p, capacity});
      kept_bytes_ += capacity;
    }
    for (const Kept& k : gone) unmap(k.block, k.capacity);
  }

  std::size_t release() {
    std::vector<Kept> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(kept_);
      kept_bytes_ = 0;
    }
    std::size_t bytes = 0;
    for (const Kept& k : gone) {
      unmap(k.block, k.capacity);
      bytes += k.capacity;
    }
    return bytes;
  }

  std::size_t kept_bytes() {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
  }

 private:
  struct Kept {
    std::byte* block;
    std::size_t capacity;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
};

// The C library keeps the process's heap as well: a conversion frees thousands of small values
// (nodes, names, lists) at its end, and the C library would hand the top of its heap back and
// map buffers of 128 KiB or more afresh, so that the next conversion faults every page in again.
// Its own adaptive thresholds reach this state once a buffer of 32 MiB has been freed: buffers
// below 32 MiB from the heap, and up to 64 MiB free at its top kept. Thresholds that the user set
// in the environment are left alone; release_buffers() trims the heap.
void keep_heap() {
#if defined(__GLIBC__) && defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"})
    if (std::getenv(name)) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables && (std::strstr(tunables, "malloc.trim_threshold") || std::strstr(tunables, "malloc.mmap_threshold")))
    return;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

// Made once and never destroyed: buffers may be freed while the process's statics go.
BlockPool& pool() {
  static BlockPool* const p = [] {
    keep_heap();
    return new BlockPool();
  }();
  return *p;
}

#endif  // __linux__

}  // namespace

void populate_pages(void* begin, void* end) {
#ifdef __linux__
  advise_pages(begin, end, MADV_POPULATE_WRITE);
#else
  (void)begin, (void)end;
#endif
}

void discard_pages(void* begin, void* end) {
#ifdef __linux__
  advise_pages(begin, end, MADV_DONTNEED);
#else
  (void)begin, (void)end;
#endif
}

std::byte* take_block(std::size_t nbytes, std::size_t populate_from) {
#ifdef __linux__
  if (nbytes >= kPoolFrom) return pool().take(nbytes, populate_from);
#endif
  (void)populate_from;
  return new std::byte[nbytes == 0 ? 1 : nbytes];
}

void give_block(std::byte* block, std::size_t nbytes) {
  if (!block) return;
#ifdef __linux__
  if (nbytes >= kPoolFrom) {
    pool().give(block, nbytes);
    return;
  }
#endif
  delete[] block;
}

std::shared_ptr<std::byte[]> new_buffer(std::size_t nbytes) {
  // Where making the owner fails, it frees the block itself.
  return std::shared_ptr<std::byte[]>(take_block(nbytes, 0), [nbytes](std::byte* q) { give_block(q, nbytes); });
}

std::size_t release_buffers() {
#ifdef __linux__
  const std::size_t bytes = pool().release();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return bytes;
#else
  return 0;
#endif
}

std::size_t kept_buffer_bytes() {
#ifdef __linux__
  return pool().kept_bytes();
#else
  return 0;
#endif
}

}  // namespace oxa
