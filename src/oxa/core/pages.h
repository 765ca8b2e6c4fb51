// Buffers for large values the converter fills, kept by the process between conversions.
//
// Each page a buffer touches first costs a fault, and on some systems (virtual machines that keep
// their own copy of the page tables) a second one hidden from this process, even for a page mapped
// in advance: some microseconds each, which for a model of a few megabytes is far more than
// copying it. The C library hands large freed buffers back to the system (and trims its heap), so
// each conversion would map its input, its large values and its output anew. Buffers of
// kPoolFrom bytes or more therefore come from a pool of mapped blocks that the process keeps: a
// freed buffer stays mapped and serves the next buffer of its size class, so that a conversion
// that follows another of a like model touches no fresh page for them. Only blocks mapped afresh
// are populated (all their pages mapped in one call). The pool keeps at most kPoolKeeps bytes of
// free blocks, none of kPoolKeepsBelow bytes or more (those of the largest models go back at once,
// so that their peak is not raised), and release_buffers() hands every kept block back.
//
// A block of a huge page or more starts on a huge-page boundary and asks for huge pages for the
// part its taker is sure to write (from `populate_from` on, see take_block): a huge page is
// mapped whole at its first write, so one over bytes that may stay unwritten (the part of the
// export builder's room that its file does not reach) would only add to the peak.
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

// The size of the system's pages (4 KiB on most machines).
std::size_t page_size();

// Maps the whole pages of [begin, end), memory of the caller's own, at once rather than one fault
// at a time as they are first written (after prefer_huge_pages, in huge pages). Only advice.
void populate_pages(void* begin, void* end);
// Hands the whole pages of [begin, end), memory of the caller's own whose bytes are no longer
// needed, back to the system (a later write maps them afresh). Only advice.
void discard_pages(void* begin, void* end);

// Buffers of this many bytes or more come from the pool; smaller ones from the C++ allocator,
// whose heap keeps them.
inline constexpr std::size_t kPoolFrom = std::size_t{64} << 10;
// A freed block of this many bytes or more is handed back to the system at once.
inline constexpr std::size_t kPoolKeepsBelow = std::size_t{32} << 20;
// The most bytes of free blocks the pool keeps; the blocks freed longest ago go first.
inline constexpr std::size_t kPoolKeeps = std::size_t{64} << 20;

// A buffer of `nbytes` bytes, not initialised, for a value written soon and whole (a fresh block
// has all its pages mapped at once).
std::shared_ptr<std::byte[]> new_buffer(std::size_t nbytes);

// A block of at least `nbytes` bytes for a caller that frees it itself, with give_block and the
// same `nbytes`. Of a block mapped afresh, the pages of its bytes from `populate_from` to `nbytes`
// are mapped at once (none when `populate_from` >= `nbytes`), in huge pages where whole ones fit;
// a kept block's pages are mapped already. std::bad_alloc when the system gives no memory.
std::byte* take_block(std::size_t nbytes, std::size_t populate_from);
void give_block(std::byte* block, std::size_t nbytes);

// Hands every block the pool keeps back to the system; returns their bytes.
std::size_t release_buffers();
// The bytes of the free blocks the pool keeps now.
std::size_t kept_buffer_bytes();

}  // namespace oxa
