// Test support for the X11 backends: child processes with piped standard streams, and an Xvfb
// server of the test's own. Every wait is bounded by kPatience.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starts helper programs for the tests and talks to them through pipes, with deadlines on output
// reads and exit polling. Child spawns a program with a chosen DISPLAY and keeps the parent's pipe
// ends, and its destructor terminates and reaps a process not yet seen to exit. Xvfb builds on it:
// it hands the server a pipe, reads the display number from it with read_until, and offers the
// resulting name for later children. That name stays empty when no server came up, so check it
// before use.
extern char** environ;

namespace zorvane::platform::x11 {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 10s;

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    // find gives npos after the last colon, and min turns that into the end of the string. For
    // "/bin:/usr/bin", start goes 0, 5, 14, and 14 is past the size of 13, which ends the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Reads from `fd` until `wanted` appears or `patience` runs out.
inline bool read_until(int fd, const std::string& wanted, std::chrono::milliseconds patience,
                std::string* got = nullptr) {
  // Searching the whole buffer finds text split between two reads. Bytes read past the match also
  // land in `got`; on failure `got` is left alone and what was read is gone for later calls.
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (buf.find(wanted) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // End of file counts as failure, so a child that dies early ends the wait before the deadline.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  if (got != nullptr) *got = buf;
  return true;
}

// A child process with its standard input and output as pipes (output optional).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& display, bool keep_stdout = false,
        int extra_fd = -1) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
    // own input would never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (keep_stdout) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      // Dropping the inherited DISPLAY keeps the child off the developer's own server; an empty
      // `display` leaves it with none.
      if (std::string_view(*e).starts_with("DISPLAY=")) continue;
      env_strings.emplace_back(*e);
    }
    if (!display.empty()) env_strings.push_back("DISPLAY=" + display);
    std::vector<char*> env;
    // Pointers are taken only once env_strings is complete, since growing it could move the
    // strings.
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    if (posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void write_stdin(std::string_view text) {
    (void)!::write(stdin_, text.data(), text.size());
    // Closing gives the child end of file, so only one text can be sent per child.
    close_stdin();
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  [[nodiscard]] bool wait_output(const std::string& wanted, std::string* got = nullptr) {
    return read_until(stdout_, wanted, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience), got);
  }
  // Waits for the process to end by itself, at most `patience`.
  bool wait_exit(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      // This also reaps the child, hence the flag for the destructor.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        return true;
      }
      pollfd p{stdout_, POLLIN, 0};
      poll(&p, 1, 10);  // the child's end of the pipe closes when it exits
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
};

// An Xvfb server on a display number it picks itself and reports when it accepts clients.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Descriptor 3 is where Child places its extra_fd. With -noreset the server keeps its state
    // when the last client leaves.
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                                             "-screen", "0", "640x480x24"},
                    "", false, fds[1]);
    ::close(fds[1]);
    std::string number;
    // The parent's write end is closed by now, so a server that exits early ends this read. An
    // answer of "99" and a newline becomes ":99".
    if (read_until(fds[0], "\n", 10s, &number)) display_ = ":" + number.substr(0, number.find('\n'));
    ::close(fds[0]);
  }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  std::optional<Child> server_;
  std::string display_;
};

}  // namespace zorvane::platform::x11
