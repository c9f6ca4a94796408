/*
 * Checks the cleaning of names and the reading of the chosen-name file with tables of cases,
 * printing the case's name on a failure. The file cases write raw bytes into a temporary folder
 * and read them back through read_device_name.
 */
#include "desktop/devices/device_name.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir_test_support.hpp"

namespace zorvane::desktop {
namespace {

TEST(DeviceName, CleanedNamesAndTheFallbackName) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The C1 case spells U+0080 and U+009F as two bytes each, so dropping them takes decoding and
  // not a test of single bytes.
  const std::vector<Case> cases = {
      {"a .local suffix", "studio.local", "studio"},
      {".local by itself", ".local", ".local"},
      {"upper-case suffix kept", "studio.LOCAL", "studio.LOCAL"},
      {"control characters dropped", " Work\x01 PC\x7f ", "Work PC"},
      {"cut to 128 characters", std::string(200, 'n'), std::string(128, 'n')},
      {"empty", "", "Zorvane-linux"},
      {"white space only", " \t ", "Zorvane-linux"},
      {"control characters only", "\x01\x02\x1f\x7f", "Zorvane-linux"},
      {"C1 controls only", "\xC2\x80\xC2\x9F", "Zorvane-linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_local_device_name(c.in), c.want) << c.name;
}

TEST(DeviceName, TheChosenNameFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> want;
  };
  // The lone byte E9 makes the whole file unusable here, while cleaning by itself would keep that
  // byte.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"blanks and line ends", " \r\n\t\n", std::nullopt},
      {"not UTF-8", "caf\xe9", std::nullopt},
      {"a name with a line end", "Laptop\n", "Laptop"},
      {"control characters only", "\x01\x02", "Zorvane-linux"},
  };
  for (const auto& c : cases) {
    // Each case has its own folder, so no file is left over from the one before.
    base::testing::TempDir dir{"device-name"};
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // the read.
    if (c.content) std::ofstream(dir.path() / "device-name", std::ios::binary) << *c.content;
    EXPECT_EQ(read_device_name(dir.path()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::desktop
