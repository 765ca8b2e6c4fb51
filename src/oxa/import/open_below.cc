/*
 * Opens, lists, makes and removes files and folders relative to an open folder descriptor, one
 * path component at a time. open_beneath splits and checks a relative path, lets walk_folders go
 * down through its folders, then opens the last component itself and accepts only a regular file;
 * file_identity and read_descriptor work on the descriptor that results. Descriptor owns each
 * handle along the way, and failures of the lower helpers travel in errno, which must be read
 * before another system call can change it.
 */
#include "oxa/import/open_below.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "oxa/core/errors.h"

namespace oxa::importer {

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak; the self-assignment test keeps
    // this from closing the very one being moved.
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Descriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Descriptor open_folder_at(int dir, const std::string& name) {
  return Descriptor(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> folder_names(int dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // `dir` stays open for the caller.
  const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return names;
  }
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

void remove_at(int dir, const std::string& name) noexcept {
  struct stat st {};
  // Looks at the entry itself, so a link to a folder counts as no folder and is unlinked below.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  if (Descriptor sub = open_folder_at(dir, name)) {
    // The function is noexcept, so an exception leaving it would end the program. The names are
    // collected before the first removal, so no listing is under way while entries disappear.
    try {
      for (const auto& n : folder_names(sub.get())) remove_at(sub.get(), n);
    } catch (...) {  // out of memory for the names: what is left stays
    }
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

Descriptor open_or_make_folder(int dir, const std::string& name, bool& made) {
  made = false;
  Descriptor folder = open_folder_at(dir, name);
  if (folder || errno != ENOENT) return folder;
  // EEXIST means that something took the name after the first attempt to open it. `made` then
  // stays false, and the second attempt decides whether it is a folder that can be used.
  if (::mkdirat(dir, name.c_str(), 0755) == 0) made = true;
  else if (errno != EEXIST) return folder;  // errno tells why
  return open_folder_at(dir, name);
}

FolderWalk walk_folders(int dir, std::span<const std::string> parts, const FolderMade& made) {
  FolderWalk w;
  // The walk owns a duplicate, because moving on to the next folder closes the one before, and the
  // caller's descriptor must outlive that.
  w.folder = Descriptor(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!w.folder) {
    w.error = errno;
    return w;
  }
  for (; w.stopped < parts.size(); ++w.stopped) {
    const std::string& part = parts[w.stopped];
    bool was_made = false;
    Descriptor next = made ? open_or_make_folder(w.folder.get(), part, was_made) : open_folder_at(w.folder.get(), part);
    // Told before `next` is tested, so that the caller learns of a folder that was made even if it
    // could not be opened afterwards.
    if (was_made) made(w.stopped, w.folder.get());
    if (!next) break;
    w.folder = std::move(next);
  }
  if (w.stopped < parts.size()) w.error = errno;
  return w;
}

Descriptor open_directory(const std::string& path) {
  // c_str() ends at the first null byte for the system call, which would open a shorter path than
  // the one given.
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  Descriptor d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) throw ValueError("directory '" + path + "' cannot be opened: " + std::strerror(errno));
  return d;
}

Descriptor open_beneath(const Descriptor& dir, std::string_view relative, std::string_view what) {
  const std::string name(what);
  if (relative.find('\0') != std::string_view::npos) throw ValueError(name + ": embedded null byte");
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    parts.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Also refuses a leading, doubled or trailing slash, each of which gives an empty part: "a/b"
    // splits into a and b, but "/a" into an empty part and a.
    if (parts.back().empty() || parts.back() == "." || parts.back() == "..")
      throw ValueError(name + " leaves the directory it must lie in (its path has an empty, '.' or '..' part)");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A component that cannot be opened in the folder open at `at`, with errno `err`.
  const auto refuse = [&](int at, const std::string& part, int err) {
    // Every branch ends in a throw, so callers need no return after it. The entry is looked at
    // again because opening a link as a folder without following it can fail with ENOTDIR, which
    // alone would be reported as no directory.
    struct stat st {};
    const bool link = ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (err == ENOENT) throw FileNotFoundError(name + " not found");
    if (link || err == ELOOP || err == EMLINK) throw ValueError(name + ": '" + part + "' is a link, which is not followed");
    if (err == ENOTDIR) throw ValueError(name + ": '" + part + "' is no directory");
    throw ValueError(name + " cannot be opened: " + std::strerror(err));
  };
  // The split gives at least one part, so the subtraction cannot wrap; a bare file name leaves no
  // folders to walk.
  const std::span<const std::string> folders(parts.data(), parts.size() - 1);
  FolderWalk w = walk_folders(dir.get(), folders);
  if (!w.folder) throw ValueError(name + " cannot be opened: " + std::strerror(w.error));
  if (w.stopped < folders.size()) refuse(w.folder.get(), folders[w.stopped], w.error);
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
  Descriptor file(::openat(w.folder.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) refuse(w.folder.get(), parts.back(), errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked belongs to the file that will be
  // read.
  if (::fstat(file.get(), &st) != 0) throw ValueError(name + " cannot be opened: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ValueError(name + " is not a regular file");
  // Reads block again (a regular file never waits).
  const int fl = ::fcntl(file.get(), F_GETFL);
  if (fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

FileIdentity file_identity(const Descriptor& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ValueError(std::string("cannot look at an open file: ") + std::strerror(errno));
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::shared_ptr<const std::vector<uint8_t>> read_descriptor(const Descriptor& fd, uint64_t max_bytes,
                                                            std::string_view what) {
  const std::string name(what);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ValueError(name + " cannot be read: " + std::strerror(errno));
  // The sign is tested before the cast, which would turn a negative size into a huge one, and the
  // limit before memory is reserved.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) throw ValueError(name + " is larger than it can be");
  // Filled in slices through a small buffer rather than zero-filled first and read over (as
  // read_model_file does): for a large file that first pass over fresh memory costs as much as
  // the read.
  const auto size = static_cast<std::size_t>(st.st_size);
  auto data = std::make_shared<std::vector<uint8_t>>();
  data->reserve(size);
  // At most 262144 bytes a slice: with full reads, a file of 600000 bytes takes two such slices
  // and one of 75712. An empty file gives an empty slice and skips the loop.
  std::vector<uint8_t> slice(std::min<std::size_t>(size, std::size_t{1} << 18));
  while (data->size() < size) {
    const std::size_t done = data->size();
    // pread takes its own offset, so the data starts at byte 0 wherever the descriptor's position
    // stands, and a short read simply continues from the bytes gathered.
    const ssize_t n = ::pread(fd.get(), slice.data(), std::min(slice.size(), size - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before `size` is reached means the file shrank after fstat; that is an error, not
    // a shorter result.
    if (n <= 0) throw ValueError(name + " cannot be read" + (n < 0 ? std::string(": ") + std::strerror(errno) : " whole"));
    data->insert(data->end(), slice.data(), slice.data() + n);
  }
  return data;
}

}  // namespace oxa::importer
