/*
 * Checks the start-up choices against tables of inputs, with a map standing in for the process
 * environment and temporary directories for the files. Expected hashes are computed from the
 * canonical path inside the test, because the temporary path is not known in advance. Warnings are
 * looked for in the process log after a mark. The last test covers the shell's bus name, which has
 * to accept the hash suffix made here.
 */
#include "desktop/lifecycle/launch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {

using testing::ProcessLog;
using testing::TempDir;

TEST(LaunchMode, QuietWinsWhereverItStandsThenToggleThenShow) {
  struct Case {
    std::vector<std::string> args;
    LaunchMode mode;
  };
  // The empty list shows that no program path is required. In the last row the wrong case, the
  // attached "=1" and the missing dashes each fail the exact comparison, so it falls through to
  // Show.
  const Case cases[] = {
      {{"zorvane"}, LaunchMode::Show},
      {{}, LaunchMode::Show},
      {{"zorvane", "--toggle"}, LaunchMode::Toggle},
      {{"zorvane", "--autostart"}, LaunchMode::Quiet},
      {{"zorvane", "--silent"}, LaunchMode::Quiet},
      {{"zorvane", "--toggle", "--silent"}, LaunchMode::Quiet},
      {{"zorvane", "--silent", "--toggle"}, LaunchMode::Quiet},
      {{"zorvane", "--Toggle", "--silent=1", "toggle"}, LaunchMode::Show},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_mode_from_args(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(DataDirHash, IsFnv1aOfTheCanonicalPath) {
  // With no bytes the loop never runs and the offset basis comes back unchanged; the other two are
  // well-known FNV-1a results.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);

  TempDir tmp;
  const auto dir = tmp.path() / "data";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory_symlink(dir, tmp.path() / "link");
  // Taken after the directory exists, since canonical fails on a missing path. The temporary
  // directory may itself lie behind a link, so dir as written would not be a reliable expectation.
  const std::string canonical = std::filesystem::canonical(dir).string();
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(fnv1a64(canonical)));
  // Four spellings of one directory, through ".", a symlink and "..", must give one hash, or the
  // same installation would look for its credentials under different names.
  for (const auto& spelling : {dir, tmp.path() / "data" / ".", tmp.path() / "link", tmp.path() / "data" / ".." / "data"}) {
    EXPECT_EQ(data_dir_hash(spelling), expected) << spelling;
  }
  // A folder that does not exist is hashed as written.
  const auto missing = tmp.path() / "missing";
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(fnv1a64(missing.string())));
  EXPECT_EQ(data_dir_hash(missing), expected);
  EXPECT_EQ(data_dir_hash(missing).size(), 16u);
}

TEST(DataDirOverride, ReadsTheVariablesAsSettingsAndWarnsForTheFormerName) {
  struct Case {
    MapEnvironment env;
    std::optional<std::string> dir;
    bool warns;
  };
  // A ZORVANE_DATA_DIR that is blank or not UTF-8 counts as unset, so the former name is used and
  // warns. The warning goes with a value actually taken: the last row trims to nothing and stays
  // silent.
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{{"ZORVANE_DATA_DIR", "  /tmp/z  "}}, "/tmp/z", false},
      {{{"ZORVANE_DATA_DIR", "   "}, {"CLIP_DATA_DIR", "/tmp/c"}}, "/tmp/c", true},
      {{{"ZORVANE_DATA_DIR", "/tmp/\xff"}, {"CLIP_DATA_DIR", "\t/tmp/c\n"}}, "/tmp/c", true},
      {{{"ZORVANE_DATA_DIR", "/tmp/z"}, {"CLIP_DATA_DIR", "/tmp/c"}}, "/tmp/z", false},
      {{{"CLIP_DATA_DIR", "\xe3\x80\x80"}}, std::nullopt, false},  // only ideographic space
  };
  for (const auto& c : cases) {
    // Marked for each row, so a warning logged by an earlier row is not counted for this one.
    const auto mark = ProcessLog::mark();
    auto got = data_dir_override(c.env);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.dir);
    EXPECT_EQ(ProcessLog::contains(mark, "WARN CLIP_DATA_DIR is deprecated; use ZORVANE_DATA_DIR"), c.warns);
  }
}

TEST(DataDirOverride, NamesTheKeychainServiceAndTheIdentifierWithTheSameSuffix) {
  TempDir tmp;
  EXPECT_EQ(keychain_service_name(std::nullopt), "com.vantero.zorvane.sync");
  // The directory exists, so this is the hash of its resolved path, and both names must end in
  // exactly this text.
  const auto h = data_dir_hash(tmp.path());
  EXPECT_EQ(keychain_service_name(tmp.path()), "com.vantero.zorvane.sync." + h);
  EXPECT_EQ(overridden_app_identifier(tmp.path()), "com.vantero.zorvane." + h);
}

TEST(Directories, OverridesComeFirstThenThePerApplicationFolders) {
  // The steps share this environment and build on each other, so their order matters: each set
  // call adds to or replaces what the earlier ones left.
  MapEnvironment env{{"HOME", "/home/u"}};
  EXPECT_EQ(*data_dir(env, "com.vantero.zorvane"), "/home/u/.local/share/com.vantero.zorvane");
  EXPECT_EQ(*log_dir(env, "com.vantero.zorvane"), "/home/u/.local/share/com.vantero.zorvane/logs");
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(*data_dir(env, "id.x"), "/xdg/id.x");
  // A relative XDG_DATA_HOME is ignored, which brings the HOME folder back, whereas the relative
  // ZORVANE_DATA_DIR below is accepted and joined to the working directory.
  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(*data_dir(env, "id.x"), "/home/u/.local/share/id.x");
  env.set("ZORVANE_LOG_DIR", " /var/tmp/logs ");
  EXPECT_EQ(*log_dir(env, "id.x"), "/var/tmp/logs");
  env.set("ZORVANE_DATA_DIR", "rel/data");
  // The override is used whole: "id.x" is not appended to it.
  EXPECT_EQ(*data_dir(env, "id.x"), std::filesystem::current_path() / "rel/data");
  EXPECT_FALSE(make_absolute(""));
}

TEST(DebugShow, IsExactlyOneOrTrueInAnyCaseAndNotTrimmed) {
  // An absent value leaves the variable unset, which is a different input from the empty string;
  // both mean no.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},  {"true", true},  {"TRUE", true}, {"tRuE", true},
      {"yes", false},        {" 1", false}, {"true ", false}, {"0", false},  {"", false},
  };
  for (const auto& [value, want] : cases) {
    MapEnvironment env;
    if (value) env.set("ZORVANE_DEBUG_SHOW", *value);
    EXPECT_EQ(debug_show_requested(env), want) << value.value_or("(unset)");
  }
}

TEST(DeviceId, AValidIdIsKeptAndAnythingElseIsReplaced) {
  TempDir tmp;
  const auto file = tmp.path() / "device-id";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // ensure_device_id opens the file.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The space and the newline are trimmed before the id is checked, so a file edited by hand keeps
  // its id.
  write(" 01HZX3K9Q8W5T7M2N4B6C8D0EF\n");
  EXPECT_EQ(ensure_device_id(tmp.path()).id, "01HZX3K9Q8W5T7M2N4B6C8D0EF");

  // Lower case, 25 characters instead of 26, and a first character above 7: 26 characters of 5
  // bits make 130, two more than a ULID holds, so the first may only run from 0 to 7.
  for (const std::string bad : {"01hzx3k9q8w5t7m2n4b6c8d0ef", "01HZX3K9Q8W5T7M2N4B6C8D0E", "81HZX3K9Q8W5T7M2N4B6C8D0EF"}) {
    write(bad);
    auto device = ensure_device_id(tmp.path());
    EXPECT_NE(device.id, bad);
    EXPECT_EQ(device.id.size(), 26u);
    EXPECT_EQ(read(), device.id);  // written back
  }
  // A missing file takes the same path as a bad one. There is no "device-name" yet either, so the
  // name checked below is the default.
  std::filesystem::remove(file);
  auto fresh = ensure_device_id(tmp.path());
  EXPECT_EQ(read(), fresh.id);
  EXPECT_EQ(fresh.platform, "linux");
  EXPECT_FALSE(fresh.name.empty());

  // The name is read anew on each call; here the outer spaces and the ".local" ending are dropped.
  std::ofstream(tmp.path() / "device-name") << "  Kitchen laptop.local \n";
  EXPECT_EQ(ensure_device_id(tmp.path()).name, "Kitchen laptop");
}

TEST(BusApplicationId, PrefixesOnlyElementsThatBeginWithADigit) {
  EXPECT_EQ(shell::bus_application_id("com.vantero.zorvane"), "com.vantero.zorvane");
  // A hash suffix often begins with a digit, which an element of a D-Bus name must not do, so it
  // gets an underscore; the suffix starting with "a" below is left alone.
  EXPECT_EQ(shell::bus_application_id("com.vantero.zorvane.0123abcdef456789"), "com.vantero.zorvane._0123abcdef456789");
  EXPECT_EQ(shell::bus_application_id("com.vantero.zorvane.a123abcdef456789"), "com.vantero.zorvane.a123abcdef456789");
}

}  // namespace
}  // namespace zorvane::desktop
