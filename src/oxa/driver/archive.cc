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

// A reader for tar archives, plain or compressed with gzip, bzip2 or xz; nullptr when the file
// cannot be opened as such.
Reader open_tar(const std::string& path) {
  Reader a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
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
  if (!fs::exists(path, ec) || !fs::is_regular_file(path, ec)) return false;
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

void extract_tar(const std::string& archive, const std::string& target, const ExtractLimits& limits) {
  std::error_code ec;
  if (fs::is_symlink(target, ec))
    throw ValueError("cannot extract " + archive + " into " + target + ": the target is a symbolic link");
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    throw ValueError("cannot extract " + archive + " into " + target + ": not a directory");
  const std::string root = resolved_target(target);

  // One handle for the whole extraction: every member is checked as it is read and written as it
  // was checked, so a file changed or swapped meanwhile cannot slip anything past the checks.
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ValueError("cannot open archive " + archive);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ValueError("cannot open archive " + archive + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Reader in(archive_read_new());
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_bzip2(in.get());
  archive_read_support_filter_xz(in.get());
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    ::close(fd);
    throw ValueError("cannot open archive " + archive + ": " + error_text(in.get()));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  const ByteLimit bytes_limit = byte_limit(limits, static_cast<int64_t>(st.st_size));

  CreatedPaths created;
  try {
    created.note_new_root(root);
    fs::create_directories(root, ec);
    if (ec) throw ValueError("cannot extract " + archive + " into " + target + ": " + ec.message());

    Writer out(archive_write_disk_new());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_write_disk_set_standard_lookup(out.get());
    auto write_member = [&](struct archive_entry* e, const std::string& name,
                            const std::vector<std::string>& parts, int64_t size) {
      created.note(root, parts);
      archive_entry_set_pathname(e, parts.empty() ? root.c_str() : (root + "/" + name).c_str());
      // Permissions come from the archive, but members stay readable and writable by the owner.
      archive_entry_set_perm(e, (archive_entry_perm(e) & 0755) | 0600 |
                                    (archive_entry_filetype(e) == AE_IFDIR ? 0700 : 0));
      if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
        throw ValueError("cannot extract member '" + name + "' of " + archive + ": " + error_text(out.get()));
      if (size > 0) copy_data(in.get(), out.get(), archive, size);
      if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
        throw ValueError("cannot extract member '" + name + "' of " + archive + ": " + error_text(out.get()));
    };

    std::set<std::string> files;  // regular members written so far
    std::vector<std::pair<Member, OwnedEntry>> symlinks;
    int64_t members = 0;
    int64_t total = 0;
    struct archive_entry* e = nullptr;
    for (;;) {
      int r = archive_read_next_header(in.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) throw ValueError("damaged archive " + archive + ": " + error_text(in.get()));
      if (++members > limits.members)
        throw ValueError("refusing to extract " + archive + ": it holds more than " +
                         std::to_string(limits.members) + " members (the limit on the member count)");
      const char* raw = entry_name(e);
      if (!raw) throw ValueError("damaged archive " + archive + ": a member name cannot be read");
      const std::string original = raw;
      const auto type = archive_entry_filetype(e);
      const char* hard = archive_entry_hardlink(e);
      const auto parts = checked_parts(original, type == AE_IFDIR && !hard);
      const std::string name = join(parts);
      int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      if (size < 0) throw ValueError("damaged archive " + archive + ": member '" + original + "' has a negative size");

      if (hard) {
        // A hard link may only name a regular file this archive wrote before it: linking to a
        // symbolic link would recreate that link elsewhere, where its relative target means
        // another place.
        const std::string to = hard;
        auto to_parts = to.empty() || to.front() == '/' ? std::nullopt : member_components(to);
        if (!to_parts || to_parts->empty()) refuse(original, "hard link that leads out of the target directory");
        if (!files.count(join(*to_parts)))
          refuse(original, "hard link to a member that is not a regular file extracted before it");
        archive_entry_set_hardlink(e, (root + "/" + join(*to_parts)).c_str());
      } else {
        switch (type) {
          case AE_IFREG:
          case AE_IFDIR:
            break;
          case AE_IFLNK: {
            // Written after every other member, so that no member is written through one.
            const char* t = archive_entry_symlink(e);
            if (!t || !*t) refuse(original, "symbolic link without a target");
            if (*t == '/') refuse(original, "symbolic link to an absolute path");
            symlinks.emplace_back(Member{original, t}, OwnedEntry(archive_entry_clone(e)));
            continue;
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
      if (type != AE_IFREG && !hard) size = 0;
      total += size;
      if (size > bytes_limit.bytes || total > bytes_limit.bytes)
        throw ValueError(bytes_limit.by_ratio
                             ? "refusing to extract " + archive + ": its members hold more than " +
                                   std::to_string(limits.ratio) +
                                   " times the archive's size (the limit on the ratio of extracted bytes "
                                   "to the archive's size)"
                             : "refusing to extract " + archive + ": its members hold more than " +
                                   std::to_string(limits.bytes) + " bytes (the limit on extracted bytes)");
      write_member(e, name, parts, size);
      if (type == AE_IFREG || hard) files.insert(name);
      else files.erase(name);
    }
    for (auto& [m, entry] : symlinks) {
      check_symlink(root, m);
      const auto parts = *member_components(m.name);
      files.erase(join(parts));
      write_member(entry.get(), join(parts), parts, 0);
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
      throw ValueError("cannot extract " + archive + ": " + error_text(out.get()));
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
