#include "desktop/shell/gtk/gtk_tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorvane::desktop::shell {
namespace {

// Run by the tray end-to-end test inside its session bus, with a stub notification service that
// writes every call to the file ZORVANE_TEST_NOTIFY_LOG; skipped elsewhere.
TEST(LibnotifyNotifier, ReachesTheSessionBusService) {
  const char* log = std::getenv("ZORVANE_TEST_NOTIFY_LOG");
  if (log == nullptr) GTEST_SKIP() << "needs the stub notification service of the tray end-to-end test";
  auto notifier = make_libnotify_notifier("Zorvane");
  auto shown = notifier->show("Zorvane", "Clipboard recording paused");
  ASSERT_TRUE(shown) << shown.error();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("notify\tZorvane\tClipboard recording paused") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the service saw no notification";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace zorvane::desktop::shell
