// Buffers for large values the converter fills: where the system allows, in huge pages.
//
// Each page a buffer touches first costs a fault, and on some systems (virtual machines that keep
// their own copy of the page tables) a second one hidden from this process, even for a page mapped
// in advance: some microseconds each, which for a model of a few megabytes is far more than
// copying it. A huge page takes the place of 512 of them, and memory freed in huge pages is
// reused by the next large buffer without new faults.
#pragma once

#include <cstddef>
#include <memory>

namespace oxa {

// The size of the system's huge pages (2 MiB on most machines), or 0 where the system gives none
// to ordinary memory that asks for them.
std::size_t huge_page_size();

// Asks for huge pages for the whole huge pages inside [begin, end), memory of the caller's own
// that is not written yet (a huge page whose part is already written stays in small pages). Only
// advice: where the system does not take it, pages are faulted in one by one as they are first
// written.
void prefer_huge_pages(void* begin, void* end);

// A buffer of `nbytes` bytes, not initialised, for a value written soon and whole. One of a huge
// page or more starts on a huge-page boundary and asks for huge pages; its last part of a huge
// page gets one too where that costs at most a quarter more memory.
std::shared_ptr<std::byte[]> new_buffer(std::size_t nbytes);

}  // namespace oxa
