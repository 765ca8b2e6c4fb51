#include "oxa/export/builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "oxa/core/console.h"
#include "oxa/core/model_bytes.h"
#include "oxa/core/pages.h"

namespace oxa {

// The builder's buffers, from the pool of core/pages.h or, from kPoolKeepsBelow bytes on, from
// the caller's LargeBuffers where given (which of the two serves a buffer follows from its size).
class PooledAllocator final : public flatbuffers::Allocator {
 public:
  explicit PooledAllocator(std::unique_ptr<LargeBuffers> large) : large(std::move(large)) {}

  const std::unique_ptr<LargeBuffers> large;
  // Bytes below those in use that the next buffer, where it is mapped afresh, maps at once.
  std::size_t certain = 0;
  // While set, the pages of the next large buffer to map at once are noted in `pending` instead
  // of mapped: ModelBuilder::reserve maps them after, in parts between which it looks for an
  // interruption (mapping the room of a file of a gigabyte takes the system most of a second).
  bool defer = false;
  std::pair<uint8_t*, uint8_t*> pending{};

  bool is_large(std::size_t size) const { return large && size >= kPoolKeepsBelow; }
  uint8_t* allocate(size_t size) override { return take(size, 0); }
  void deallocate(uint8_t* p, size_t size) override {
    if (is_large(size)) large->deallocate(p);
    else give_block(reinterpret_cast<std::byte*>(p), size);
  }
  uint8_t* reallocate_downward(uint8_t* old_p, size_t old_size, size_t new_size, size_t in_use_back,
                               size_t in_use_front) override {
    uint8_t* p = take(new_size, in_use_back);
    memcpy_downward(old_p, old_size, p, new_size, in_use_back, in_use_front);
    deallocate(old_p, old_size);
    return p;
  }

 private:
  // The builder writes downward from the buffer's end: the bytes in use are copied to the end,
  // the certain ones come below them. (The caller's large buffers are fresh memory.)
  uint8_t* take(std::size_t size, std::size_t in_use_back) {
    const std::size_t mapped = std::min(size, in_use_back + certain);
    certain = 0;
    if (!is_large(size)) return reinterpret_cast<uint8_t*>(take_block(size, size - mapped));
    uint8_t* p = large->allocate(size);
    if (defer) pending = {p + size - mapped, p + size};
    else populate_pages(p + size - mapped, p + size);
    return p;
  }
};

ModelBuilder::ModelBuilder(std::size_t initial_size, std::unique_ptr<LargeBuffers> large)
    : large_(large.get()),
      allocator_(new PooledAllocator(std::move(large))),
      fbb_(initial_size ? initial_size : 1, allocator_, true) {
  fbb_.ForceDefaults(true);
}

void ModelBuilder::reserve(std::size_t nbytes, std::size_t certain) {
  allocator_->certain = std::min(certain, nbytes);
  allocator_->defer = true;
  try {
    fbb_.reserve(nbytes);
  } catch (...) {
    allocator_->certain = 0;
    allocator_->defer = false;
    throw;
  }
  allocator_->certain = 0;
  allocator_->defer = false;
  // The pages are mapped in parts whose bounds lie on multiples of the part's size (so on whole
  // huge pages), an interruption looked for before each.
  constexpr uintptr_t kPart = uintptr_t{4} << 20;
  auto [from, to] = std::exchange(allocator_->pending, {});
  while (from < to) {
    check_interrupt();
    uint8_t* next = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(from) / kPart + 1) * kPart);
    if (next > to) next = to;
    populate_pages(from, next);
    from = next;
  }
}

flatbuffers::FlatBufferBuilder& ModelBuilder::fbb() {
  if (poisoned_) throw ValueError("the builder is unusable after a failed layer writer");
  return fbb_;
}

void ModelBuilder::refuse_unusable() const {
  if (poisoned_) throw ValueError("the builder is unusable after a failed layer writer");
  throw ValueError("the builder is already finished");
}

void ModelBuilder::refuse_open(const char* what) {
  throw ValueError(std::string(what) + ": a table or vector is still open in the builder");
}

void ModelBuilder::refuse_room() {
  throw ValueError("the model file would exceed the 2 GiB limit of the format");
}

void ModelBuilder::require_table() const {
  require_not_finished();
  if (!in_table_) throw ValueError("no table is open in the builder (call StartObject first)");
}

void ModelBuilder::check_offset(int64_t off, const char* what) const {
  if (off <= 0 || off > static_cast<int64_t>(fbb_.GetSize()))
    throw ValueError(std::string(what) + ": offset " + std::to_string(off) +
                     " does not refer to an object in the buffer");
}

flatbuffers::voffset_t ModelBuilder::field_offset(int64_t slot) const {
  if (slot < 0 || slot >= numfields_)
    throw ValueError("slot " + std::to_string(slot) + " is outside the open table's " +
                     std::to_string(numfields_) + " fields");
  return flatbuffers::FieldIndexToOffset(static_cast<flatbuffers::voffset_t>(slot));
}

uint32_t ModelBuilder::create_string(std::string_view bytes) {
  require_idle("CreateString");
  check_room(bytes.size());
  return fbb_.CreateString(bytes.data(), bytes.size()).o;
}

void ModelBuilder::start_vector(std::size_t elem_size, std::size_t count, std::size_t alignment) {
  require_idle("StartVector");
  if (elem_size == 0 || elem_size > 16 || alignment == 0 || alignment > 16 ||
      (alignment & (alignment - 1)) != 0)
    throw ValueError("StartVector: unsupported element size or alignment");
  if (count > kMaxBuffer / elem_size) throw ValueError("StartVector: too many elements");
  check_room(count * elem_size);
  if (alignment > elem_size) fbb_.PreAlign(count * elem_size, alignment);
  fbb_.StartVector(count, elem_size);
  in_vector_ = true;
  vector_count_ = count;
}

uint32_t ModelBuilder::end_vector(std::optional<std::size_t> count) {
  require_not_finished();
  if (!in_vector_) throw ValueError("EndVector: no vector is open in the builder");
  std::size_t n = count.value_or(vector_count_);
  if (n > std::numeric_limits<uint32_t>::max()) throw ValueError("EndVector: count out of range");
  in_vector_ = false;
  return fbb_.EndVector(n);
}

void ModelBuilder::prepend_uoffset(int64_t off) {
  require_not_finished();
  check_offset(off, "PrependUOffsetTRelative");
  fbb_.PushElement(flatbuffers::Offset<void>(static_cast<uint32_t>(off)));
}

void ModelBuilder::prepend_soffset(int64_t off) {
  require_not_finished();
  check_offset(off, "PrependSOffsetTRelative");
  fbb_.Align(sizeof(flatbuffers::soffset_t));
  auto rel = static_cast<flatbuffers::soffset_t>(fbb_.GetSize() - static_cast<uint32_t>(off) +
                                                 sizeof(flatbuffers::soffset_t));
  fbb_.PushElement<flatbuffers::soffset_t>(rel);
}

uint32_t ModelBuilder::create_vector(const void* data, std::size_t count, std::size_t elem_size,
                                     std::size_t alignment) {
  start_vector(elem_size, count, alignment);
  // In blocks, from the last (the buffer grows downward), an interruption looked for before each:
  // one array may hold hundreds of megabytes.
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (std::size_t end = count * elem_size; end > 0;) {
    const std::size_t begin = end > kBlock ? end - kBlock : 0;
    if (end - begin == kBlock) check_interrupt();
    fbb_.PushBytes(bytes + begin, end - begin);
    end = begin;
  }
  return end_vector(count);
}

void ModelBuilder::start_object(int64_t numfields) {
  require_idle("StartObject");
  if (numfields < 0 || numfields > 1000) throw ValueError("StartObject: bad field count");
  table_start_ = fbb_.StartTable();
  in_table_ = true;
  numfields_ = numfields;
}

void ModelBuilder::prepend_uoffset_slot(int64_t slot, int64_t off) {
  require_table();
  auto field = field_offset(slot);
  if (off == 0) return;
  check_offset(off, "PrependUOffsetTRelativeSlot");
  fbb_.AddOffset(field, flatbuffers::Offset<void>(static_cast<uint32_t>(off)));
}

uint32_t ModelBuilder::end_object() {
  require_table();
  in_table_ = false;
  return fbb_.EndTable(table_start_);
}

void ModelBuilder::finish(uint32_t root, std::string_view fid) {
  if (!fid.empty() && fid.size() != flatbuffers::FlatBufferBuilder::kFileIdentifierLength)
    throw ValueError("fid must be 4 chars");
  require_idle("Finish");
  check_offset(root, "Finish");
  std::string id(fid);
  fbb_.Finish(flatbuffers::Offset<void>(root), id.empty() ? nullptr : id.c_str());
}

std::span<const uint8_t> ModelBuilder::output() const {
  if (released_) throw ValueError("the builder's bytes have been handed over");
  if (!fbb_.is_finished()) throw ValueError("the builder is not finished");
  return {fbb_.GetBufferPointer(), fbb_.GetSize()};
}

void ModelBuilder::copy_out(uint8_t* out) {
  if (released_) throw ValueError("the builder's bytes have been handed over");
  if (!fbb_.is_finished()) throw ValueError("the builder is not finished");
  std::size_t reserved = 0, offset = 0;
  uint8_t* buffer = fbb_.ReleaseRaw(reserved, offset);
  released_ = true;
  std::memcpy(out, buffer + offset, reserved - offset);
  allocator_->deallocate(buffer, reserved);
}

bool ModelBuilder::in_large_buffer() const {
  return !released_ && fbb_.is_finished() && allocator_->is_large(fbb_.capacity());
}

uint8_t* ModelBuilder::release_raw(std::size_t& reserved, std::size_t& offset) {
  if (released_) throw ValueError("the builder's bytes have been handed over");
  if (!fbb_.is_finished()) throw ValueError("the builder is not finished");
  if (!in_large_buffer()) throw ValueError("the builder's file is not in a buffer of its caller's");
  released_ = true;
  return fbb_.ReleaseRaw(reserved, offset);
}

void ModelBuilder::move_to_front(uint8_t* buffer, std::size_t offset, std::size_t size) {
  if (offset == 0) return;
  // In parts, from the front: a part's bytes beyond the file are then no longer needed. (The
  // builder reserves by an estimate: the free room before the file is often larger than the
  // file, and moving it whole would touch the file's size in new pages before giving any back.)
  // Fewer bytes than kGiveBackFrom stay: giving back a few pages costs more than they are worth.
  // An interruption is looked for before each part: the parts that give pages back (the last ones)
  // cost many times a plain one.
  constexpr std::size_t kPart = std::size_t{1} << 20;
  for (std::size_t done = 0; done < size; done += kPart) {
    check_interrupt();
    const std::size_t n = std::min(kPart, size - done);
    std::memmove(buffer + done, buffer + offset + done, n);
    const std::size_t from = std::max(offset + done, size);
    if (from + kGiveBackFrom <= offset + done + n) discard_pages(buffer + from, buffer + offset + done + n);
  }
}

}  // namespace oxa
