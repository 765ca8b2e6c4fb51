// libFuzzer target for tar extraction: any archive must be extracted beneath the target folder or
// refused with one of the core's exceptions, and nothing may ever appear outside the target (no
// file beside it, no link inside it that names a place outside).
//   tar_fuzz -max_len=65536 <corpus dir of .tar files>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/archive.h"

namespace fs = std::filesystem;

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

// Whether `p` lies beneath `root` (both absolute and normal).
bool beneath(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

// Whether a link's text names a place beneath the link's own folder without climbing.
bool descends_only(const fs::path& text) {
  if (text.empty() || text.is_absolute()) return false;
  for (const auto& part : text)
    if (part == "..") return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = (oxa::set_console(std::make_shared<NullConsole>()), true);
  (void)quiet;
  // One private folder per process: <tmp>/oxa_tar_fuzz_<pid>/{in.tar, box/target}. Everything
  // but in.tar and box/target must stay absent.
  static const fs::path base = fs::temp_directory_path() / ("oxa_tar_fuzz_" + std::to_string(getpid()));
  const fs::path box = base / "box";
  const fs::path target = box / "target";
  const fs::path archive = base / "in.tar";
  fs::remove_all(base);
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
  if (fs::exists(target, ec) && !fs::is_symlink(target)) {
    const fs::path root = fs::canonical(target);
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
      const auto st = it->symlink_status();
      if (!fs::is_regular_file(st) && !fs::is_directory(st) && !fs::is_symlink(st))
        fail("special file extracted: " + it->path().string());
      if (fs::is_symlink(st)) {
        // A link must name a place beneath the target, whether that place exists or not. A link
        // that resolves round in a loop (alias -> alias) leads nowhere: it passes when its own
        // text only descends beneath its folder, so that the loop cannot pass outside.
        const fs::path to = fs::weakly_canonical(it->path(), ec);
        if (ec == std::errc::too_many_symbolic_link_levels && descends_only(fs::read_symlink(it->path())))
          continue;
        if (ec || !beneath(to, root)) fail("link leading out: " + it->path().string());
      }
    }
  } else if (fs::is_symlink(target)) {
    fail("target replaced by a link");
  }
  fs::remove_all(base);
  return 0;
}
