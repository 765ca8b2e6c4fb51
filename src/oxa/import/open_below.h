// Opening files and folders below a directory without following links: for files that a model
// names by a path relative to its own folder, and for the members an archive writes below its
// target. Every component is opened from the descriptor of the one before it, so that a link on
// the way, or a folder swapped for a link while the conversion runs, is refused rather than
// followed, and what is read or written is what was checked.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The folder `name` in the folder open at `dir`, opened without following a link: an empty
// descriptor when there is none, or when it is a link or no folder (errno tells which).
Descriptor open_folder_at(int dir, const std::string& name);

// The folder `name` in the folder open at `dir`, opened without following a link, and made first
// (mode 0755) when it is not there; `made` tells whether this call made it. An empty descriptor
// when it cannot be made or opened, or is a link or no folder (errno tells which).
Descriptor open_or_make_folder(int dir, const std::string& name, bool& made);

// The names in the folder open at `dir`, "." and ".." left out; none when it cannot be read.
std::vector<std::string> folder_names(int dir);

// Removes `name` in the folder open at `dir` and, for a folder, everything in it, each folder
// opened from the one before and never through a link (a link is removed, not what it names).
// Errors are ignored: this undoes what a failed step wrote.
void remove_at(int dir, const std::string& name) noexcept;

// Where a walk through folders below a directory ended.
struct FolderWalk {
  // The last folder reached: the end of the walk, or the folder that holds the component the
  // walk stopped at. Empty only when the walk's own copy of the starting folder failed.
  Descriptor folder;
  // The index of the component the walk stopped at, and why (its errno: ENOENT when it is not
  // there, ELOOP or ENOTDIR when it is a link or no folder); the number of components when the
  // walk reached its end.
  std::size_t stopped = 0;
  int error = 0;
};

// Called by walk_folders when it has made the folder parts[k] in the folder open at `parent`.
using FolderMade = std::function<void(std::size_t k, int parent)>;

// Opens the folders `parts` one below the other, starting in the folder open at `dir`, each from
// the descriptor of the one before and none through a link. With `made`, a folder that is not
// there is made (mode 0755; `made` is told) and opened; without it, the walk stops there.
FolderWalk walk_folders(int dir, std::span<const std::string> parts, const FolderMade& made = nullptr);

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
