/*
 * Runs the file-system checks against real entries made in a temporary directory, a fresh one for
 * each test. Both success and refusal are covered, and for received files the exact error text
 * too, so a change of wording in the checks fails here.
 */
#include "core/store/fs_checks.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

TEST(FsChecksTest, DirProbeAcceptsOnlyPlainDirectories) {
  testing::TempDir dir;
  const auto folder = dir.path() / "folder";
  const auto file = dir.path() / "file";
  const auto link = dir.path() / "link";
  std::filesystem::create_directory(folder);
  std::ofstream(file) << "x";
  // The link leads to a proper directory, so only a check that does not follow it can refuse it.
  std::filesystem::create_directory_symlink(folder, link);
  EXPECT_FALSE(dir_probe(folder));
  EXPECT_EQ(dir_probe(file), std::errc::invalid_argument);
  EXPECT_EQ(dir_probe(link), std::errc::invalid_argument);
  EXPECT_EQ(dir_probe(dir.path() / "missing"), std::errc::no_such_file_or_directory);
}

TEST(FsChecksTest, CreateDirCheckedReturnsTheCanonicalPath) {
  testing::TempDir dir;
  // The ".." cancels "a": a/../b/c comes back as b/c below the canonical temporary directory.
  const auto made = create_dir_checked(dir.path() / "a" / ".." / "b" / "c");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, std::filesystem::canonical(dir.path()) / "b" / "c");
  EXPECT_TRUE(create_dir_checked(*made).has_value());  // an existing directory is fine
  // A regular file stands where the parent directory should be, so nothing can be created below
  // it.
  std::ofstream(dir.path() / "f") << "x";
  EXPECT_FALSE(create_dir_checked(dir.path() / "f" / "g").has_value());
}

TEST(FsChecksTest, DiskFreeBytes) {
  testing::TempDir dir;
  auto free = disk_free_bytes(dir.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(disk_free_bytes(dir.path() / "missing").has_value());
}

TEST(FsChecksTest, MarkReceivedFileRefusesLinksAndHardLinkedFiles) {
  testing::TempDir dir;
  const auto folder = dir.path() / "folder";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "plain") << "x";
  std::ofstream(folder / "twice") << "x";
  // The hard link raises the link count of "twice" to 2, which is all that sets it apart from
  // "plain".
  std::filesystem::create_hard_link(folder / "twice", folder / "twice-again");
  std::filesystem::create_symlink(folder / "plain", folder / "link");
  std::filesystem::create_directory_symlink(folder, dir.path() / "folder-link");
  std::ofstream(folder / "with:colon") << "x";
  const std::string file_error = "expected a singly linked regular file without a reparse point";
  // `error` is empty where the check must pass; `name` labels the row in a failure message.
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool is_dir;
    std::optional<std::string> error;
  };
  // The "missing" row passes because is_dir returns before the path is looked at.
  // folder-link/plain is the same file as in the first row, yet it is refused for the way it is
  // reached.
  const Case cases[] = {
      {"a plain file", folder / "plain", false, std::nullopt},
      {"a colon is an ordinary character", folder / "with:colon", false, std::nullopt},
      {"a folder, even a missing one", dir.path() / "missing", true, std::nullopt},
      {"a link to a file", folder / "link", false, file_error},
      {"a file with a second link", folder / "twice", false, file_error},
      {"a path through a folder link", dir.path() / "folder-link" / "plain", false,
       std::string("expected a directory without a reparse point")},
      {"an empty path", "", false, std::string("cannot make an empty path absolute")},
  };
  for (const auto& c : cases) {
    const auto got = mark_received_file(c.path, c.is_dir);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
    }
  }
  EXPECT_EQ(std::filesystem::file_size(folder / "plain"), 1U);  // nothing written
}

}  // namespace
}  // namespace zorvane::store
