#include "oxa/driver/archive.h"

#include <archive.h>
#include <archive_entry.h>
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

// Checks the target of a symbolic link member: it must be relative and stay beneath the
// extraction directory, also when a ".." follows a component that is itself a link.
void check_symlink(const Member& m, const std::set<std::string>& links) {
  if (m.link_target.empty()) refuse(m.name, "symbolic link without a target");
  if (m.link_target.front() == '/') refuse(m.name, "symbolic link to an absolute path");
  auto where = *member_components(m.name);
  where.pop_back();  // the link's own directory
  bool through_link = false;
  for (auto& part : split(m.link_target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty() || through_link) refuse(m.name, "symbolic link that leads out of the target directory");
      where.pop_back();
      continue;
    }
    where.push_back(part);
    if (links.count(join(where))) through_link = true;
  }
}

// Every member, checked; throws before anything is written.
void check_members(const std::string& archive) {
  Reader a = open_tar(archive);
  if (!a) throw ValueError("cannot open archive " + archive);
  std::vector<Member> symlinks;
  std::set<std::string> link_names;
  struct archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw ValueError("damaged archive " + archive + ": " + error_text(a.get()));
    const char* raw = entry_name(e);
    if (!raw) throw ValueError("damaged archive " + archive + ": a member name cannot be read");
    std::string name = raw;
    if (name.empty()) refuse(name, "empty name");
    if (name.front() == '/') refuse(name, "absolute path");
    auto parts = member_components(name);
    if (!parts) refuse(name, "path with a '..' component");
    if (parts->empty() && archive_entry_filetype(e) != AE_IFDIR) refuse(name, "no file name");
    if (const char* hard = archive_entry_hardlink(e)) {
      std::string target = hard;
      if (target.empty() || target.front() == '/' || !member_components(target) ||
          member_components(target)->empty())
        refuse(name, "hard link that leads out of the target directory");
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* t = archive_entry_symlink(e);
        symlinks.push_back({name, t ? t : ""});
        link_names.insert(join(*parts));
        break;
      }
      case AE_IFCHR:
      case AE_IFBLK:
        refuse(name, "device file");
      case AE_IFIFO:
        refuse(name, "FIFO");
      case AE_IFSOCK:
        refuse(name, "socket");
      default:
        if (!archive_entry_hardlink(e)) refuse(name, "unknown member type");
    }
    archive_read_data_skip(a.get());
  }
  for (const auto& m : symlinks) check_symlink(m, link_names);
}

void copy_data(struct archive* in, struct archive* out, const std::string& archive) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) throw ValueError("damaged archive " + archive + ": " + error_text(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      throw ValueError("cannot extract " + archive + ": " + error_text(out));
  }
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

// A member name as a path relative to the target; refused when absolute or climbing.
std::string checked_relative(const char* raw) {
  if (!raw || !*raw || raw[0] == '/') refuse(raw ? raw : "", "member changed since it was checked");
  auto parts = member_components(raw);
  if (!parts) refuse(raw, "member changed since it was checked");
  return join(*parts);
}

void extract_tar(const std::string& archive, const std::string& target) {
  check_members(archive);

  std::error_code ec;
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    throw ValueError("cannot extract " + archive + " into " + target + ": not a directory");
  const std::string root = resolved_target(target);
  fs::create_directories(root, ec);
  if (ec) throw ValueError("cannot extract " + archive + " into " + target + ": " + ec.message());

  Reader in = open_tar(archive);
  if (!in) throw ValueError("cannot open archive " + archive);
  Writer out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());
  struct archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw ValueError("damaged archive " + archive + ": " + error_text(in.get()));
    // The archive was checked by check_members; should it have changed on disk since, a member
    // that no longer passes is refused here rather than trusted.
    std::string name = checked_relative(entry_name(e));
    archive_entry_set_pathname(e, name.empty() ? root.c_str() : (root + "/" + name).c_str());
    if (const char* hard = archive_entry_hardlink(e))
      archive_entry_set_hardlink(e, (root + "/" + checked_relative(hard)).c_str());
    // Permissions come from the archive, but members stay readable and writable by the owner.
    archive_entry_set_perm(e, (archive_entry_perm(e) & 0755) | 0600 |
                                  (archive_entry_filetype(e) == AE_IFDIR ? 0700 : 0));
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
      throw ValueError("cannot extract member '" + name + "' of " + archive + ": " +
                       error_text(out.get()));
    if (archive_entry_size(e) > 0) copy_data(in.get(), out.get(), archive);
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      throw ValueError("cannot extract member '" + name + "' of " + archive + ": " +
                       error_text(out.get()));
  }
  archive_write_close(out.get());
}

std::string clean_filename(const std::string& path) {
  if (!is_tar_archive(path)) return path;
  const std::string target = archive_target_dir(path);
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
