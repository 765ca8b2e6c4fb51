#include "oxa/import/model_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/pages.h"

namespace oxa::importer {

void require_file_or_directory(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return;
  if (!std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st))
    throw ValueError("'" + path + "' is neither a regular file nor a directory");
}

namespace {

// The model file at `path` opened for reading, with read_model_file's checks and errors; its
// size goes to `size`.
std::ifstream open_model_file(const std::string& path, uint64_t max_bytes, std::size_t& size) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  require_file_or_directory(path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw IsADirectoryError("[Errno 21] Is a directory: '" + path + "'");
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw FileNotFoundError("[Errno 2] No such file or directory: '" + path + "'");
  const std::streamoff end = in.tellg();
  if (end < 0) throw ValueError("cannot read model file '" + path + "'");
  if (static_cast<uint64_t>(end) > max_bytes)
    throw ValueError("model file '" + path + "' is larger than a model file can be");
  in.seekg(0);
  size = static_cast<std::size_t>(end);
  return in;
}

}  // namespace

std::shared_ptr<const Bytes> read_model_file(const std::string& path, uint64_t max_bytes) {
  std::size_t size = 0;
  std::ifstream in = open_model_file(path, max_bytes, size);
  // One buffer, which every value taken from the file may then view. It is filled in slices
  // through a small cache-resident one rather than zero-filled first and read over: for a large
  // model that first pass over fresh memory costs as much as the read.
  auto data = std::make_shared<Bytes>();
  data->reserve(size);
  std::vector<char> slice(std::min<std::size_t>(size, std::size_t{1} << 18));
  for (std::size_t left = size; left > 0;) {
    check_interrupt();
    const std::size_t n = std::min(left, slice.size());
    if (!in.read(slice.data(), static_cast<std::streamsize>(n))) throw ValueError("cannot read model file '" + path + "'");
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

std::shared_ptr<const ModelBytes> map_model_file(const std::string& path, uint64_t max_bytes) {
  // Anything not loaded there (a too large file, a directory, a FIFO, a missing file, a system
  // without mappings) is read below or gets its error there.
  if (auto loaded = ModelBytes::load(path, kMapFrom, max_bytes)) return loaded;
  // Read straight into a buffer that is not zero-filled first (see read_model_file).
  std::size_t size = 0;
  std::ifstream in = open_model_file(path, max_bytes, size);
  std::shared_ptr<std::byte[]> buffer = new_buffer(size);
  if (size && !in.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(size)))
    throw ValueError("cannot read model file '" + path + "'");
  return ModelBytes::of(std::move(buffer), size);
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
