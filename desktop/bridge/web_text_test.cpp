/*
 * Checks the data URL and shortcut command texts with tables of inputs and exact expected strings.
 * Quoting is tested through system_shortcut_command, not by calling shell_quoted directly.
 */
#include "desktop/bridge/web_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorvane::desktop::ipc {
namespace {

TEST(WebText, DataUrlsUseThePaddedStandardAlphabet) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* url;
  };
  // 0xfb is 11111011: its first six bits are 62, "+" in this alphabet, and the last two, filled
  // with zeros, are 48, "w". The rows cover no input and two, one and no padding characters.
  const Case cases[] = {
      {{}, "data:image/png;base64,"},
      {{0xfb}, "data:image/png;base64,+w=="},
      {{0xfb, 0xff}, "data:image/png;base64,+/8="},
      {{0x89, 'P', 'N'}, "data:image/png;base64,iVBO"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_data_url("image/png", c.bytes), c.url);
}

TEST(WebText, ShortcutCommandQuoting) {
  struct Case {
    std::optional<std::string> appimage;
    std::optional<std::string> exe;
    const char* command;
  };
  // The second row sets both paths to show that the AppImage wins; the fifth shows that an empty
  // one is quoted, not skipped.
  const Case cases[] = {
      {std::nullopt, "/usr/bin/zorvane", "/usr/bin/zorvane --toggle"},
      {"/home/a/Zorvane-1.0+x86_64.AppImage", "/tmp/.mount/zorvane", "/home/a/Zorvane-1.0+x86_64.AppImage --toggle"},
      {std::nullopt, "/opt/my apps/zorvane", "'/opt/my apps/zorvane' --toggle"},
      {std::nullopt, "/opt/it's/zorvane", "'/opt/it'\\''s/zorvane' --toggle"},
      {"", std::nullopt, "'' --toggle"},
      {std::nullopt, std::nullopt, "zorvane --toggle"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_shortcut_command(c.appimage, c.exe), c.command);
}

}  // namespace
}  // namespace zorvane::desktop::ipc
