#include "oxa/import/model_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "oxa/core/errors.h"

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#define OXA_MAPPED_FILES 1
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace oxa::importer {

void require_file_or_directory(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return;
  if (!std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st))
    throw ValueError("'" + path + "' is neither a regular file nor a directory");
}

std::shared_ptr<const Bytes> read_model_file(const std::string& path, uint64_t max_bytes) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  require_file_or_directory(path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw IsADirectoryError("[Errno 21] Is a directory: '" + path + "'");
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw FileNotFoundError("[Errno 2] No such file or directory: '" + path + "'");
  const std::streamoff size = in.tellg();
  if (size < 0) throw ValueError("cannot read model file '" + path + "'");
  if (static_cast<uint64_t>(size) > max_bytes)
    throw ValueError("model file '" + path + "' is larger than a model file can be");
  // One buffer, which every value taken from the file may then view. It is filled in slices
  // through a small cache-resident one rather than zero-filled first and read over: for a large
  // model that first pass over fresh memory costs as much as the read.
  auto data = std::make_shared<Bytes>();
  data->reserve(static_cast<std::size_t>(size));
  in.seekg(0);
  std::vector<char> slice(std::min<std::streamoff>(size, std::streamoff{1} << 18));
  for (std::streamoff left = size; left > 0;) {
    const std::streamoff n = std::min<std::streamoff>(left, static_cast<std::streamoff>(slice.size()));
    if (!in.read(slice.data(), n)) throw ValueError("cannot read model file '" + path + "'");
    data->insert(data->end(), reinterpret_cast<const uint8_t*>(slice.data()),
                 reinterpret_cast<const uint8_t*>(slice.data()) + n);
    left -= n;
  }
  return data;
}

std::shared_ptr<const Bytes> model_bytes(const ModelSource& source, uint64_t max_bytes) {
  if (const auto* path = std::get_if<std::string>(&source)) return read_model_file(*path, max_bytes);
  const auto& bytes = std::get<std::shared_ptr<const Bytes>>(source);
  if (!bytes) throw ValueError("no model bytes given");
  return bytes;
}

std::shared_ptr<const ModelBytes> ModelBytes::of(std::shared_ptr<const Bytes> buffer) {
  if (!buffer) return nullptr;
  std::shared_ptr<ModelBytes> b(new ModelBytes());
  b->data_ = buffer->data();
  b->size_ = buffer->size();
  b->buffer_ = std::move(buffer);
  return b;
}

ModelBytes::~ModelBytes() {
#ifdef OXA_MAPPED_FILES
  if (mapping_) ::munmap(mapping_, size_);
#endif
}

namespace {

// The whole pages inside `nbytes` bytes at `data`, as [first, last) addresses (empty when none):
// the bytes on either side may belong to values still in use (giving those back too would be
// safe, but they would only be read in again).
std::pair<uintptr_t, uintptr_t> whole_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t nbytes) {
#ifdef OXA_MAPPED_FILES
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t last = (start + nbytes) / page * page;
  if (last > first) return {first, last};
#endif
  return {0, 0};
}

}  // namespace

// The deleter of a part that gives back pages (named, so that file_of finds it). The last such
// part to go gives back the whole file: the pages mapped around the parts go too.
struct ModelBytes::PartHold {
  std::shared_ptr<const ModelBytes> bytes;
  std::size_t nbytes;
  void operator()(const void* p) const {
    if (bytes->parts_.fetch_sub(1, std::memory_order_acq_rel) == 1) bytes->rest();
    else bytes->release(p, nbytes);
  }
};

std::shared_ptr<const void> ModelBytes::part(const void* data, std::size_t nbytes) const {
  auto self = shared_from_this();
  // A part without a whole page has nothing to give back: it shares the hold on all the bytes.
  const auto [first, last] = whole_pages(data, nbytes);
  if (!mapped() || first == last) return std::shared_ptr<const void>(std::move(self), data);
  // Counted before the hold exists: where making it fails, the deleter runs and counts down.
  parts_.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const void>(data, PartHold{std::move(self), nbytes});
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
  const auto [first, last] = whole_pages(data, nbytes);
  const bool copied = mapped() && first == last;
  auto owner = copied ? copies.copy(data, nbytes) : part(data, nbytes);
  const void* at = owner.get();
  return Tensor::view(dtype, std::move(shape), std::move(owner), at, nbytes, /*writable=*/false);
}

// The pages of a private read-only file mapping are never written, so giving them back loses
// nothing: a later read maps them from the file again.
void ModelBytes::rest() const {
#ifdef OXA_MAPPED_FILES
  if (mapping_) ::madvise(mapping_, size_, MADV_DONTNEED);
#endif
}

void ModelBytes::release(const void* data, std::size_t nbytes) const {
#ifdef OXA_MAPPED_FILES
  const auto* p = static_cast<const uint8_t*>(data);
  if (!mapping_ || p < begin() || p > end() || nbytes > static_cast<std::size_t>(end() - p)) return;
  const auto [first, last] = whole_pages(data, nbytes);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)data, (void)nbytes;
#endif
}

const ModelBytes* file_of(const std::shared_ptr<const void>& owner) {
  const auto* hold = std::get_deleter<ModelBytes::PartHold>(owner);
  return hold ? hold->bytes.get() : nullptr;
}

std::shared_ptr<const ModelBytes> map_model_file(const std::string& path, uint64_t max_bytes) {
#ifdef OXA_MAPPED_FILES
  // Anything that is not mapped here (a small, empty or too large file, a directory, a FIFO, a
  // missing file, a file system without mappings) is left to read_model_file, which reads it or
  // gives the error for it. O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = path.find('\0') == std::string::npos
                     ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                     : -1;
  if (fd >= 0) {
    struct stat st {};
    void* mapping = MAP_FAILED;
    std::size_t size = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= kMapFrom &&
        static_cast<uint64_t>(st.st_size) <= max_bytes && static_cast<uint64_t>(st.st_size) <= SIZE_MAX) {
      size = static_cast<std::size_t>(st.st_size);
      mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);  // the mapping holds the file on its own
    if (mapping != MAP_FAILED) {
      // Pages rather than huge pages: reading a small value would otherwise map (and count
      // against this process) the 2 MiB around it, pages a changed value had already given back.
      ::madvise(mapping, size, MADV_NOHUGEPAGE);
      std::shared_ptr<ModelBytes> b(new ModelBytes());
      b->mapping_ = mapping;
      b->data_ = static_cast<const uint8_t*>(mapping);
      b->size_ = size;
      return b;
    }
  }
#endif
  return ModelBytes::of(read_model_file(path, max_bytes));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

const std::string& require_utf8(const std::string& s, std::string_view what) {
  if (!valid_utf8(s)) throw ValueError(std::string(what) + " is not valid UTF-8");
  return s;
}

}  // namespace oxa::importer
