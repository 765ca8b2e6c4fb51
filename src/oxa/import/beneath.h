// Opening a file below a directory without following links, for files that a model names by a
// path relative to its own folder: every component is opened from the descriptor of the one
// before it, so that a link on the way, or a folder swapped for a link while the conversion runs,
// is refused rather than followed, and what is read is what was checked.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxa::importer {

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The directory at `path`, opened as the base of open_beneath (the path itself is the caller's:
// links in it are followed). ValueError when it is no directory or cannot be opened.
Descriptor open_directory(const std::string& path);

// The regular file at `relative` below the directory `dir`, opened read-only. `relative` is
// split at '/': each directory on the way and the file itself are opened from the descriptor of
// the one before, none through a link. ValueError, naming `what`, for an empty, "." or ".."
// component, a link, a component on the way that is no directory, and a file that is not regular
// (a FIFO or a device is not waited for); FileNotFoundError when a component does not exist.
Descriptor open_beneath(const Descriptor& dir, std::string_view relative, std::string_view what);

// Which file a descriptor has open (device and inode): the same file opened under two names has
// one identity.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
FileIdentity file_identity(const Descriptor& fd);

// Everything the regular file open at `fd` holds, read from its start. ValueError, naming
// `what`, when it holds more than `max_bytes` bytes or a read fails.
std::shared_ptr<const std::vector<uint8_t>> read_descriptor(const Descriptor& fd, uint64_t max_bytes,
                                                            std::string_view what);

}  // namespace oxa::importer
