/*
 * Checks the Exec value against exact strings, then takes one entry through enabling, reading back
 * and removal inside a temporary directory.
 */
#include "desktop/shell/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::shell {
namespace {

// The expected strings are what the file holds, under one more layer of C++ escaping. In the
// fourth case quoting turns the dollar sign into \$ and the value escape makes that \\$.
TEST(Autostart, ExecValuesAreQuotedAndEscapedTwice) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/usr/bin/zorvane", "--autostart"}, "/usr/bin/zorvane --autostart"},
      {{"/opt/My Apps/zorvane", "--autostart"}, "\"/opt/My Apps/zorvane\" --autostart"},
      {{"/opt/100%/zorvane"}, "/opt/100%%/zorvane"},
      {{"/opt/$HOME \"q\"/z"}, "\"/opt/\\\\$HOME \\\\\"q\\\\\"/z\""},
      {{"/opt/a\\b"}, "\"/opt/a\\\\\\\\b\""},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(exec_key_value(argv), want) << argv[0];
}

TEST(Autostart, TheEntryStartsTheProgramWithItsArgumentsAndCanBeRemoved) {
  desktop::testing::TempDir tmp;
  // HOME names a folder that does not exist, so the path check below also shows that
  // XDG_CONFIG_HOME comes first.
  MapEnvironment env{{"XDG_CONFIG_HOME", tmp.path().string()}, {"HOME", "/nonexistent"}};
  Autostart autostart(env, "com.vantero.zorvane", "Zorvane", {"--autostart"});
  EXPECT_EQ(autostart.entry_path(), tmp.path() / "autostart" / "com.vantero.zorvane.desktop");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable("/usr/bin/zorvane"));
  std::ifstream in(autostart.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=/usr/bin/zorvane --autostart\n"), std::string::npos);
  // Searching backwards from position 0 can match only there, so the group header must open the
  // file.
  EXPECT_EQ(text.str().rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_TRUE(autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
}

}  // namespace
}  // namespace zorvane::desktop::shell
