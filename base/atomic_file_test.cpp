/*
 * Runs the atomic writer against real files in a temporary folder and checks the result, the
 * target and what is left at the temporary path. A table drives most of it: each case gets its own
 * folder with an "old" target, changes it through a hook, writes, and then inspects it through a
 * second hook. A separate test covers a parent folder that does not exist.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "base/temp_dir_test_support.hpp"

namespace zorvane::base {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Returns nullopt for a file that cannot be opened, so a missing file is not mistaken for an empty
// one.
std::optional<std::string> get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

TEST(WriteFileAtomically, ReplacesTheTargetOrLeavesItAndWhatItFoundAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> before;  // the target is dir/"t.json", "old" unless changed
    FileWriteOptions options;
    std::optional<FileWriteError> error;
    std::function<void(const fs::path& dir)> after;
  };
  // Looks at the link itself: plain exists() follows links and would report a dangling one as
  // absent.
  const auto no_temporary = [](const fs::path& dir) { EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t.json.tmp"))); };
  const Case cases[] = {
      {"a new target", [](const fs::path& dir) { fs::remove(dir / "t.json"); }, {}, std::nullopt, no_temporary},
      {"an old target", [](const fs::path&) {}, {}, std::nullopt, no_temporary},
      {"a crash's leftover temporary is reused",
       [](const fs::path& dir) {
         // The leftover is 30 bytes and the new content 9, so without truncation an old tail would
         // survive and the content check would fail.
         put(dir / "t.json.tmp", "a longer half-written leftover");
         // Truncating keeps the file's existing mode, so it is set to 0600 here for the mode check
         // after the write.
         fs::permissions(dir / "t.json.tmp", fs::perms::owner_read | fs::perms::owner_write);
       },
       {}, std::nullopt,
       no_temporary},
      {"a link at the temporary path is refused, not followed",
       [](const fs::path& dir) {
         put(dir / "victim", "victim");
         fs::create_symlink(dir / "victim", dir / "t.json.tmp");
       },
       {}, FileWriteError{FileWriteStep::Create, ELOOP},
       [](const fs::path& dir) {
         EXPECT_EQ(get(dir / "victim"), "victim");
         EXPECT_TRUE(fs::is_symlink(dir / "t.json.tmp"));
       }},
      {"a folder at the temporary path is left alone",
       [](const fs::path& dir) { fs::create_directory(dir / "t.json.tmp"); }, {},
       FileWriteError{FileWriteStep::Create, EISDIR},
       [](const fs::path& dir) { EXPECT_TRUE(fs::is_directory(dir / "t.json.tmp")); }},
      {"a fresh temporary that exists is refused",
       [](const fs::path& dir) { put(dir / "1.tmp", "another writer's"); }, {.temporary = "1.tmp", .fresh_temporary = true},
       FileWriteError{FileWriteStep::Create, EEXIST},
       [](const fs::path& dir) { EXPECT_EQ(get(dir / "1.tmp"), "another writer's"); }},
      {"a fresh temporary of its own name", [](const fs::path&) {}, {.temporary = "2.tmp", .fresh_temporary = true},
       std::nullopt, [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "2.tmp")); }},
      {"a folder where the target is: the temporary goes again",
       [](const fs::path& dir) {
         // The bytes are written in full before the rename fails on the folder, so this case
         // reaches the cleanup after a late failure.
         fs::remove(dir / "t.json");
         fs::create_directories(dir / "t.json" / "inside");
       },
       {}, FileWriteError{FileWriteStep::Rename, EISDIR}, no_temporary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("atomic-file");
    const fs::path target = dir.path() / "t.json";
    put(target, "old");
    c.before(dir.path());
    // Recorded before the write, since a folder has no "old" content to compare afterwards.
    const bool was_folder = fs::is_directory(target);
    FileWriteOptions options = c.options;
    // Table entries hold bare names, as the folder is only known here. An empty path must stay
    // empty to select the default name.
    if (!options.temporary.empty()) options.temporary = dir.path() / options.temporary;
    const auto r = write_file_atomically(target, std::string_view("{\"new\":1}"), options);
    if (c.error) {
      ASSERT_FALSE(r);
      // Compares names rather than enum values, so a failure prints readable text.
      EXPECT_EQ(file_write_step_name(r.error().step), file_write_step_name(c.error->step));
      EXPECT_EQ(r.error().error, c.error->error) << std::strerror(r.error().error);
      if (was_folder) {
        EXPECT_TRUE(fs::is_directory(target / "inside"));
      } else {
        EXPECT_EQ(get(target), "old");
      }
    } else {
      ASSERT_TRUE(r) << std::strerror(r.error().error);
      EXPECT_EQ(get(target), "{\"new\":1}");
      // lstat does not follow links, so a target that had become a link would fail the
      // regular-file check.
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    c.after(dir.path());
  }
}

// O_CREAT makes the file but not its parent folders, so the open fails with ENOENT.
TEST(WriteFileAtomically, ReportsAMissingFolderAsTheCreateStep) {
  testing::TempDir dir("atomic-file");
  const auto r = write_file_atomically(dir.path() / "gone" / "t.json", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(file_write_step_name(r.error().step), "create");
  EXPECT_EQ(r.error().error, ENOENT);
}

}  // namespace
}  // namespace zorvane::base
