#include "oxa/core/model_bytes.h"

#include "oxa/core/pages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#define OXA_MAPPED_FILES 1
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef MAP_POPULATE
constexpr int kPopulate = MAP_POPULATE;
#else
constexpr int kPopulate = 0;
#endif
#endif

namespace oxa {

std::shared_ptr<const ModelBytes> ModelBytes::of(std::shared_ptr<const std::vector<uint8_t>> buffer) {
  if (!buffer) return nullptr;
  std::shared_ptr<ModelBytes> b(new ModelBytes());
  b->data_ = buffer->data();
  b->size_ = buffer->size();
  b->buffer_ = std::move(buffer);
  return b;
}

std::shared_ptr<const ModelBytes> ModelBytes::of(std::shared_ptr<const std::byte[]> buffer, std::size_t nbytes) {
  if (!buffer) return nullptr;
  std::shared_ptr<ModelBytes> b(new ModelBytes());
  b->data_ = reinterpret_cast<const uint8_t*>(buffer.get());
  b->size_ = nbytes;
  b->buffer_ = std::move(buffer);
  return b;
}

std::shared_ptr<const ModelBytes> ModelBytes::copy_of(const void* data, std::size_t nbytes) {
  std::shared_ptr<std::byte[]> buffer = new_buffer(nbytes);
  if (nbytes) std::memcpy(buffer.get(), data, nbytes);
  return of(std::move(buffer), nbytes);
}

ModelBytes::~ModelBytes() {
#ifdef OXA_MAPPED_FILES
  if (mapping_) ::munmap(mapping_, size_);
#endif
}

namespace {

// Whether `nbytes` bytes at `data` hold a whole page.
bool covers_a_page(const void* data, std::size_t nbytes) {
  const std::size_t page = page_size();
  const auto start = reinterpret_cast<uintptr_t>(data);
  return (start + page - 1) / page * page + page <= start + nbytes;
}

}  // namespace

// The deleter of a part of a mapped file (named, so that file_of finds it): it frees the part's
// slot, so that the next rest may give its pages back. After the file's first rest, the last part
// to go rests the file at once (before it, the stage that took the parts rests the file at its
// end).
struct ModelBytes::PartHold {
  std::shared_ptr<const ModelBytes> bytes;
  std::size_t slot;
  void operator()(const void*) const {
    bool last;
    {
      std::lock_guard lock(bytes->parts_mutex_);
      bytes->parts_[slot] = {};
      bytes->free_slots_.push_back(slot);
      last = bytes->rested_ && bytes->free_slots_.size() == bytes->parts_.size();
    }
    if (last && bytes.use_count() > 1) bytes->rest();  // else the mapping goes with this hold
  }
};

std::shared_ptr<const void> ModelBytes::part(const void* data, std::size_t nbytes) const {
  auto self = shared_from_this();
  if (!mapped()) return std::shared_ptr<const void>(std::move(self), data);
  const std::size_t page = page_size();
  const auto offset = static_cast<std::size_t>(static_cast<const uint8_t*>(data) - data_);
  const Pages pages{offset / page, (offset + std::max<std::size_t>(nbytes, 1) + page - 1) / page};
  std::size_t slot;
  {
    std::lock_guard lock(parts_mutex_);
    if (free_slots_.empty()) {
      slot = parts_.size();
      parts_.push_back(pages);
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
      parts_[slot] = pages;
    }
  }
  // Where making the hold fails, the deleter runs and frees the slot.
  return std::shared_ptr<const void>(data, PartHold{std::move(self), slot});
}

std::shared_ptr<const void> ValueBlocks::copy(const void* data, std::size_t nbytes) {
  constexpr std::size_t kAlign = 16, kBlock = std::size_t{64} << 10;
  const std::size_t room = (nbytes + kAlign - 1) / kAlign * kAlign;
  if (!block_ || size_ - used_ < room) {
    // A value larger than a block gets a block of its own.
    size_ = std::max(kBlock, room);
    block_ = std::make_shared_for_overwrite<std::byte[]>(size_);
    used_ = 0;
  }
  std::byte* out = block_.get() + used_;
  used_ += room;
  if (nbytes) std::memcpy(out, data, nbytes);
  return std::shared_ptr<const void>(block_, out);
}

Tensor ModelBytes::value(DType dtype, Shape shape, const void* data, std::size_t nbytes, ValueBlocks& copies) const {
  const bool copied = mapped() && !covers_a_page(data, nbytes);
  auto owner = copied ? copies.copy(data, nbytes) : part(data, nbytes);
  const void* at = owner.get();
  return Tensor::view(dtype, std::move(shape), std::move(owner), at, nbytes, /*writable=*/false);
}

// The pages of a private read-only file mapping are never written, so giving them back loses
// nothing: a later read maps them from the file again.
void ModelBytes::rest() const {
#ifdef OXA_MAPPED_FILES
  if (!mapping_) return;
  const std::size_t page = page_size(), pages = (size_ + page - 1) / page;
  std::vector<Pages> held;
  {
    std::lock_guard lock(parts_mutex_);
    rested_ = true;
    held.reserve(parts_.size() - free_slots_.size());
    for (const Pages& p : parts_)
      if (p.first < p.last) held.push_back(p);
  }
  std::sort(held.begin(), held.end(), [](const Pages& a, const Pages& b) { return a.first < b.first; });
  held.push_back({pages, pages});  // the end of the file closes the last range
  std::size_t from = 0;  // the first page after the parts seen so far
  for (const Pages& p : held) {
    if (p.first > from && (p.first - from) * page >= kGiveBackFrom)
      ::madvise(static_cast<uint8_t*>(mapping_) + from * page, (p.first - from) * page, MADV_DONTNEED);
    from = std::max(from, p.last);
  }
#endif
}

const ModelBytes* file_of(const std::shared_ptr<const void>& owner) {
  const auto* hold = std::get_deleter<ModelBytes::PartHold>(owner);
  return hold ? hold->bytes.get() : nullptr;
}

std::shared_ptr<const ModelBytes> ModelBytes::load(const std::string& path, uint64_t map_from, uint64_t max_bytes) {
#ifdef OXA_MAPPED_FILES
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = path.find('\0') == std::string::npos
                     ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                     : -1;
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes ||
      static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
    ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < map_from) {
    // Read from the descriptor already open: no second open and look-up of the path.
    std::shared_ptr<std::byte[]> buffer = new_buffer(size);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd, buffer.get() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != size) return nullptr;  // the file changed under us: the caller's read says why
    return of(std::move(buffer), size);
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | kPopulate, fd, 0);
  ::close(fd);  // the mapping holds the file on its own
  if (mapping == MAP_FAILED) return nullptr;
  std::shared_ptr<ModelBytes> b(new ModelBytes());
  b->mapping_ = mapping;
  b->data_ = static_cast<const uint8_t*>(mapping);
  b->size_ = size;
  return b;
#else
  (void)path, (void)map_from, (void)max_bytes;
  return nullptr;
#endif
}
}  // namespace oxa
