/*
 * Opens a path one component at a time with openat, each step starting from a directory already
 * held open. open_directory gives the base, open_beneath walks from it to a regular file, and
 * file_identity and read_descriptor then ask the descriptor and not the name, so they concern that
 * same file even if its name is later given to another. Descriptor owns each handle, so an
 * exception midway closes what the walk had opened.
 */
#include "oxa/import/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "oxa/core/errors.h"

namespace oxa::importer {

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  // Without this test, a move onto itself would close the descriptor and keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor open_directory(const std::string& path) {
  // c_str() ends at the first null byte for the system call, so a longer path would silently open
  // a shorter name.
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  Descriptor d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) throw ValueError("directory '" + path + "' cannot be opened: " + std::strerror(errno));
  return d;
}

Descriptor open_beneath(const Descriptor& dir, std::string_view relative, std::string_view what) {
  const std::string name(what);
  if (relative.find('\0') != std::string_view::npos) throw ValueError(name + ": embedded null byte");
  Descriptor here;
  // Borrowed from the caller: `here` is still empty, so the walk never closes `dir`.
  int at = dir.get();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string part(relative.substr(start, last ? std::string_view::npos : slash - start));
    // An empty part covers an empty path, a leading slash ("/x"), a doubled one ("a//b") and a
    // trailing one ("a/").
    if (part.empty() || part == "." || part == "..")
      throw ValueError(name + " leaves the directory it must lie in (its path has an empty, '.' or '..' part)");
    // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    Descriptor next(::openat(at, part.c_str(), flags));
    if (next.get() < 0) {
      // Saved first, because the fstatat below may overwrite errno.
      const int err = errno;
      struct stat st {};
      // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, so this second look
      // lets the message say it is a link. The open has failed either way.
      const bool link = ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (err == ENOENT) throw FileNotFoundError(name + " not found");
      if (link || err == ELOOP || err == EMLINK) throw ValueError(name + ": '" + part + "' is a link, which is not followed");
      if (err == ENOTDIR) throw ValueError(name + ": '" + part + "' is no directory");
      throw ValueError(name + " cannot be opened: " + std::strerror(err));
    }
    // The move closes the previous directory, so it must follow the openat that used it, and `at`
    // must then take the new number.
    here = std::move(next);
    at = here.get();
    if (last) break;
    start = slash + 1;
  }
  struct stat st {};
  if (::fstat(here.get(), &st) != 0) throw ValueError(name + " cannot be opened: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ValueError(name + " is not a regular file");
  // Reads block again (a regular file never waits).
  const int fl = ::fcntl(here.get(), F_GETFL);
  if (fl >= 0) ::fcntl(here.get(), F_SETFL, fl & ~O_NONBLOCK);
  return here;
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
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) throw ValueError(name + " is larger than it can be");
  auto data = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < data->size()) {
    // pread takes its offset explicitly and leaves the file position alone, so repeated calls on
    // one descriptor each start at byte 0.
    const ssize_t n = ::pread(fd.get(), data->data() + done, data->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank after fstat; that is an error, not a buffer with a tail of zeros.
    if (n <= 0) throw ValueError(name + " cannot be read" + (n < 0 ? std::string(": ") + std::strerror(errno) : " whole"));
    done += static_cast<std::size_t>(n);
  }
  return data;
}

}  // namespace oxa::importer
