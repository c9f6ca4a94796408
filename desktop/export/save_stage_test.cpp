/*
 * Checks that saving files, folders and images goes through a staging folder, keeps what the user
 * already has and leaves no stage behind. The tests plant files in a temporary tree, call the
 * save, the sweeps or the registry, and compare sorted names and file contents afterwards.
 * Comparing a folder's full list of names catches a forgotten stage as well as a lost file. Tests
 * of the pending file use registries of their own, bound through the constructor or by
 * start_stage_cleanup.
 */
#include "desktop/export/save_stage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "base/ids.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {
namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it.
  std::ofstream(p, std::ios::binary) << text;
}
std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as empty, so a match with a non-empty text also proves that
  // the file exists.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}
// The same time goes into the digits and into the ULID, so a test can make a stage of a chosen
// age.
std::string stage_name(std::int64_t t) { return std::string(kStagePrefix) + std::to_string(t) + "-" + base::new_ulid(t); }

TEST(SaveNames, CandidatesAndStageForm) {
  // Candidate 1 is the name itself. From 2 on the number goes before the last dot, so "a.tar.gz"
  // gives "a.tar 2.gz"; a name with no dot, or only a leading one, gets it at the end.
  struct Case {
    std::string_view name;
    std::uint32_t n;
    std::string_view want;
  } cases[] = {{"report.pdf", 1, "report.pdf"}, {"report.pdf", 3, "report 3.pdf"}, {"a.tar.gz", 2, "a.tar 2.gz"},
               {".bashrc", 2, ".bashrc 2"},     {"README", 9999, "README 9999"}};
  for (const auto& c : cases) EXPECT_EQ(name_candidate(c.name, c.n), c.want) << c.name;

  // A stage name is the prefix, a time in digits, a dash and a 26-character ULID with nothing
  // after it. Among the refused forms are an empty time, a twenty-digit time too large for a
  // signed 64-bit integer, a ULID one character short and one with the letter O, which its
  // alphabet lacks.
  struct Form {
    std::string name;
    bool stage;
  } forms[] = {{stage_name(1700000000000), true},
               {".zorvane-save-1-01J000000000000000000000AB", true},
               {".zorvane-save-", false},
               {".zorvane-save--01J000000000000000000000AB", false},
               {".zorvane-save-photos", false},
               {".zorvane-save-12345678901234567890-01J000000000000000000000AB", false},
               {".zorvane-save-1-01J000000000000000000000A", false},
               {".zorvane-save-1-01J00000000000000000000OAB", false},
               {".zorvane-save-1-01J000000000000000000000AB-x", false}};
  for (const auto& f : forms) EXPECT_EQ(is_stage_name(f.name), f.stage) << f.name;
}

TEST(SaveErrors, SystemErrorsMapToCodes) {
  struct Case {
    int err;
    std::string_view code;
  } cases[] = {{ENOENT, "missing"}, {EACCES, "denied"}, {EPERM, "denied"}, {ENOSPC, "disk_full"},
               {EDQUOT, "disk_full"}, {EIO, "failed"}};
  for (const auto& c : cases) {
    EXPECT_EQ(export_error_from_io({c.err, std::generic_category()}).code_word(), c.code) << c.err;
  }
  // An error without a more specific code word keeps the system's message as its text.
  EXPECT_EQ(export_error_from_io({EIO, std::generic_category()}).text, std::error_code(EIO, std::generic_category()).message());
  EXPECT_EQ(export_error_from_save(SaveError::partial(2, {EIO, std::generic_category()})).count, 2u);
  EXPECT_EQ(export_error_from_save(SaveError::unsupported()).code_word(), "unsupported");
  EXPECT_EQ(export_error_from_save(SaveError::text("no free file name")).text, "no free file name");
}

class SaveStageTest : public ::testing::Test {
 protected:
  // Sources and target are sibling folders, so a listing of the target holds only what a test
  // plants or a save leaves there.
  void SetUp() override {
    target_ = dir_.path() / "Downloads";
    src_ = dir_.path() / "src";
    fs::create_directories(target_);
    fs::create_directories(src_);
  }
  testing::TempDir dir_;
  fs::path target_, src_;
  StageRegistry stages_;  // unbound: live stages only
};

TEST_F(SaveStageTest, SavingNeverReplacesAName) {
  write_file(target_ / "report.pdf", "old");
  write_file(target_ / "report 2.pdf", "old2");
  write_file(src_ / "report.pdf", "new");
  fs::create_directories(src_ / "other");
  write_file(src_ / "other" / "report.pdf", "other");
  // Both paths end in report.pdf, and the saved names come from the paths: "x" and "y" appear in
  // no result. The first file finds "report.pdf" and "report 2.pdf" taken and becomes "report
  // 3.pdf".
  auto n = save_files_to_folder(target_, {{src_ / "report.pdf", "x"}, {src_ / "other" / "report.pdf", "y"}}, false, stages_);
  ASSERT_TRUE(n) << n.error().error.message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(read_file(target_ / "report.pdf"), "old");
  EXPECT_EQ(read_file(target_ / "report 2.pdf"), "old2");
  EXPECT_EQ(read_file(target_ / "report 3.pdf"), "new");
  // The second source of the same name got " 2" in the stage, which is taken here too.
  EXPECT_EQ(read_file(target_ / "report 2 2.pdf"), "other");
  // Two old files and two new ones make four; a leftover stage would be a fifth.
  EXPECT_EQ(names_in(target_).size(), 4u) << "no stage left behind";
}

TEST_F(SaveStageTest, FoldersAreCopiedWholeAndLinksRefused) {
  fs::create_directories(src_ / "album" / "inner");
  write_file(src_ / "album" / "inner" / "a.txt", "a");
  // The link points to a file that exists, so a save that followed it could succeed; the refusal
  // has to come from the link itself.
  fs::create_symlink("/etc/passwd", src_ / "link");
  auto n = save_files_to_folder(target_, {{src_ / "album", "album"}}, true, stages_);
  ASSERT_TRUE(n);
  EXPECT_EQ(read_file(target_ / "album" / "inner" / "a.txt"), "a");
  auto link = save_files_to_folder(target_, {{src_ / "link", "link"}}, false, stages_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, SaveError::Kind::Unsupported);
  EXPECT_EQ(names_in(target_), std::vector<std::string>{"album"});
}

TEST_F(SaveStageTest, AFolderIntoItsOwnSubfolderIsRefusedWithoutAStage) {
  const fs::path inner = src_ / "sub";
  fs::create_directories(inner);
  // Saving src into src/sub, or into src itself, would make the copy part of its own source. The
  // listings below would show a stage left in either folder.
  for (const fs::path& target : {inner, src_}) {
    auto n = save_files_to_folder(target, {{src_, "src"}}, false, stages_);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, SaveError::Kind::Unsupported);
  }
  EXPECT_EQ(names_in(inner), std::vector<std::string>{});
  EXPECT_EQ(names_in(src_), std::vector<std::string>{"sub"});
}

TEST_F(SaveStageTest, MissingSourceIsAnIoErrorAndAnImageTakesTheNextName) {
  auto n = save_files_to_folder(target_, {{src_ / "gone.txt", "gone.txt"}}, false, stages_);
  ASSERT_FALSE(n);
  EXPECT_EQ(export_error_from_save(n.error()).code_word(), "missing");
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  // value_or(0) turns an error into 0, so a failed save fails the comparison too. Both saves ask
  // for the same title: the slashes and the colon become "_", and the second image takes the
  // number 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(save_image_to_folder(target_, "2026/01/02 10:00", png, stages_).value_or(0), 1u);
  // A space sorts before a dot, so the name with " 2" comes first.
  EXPECT_EQ(names_in(target_), (std::vector<std::string>{"Zorvane 2026_01_02 10_00 2.png", "Zorvane 2026_01_02 10_00.png"}));
}

TEST_F(SaveStageTest, StaleSweepTakesOnlyOldStageFolders) {
  const std::int64_t now = base::now_ms();
  // One second past the limit makes this stage stale; the young one below is only a second old.
  const std::string old_stage = stage_name(now - kStaleStageMs - 1000);
  const std::string young_stage = stage_name(now - 1000);
  // A plain file whose name is that of a stale stage: the sweep takes folders only, so it has to
  // stay.
  const std::string old_file = stage_name(now - kStaleStageMs - 2000);
  const std::string look_alike = ".zorvane-save-1-mine";
  for (const auto& d : {old_stage, young_stage, look_alike, std::string(".zorvane-save-")}) {
    // The inner folder makes each of them non-empty, so the sweep has to delete a whole tree.
    fs::create_directories(target_ / d / "x");
  }
  write_file(target_ / old_file, "user file");
  sweep_stale_stages(target_, now);
  // The dash after the "1" of the look-alike sorts before a digit, and the older time sorts before
  // the younger one.
  EXPECT_EQ(names_in(target_), (std::vector<std::string>{".zorvane-save-", look_alike, old_file, young_stage}));
}

TEST_F(SaveStageTest, RegistryListsLiveStagesAndForgetsDroppedOnes) {
  const fs::path file = dir_.path() / "pending-stages.json";
  // Declared outside the block so that the registry outlives the stage, whose end takes it off the
  // list.
  StageRegistry registry(file);
  {
    auto stage = SaveStage::create(target_, registry);
    ASSERT_TRUE(stage);
    EXPECT_TRUE(fs::is_directory(stage->path()));
    EXPECT_EQ(registry.read_listed(), std::vector<std::string>{stage->path().string()});
    // A live stage survives the start-up sweep.
    EXPECT_EQ(registry.sweep(), 0u);
    EXPECT_TRUE(fs::is_directory(stage->path()));
  }
  EXPECT_FALSE(fs::exists(file)) << "an empty list removes the file";
  EXPECT_EQ(names_in(target_), std::vector<std::string>{});
  // A stage whose parent is gone is never listed.
  EXPECT_FALSE(SaveStage::create(dir_.path() / "none", registry));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SaveStageTest, SweepRemovesLeftoversAndKeepsTheUsersEntries) {
  const fs::path file = dir_.path() / "pending-stages.json";
  const fs::path left = target_ / stage_name(base::now_ms());
  const fs::path file_named = target_ / stage_name(base::now_ms() - 1);
  const fs::path mine = target_ / "photos";
  fs::create_directories(left / "half");
  fs::create_directories(mine);
  write_file(file_named, "user");
  // Lists a real leftover, a folder with an ordinary name, a plain file with a stage name and a
  // stage that does not exist. Only the first is removed and counted; the others just drop off the
  // list.
  write_file(file, "[\"" + left.string() + "\",\"" + mine.string() + "\",\"" + file_named.string() + "\",\"" +
                       (target_ / stage_name(1)).string() + "\"]");
  StageRegistry registry(file);
  // Age plays no part here, unlike in sweep_stale_stages: the leftover's time is the present, yet
  // it goes because it is listed and not live.
  EXPECT_EQ(registry.sweep(), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(file_named));
  EXPECT_FALSE(fs::exists(file));
}

// Makes a folder refuse new entries for its scope: its write permission taken away and, for a
// user the permissions do not stop (root), its immutable flag set. False when neither holds.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    // Asked after the mode change, since only a real attempt shows whether the mode binds the
    // current user.
    if (refuses_new_entries()) return;
    set_immutable(true);
    immutable_ = true;
  }
  ~ReadOnlyFolder() {
    // The flag is cleared first because Linux refuses a mode change on an immutable folder.
    if (immutable_) set_immutable(false);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  // A copy's destructor would open the folder again while the original still needs it closed.
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  [[nodiscard]] bool refuses_new_entries() const {
    const fs::path probe = dir_ / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Any failed open counts as a refusal. A probe that does get created is deleted again, so the
    // folder's content stays as it was.
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  void set_immutable(bool on) const {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    // Reads the flags and changes one bit, so the folder's other attributes stay. Failures are
    // ignored here; the test asks refuses_new_entries whether the flag took hold.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  fs::path dir_;
  // Set once the flag has been tried, whether or not it took; clearing a bit that is not set
  // changes nothing.
  bool immutable_ = false;
};

// A save whose stage cannot be recorded fails with the recording's own error, so the user learns
// that the disk is full or that writing is not allowed, and no stage is left in the target.
TEST_F(SaveStageTest, ARegistryWriteFailureReachesTheUserAsItsOwnError) {
  struct Case {
    std::string_view what;
    std::string_view code;
  } cases[] = {{"the disk is full", "disk_full"}, {"the data folder is read-only", "denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a folder of its own, data-disk_full and data-denied, so the device node of the
    // first cannot affect the second.
    const fs::path data = dir_.path() / ("data-" + std::string(c.code));
    fs::create_directories(data);
    StageRegistry registry(data / "pending-stages.json");
    // Lives outside the branch so that the folder stays read-only through the save; it is opened
    // again at the end of the pass or on a skip.
    std::optional<ReadOnlyFolder> read_only;
    if (c.code == "disk_full") {
      // The registry's temporary file is the full device: every write finds no space left.
      if (::mknod((data / "pending-stages.json.tmp").c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
        // Making a device node takes a privilege that ordinary users lack, so for them the test is
        // skipped.
        GTEST_SKIP() << "cannot make a full device here: " << std::strerror(errno);
      }
    } else {
      read_only.emplace(data);
      if (!read_only->refuses_new_entries()) GTEST_SKIP() << "cannot make a folder read-only here";
    }
    const std::vector<std::uint8_t> png{1, 2, 3};
    auto saved = save_image_to_folder(target_, "2026-01-02 03.04.05", png, registry);
    ASSERT_FALSE(saved);
    EXPECT_EQ(export_error_from_save(saved.error()).code_word(), c.code) << saved.error().error.message();
    EXPECT_EQ(names_in(target_), std::vector<std::string>{}) << "no stage and no image";
  }
}

TEST_F(SaveStageTest, UnreadableRegistryIsMovedAside) {
  const fs::path file = dir_.path() / "pending-stages.json";
  write_file(file, "{not json");
  StageRegistry registry(file);
  // Text that does not parse counts as an empty list, and the file is renamed with its content
  // kept.
  EXPECT_EQ(registry.read_listed(), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir_.path() / "pending-stages.json.bad"), "{not json");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SaveStageTest, MoveWithoutTheFlagNeverReplaces) {
  write_file(src_ / "f", "new");
  write_file(target_ / "f", "old");
  fs::create_directories(src_ / "d" / "in");
  // This folder is left empty because a plain rename would replace an empty folder without an
  // error.
  fs::create_directories(target_ / "d");
  EXPECT_EQ(detail::move_without_flag(src_ / "f", target_ / "f").value(), EEXIST);
  EXPECT_EQ(detail::move_without_flag(src_ / "d", target_ / "d").value(), EEXIST);
  EXPECT_EQ(read_file(target_ / "f"), "old");
  // A false result means success. The names g and e are free, so file and folder move and the
  // sources are gone afterwards.
  EXPECT_FALSE(detail::move_without_flag(src_ / "f", target_ / "g"));
  EXPECT_FALSE(detail::move_without_flag(src_ / "d", target_ / "e"));
  EXPECT_EQ(read_file(target_ / "g"), "new");
  EXPECT_TRUE(fs::is_directory(target_ / "e" / "in"));
  EXPECT_FALSE(fs::exists(src_ / "f"));
  EXPECT_FALSE(fs::exists(src_ / "d"));
}

TEST_F(SaveStageTest, StartUpCleanupLogsTheLeftovers) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  const fs::path left = target_ / stage_name(base::now_ms());
  fs::create_directories(left);
  write_file(data / "pending-stages.json", "[\"" + left.string() + "\"]");
  // Marked before the cleanup starts, so a matching line from an earlier test does not count.
  const auto mark = testing::ProcessLog::mark();
  StageRegistry registry;
  // The registry starts unbound and is tied to the data folder's pending file by the cleanup.
  // Joining the thread lets the files be checked at once.
  start_stage_cleanup(registry, data).join();
  EXPECT_FALSE(fs::exists(data / "pending-stages.json"));
  EXPECT_FALSE(fs::exists(left));
  // Waits for the log line for at most 100 times 20 ms, two seconds in all; the check after the
  // loop gives the verdict.
  for (int i = 0; i < 100 && !testing::ProcessLog::contains(mark, "INFO removed 1 leftover staging folder(s)"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(testing::ProcessLog::contains(mark, "INFO removed 1 leftover staging folder(s)"));
}

// Two applications in one process (as the two-device tests run them) keep their stages in their
// own data directories: a stage of one is listed in its file only, and the other's sweep keeps it.
TEST_F(SaveStageTest, EachRegistryKeepsItsOwnPendingFile) {
  const fs::path data_a = dir_.path() / "a";
  const fs::path data_b = dir_.path() / "b";
  fs::create_directories(data_a);
  fs::create_directories(data_b);
  StageRegistry a;
  StageRegistry b;
  // Joining each cleanup makes sure both registries are bound before the stage is created.
  start_stage_cleanup(a, data_a).join();
  start_stage_cleanup(b, data_b).join();
  auto stage = SaveStage::create(target_, a);
  ASSERT_TRUE(stage);
  EXPECT_EQ(a.read_listed(), std::vector<std::string>{stage->path().string()});
  EXPECT_EQ(b.read_listed(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data_b / "pending-stages.json"));
  // The stage is live only in a, but it is not in b's list either, so b finds nothing to remove.
  EXPECT_EQ(b.sweep(), 0u);
  EXPECT_TRUE(fs::is_directory(stage->path()));
}

}  // namespace
}  // namespace zorvane::desktop
