/*
 * Checks the record's parser, path choice, file reader and install kinds against real files in
 * temporary folders. The kind test builds several version folders with "current" links once, runs
 * a table of executables over them, then moves the link and asks again. That last step depends on
 * the layout the table used, so it has to stay after it.
 */
#include "core/update/install_record.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir_test_support.hpp"

namespace zorvane::update {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders as well, so one call is enough to lay out a version folder. The file is
// not executable; the kind check only needs it to exist.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(InstallRecord, ReadsTheRecordScriptsInstallWrites) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"as written", R"({"InstallLocation":"/opt/z/current","MainBinaryName":"zorvane"})", true},
      {"other keys ignored", R"({"Version":"1","InstallLocation":"/opt/z/current","MainBinaryName":"zorvane"})", true},
      {"no binary name", R"({"InstallLocation":"/opt/z/current"})", false},
      {"relative location", R"({"InstallLocation":"z/current","MainBinaryName":"zorvane"})", false},
      {"binary name with a folder", R"({"InstallLocation":"/opt/z/current","MainBinaryName":"../zorvane"})", false},
      {"binary name \"..\"", R"({"InstallLocation":"/opt/z/current","MainBinaryName":".."})", false},
      {"not a text", R"({"InstallLocation":7,"MainBinaryName":"zorvane"})", false},
      {"not JSON", "InstallLocation=/opt", false},
  };
  for (const auto& c : cases) {
    auto r = parse_install_record(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->install_location, "/opt/z/current") << c.name;
      // The case with an extra "Version" key also lands here, which shows that unknown keys are
      // dropped when a record is written back.
      EXPECT_EQ(install_record_json(*r), R"({"InstallLocation":"/opt/z/current","MainBinaryName":"zorvane"})");
    }
  }
}

TEST(InstallRecord, FileAndFolder) {
  base::testing::TempDir dir("install-record");
  EXPECT_EQ(install_record_path("/x/config", "/home/u"), fs::path("/x/config/zorvane/install.json"));
  // A relative XDG_CONFIG_HOME is ignored, not joined to the home folder.
  EXPECT_EQ(install_record_path("relative", "/home/u"), fs::path("/home/u/.config/zorvane/install.json"));
  EXPECT_EQ(install_record_path(std::nullopt, std::nullopt), std::nullopt);

  auto missing = read_install_record(dir.path() / "none.json");
  ASSERT_TRUE(missing.has_value());
  // Two layers: the outer value says that reading did not fail, the inner empty optional says that
  // there is no record.
  EXPECT_FALSE(missing->has_value());

  const auto big = dir.path() / "big.json";
  // 65537 bytes, one more than the limit allows.
  std::ofstream(big) << std::string(kMaxInstallRecordBytes + 1, ' ');
  EXPECT_FALSE(read_install_record(big).has_value());
  EXPECT_FALSE(read_install_record(dir.path()).has_value());  // a folder
}

TEST(InstallRecord, KindOfTheRunningCopy) {
  // The kind depends on every component of the path, so the temporary folder must not itself lie
  // under one named "build", or the portable cases would change.
  base::testing::TempDir dir("install-kind");
  const fs::path prefix = dir.path() / "prefix";
  touch(prefix / "1.0.0" / "zorvane");
  touch(prefix / "1.0.0" / "uninstall");
  touch(prefix / "2.0.0" / "zorvane");
  touch(prefix / "2.0.0" / "uninstall");
  touch(prefix / "3.0.0" / "zorvane");  // no uninstall
  // The target is relative to the link's own folder, as in a real prefix.
  fs::create_directory_symlink("1.0.0", prefix / "current");
  fs::create_directory_symlink("3.0.0", prefix / "broken-current");
  // The capital B makes these cases depend on the comparison ignoring case.
  const fs::path build_prefix = dir.path() / "Build" / "prefix";
  touch(build_prefix / "1.0.0" / "zorvane");
  touch(build_prefix / "1.0.0" / "uninstall");
  fs::create_directory_symlink("1.0.0", build_prefix / "current");
  // A link without "build" in its name leading into a folder that has it.
  fs::create_directory_symlink(build_prefix / "1.0.0", dir.path() / "innocent");

  const InstallRecord record{prefix / "current", "zorvane"};
  using K = InstallKind;
  struct Case {
    const char* name;
    fs::path exe;
    std::optional<InstallRecord> record;
    K want;
  };
  // Each portable case breaks one condition of the match: no record, a canonical path other than
  // the link's, no "uninstall", or a different file name.
  const Case cases[] = {
      {"installed", prefix / "1.0.0" / "zorvane", record, K::Installed},
      {"no record", prefix / "1.0.0" / "zorvane", std::nullopt, K::PortableCopy},
      {"another version than current", prefix / "2.0.0" / "zorvane", record, K::PortableCopy},
      {"no uninstall beside it", prefix / "3.0.0" / "zorvane", InstallRecord{prefix / "broken-current", "zorvane"},
       K::PortableCopy},
      {"another binary name", prefix / "1.0.0" / "zorvane", InstallRecord{prefix / "current", "other"}, K::PortableCopy},
      {"under a folder named Build", build_prefix / "1.0.0" / "zorvane",
       InstallRecord{build_prefix / "current", "zorvane"}, K::DevelopmentBuild},
      {"Build only on the canonical path", dir.path() / "innocent" / "zorvane",
       InstallRecord{build_prefix / "current", "zorvane"}, K::DevelopmentBuild},
      {"Build without a record", build_prefix / "1.0.0" / "zorvane", std::nullopt, K::DevelopmentBuild},
      {"executable gone", prefix / "9.9.9" / "zorvane", record, K::UnsupportedPlatform},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_install_kind(c.exe, c.record), c.want) << c.name;

  // After a swap of "current" the record still names the running copy.
  fs::remove(prefix / "current");
  // The record itself is unchanged; 2.0.0 was a portable copy in the table and becomes the
  // installed one only because the link moved.
  fs::create_directory_symlink("2.0.0", prefix / "current");
  EXPECT_EQ(detect_install_kind(prefix / "2.0.0" / "zorvane", record), K::Installed);
}

}  // namespace
}  // namespace zorvane::update
