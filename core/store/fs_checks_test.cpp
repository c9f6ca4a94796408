#include "core/store/fs_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
  std::filesystem::create_directory_symlink(folder, link);
  EXPECT_FALSE(dir_probe(folder));
  EXPECT_EQ(dir_probe(file), std::errc::invalid_argument);
  EXPECT_EQ(dir_probe(link), std::errc::invalid_argument);
  EXPECT_EQ(dir_probe(dir.path() / "missing"), std::errc::no_such_file_or_directory);
}

TEST(FsChecksTest, CreateDirCheckedReturnsTheCanonicalPath) {
  testing::TempDir dir;
  const auto made = create_dir_checked(dir.path() / "a" / ".." / "b" / "c");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, std::filesystem::canonical(dir.path()) / "b" / "c");
  EXPECT_TRUE(create_dir_checked(*made).has_value());  // an existing directory is fine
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

}  // namespace
}  // namespace zorvane::store
