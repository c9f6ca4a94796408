// The X RECORD click watch against a real X server of the test's own (slow: starts Xvfb).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/shell/gtk/gtk_windows.hpp"

namespace zorvane::desktop::shell {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Xvfb on a display number it picks itself; killed with the object.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its number and a newline, so "98\n" becomes ":98". If it exits early, the
    // closed pipe ends the loop; silence ends it after 10 s.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // Left empty on failure, which the test checks before it connects.
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal. waitpid then reaps the child so no zombie stays.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(X11ClickWatch, ReportsPressesAnywhereOnlyWhileArmed) {
  if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::mutex m;
  std::condition_variable cv;
  // Filled from the watch thread, hence the mutex. It is declared before the watch, as are the
  // mutex, the condition variable and the server, so all of them outlive the thread that uses
  // them.
  std::vector<std::tuple<int, int, unsigned>> presses;
  auto watch = start_x11_click_watch(x.display(), "zorvane-outside-click", [&](int px, int py, unsigned b) {
    std::lock_guard g(m);
    presses.emplace_back(px, py, b);
    cv.notify_all();
  });
  ASSERT_TRUE(watch) << watch.error();
  const auto xdotool = [&](const std::string& args) {
    return std::system(("DISPLAY=" + x.display() + " xdotool " + args + " >/dev/null 2>&1").c_str());
  };
  const auto wait_count = [&](std::size_t n) {
    std::unique_lock lock(m);
    // Gives up after 10 s and returns false, so a lost press fails the test instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return presses.size() >= n; });
  };

  // Had this press been recorded, (10, 20, 1) would come first in the list and break the
  // comparison with (30, 40, 3) below.
  ASSERT_EQ(xdotool("mousemove 10 20 click 1"), 0);  // not armed yet
  ASSERT_TRUE((*watch)->arm(true));
  // Arming is asynchronous: press until the first one is seen.
  for (int i = 0; i < 100; ++i) {
    // A press made before the recording starts is lost for good, so the click itself is repeated,
    // up to 100 times, and not just the wait.
    ASSERT_EQ(xdotool("mousemove 30 40 click 3"), 0);
    std::unique_lock lock(m);
    if (cv.wait_for(lock, 50ms, [&] { return !presses.empty(); })) break;
  }
  ASSERT_TRUE(wait_count(1));
  EXPECT_EQ(presses.front(), std::make_tuple(30, 40, 3u));
  {
    std::lock_guard g(m);
    presses.clear();
  }
  ASSERT_EQ(xdotool("mousemove 50 60 click 4"), 0);
  ASSERT_TRUE(wait_count(1));
  {
    std::lock_guard g(m);
    EXPECT_EQ(presses.front(), std::make_tuple(50, 60, 4u)) << "the wheel is reported; the desktop ignores it";
  }

  ASSERT_TRUE((*watch)->arm(false));
  // Disarming is asynchronous as well: the pause lets the recording end, and the clear after it
  // drops presses that still came through meanwhile.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard g(m);
    presses.clear();
  }
  ASSERT_EQ(xdotool("click 1"), 0);
  // The absence of a press cannot be waited for, so a late one gets 300 ms to show up.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard g(m);
    EXPECT_TRUE(presses.empty()) << "disarmed";
  }
  (*watch)->stop();
}

TEST(X11ClickWatch, AServerWithoutTheDisplayFailsToStart) {
  // Opening the display fails before any thread exists, so the callback is never called and the
  // error comes straight from the return value.
  auto watch = start_x11_click_watch(":99999", "zorvane-outside-click", [](int, int, unsigned) {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "cannot open display :99999");
}

}  // namespace
}  // namespace zorvane::desktop::shell
