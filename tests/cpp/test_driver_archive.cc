// Archive clean-up of the driver, run on plain tar files written here byte by byte (so that the
// sanitizer builds exercise the extraction code too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/driver/archive.h"

namespace fs = std::filesystem;
using namespace oxa;
using namespace oxa::driver;

namespace {

// Builds small ustar archives in memory, writes them to a scratch folder and checks what the
// archive code extracts, refuses, reports and leaves on disk. A list of entries goes through tar()
// to become bytes, the fixture's write() puts them in a file, and clean_filename or extract_tar is
// run on its path. Refusals are judged by the text or notes of the ValueError and by the state of
// the folder afterwards. The fixture also swaps in a capturing console, which has to be put back
// after the test.
struct Entry {
  std::string name;
  std::string data;
  char type = '0';  // '0' file, '1' hard link, '2' symlink, '5' directory, '6' FIFO
  std::string link = {};
};

// Fills the field with width - 1 zero-padded octal digits and a closing NUL: 3000 in a 12-byte
// field becomes 00000005670.
void octal(char* field, std::size_t width, unsigned long value) {
  std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
}

// A ustar archive holding `entries`.
std::string tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    octal(h + 100, 8, e.type == '5' ? 0755 : 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    // The size must agree with what follows the header. Data is appended for type '0' alone, so
    // other types declare 0; a larger size would make a reader take the next header for data.
    octal(h + 124, 12, e.type == '0' ? e.data.size() : 0);
    octal(h + 136, 12, 0);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined over the header with its own field read as eight spaces, so this
    // fill comes after the other fields are set and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Reading the bytes as unsigned keeps those above 127 from being subtracted where char is
    // signed.
    for (unsigned char c : h) sum += c;
    // Writes six digits and a NUL; the eighth byte keeps its space from the fill above.
    std::snprintf(h + 148, 7, "%06o", sum);
    out.append(h, 512);
    if (e.type == '0') {
      out += e.data;
      // Pads the data to a whole 512-byte block: 3000 bytes leave 440 in the last block, so 72 are
      // added. The outer remainder turns 512 into 0 when the data already ends on a block.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("oxa_driver_archive_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run with the same seed and test name may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    previous_ = set_console(console_);
  }
  void TearDown() override {
    set_console(previous_);
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Writing the same name again replaces the file.
    std::ofstream(dir_ / "work" / name, std::ios::binary) << bytes;
    return (dir_ / "work" / name).string();
  }
  // Lists the whole scratch folder, not just "work", so a member that climbs out of the target by
  // one or two levels shows up too. Sorting is needed because the iteration order is unspecified;
  // contents are not compared.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (auto& p : fs::recursive_directory_iterator(dir_)) out.push_back(p.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
  std::shared_ptr<CapturingConsole> console_ = std::make_shared<CapturingConsole>();
  std::shared_ptr<Console> previous_;
};

TEST_F(ArchiveTest, ExtractsBesideTheArchiveAndFindsTheSavedModel) {
  std::string path = write("net.tar", tar({{"variables", "", '5'}, {"variables/v.index", "ix"},
                                           {"./saved_model.pb", "pb"}}));
  EXPECT_TRUE(is_tar_archive(path));
  std::string target = (dir_ / "work" / "net").string();
  EXPECT_EQ(clean_filename(path), target);
  EXPECT_EQ(console_->text, "EXTRACTING TAR FILE TO -> " + target + "\n");
  std::ifstream in(dir_ / "work" / "net" / "variables" / "v.index");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "ix");
}

TEST_F(ArchiveTest, MissingSavedModelIsAValueError) {
  // No saved_model.pb anywhere: no SavedModel, and what was extracted goes again.
  std::string path = write("net.tar", tar({{"other.pb", "x"}}));
  try {
    clean_filename(path);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    ASSERT_EQ(e.notes().size(), 1u);
    EXPECT_NE(e.notes()[0].find("The archive holds no saved_model.pb"), std::string::npos) << e.notes()[0];
  }
  EXPECT_FALSE(fs::exists(dir_ / "work" / "net"));
  // One elsewhere in it: the extraction stays, and the note names its folder.
  path = write("cnn.tar", tar({{"cnn/saved_model.pb", "x"}}));
  try {
    clean_filename(path);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    ASSERT_EQ(e.notes().size(), 1u);
    // The first "cnn" is the target named after the archive, the second the folder inside it.
    EXPECT_NE(e.notes()[0].find("saved_model.pb lies in '" + (dir_ / "work" / "cnn" / "cnn").string() + "'"),
              std::string::npos) << e.notes()[0];
  }
  EXPECT_TRUE(fs::exists(dir_ / "work" / "cnn" / "cnn" / "saved_model.pb"));
}

TEST_F(ArchiveTest, OtherInputsPassUnchanged) {
  // 600 bytes are more than one 512-byte header block, so the file is long enough to hold a tar
  // header.
  std::string model = write("m.tflite", std::string(600, 'x'));
  EXPECT_FALSE(is_tar_archive(model));
  EXPECT_EQ(clean_filename(model), model);
  EXPECT_EQ(clean_filename((dir_ / "missing.tar").string()), (dir_ / "missing.tar").string());
  EXPECT_EQ(clean_filename(dir_.string()), dir_.string());
  EXPECT_EQ(console_->text, "");
}

TEST_F(ArchiveTest, UnsafeMembersAreRefusedBeforeAnythingIsWritten) {
  const std::vector<Entry> unsafe{
      {"../escape", "x"},
      {"a/../../escape", "x"},
      {"/abs/escape", "x"},
      {"up", "", '2', "../../escape"},
      {"abs", "", '2', "/etc/passwd"},
      {"hard", "", '1', "../escape"},
      {"fifo", "", '6'},
      {"dev", "", '3'},
  };
  for (const auto& bad : unsafe) {
    // The bad member follows a good one, so the tree comparison below also shows that the good one
    // was not left behind.
    std::string path = write("m.tar", tar({{"saved_model.pb", "pb"}, bad}));
    auto before = tree();
    try {
      clean_filename(path);
      // Unlike FAIL, this does not return, so the remaining members are still tried.
      ADD_FAILURE() << bad.name << " was extracted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + bad.name + "'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tree(), before) << bad.name;
  }
}

// Each limit on its own (the others left wide), with members written before the limit is reached:
// the error names the limit and the target is gone again.
TEST_F(ArchiveTest, LimitsRefuseTheArchiveAndRemoveWhatWasWritten) {
  const std::string path = write("m.tar", tar({{"a", std::string(3000, 'a')},
                                               {"b", std::string(3000, 'b')},
                                               {"c", std::string(3000, 'c')}}));
  const struct {
    ExtractLimits limits;
    const char* names;
  } cases[] = {
      {{2, int64_t{1} << 40, 1000, 0}, "the limit on the member count"},
      {{100, 8000, 1000, 0}, "the limit on extracted bytes"},
      {{100, int64_t{1} << 40, 0, 8000}, "the limit on the ratio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    const fs::path target = dir_ / "work" / "m";
    try {
      extract_tar(path, target.string(), c.limits);
      ADD_FAILURE() << "extracted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
  }
  // Exactly at the limits the archive extracts.
  extract_tar(path, (dir_ / "work" / "m").string(), {3, 9000, 0, 9000});
  EXPECT_EQ(fs::file_size(dir_ / "work" / "m" / "c"), 3000u);
}

TEST_F(ArchiveTest, HardLinksNameOnlyRegularFilesExtractedBeforeThem) {
  const std::vector<std::vector<Entry>> refused{
      {{"deep/a/b/up", "", '2', "../../f"}, {"f", "x"}, {"h", "", '1', "deep/a/b/up"}},  // a symlink
      {{"h", "", '1', "f"}, {"f", "x"}},                                               // not yet there
      {{"d", "", '5'}, {"h", "", '1', "d"}},                                           // a directory
  };
  for (const auto& members : refused) {
    std::string path = write("m.tar", tar(members));
    try {
      extract_tar(path, (dir_ / "work" / "m").string());
      ADD_FAILURE() << "extracted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'h'"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "work" / "m"));
  }
  std::string path = write("m.tar", tar({{"d/f", "data"}, {"h", "", '1', "d/f"}}));
  extract_tar(path, (dir_ / "work" / "m").string());
  // Tests for one file under two names; a copy with equal contents would fail.
  EXPECT_TRUE(fs::equivalent(dir_ / "work" / "m" / "h", dir_ / "work" / "m" / "d" / "f"));
}

// A second archive extracted into the folder of a first one meets the first one's links on disk.
TEST_F(ArchiveTest, LinksAreCheckedAgainstTheLinksOnDisk) {
  const fs::path target = dir_ / "work" / "m";
  extract_tar(write("first.tar", tar({{"d1/d2/a", "", '2', "."}, {"d1/f", "x"}})), target.string());
  // Taken for folders, the a's let the climb stay inside; on disk it reaches the file system's root.
  std::string out;
  // Counts the climbs from d1/d2 to the root: /tmp/x/work/m has five components with the leading
  // slash, and 5 + 1 = 6 is the depth of /tmp/x/work/m/d1/d2.
  const std::size_t depth = std::distance(target.begin(), target.end()) + 1;
  for (std::size_t k = 0; k < depth; ++k) out += "a/";
  for (std::size_t k = 0; k < depth; ++k) out += "../";
  const struct {
    std::string link;
    bool kept;
  } cases[] = {
      {out + "etc/hostname", false},
      {"a/../f", false},  // climbs after descending
      {"../f", true},
      {"a/a/g", true},    // through the link on disk to d1/d2/g
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string path = write("second.tar", tar({{"d1/d2/new", "", '2', c.link}}));
    const fs::path made = target / "d1" / "d2" / "new";
    if (c.kept) {
      extract_tar(path, target.string());
      // Reads the stored text without following it, so a link to the absent d1/d2/g can be checked
      // as well.
      EXPECT_EQ(fs::read_symlink(made).string(), c.link);
      // Frees the name for the next case; this removes the link, not what it points to.
      fs::remove(made);
      continue;
    }
    auto before = tree();
    try {
      extract_tar(path, target.string());
      ADD_FAILURE() << "extracted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'d1/d2/new'"), std::string::npos) << e.what();
    }
    // The target existed before this call, so a refusal must leave the first archive's members in
    // place rather than remove the folder.
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(ArchiveTest, DamagedArchiveIsAValueError) {
  std::string whole = tar({{"saved_model.pb", std::string(3000, 'p')}});
  // Keeps the intact 512-byte header and 988 of the 3000 bytes it declares, so the damage lies in
  // the data and not in the checksum.
  std::string path = write("cut.tar", whole.substr(0, 1500));
  EXPECT_THROW(clean_filename(path), ValueError);
}

}  // namespace
