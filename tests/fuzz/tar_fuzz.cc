// libFuzzer target for tar extraction: any archive must be extracted beneath the target folder or
// refused with one of the core's exceptions, and nothing may ever appear outside the target (no
// file beside it, no link inside it that names a place outside).
//   tar_fuzz -max_len=65536 <corpus dir of .tar files>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/archive.h"
#include "oxa/import/open_below.h"

namespace fs = std::filesystem;
using oxa::importer::Descriptor;

namespace {

class NullConsole : public oxa::Console {
 public:
  void print_line(std::string_view) override {}
  std::string read_line() override { return {}; }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tar_fuzz: %s\n", what.c_str());
  std::abort();
}

// The parts of a link's text between its slashes, without empty and "." ones.
std::vector<std::string> parts_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && text.substr(start, end - start) != ".") out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether a link's text names a place beneath the link's own folder without climbing.
bool descends_only(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  for (const auto& part : parts_of(text))
    if (part == "..") return false;
  return true;
}

// Whether a link's text is relative and climbs ("..") only at its start: past the first part
// that descends, no link of this form can climb again.
bool climbs_only_at_start(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  bool descended = false;
  for (const auto& part : parts_of(text)) {
    if (part != "..") descended = true;
    else if (descended) return false;
  }
  return true;
}

// What the system makes of the path `relative` from the folder open at `root`, following every
// link on the way, when nothing may lead above that folder: 0 when it resolves beneath it, else
// the error (EXDEV: it leads above; ENOENT: a part is missing; ELOOP: links go round in a loop).
int resolve_beneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

// Checks everything beneath the folder open at `dir` (named `at` from the target, open in
// `root`): only regular files, folders and links, and every link leads beneath the target. The
// tree is walked one folder at a time from descriptors, as the extraction writes it, so no path
// is longer than the longest member name; the system resolves each link from the target.
void check_tree(int root, int dir, const std::string& at) {
  for (const auto& name : oxa::importer::folder_names(dir)) {
    const std::string here = at.empty() ? name : at + "/" + name;
    if (here.size() >= PATH_MAX) fail("a path longer than any member name may be: " + here.substr(0, 200));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot look at " + here);
    if (S_ISDIR(st.st_mode)) {
      const Descriptor sub = oxa::importer::open_folder_at(dir, name);
      if (!sub) fail("cannot open the folder " + here);
      check_tree(root, sub.get(), here);
    } else if (S_ISLNK(st.st_mode)) {
      char text[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(dir, name.c_str(), text, PATH_MAX);
      if (n <= 0) fail("cannot read the link " + here);
      const std::string_view held(text, static_cast<std::size_t>(n));
      // A link must name a place beneath the target, whether that place exists or not: past a
      // missing part only parts that descend follow, since every link's text climbs only at its
      // start. A link that resolves round in a loop (alias -> alias) leads nowhere: it passes when
      // its own text only descends beneath its folder, so that the loop cannot pass outside.
      if (!climbs_only_at_start(held)) fail("link leading out: " + here);
      const int err = resolve_beneath(root, here);
      if (err == EXDEV || (err == ELOOP && !descends_only(held))) fail("link leading out: " + here);
    } else if (!S_ISREG(st.st_mode)) {
      fail("special file extracted: " + here);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = (oxa::set_console(std::make_shared<NullConsole>()), true);
  (void)quiet;
  // One private folder per process: <tmp>/oxa_tar_fuzz_<pid>/{in.tar, box/target}. Everything
  // but in.tar and box/target must stay absent. Trees are removed from descriptors: one deeper
  // than a path the system can name whole cannot be removed by its paths.
  static const fs::path base = fs::temp_directory_path() / ("oxa_tar_fuzz_" + std::to_string(getpid()));
  static const Descriptor tmp = oxa::importer::open_directory(base.parent_path().string());
  const fs::path box = base / "box";
  const fs::path target = box / "target";
  const fs::path archive = base / "in.tar";
  oxa::importer::remove_at(tmp.get(), base.filename().string());
  fs::create_directories(box);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), size);

  try {
    oxa::driver::extract_tar(archive.string(), target.string());
  } catch (const oxa::Error&) {
  }

  for (const auto& e : fs::directory_iterator(base))
    if (e.path() != archive && e.path() != box) fail("written beside the archive: " + e.path().string());
  for (const auto& e : fs::directory_iterator(box))
    if (e.path() != target) fail("written beside the target: " + e.path().string());
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fail("target replaced by a link");
  } else if (fs::exists(target, ec)) {
    const Descriptor root = oxa::importer::open_directory(target.string());
    check_tree(root.get(), root.get(), "");
  }
  oxa::importer::remove_at(tmp.get(), base.filename().string());
  return 0;
}
