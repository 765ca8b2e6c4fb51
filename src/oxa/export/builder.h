// ModelBuilder: the FlatBuffers builder of one export. C++ writers use the underlying
// FlatBufferBuilder (with the generated oxax builders) directly; the checked operations below
// serve callers that cannot be trusted to keep the FlatBuffers rules (plug-in writers through the
// Python Builder API): each one checks nesting, slot numbers, offsets and sizes and throws
// ValueError instead of letting the FlatBuffers asserts fire.
//
// Every scalar added through this builder is stored even when it equals the field's default,
// so that a reader can tell a written value from an absent field.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oxa/core/errors.h"

namespace oxa {

class PooledAllocator;

// Memory of a caller's own for a builder's buffers of core/pages.h's kPoolKeepsBelow bytes or more,
// which the pool does not keep: the Python exporter's bytes objects, so that a large file is
// written into the object that is handed out (moved to its front and cut to size) rather than
// into fresh memory of its own and copied into more.
class LargeBuffers {
 public:
  virtual ~LargeBuffers() = default;
  // `nbytes` bytes, not initialised; std::bad_alloc when there are none.
  virtual uint8_t* allocate(std::size_t nbytes) = 0;
  virtual void deallocate(uint8_t* buffer) = 0;
};

class ModelBuilder {
 public:
  // A builder whose buffers of core/pages.h's kPoolFrom bytes or more come from the process's
  // pool of blocks (a file written after another of a like size touches no fresh page), those of
  // kPoolKeepsBelow bytes or more from `large` where given (kept until the builder goes).
  explicit ModelBuilder(std::size_t initial_size = 1024, std::unique_ptr<LargeBuffers> large = nullptr);
  ModelBuilder(const ModelBuilder&) = delete;
  ModelBuilder& operator=(const ModelBuilder&) = delete;

  // The underlying builder, for trusted C++ writers. Check usable() first: a builder left with
  // an open table by a failed writer is refused.
  flatbuffers::FlatBufferBuilder& fbb();

  // Current size of the buffer; offsets returned by the builder are measured from its end.
  uint32_t size() const { return fbb_.GetSize(); }
  bool nested() const { return fbb_.is_nested(); }
  bool finished() const { return fbb_.is_finished(); }
  // Throws ValueError when something is open or the buffer is finished.
  void require_idle(const char* what) const {
    require_not_finished();
    if (fbb_.is_nested() || in_table_ || in_vector_) [[unlikely]]
      refuse_open(what);
  }
  // Throws ValueError unless `off` refers to an object already in the buffer.
  void check_offset(int64_t off, const char* what) const;

  // --- checked operations ---
  uint32_t create_string(std::string_view bytes);
  void start_vector(std::size_t elem_size, std::size_t count, std::size_t alignment);
  // Ends the open vector; without a count, the count given to start_vector is written.
  uint32_t end_vector(std::optional<std::size_t> count = std::nullopt);
  // Prepends one little-endian scalar (a vector element or a free-standing value).
  template <class T>
  void prepend(T value) {
    require_not_finished();
    fbb_.PushElement<T>(value);
  }
  void prepend_uoffset(int64_t off);
  void prepend_soffset(int64_t off);
  // A whole vector from contiguous elements: start, one block copy, end.
  uint32_t create_vector(const void* data, std::size_t count, std::size_t elem_size,
                         std::size_t alignment);

  void start_object(int64_t numfields);
  template <class T>
  void prepend_slot(int64_t slot, T value) {
    require_table();
    fbb_.AddElement<T>(field_offset(slot), value);
  }
  // An offset field; an offset of 0 means "absent" and adds nothing, as in the Python API.
  void prepend_uoffset_slot(int64_t slot, int64_t off);
  uint32_t end_object();

  // Finishes with a 4-byte file identifier (none when `fid` is empty); ValueError
  // "fid must be 4 chars" for any other length.
  void finish(uint32_t root, std::string_view fid);
  // The finished bytes; ValueError before finish or after the file was handed over.
  std::span<const uint8_t> output() const;
  // Copies the finished file (output().size() bytes) to `out`, which holds that many, and frees
  // the builder's buffer; output() refuses afterwards. ValueError before finish.
  void copy_out(uint8_t* out);
  // Whether the finished file lies in a buffer of the LargeBuffers given at construction, which
  // release_raw hands over.
  bool in_large_buffer() const;
  LargeBuffers* large_buffers() const { return large_; }
  // Hands the finished buffer over to the caller (who frees it through the LargeBuffers): the
  // file is the last bytes of the `reserved` bytes at the returned address, from `offset` on.
  // ValueError before finish or unless in_large_buffer().
  uint8_t* release_raw(std::size_t& reserved, std::size_t& offset);
  // Moves a released file of `size` bytes from `offset` bytes into its buffer to the buffer's
  // start, giving back on the way the pages behind the file whose bytes have been moved, so that
  // the move maps few pages more than the file holds. The buffer's bytes past `size` are
  // undefined afterwards.
  static void move_to_front(uint8_t* buffer, std::size_t offset, std::size_t size);

  // Makes room for `nbytes` more bytes at once, so that a model whose size is known roughly in
  // advance is not moved to a larger buffer again and again while it is written (room that is
  // never written costs no memory). The next `certain` bytes written (at most `nbytes`) are sure
  // to come: where the room is mapped afresh, their pages are mapped in one call instead of being
  // faulted in one at a time.
  void reserve(std::size_t nbytes, std::size_t certain = 0);

  // Marks the builder unusable (a writer failed with an object open).
  void poison() { poisoned_ = true; }

 private:
  struct Fbb : flatbuffers::FlatBufferBuilder {
    using flatbuffers::FlatBufferBuilder::FlatBufferBuilder;
    bool is_nested() const { return nested; }
    bool is_finished() const { return finished; }
    void reserve(std::size_t nbytes) { buf_.ensure_space(nbytes); }
    std::size_t capacity() const { return buf_.capacity(); }
  };
  // The checks every operation makes first are inline; what they throw is not.
  void require_not_finished() const {
    if (poisoned_ || fbb_.is_finished()) [[unlikely]]
      refuse_unusable();
  }
  void require_table() const;
  flatbuffers::voffset_t field_offset(int64_t slot) const;
  void check_room(std::size_t nbytes) const {
    if (nbytes > kMaxBuffer || fbb_.GetSize() + nbytes + 64 > kMaxBuffer) [[unlikely]]
      refuse_room();
  }
  [[noreturn]] void refuse_unusable() const;
  [[noreturn]] static void refuse_open(const char* what);
  [[noreturn]] static void refuse_room();

  // Largest buffer FlatBuffers can address with 32-bit offsets.
  static constexpr std::size_t kMaxBuffer = FLATBUFFERS_MAX_BUFFER_SIZE;

  LargeBuffers* large_;         // allocator_'s, which owns it
  PooledAllocator* allocator_;  // fbb_'s, which owns it
  Fbb fbb_;
  bool in_table_ = false;
  bool in_vector_ = false;
  int64_t numfields_ = 0;
  uint32_t table_start_ = 0;
  std::size_t vector_count_ = 0;
  bool poisoned_ = false;
  bool released_ = false;
};

}  // namespace oxa
