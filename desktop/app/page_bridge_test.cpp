// The pages' command channel as the shell hands it calls: one reply per call, refusals before
// anything of the command runs.
#include <gtest/gtest.h>

#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"

namespace zorvane::desktop {
namespace {

// Builds an application over the in-memory backend and calls its installed handler directly, one
// table row at a time.
TEST(PageBridge, EveryCallIsAnsweredOnceAndBadCallsAreRefused) {
  shell::Builder builder(std::make_unique<shell::MemoryBackend>());
  // The test keeps no pointer to the services: the application holds them and the handler has only
  // a weak one, so `app` must outlive the loop.
  install_command_handler(builder, std::make_shared<ipc::Services>());
  auto app = builder.build(shell::AppContext{"test.bridge", "T", "1.2.3", {}});
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->command_handler());

  struct Case {
    const char* name;
    std::string command;
    std::string args;
    bool ok;
    std::string json;  // empty: only the outcome is checked
  };
  // The name lookup is exact, so the trailing space in "app_version " makes it unknown and shows
  // up as two spaces in the reply. The huge row carries 2 << 20 = 2097152 letters against a limit
  // of 1 << 20 = 1048576 bytes.
  const Case cases[] = {
      {"a command", "app_version", "{}", true, "\"1.2.3\""},
      {"no arguments at all", "app_version", "", true, "\"1.2.3\""},
      {"an unknown name", "app_version ", "{}", false, "\"Command app_version  not found\""},
      {"arguments that are no JSON", "app_version", "{", false, ""},
      {"huge arguments", "schedule_delete", "{\"ids\":[\"" + std::string(2 << 20, 'a') + "\"]}", false,
       "\"invalid args for command `schedule_delete`: the arguments exceed 1048576 bytes\""},
      {"a refused argument", "set_permissions_polling", "{}", false, ""},
  };
  for (const auto& c : cases) {
    int replies = 0;
    // Starts as the opposite of the expected outcome, so a call that is never answered fails this
    // check too.
    bool ok = !c.ok;
    std::string json;
    (*app)->command_handler()(*app, shell::PageCall{"panel", c.command, c.args, [&](bool o, std::string j) {
                                                      // These are locals of one iteration, read right
                                                      // after the handler returns, so the reply must come
                                                      // during the call.
                                                      ++replies;
                                                      ok = o;
                                                      json = std::move(j);
                                                    }});
    EXPECT_EQ(replies, 1) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name << ": " << json;
    if (!c.json.empty()) {
      EXPECT_EQ(json, c.json) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorvane::desktop
