#include "oxa/driver/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/input_select.h"
#include "oxa/import/model_file.h"
#include "oxa/import/open_below.h"

namespace fs = std::filesystem;

namespace oxa::driver {

namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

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
  // A name of thousands of bytes is shown by its start and its length.
  const std::string shown = member.size() <= 256 ? "'" + std::string(member) + "'"
                                                  : "'" + std::string(member.substr(0, 200)) + "...' (" +
                                                        std::to_string(member.size()) + " bytes)";
  throw ValueError("refusing to extract archive member " + shown + ": " + std::string(why));
}

struct Member {
  std::string name;
  std::string link_target;  // symbolic links only
};

using importer::Descriptor;
using importer::open_folder_at;

// Whether walking `rest` from the folder `at` (components beneath the target, open in `root_fd`
// and named `root`) on disk stays beneath the target at every step. Links met on the way are
// followed by what they hold, whoever wrote them and whether or not their target exists; a chain
// of more than 40 of them counts as leaving. Each component is looked at from the descriptor of
// the folder before it, never by a path from the root, so that the walk costs one step per
// component however deep it goes, and no path grows past the system's limit.
bool walk_stays_inside(int root_fd, const std::string& root, const std::vector<std::string>& at,
                       const std::vector<std::string>& rest) {
  // The folders walked so far, each with its descriptor; none (and none beneath it) where the
  // place is not a folder on disk, so that it holds no link.
  std::vector<Descriptor> open;
  auto here = [&] { return open.empty() ? root_fd : open.back().get(); };
  // A folder that is there but cannot be opened (out of descriptors) could hide a link: the
  // walk then counts as leaving.
  bool unsure = false;
  auto descend = [&](const std::string& part) {
    const bool real = open.empty() || open.back();
    open.push_back(real ? open_folder_at(here(), part) : Descriptor());
    if (real && !open.back() && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) unsure = true;
  };
  for (const auto& part : at) descend(part);
  if (unsure) return false;
  std::vector<std::string> todo(rest.rbegin(), rest.rend());  // the next component last
  int hops = 0;
  char held[PATH_MAX + 1];
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (open.empty()) return false;
      open.pop_back();
      continue;
    }
    struct stat st {};
    const bool real = open.empty() || open.back();
    if (!real || ::fstatat(here(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      descend(part);  // a folder, a file, or nothing
      if (unsure) return false;
      continue;
    }
    const ssize_t n = ::readlinkat(here(), part.c_str(), held, PATH_MAX);
    if (n <= 0 || ++hops > 40) return false;
    std::string text(held, static_cast<std::size_t>(n));
    if (text.front() == '/') {  // counts only when it names the target directory or a place in it
      const std::string prefix = root + '/';
      if (text != root && text.compare(0, prefix.size(), prefix) != 0) return false;
      text.erase(0, std::min(text.size(), prefix.size()));
      open.clear();
    }
    const auto parts = split(text);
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
void check_symlink(int root_fd, const std::string& root, const Member& m) {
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
  if (!walk_stays_inside(root_fd, root, where, down))
    refuse(m.name, "symbolic link that leads out of the target directory through a link on disk");
}

using importer::remove_at;
using importer::walk_folders;

// What an extraction created, so that a failed one can remove it: a tree of entries, each a name
// beneath its parent entry (kTarget: the target itself), either made by the extraction (a folder,
// a file or a link; whatever lies beneath a made folder goes with it) or a folder that was there
// before, on the way to something made. Removal walks the tree from the target's descriptor, one
// folder at a time without following links, so a folder swapped for a link meanwhile leads
// nowhere outside, and it costs one step per entry however deep the tree is.
class CreatedPaths {
 public:
  static constexpr int kTarget = -1;
  // Notes `name`, made by the extraction, beneath the entry `parent`.
  void made(int parent, std::string name) { entries_.push_back({parent, std::move(name), true}); }
  // The entry of the folder `name` beneath the entry `parent`, noted when first met (made by the
  // extraction or not), so that a folder met again is one entry.
  int folder(int parent, const std::string& name, bool made) {
    auto [at, fresh] = folders_.try_emplace({parent, name}, static_cast<int>(entries_.size()));
    if (fresh) entries_.push_back({parent, name, made});
    return at->second;
  }
  // The target itself was made: `first` is the first folder made on the way to it, beneath the
  // folder open in `parent`.
  void made_root(Descriptor parent, std::string first) {
    root_parent_ = std::move(parent);
    root_first_ = std::move(first);
  }
  void remove(int root) noexcept {
    if (root_parent_) {
      remove_at(root_parent_.get(), root_first_);
      return;
    }
    std::vector<std::vector<int>> children(entries_.size() + 1);  // the target's last
    for (std::size_t i = 0; i < entries_.size(); ++i)
      children[entries_[i].parent == kTarget ? entries_.size() : static_cast<std::size_t>(entries_[i].parent)]
          .push_back(static_cast<int>(i));
    remove_beneath(root, children.back(), children);
  }

 private:
  struct Entry {
    int parent;
    std::string name;
    bool made;
  };
  void remove_beneath(int dir, const std::vector<int>& ids, const std::vector<std::vector<int>>& children) noexcept {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      const Entry& e = entries_[static_cast<std::size_t>(*it)];
      if (e.made) {
        remove_at(dir, e.name);
      } else if (!children[static_cast<std::size_t>(*it)].empty()) {
        if (Descriptor sub = open_folder_at(dir, e.name)) remove_beneath(sub.get(), children[static_cast<std::size_t>(*it)], children);
      }
    }
  }
  std::vector<Entry> entries_;
  std::map<std::pair<int, std::string>, int> folders_;
  Descriptor root_parent_;
  std::string root_first_;
};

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

// Refuses a member whose name, or the target of its link (`what`), is past the limit on a
// name's length.
void check_length(const std::string& member, std::string_view text, std::string_view what,
                  const ExtractLimits& limits) {
  if (static_cast<int64_t>(text.size()) > limits.name_bytes)
    refuse(member, std::string(what) + " is longer than " + std::to_string(limits.name_bytes) +
                       " bytes (the limit on the length of a member's name)");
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

namespace {

// A member name as a path relative to the target, as components; refused when absolute,
// climbing, longer than the limit on a name's length or deeper than the limit on folder depth.
std::vector<std::string> checked_parts(const std::string& name, bool directory, const ExtractLimits& limits) {
  if (name.empty()) refuse(name, "empty name");
  if (name.front() == '/') refuse(name, "absolute path");
  check_length(name, name, "its name", limits);
  auto parts = member_components(name);
  if (!parts) refuse(name, "path with a '..' component");
  if (parts->empty() && !directory) refuse(name, "no file name");
  if (static_cast<int64_t>(parts->size()) > limits.depth)
    refuse(name, "it lies more than " + std::to_string(limits.depth) +
                     " folders deep (the limit on the depth of a member's name)");
  return *parts;
}


// ValueError when the target is a symbolic link or something other than a directory.
void refuse_unusable_target(const std::string& archive, const std::string& target) {
  std::error_code ec;
  if (fs::is_symlink(target, ec))
    throw ValueError("cannot extract " + archive + " into " + target + ": the target is a symbolic link");
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    throw ValueError("cannot extract " + archive + " into " + target + ": not a directory");
}

// The decompressed stream of an archive as the tar reader takes it, counted.
struct StreamState {
  struct archive* outer = nullptr;  // the decompressing reader
  int64_t read = 0;                 // bytes handed on so far
  int64_t limit = 0;                // the most it may hand on
  bool over = false;                // the limit stopped it
  std::vector<char> buf = std::vector<char>(64 * 1024);
};

la_ssize_t read_decompressed(struct archive* inner, void* data, const void** out) {
  auto& st = *static_cast<StreamState*>(data);
  const la_ssize_t n = archive_read_data(st.outer, st.buf.data(), st.buf.size());
  if (n < 0) {
    archive_set_error(inner, -1, "%s", error_text(st.outer).c_str());
    return -1;
  }
  st.read += n;
  if (st.read > st.limit) {
    st.over = true;
    archive_set_error(inner, -1, "the archive decompresses past its limit");
    return -1;
  }
  *out = st.buf.data();
  return n;
}

// The archive, opened once for the whole extraction: every member is checked as it is read and
// written as it was checked, so a file changed or swapped meanwhile cannot slip anything past the
// checks. It is read in two stages: one reader decompresses the file, and the tar reader takes
// the decompressed stream through a callback that counts it. Every byte decompressed passes that
// count, whatever member it belongs to (file data, a folder's or a link's body, headers, the data
// skipped between members), so a body that no member size declares cannot make the extraction
// decompress without end.
struct OpenArchive {
  Descriptor fd;
  Reader outer;
  std::unique_ptr<StreamState> stream;
  Reader reader;
  int64_t size = 0;  // of the file, in bytes
};

OpenArchive open_archive(const std::string& archive, const ExtractLimits& limits) {
  OpenArchive a;
  a.fd = Descriptor(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!a.fd) throw ValueError("cannot open archive " + archive);
  struct stat st {};
  if (::fstat(a.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ValueError("cannot open archive " + archive + ": not a regular file");
  ::fcntl(a.fd.get(), F_SETFL, ::fcntl(a.fd.get(), F_GETFL) & ~O_NONBLOCK);
  a.size = static_cast<int64_t>(st.st_size);
  a.outer.reset(archive_read_new());
  archive_read_support_filter_gzip(a.outer.get());
  archive_read_support_filter_bzip2(a.outer.get());
  archive_read_support_filter_xz(a.outer.get());
  archive_read_support_format_raw(a.outer.get());
  struct archive_entry* e = nullptr;
  if (archive_read_open_fd(a.outer.get(), a.fd.get(), 64 * 1024) != ARCHIVE_OK ||
      archive_read_next_header(a.outer.get(), &e) < ARCHIVE_WARN)
    throw ValueError("cannot open archive " + archive + ": " + error_text(a.outer.get()));
  a.stream = std::make_unique<StreamState>();
  a.stream->outer = a.outer.get();
  // The decompressed stream holds the members' bytes, a header of 512 bytes or more per member
  // (long names and extended headers are members of their own) and padding.
  a.stream->limit = byte_limit(limits, a.size).bytes + 2048 * (limits.members + 2) + limits.allowance;
  a.reader.reset(archive_read_new());
  archive_read_support_format_tar(a.reader.get());
  if (archive_read_open(a.reader.get(), a.stream.get(), nullptr, read_decompressed, nullptr) != ARCHIVE_OK)
    throw ValueError("cannot open archive " + archive + ": " + error_text(a.reader.get()));
  return a;
}

// Creates the target directory as needed and opens it without following a link, noting what of
// it did not exist before. `root` is absolute, its existing part resolved.
Descriptor make_root(const std::string& archive, const std::string& target, const std::string& root,
                     CreatedPaths& created) {
  auto fail = [&](const std::string& why) -> Descriptor {
    throw ValueError("cannot extract " + archive + " into " + target + ": " + why);
  };
  const Descriptor top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) fail(std::strerror(errno));
  std::vector<std::string> parts;
  for (auto& part : split(root))
    if (!part.empty()) parts.push_back(std::move(part));
  bool made = false;
  importer::FolderWalk w = walk_folders(top.get(), parts, [&](std::size_t k, int parent) {
    if (!made) created.made_root(Descriptor(::fcntl(parent, F_DUPFD_CLOEXEC, 0)), parts[k]);
    made = true;
  });
  if (!w.folder) fail(std::strerror(w.error));
  if (w.stopped < parts.size())
    fail(w.error == ELOOP || w.error == ENOTDIR ? "'" + parts[w.stopped] + "' on its way is a symbolic link or no folder"
                                                : std::string(std::strerror(w.error)));
  return std::move(w.folder);
}

// The members of one archive written beneath the target folder (open in `root`), each checked
// before it is written; the symbolic links are held back and written last. Every member is
// written relative to a descriptor of its folder, reached from the target's descriptor one
// folder at a time without following a link, so that a folder swapped for a link while the
// extraction runs leads nowhere outside. Nothing that exists is overwritten: a member whose name
// is taken (by a file that was there before or by an earlier member) is refused, unless what is
// there is already the same (a folder, a file of the same bytes, a link to the same place), as
// when the same archive is extracted again.
class Extraction {
 public:
  Extraction(const std::string& archive, const std::string& root, int root_fd, const ExtractLimits& limits,
             const OpenArchive& file, CreatedPaths& created)
      : archive_(archive), root_(root), root_fd_(root_fd), limits_(limits),
        bytes_limit_(byte_limit(limits, file.size)), in_(file.reader.get()), over_limit_(file.stream->over),
        created_(created) {}

  // Reads every member to the end of the archive and writes all but the symbolic links.
  void write_members() {
    struct archive_entry* e = nullptr;
    while (next_header(e)) {
      const char* raw = entry_name(e);
      if (!raw) throw ValueError("damaged archive " + archive_ + ": a member name cannot be read");
      const std::string original = raw;
      const auto type = archive_entry_filetype(e);
      const char* hard = archive_entry_hardlink(e);
      const auto parts = checked_parts(original, type == AE_IFDIR && !hard, limits_);
      const std::string name = join(parts);
      int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      if (size < 0) throw ValueError("damaged archive " + archive_ + ": member '" + original + "' has a negative size");

      if (hard) {
        write_hard_link(original, parts, hard);
        files_.insert(name);
        continue;
      }
      if (held_back(e, original, type)) continue;
      if (type == AE_IFDIR) {
        count_bytes(0);
        write_folder(original, parts, archive_entry_perm(e));
        files_.erase(name);
        continue;
      }
      count_bytes(size);
      write_file(e, original, parts, size);
      files_.insert(name);
    }
  }

  // Writes the symbolic links held back, each checked against what is on disk by then.
  void write_symlinks() {
    for (const Member& m : symlinks_) {
      check_symlink(root_fd_, root_, m);
      const auto parts = *member_components(m.name);
      files_.erase(join(parts));
      if (parts.empty()) refuse(m.name, "no file name");
      const int dir = folder_of(m.name, parts);
      const std::string& base = parts.back();
      if (::symlinkat(m.link_target.c_str(), dir, base.c_str()) == 0) {
        made(base);
        continue;
      }
      if (errno != EEXIST) cannot(m.name);
      char held[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(dir, base.c_str(), held, PATH_MAX);
      if (n < 0 || std::string_view(held, static_cast<std::size_t>(n)) != m.link_target) taken(m.name);
    }
  }

 private:
  // Reads the next member's header; false at the end of the archive. The member count is
  // limited.
  bool next_header(struct archive_entry*& e) {
    int r = archive_read_next_header(in_, &e);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) damaged();
    if (++members_ > limits_.members)
      throw ValueError("refusing to extract " + archive_ + ": it holds more than " +
                       std::to_string(limits_.members) + " members (the limit on the member count)");
    return true;
  }

  // A read of the archive failed: the limit on decompressed bytes, or damage.
  [[noreturn]] void damaged() {
    if (over_limit_) over_bytes();
    throw ValueError("damaged archive " + archive_ + ": " + error_text(in_));
  }

  [[noreturn]] void over_bytes() {
    throw ValueError(bytes_limit_.by_ratio
                         ? "refusing to extract " + archive_ + ": its members hold more than " +
                               std::to_string(limits_.ratio) +
                               " times the archive's size (the limit on the ratio of extracted bytes "
                               "to the archive's size)"
                         : "refusing to extract " + archive_ + ": its members hold more than " +
                               std::to_string(limits_.bytes) + " bytes (the limit on extracted bytes)");
  }

  [[noreturn]] void cannot(const std::string& member) {
    throw ValueError("cannot extract member '" + member + "' of " + archive_ + ": " + std::strerror(errno));
  }
  [[noreturn]] void taken(const std::string& member) {
    refuse(member, "its name is taken in the target folder by something else, which extraction never overwrites");
  }

  // The folder that holds a member, opened one component at a time, each from the descriptor of
  // the one before (kept open from the member before, as far as their paths agree); folders
  // missing on the way are made (and noted). A component that is a link or no folder refuses the
  // member. The descriptor returned stays open until the next call.
  int folder_of(const std::string& original, const std::vector<std::string>& parts) {
    const std::size_t folders = parts.empty() ? 0 : parts.size() - 1;
    std::size_t keep = 0;
    while (keep < path_.size() && keep < folders && path_[keep].name == parts[keep]) ++keep;
    path_.resize(keep);
    for (std::size_t k = keep; k < folders; ++k) {
      const int parent = path_.empty() ? CreatedPaths::kTarget : path_.back().entry;
      bool made = false;
      Descriptor next = importer::open_or_make_folder(path_.empty() ? root_fd_ : path_.back().fd.get(), parts[k], made);
      const int err = errno;
      const int entry = created_.folder(parent, parts[k], made);
      if (!next) {
        errno = err;
        if (err == ELOOP || err == ENOTDIR)
          refuse(original, "'" + parts[k] + "' on its way is a symbolic link or no folder in the target folder");
        cannot(original);
      }
      path_.push_back({parts[k], std::move(next), entry});
    }
    return path_.empty() ? root_fd_ : path_.back().fd.get();
  }

  // Notes `name`, just made in the folder folder_of returned last.
  void made(const std::string& name) {
    created_.made(path_.empty() ? CreatedPaths::kTarget : path_.back().entry, name);
  }

  static mode_t folder_mode(mode_t perm) { return (perm & 0755) | 0700; }
  static mode_t file_mode(mode_t perm) { return (perm & 0755) | 0600; }

  void write_folder(const std::string& original, const std::vector<std::string>& parts, mode_t perm) {
    if (parts.empty()) return;  // the target itself
    const int dir = folder_of(original, parts);
    const std::string& base = parts.back();
    if (::mkdirat(dir, base.c_str(), folder_mode(perm)) == 0) {
      made(base);
      if (Descriptor folder = open_folder_at(dir, base)) ::fchmod(folder.get(), folder_mode(perm));
      return;
    }
    if (errno != EEXIST) cannot(original);
    if (!open_folder_at(dir, base)) taken(original);  // a file or a link of that name
  }

  // Writes a regular file member's data into a new file; a file of that name already there is
  // left when it holds the same bytes, else the member is refused.
  void write_file(struct archive_entry* e, const std::string& original, const std::vector<std::string>& parts,
                  int64_t declared) {
    const int dir = folder_of(original, parts);
    const std::string& base = parts.back();
    const mode_t mode = file_mode(archive_entry_perm(e));
    Descriptor out(::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
      if (errno != EEXIST) cannot(original);
      same_file(e, original, dir, base, declared);
      return;
    }
    made(base);
    int64_t end = 0;
    for_each_block(declared, [&](const char* p, size_t size, int64_t offset) {
      for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(out.get(), p + done, size - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) cannot(original);
        done += static_cast<size_t>(n);
      }
      end = std::max<int64_t>(end, offset + static_cast<int64_t>(size));
    });
    // A sparse member ends in a hole.
    if (end < declared && ::ftruncate(out.get(), declared) != 0) cannot(original);
    ::fchmod(out.get(), mode);
    const struct timespec times[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                                      {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
    ::futimens(out.get(), times);
  }

  // Calls fn(bytes, size, offset) for each block of the current member's data; ValueError when a
  // block lies past the member's declared size (the limits were checked against that size).
  template <class Fn>
  void for_each_block(int64_t declared, Fn&& fn) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
      int r = archive_read_data_block(in_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) return;
      if (r < ARCHIVE_WARN) damaged();
      if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(declared))
        throw ValueError("damaged archive " + archive_ + ": member data past its declared size");
      fn(static_cast<const char*>(buf), size, static_cast<int64_t>(offset));
    }
  }

  // A regular file is there already: refused unless it holds exactly the member's bytes,
  // compared block by block (a sparse member, whose holes would need reading too, is refused).
  void same_file(struct archive_entry* e, const std::string& original, int dir, const std::string& base,
                 int64_t declared) {
    Descriptor held(::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != declared ||
        archive_entry_sparse_count(e) > 0)
      taken(original);
    std::vector<char> there;
    int64_t covered = 0;
    for_each_block(declared, [&](const char* p, size_t size, int64_t offset) {
      there.resize(size);
      if (offset != covered || ::pread(held.get(), there.data(), size, offset) != static_cast<ssize_t>(size) ||
          std::memcmp(there.data(), p, size) != 0)
        taken(original);
      covered += static_cast<int64_t>(size);
    });
    if (covered != declared) taken(original);
  }

  // A hard link may only name a regular file this archive wrote before it: linking to a
  // symbolic link would recreate that link elsewhere, where its relative target means another
  // place. Both ends are reached from the target's descriptor without following links.
  void write_hard_link(const std::string& original, const std::vector<std::string>& parts, const std::string& to) {
    check_length(original, to, "the target of its link", limits_);
    auto to_parts = to.empty() || to.front() == '/' ? std::nullopt : member_components(to);
    if (!to_parts || to_parts->empty()) refuse(original, "hard link that leads out of the target directory");
    if (!files_.count(join(*to_parts)))
      refuse(original, "hard link to a member that is not a regular file extracted before it");
    if (parts.empty()) refuse(original, "no file name");
    count_bytes(0);
    const Descriptor from(::fcntl(folder_of(original, *to_parts), F_DUPFD_CLOEXEC, 0));
    if (!from) cannot(original);
    struct stat src {};
    if (::fstatat(from.get(), to_parts->back().c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(src.st_mode))
      refuse(original, "hard link to a member that is not a regular file extracted before it");
    const int dir = folder_of(original, parts);
    if (::linkat(from.get(), to_parts->back().c_str(), dir, parts.back().c_str(), 0) == 0) {
      made(parts.back());
      return;
    }
    if (errno != EEXIST) cannot(original);
    struct stat there {};
    if (::fstatat(dir, parts.back().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_ino != src.st_ino ||
        there.st_dev != src.st_dev)
      taken(original);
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
        check_length(original, t, "the target of its link", limits_);
        symlinks_.push_back(Member{original, t});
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
    if (size > bytes_limit_.bytes || total_ > bytes_limit_.bytes) over_bytes();
  }

  const std::string& archive_;
  const std::string& root_;
  const int root_fd_;
  const ExtractLimits& limits_;
  const ByteLimit bytes_limit_;
  struct archive* in_;
  const bool& over_limit_;  // set when the decompressed stream passed its limit
  CreatedPaths& created_;
  // The folders on the way to the last member, each open, with its entry in created_.
  struct Level {
    std::string name;
    Descriptor fd;
    int entry;
  };
  std::vector<Level> path_;
  std::set<std::string> files_;  // regular members written so far
  std::vector<Member> symlinks_;  // held back, written last
  int64_t members_ = 0;
  int64_t total_ = 0;
};

}  // namespace

void extract_tar(const std::string& archive, const std::string& target, const ExtractLimits& limits,
                 const std::function<void()>& then) {
  refuse_unusable_target(archive, target);
  const std::string root = resolved_target(target);
  OpenArchive file = open_archive(archive, limits);
  CreatedPaths created;
  Descriptor root_fd;
  try {
    root_fd = make_root(archive, target, root, created);
    Extraction x(archive, root, root_fd.get(), limits, file, created);
    x.write_members();
    x.write_symlinks();
    if (then) then();
  } catch (...) {
    created.remove(root_fd.get());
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

namespace {

// The folder beneath `target` that holds a file saved_model.pb, the one fewest folders deep (by
// name among those), links not followed; nullopt when there is none.
std::optional<std::string> saved_model_beneath(const std::string& target) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "saved_model.pb" || !it->is_regular_file(ec)) continue;
    const fs::path folder = it->path().parent_path();
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    if (!found || depth(folder) < depth(*found) || (depth(folder) == depth(*found) && folder < *found)) found = folder;
  }
  return found ? std::optional<std::string>(found->string()) : std::nullopt;
}

}  // namespace

std::string clean_filename(const std::string& path) {
  importer::require_file_or_directory(path);
  // A TFLite file is no archive: it needs no look with the archive reader.
  if (has_tflite_identifier(path) || !is_tar_archive(path)) return path;
  const std::string target = archive_target_dir(path);
  check_target(path, target);
  print_line("EXTRACTING TAR FILE TO -> " + target);

  std::string result = target;
  const std::string places = "'" + target + "' or '" + target + "/" + target + "/saved_model'";
  auto missing = [] {
    return ValueError(
        "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
        "unzip and convert using the directory that contains 'saved_model.pb'");
  };
  // Where neither place holds saved_model.pb, the error says where the archive holds one, and its
  // extraction is kept: that folder is the one to convert. An archive that holds none is no
  // SavedModel, and what its extraction wrote is removed again.
  std::optional<std::string> elsewhere;
  extract_tar(path, target, {}, [&] {
    std::error_code ec;
    if (!fs::exists(target + "/saved_model.pb", ec)) result = target + "/" + target + "/saved_model";
    if (fs::exists(result + "/saved_model.pb", ec)) return;
    elsewhere = saved_model_beneath(target);
    if (elsewhere) return;
    ValueError none = missing();
    none.add_note("The archive holds no saved_model.pb (neither in " + places +
                  " nor in any other of its folders), so it is no SavedModel; what its extraction wrote is removed "
                  "again.");
    throw none;
  });
  if (elsewhere) {
    ValueError there = missing();
    there.add_note("The archive is extracted to '" + target + "', and its saved_model.pb lies in '" + *elsewhere +
                   "', where it is not looked for (" + places + "): that folder is the one to convert, "
                   "LumetaOptimizer('" + *elsewhere + "').");
    throw there;
  }
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

}  // namespace oxa::driver
