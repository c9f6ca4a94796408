// set_extra_hotkey and probe_hotkey through the dispatcher, on the memory shell with its event
// loop running (both wait for the main thread). What the extra hotkeys and the probe decide is
// tested with a hotkey backend beside them; here, that the commands carry it in their forms.
#include <gtest/gtest.h>

#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

class HotkeyCommandsTest : public ::testing::Test {
 protected:
  Reply call(std::string name, std::string_view args) { return running_.call(std::move(name), args); }

  testing::TempDir dir_;
  testing::RunningCommandApp running_{dir_.path()};
};

TEST_F(HotkeyCommandsTest, AnswersInTheCommandsForms) {
  struct Case {
    const char* name;
    const char* args;
    Reply reply;
  };
  const Case cases[] = {
      {"set_extra_hotkey", R"({"action":"togglePause","hotkey":null})", {true, "{}"}},
      {"set_extra_hotkey", R"({"action":"openFavorites","hotkey":"   "})", {true, "{}"}},
      // This fixture has no hotkey backend: the refusal comes back as the command's text, with the
      // spec in its canonical form.
      {"set_extra_hotkey", R"({"action":"togglePause","hotkey":"ctrl+alt+p"})", {false, R"("HOTKEY_REGISTER_FAILED:Ctrl+Alt+P")"}},
      {"set_extra_hotkey", R"({"action":"openFavorites","hotkey":"Ctrl+Nope"})", {false, ""}},
      {"probe_hotkey", R"({"hotkey":""})", {true, "false"}},
      {"probe_hotkey", R"({"hotkey":"not a hotkey"})", {true, "false"}},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.reply.ok) << c.name << " " << c.args << ": " << r.json;
    if (c.reply.json.empty()) {
      EXPECT_EQ(r.json.rfind("\"INVALID_HOTKEY:", 0), 0u) << c.args << ": " << r.json;
    } else {
      EXPECT_EQ(r.json, c.reply.json) << c.name << " " << c.args;
    }
  }
}

}  // namespace
}  // namespace zorvane::desktop::ipc
