#include "oxa/driver/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/import/model_file.h"

namespace fs = std::filesystem;

namespace oxa::driver {

namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

// A reader for tar archives, plain or compressed with gzip, bzip2 or xz, not yet opened.
Reader tar_reader() {
  Reader a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  return a;
}

// A tar reader opened on the file; nullptr when the file cannot be opened as such.
Reader open_tar(const std::string& path) {
  Reader a = tar_reader();
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
  return a;
}

std::string error_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

const char* entry_name(struct archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  return name ? name : archive_entry_pathname_utf8(e);
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The components of a member name without "" and "." entries; nullopt when it climbs ("..").
std::optional<std::vector<std::string>> member_components(std::string_view name) {
  std::vector<std::string> out;
  for (auto& part : split(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.push_back(part);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

[[noreturn]] void refuse(std::string_view member, std::string_view why) {
  throw ValueError("refusing to extract archive member '" + std::string(member) + "': " +
                   std::string(why));
}

struct Member {
  std::string name;
  std::string link_target;  // symbolic links only
};

// Whether walking `rest` from the folder `at` (components beneath `root`) on disk stays beneath
// `root` at every step. Links met on the way are followed by what they hold, whoever wrote them
// and whether or not their target exists; a chain of more than 40 of them counts as leaving.
bool walk_stays_inside(const fs::path& root, std::vector<std::string> at, const std::vector<std::string>& rest) {
  std::vector<std::string> todo(rest.rbegin(), rest.rend());  // the next component last
  int hops = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    fs::path here = root;
    for (const auto& c : at) here /= c;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;  // a folder, a file, or nothing
    std::string held = fs::read_symlink(here, ec).string();
    if (ec || held.empty() || ++hops > 40) return false;
    at.pop_back();
    if (held.front() == '/') {  // counts only when it names the target directory or a place in it
      const std::string prefix = root.string() + '/';
      if (held != root.string() && held.compare(0, prefix.size(), prefix) != 0) return false;
      held.erase(0, std::min(held.size(), prefix.size()));
      at.clear();
    }
    const auto parts = split(held);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  }
  return true;
}

// Checks the target of a symbolic link member just before it is written: it must be relative,
// climb ("..") only at its start and not above the target directory, and lead to a place beneath
// the target directory on disk, following the links already there (those of an earlier
// extraction into the same folder included). A link that climbs after descending ("x/../y") is
// refused: its meaning would change should "x" later become a link, written by this archive or by
// another one extracted over it. Links that keep to this form and were checked when written can
// only ever lead into the target directory, whatever is extracted beside them later.
void check_symlink(const fs::path& root, const Member& m) {
  if (m.link_target.empty()) refuse(m.name, "symbolic link without a target");
  if (m.link_target.front() == '/') refuse(m.name, "symbolic link to an absolute path");
  auto where = *member_components(m.name);
  where.pop_back();  // the link's own directory
  std::size_t up = 0;
  std::vector<std::string> down;
  for (auto& part : split(m.link_target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      down.push_back(part);
    } else if (!down.empty()) {
      refuse(m.name, "symbolic link that climbs ('..') after descending into a folder");
    } else if (++up > where.size()) {
      refuse(m.name, "symbolic link that leads out of the target directory");
    }
  }
  where.resize(where.size() - up);
  if (!walk_stays_inside(root, where, down))
    refuse(m.name, "symbolic link that leads out of the target directory through a link on disk");
}

// Copies the data of the current member; ValueError when a block lies past the member's declared
// size (the limits were checked against that size).
void copy_data(struct archive* in, struct archive* out, const std::string& archive, int64_t declared) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) throw ValueError("damaged archive " + archive + ": " + error_text(in));
    if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(declared))
      throw ValueError("damaged archive " + archive + ": member data past its declared size");
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      throw ValueError("cannot extract " + archive + ": " + error_text(out));
  }
}

// What an extraction created, so that a failed one can remove it: the first path on the way to
// each member that did not exist before (whatever lies beneath it was written by the extraction).
class CreatedPaths {
 public:
  void note(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path p = root;
    if (!present(p)) return add(p);
    for (const auto& part : parts) {
      p /= part;
      if (!present(p)) return add(p);
    }
  }
  void note_new_root(fs::path root) {
    while (!present(root.parent_path()) && root.parent_path() != root) root = root.parent_path();
    if (!present(root)) add(root);
  }
  void remove() noexcept {
    std::error_code ec;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) fs::remove_all(*it, ec);
  }

 private:
  static bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  }
  void add(const fs::path& p) {
    if (seen_.insert(p.string()).second) paths_.push_back(p);
  }
  std::vector<fs::path> paths_;
  std::set<std::string> seen_;
};

struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using OwnedEntry = std::unique_ptr<struct archive_entry, EntryDeleter>;

// The byte limit of one archive: the smaller of the absolute limit and the ratio limit.
struct ByteLimit {
  int64_t bytes;
  bool by_ratio;
};
ByteLimit byte_limit(const ExtractLimits& limits, int64_t archive_size) {
  const double by_ratio = static_cast<double>(limits.ratio) * static_cast<double>(archive_size) +
                          static_cast<double>(limits.allowance);
  if (by_ratio < static_cast<double>(limits.bytes)) return {static_cast<int64_t>(by_ratio), true};
  return {limits.bytes, false};
}

// The target with the part that exists resolved, so that links on the way to it (a linked
// home or temporary directory) do not count as links inside the archive's tree.
std::string resolved_target(const std::string& target) {
  std::error_code ec;
  fs::path t = fs::absolute(target, ec);
  if (ec) throw ValueError("cannot extract into " + target + ": " + ec.message());
  fs::path existing = t;
  fs::path rest;
  while (!existing.empty() && !fs::exists(existing, ec)) {
    rest = existing.filename() / rest;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path base = fs::canonical(existing, ec);
  if (ec) throw ValueError("cannot extract into " + target + ": " + ec.message());
  return (rest.empty() ? base : base / rest).lexically_normal().string();
}

}  // namespace

bool is_tar_archive(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return false;
  Reader a = open_tar(path);
  if (!a) return false;
  struct archive_entry* e = nullptr;
  int r = archive_read_next_header(a.get(), &e);
  return r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_EOF;
}

std::string archive_target_dir(std::string path) {
  for (std::string_view suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
    std::size_t pos;
    while ((pos = path.find(suffix)) != std::string::npos) path.erase(pos, suffix.size());
  }
  return path;
}

// A member name as a path relative to the target, as components; refused when absolute or
// climbing.
std::vector<std::string> checked_parts(const std::string& name, bool directory) {
  if (name.empty()) refuse(name, "empty name");
  if (name.front() == '/') refuse(name, "absolute path");
  auto parts = member_components(name);
  if (!parts) refuse(name, "path with a '..' component");
  if (parts->empty() && !directory) refuse(name, "no file name");
  return *parts;
}

namespace {

// ValueError when the target is a symbolic link or something other than a directory.
void refuse_unusable_target(const std::string& archive, const std::string& target) {
  std::error_code ec;
  if (fs::is_symlink(target, ec))
    throw ValueError("cannot extract " + archive + " into " + target + ": the target is a symbolic link");
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    throw ValueError("cannot extract " + archive + " into " + target + ": not a directory");
}

// A file descriptor, closed when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }

 private:
  int fd_;
};

// The archive, opened once for the whole extraction: every member is checked as it is read and
// written as it was checked, so a file changed or swapped meanwhile cannot slip anything past the
// checks. The descriptor is closed before the reader is freed.
struct OpenArchive {
  Reader reader;
  Descriptor fd;
  int64_t size;  // of the file, in bytes
};

OpenArchive open_archive(const std::string& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ValueError("cannot open archive " + archive);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ValueError("cannot open archive " + archive + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Reader in = tar_reader();
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    ::close(fd);
    throw ValueError("cannot open archive " + archive + ": " + error_text(in.get()));
  }
  return OpenArchive{std::move(in), Descriptor(fd), static_cast<int64_t>(st.st_size)};
}

// Creates the target directory, noting what of it did not exist before.
void make_root(const std::string& archive, const std::string& target, const std::string& root,
               CreatedPaths& created) {
  created.note_new_root(root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw ValueError("cannot extract " + archive + " into " + target + ": " + ec.message());
}

// The members of one archive written beneath `root`, each checked before it is written; the
// symbolic links are held back and written last.
class Extraction {
 public:
  Extraction(const std::string& archive, const std::string& root, const ExtractLimits& limits,
             struct archive* in, int64_t archive_size, CreatedPaths& created)
      : archive_(archive), root_(root), limits_(limits), bytes_limit_(byte_limit(limits, archive_size)),
        in_(in), out_(archive_write_disk_new()), created_(created) {
    archive_write_disk_set_options(out_.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_write_disk_set_standard_lookup(out_.get());
  }

  // Reads every member to the end of the archive and writes all but the symbolic links.
  void write_members() {
    struct archive_entry* e = nullptr;
    while (next_header(e)) {
      const char* raw = entry_name(e);
      if (!raw) throw ValueError("damaged archive " + archive_ + ": a member name cannot be read");
      const std::string original = raw;
      const auto type = archive_entry_filetype(e);
      const char* hard = archive_entry_hardlink(e);
      const auto parts = checked_parts(original, type == AE_IFDIR && !hard);
      const std::string name = join(parts);
      int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      if (size < 0) throw ValueError("damaged archive " + archive_ + ": member '" + original + "' has a negative size");

      if (hard) {
        point_hard_link(e, original, hard);
      } else if (held_back(e, original, type)) {
        continue;
      }
      if (type != AE_IFREG && !hard) size = 0;
      count_bytes(size);
      write_member(e, name, parts, size);
      if (type == AE_IFREG || hard) files_.insert(name);
      else files_.erase(name);
    }
  }

  // Writes the symbolic links held back, each checked against what is on disk by then.
  void write_symlinks() {
    for (auto& [m, entry] : symlinks_) {
      check_symlink(root_, m);
      const auto parts = *member_components(m.name);
      files_.erase(join(parts));
      write_member(entry.get(), join(parts), parts, 0);
    }
  }

  void close() {
    if (archive_write_close(out_.get()) < ARCHIVE_WARN)
      throw ValueError("cannot extract " + archive_ + ": " + error_text(out_.get()));
  }

 private:
  // Reads the next member's header; false at the end of the archive. The member count is
  // limited.
  bool next_header(struct archive_entry*& e) {
    int r = archive_read_next_header(in_, &e);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) throw ValueError("damaged archive " + archive_ + ": " + error_text(in_));
    if (++members_ > limits_.members)
      throw ValueError("refusing to extract " + archive_ + ": it holds more than " +
                       std::to_string(limits_.members) + " members (the limit on the member count)");
    return true;
  }

  // A hard link may only name a regular file this archive wrote before it: linking to a
  // symbolic link would recreate that link elsewhere, where its relative target means another
  // place. The link is pointed at that file beneath the root.
  void point_hard_link(struct archive_entry* e, const std::string& original, const std::string& to) {
    auto to_parts = to.empty() || to.front() == '/' ? std::nullopt : member_components(to);
    if (!to_parts || to_parts->empty()) refuse(original, "hard link that leads out of the target directory");
    if (!files_.count(join(*to_parts)))
      refuse(original, "hard link to a member that is not a regular file extracted before it");
    archive_entry_set_hardlink(e, (root_ + "/" + join(*to_parts)).c_str());
  }

  // Regular files and folders pass; a symbolic link is held back (true) to be written after every
  // other member, so that no member is written through one; every other type is refused.
  bool held_back(struct archive_entry* e, const std::string& original, mode_t type) {
    switch (type) {
      case AE_IFREG:
      case AE_IFDIR:
        return false;
      case AE_IFLNK: {
        const char* t = archive_entry_symlink(e);
        if (!t || !*t) refuse(original, "symbolic link without a target");
        if (*t == '/') refuse(original, "symbolic link to an absolute path");
        symlinks_.emplace_back(Member{original, t}, OwnedEntry(archive_entry_clone(e)));
        return true;
      }
      case AE_IFCHR:
      case AE_IFBLK:
        refuse(original, "device file");
      case AE_IFIFO:
        refuse(original, "FIFO");
      case AE_IFSOCK:
        refuse(original, "socket");
      default:
        refuse(original, "unknown member type");
    }
  }

  // Adds a member's bytes to the total; ValueError naming the limit it passes.
  void count_bytes(int64_t size) {
    total_ += size;
    if (size > bytes_limit_.bytes || total_ > bytes_limit_.bytes)
      throw ValueError(bytes_limit_.by_ratio
                           ? "refusing to extract " + archive_ + ": its members hold more than " +
                                 std::to_string(limits_.ratio) +
                                 " times the archive's size (the limit on the ratio of extracted bytes "
                                 "to the archive's size)"
                           : "refusing to extract " + archive_ + ": its members hold more than " +
                                 std::to_string(limits_.bytes) + " bytes (the limit on extracted bytes)");
  }

  void write_member(struct archive_entry* e, const std::string& name, const std::vector<std::string>& parts,
                    int64_t size) {
    created_.note(root_, parts);
    archive_entry_set_pathname(e, parts.empty() ? root_.c_str() : (root_ + "/" + name).c_str());
    // Permissions come from the archive, but members stay readable and writable by the owner.
    archive_entry_set_perm(e, (archive_entry_perm(e) & 0755) | 0600 |
                                  (archive_entry_filetype(e) == AE_IFDIR ? 0700 : 0));
    if (archive_write_header(out_.get(), e) < ARCHIVE_WARN)
      throw ValueError("cannot extract member '" + name + "' of " + archive_ + ": " + error_text(out_.get()));
    if (size > 0) copy_data(in_, out_.get(), archive_, size);
    if (archive_write_finish_entry(out_.get()) < ARCHIVE_WARN)
      throw ValueError("cannot extract member '" + name + "' of " + archive_ + ": " + error_text(out_.get()));
  }

  const std::string& archive_;
  const std::string& root_;
  const ExtractLimits& limits_;
  const ByteLimit bytes_limit_;
  struct archive* in_;
  Writer out_;
  CreatedPaths& created_;
  std::set<std::string> files_;  // regular members written so far
  std::vector<std::pair<Member, OwnedEntry>> symlinks_;
  int64_t members_ = 0;
  int64_t total_ = 0;
};

}  // namespace

void extract_tar(const std::string& archive, const std::string& target, const ExtractLimits& limits) {
  refuse_unusable_target(archive, target);
  const std::string root = resolved_target(target);
  OpenArchive file = open_archive(archive);
  CreatedPaths created;
  try {
    make_root(archive, target, root, created);
    Extraction x(archive, root, limits, file.reader.get(), file.size, created);
    x.write_members();
    x.write_symlinks();
    x.close();
  } catch (...) {
    created.remove();
    throw;
  }
}

void check_target(const std::string& archive, const std::string& target) {
  std::error_code ec;
  auto refuse_target = [&](std::string_view why) {
    throw ValueError("cannot extract " + archive + " into " + target + ": " + std::string(why));
  };
  if (fs::is_symlink(target, ec)) refuse_target("the target is a symbolic link");
  fs::path folder = fs::path(archive).parent_path();
  if (folder.empty()) folder = ".";
  const fs::path own = fs::canonical(folder, ec);
  if (ec) refuse_target("its folder cannot be resolved: " + ec.message());
  const fs::path where = resolved_target(target);
  if (where == own) refuse_target("the target is the archive's own folder");
  auto o = own.begin();
  auto w = where.begin();
  for (; o != own.end(); ++o, ++w)
    if (w == where.end() || *w != *o) refuse_target("the target lies outside the archive's folder");
}

std::string clean_filename(const std::string& path) {
  importer::require_file_or_directory(path);
  if (!is_tar_archive(path)) return path;
  const std::string target = archive_target_dir(path);
  check_target(path, target);
  print_line("EXTRACTING TAR FILE TO -> " + target);
  extract_tar(path, target);

  std::error_code ec;
  std::string result = target;
  if (!fs::exists(target + "/saved_model.pb", ec)) result = target + "/" + target + "/saved_model";
  if (!fs::exists(result + "/saved_model.pb", ec))
    throw ValueError(
        "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
        "unzip and convert using the directory that contains 'saved_model.pb'");
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

}  // namespace oxa::driver
