// Starts zorvane-test-sync-server as a separate process for one test and stops it again. A test
// program links the CMake target "zorvane_test_sync_server_process", which builds the server and
// gives its path; the environment variable ZORVANE_TEST_SYNC_SERVER overrides it. Header-only;
// tests only.
//
//   zorvane::testing::TestSyncServer server(dir);   // waits for the listening line (10 s at most)
//   ASSERT_TRUE(server.ok()) << server.error();
//   server.port(); server.fingerprint_hex(); server.ca_file(); server.base_url();
//   server.stop();                                   // SIGTERM; the exit status, within 10 s
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace zorvane::testing {

class TestSyncServer {
 public:
  explicit TestSyncServer(const std::filesystem::path& dir, std::uint16_t port = 0) : dir_(dir) { start(port); }
  TestSyncServer(const TestSyncServer&) = delete;
  TestSyncServer& operator=(const TestSyncServer&) = delete;
  ~TestSyncServer() { (void)stop(); }

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& line() const { return line_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& fingerprint_hex() const { return fingerprint_; }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  [[nodiscard]] std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // SIGTERM, then the exit status (or -1 when the process had to be killed after 10 s, or was not
  // running).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const int status = reap(std::chrono::seconds(10));
    pid_ = -1;
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    return status;
  }

 private:
  void start(std::uint16_t port) {
    const char* program = std::getenv("ZORVANE_TEST_SYNC_SERVER");
#ifdef ZORVANE_TEST_SYNC_SERVER_PATH
    if (program == nullptr) program = ZORVANE_TEST_SYNC_SERVER_PATH;
#endif
    if (program == nullptr) {
      error_ = "ZORVANE_TEST_SYNC_SERVER is not set";
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      error_ = "pipe failed";
      return;
    }
    const std::string dir = dir_.string();
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(program, program, "--dir", dir.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    // Read up to the first line break, 10 s at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_ = "no listening line within 10 s";
        return;
      }
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) {
        error_ = "the server ended before it was ready";
        return;
      }
      line_.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening https://127.0.0.1:";
    const auto sp = line_.find(" sha256=");
    if (line_.rfind(prefix, 0) != 0 || sp == std::string::npos) {
      error_ = "unexpected line: " + line_;
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line_.substr(prefix.size(), sp - prefix.size())));
    fingerprint_ = line_.substr(sp + 8, line_.find('\n') - sp - 8);
  }

  int reap(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (r < 0) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    return -1;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string line_;
  std::string error_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
};

}  // namespace zorvane::testing
