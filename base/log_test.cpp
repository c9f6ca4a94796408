/*
 * Checks the logger against real files in a fresh temporary directory for each fixture test. Most
 * tests build their own LogFile, so they do not touch the process-wide log, which the last test
 * alone opens. Files are read back while the log is still open, which works because lines are not
 * buffered in the process. Times vary from run to run, so exact comparisons go through mask_times.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace zorvane::base {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorvane-log-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // path afterwards. A failed assertion here skips the test body.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Passing an error_code keeps a failed clean-up from throwing; the result is ignored.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A file that cannot be opened gives "", the same as an empty one.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

// The file's text with the digits of every "[{ms}]" at a line start replaced by "T".
std::string mask_times(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool line_start = i == 0 || text[i - 1] == '\n';
    if (line_start && text[i] == '[') {
      const std::size_t end = text.find_first_not_of("0123456789", i + 1);
      // Needs at least one digit and then "]". For "[5] [INFO] x", end is 2, so "[T" is emitted
      // and the scan resumes at the "]", which is copied as usual. "[INFO]" stays as it is because
      // it does not begin a line.
      if (end != std::string::npos && end > i + 1 && text[end] == ']') {
        out += "[T";
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

TEST(LogLine, Format) {
  EXPECT_EQ(format_log_line(1700000000123, LogLevel::Info, "hello"), "[1700000000123] [INFO] hello\n");
  EXPECT_EQ(format_log_line(0, LogLevel::Warn, "before 1970"), "[0] [WARN] before 1970\n");
  // The message's own final LF is kept and the formatter adds another, hence the two at the end.
  EXPECT_EQ(format_log_line(5, LogLevel::Error, "two\r\nlines\n"), "[5] [ERROR] two\r\nlines\n\n");
  EXPECT_EQ(format_log_line(5, LogLevel::Info, ""), "[5] [INFO] \n");
}

TEST_F(LogFileTest, LinesBeforeOpenAreDroppedAndReopeningAppends) {
  // Neither level exists yet, so open has to create both.
  const fs::path dir = root_ / "a" / "b";
  {
    LogFile log;
    log.log(LogLevel::Info, "too early");
    auto path = log.open(dir);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir / "zorvane.log");
    log.log(LogLevel::Info, "first run");
  }
  // The first LogFile has been destroyed and its descriptor closed, so this one stands for a later
  // run appending to the same file.
  LogFile again;
  ASSERT_TRUE(again.open(dir));
  again.log(LogLevel::Warn, "multi\nline");
  again.log(LogLevel::Error, "after");
  const std::string text = read(dir / "zorvane.log");
  EXPECT_EQ(text.find("too early"), std::string::npos);
  // The message's own line break is kept; the next line still begins with "[".
  EXPECT_EQ(mask_times(text), "[T] [INFO] first run\n[T] [WARN] multi\nline\n[T] [ERROR] after\n");
}

TEST_F(LogFileTest, SecondOpenKeepsTheFirstFile) {
  LogFile log;
  ASSERT_TRUE(log.open(root_ / "first"));
  auto second = log.open(root_ / "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, root_ / "second" / "zorvane.log");
  log.log(LogLevel::Info, "where");
  EXPECT_NE(read(root_ / "first" / "zorvane.log").find("where"), std::string::npos);
  EXPECT_EQ(read(root_ / "second" / "zorvane.log"), "");
}

TEST_F(LogFileTest, OpenFailuresNameThePathAndReason) {
  { std::ofstream(root_ / "plain") << "x"; }
  LogFile log;
  // "plain" is a regular file, so no directory can be made beneath it.
  auto dir_err = log.open(root_ / "plain" / "logs");
  ASSERT_FALSE(dir_err);
  EXPECT_EQ(dir_err.error(), "failed to create log dir '" + (root_ / "plain" / "logs").string() + "': Not a directory");

  // A directory with the log file's own name lets the directory step succeed and makes the open
  // for writing fail.
  fs::create_directories(root_ / "d" / "zorvane.log");
  auto file_err = log.open(root_ / "d");
  ASSERT_FALSE(file_err);
  EXPECT_EQ(file_err.error(), "failed to open log file '" + (root_ / "d" / "zorvane.log").string() + "': Is a directory");
  EXPECT_FALSE(log.is_open());
}

TEST_F(LogFileTest, ConcurrentLinesNeverInterleave) {
  LogFile log;
  ASSERT_TRUE(log.open(root_));
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::string payload(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the captured references stay
    // valid since the threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.log(LogLevel::Info, "t" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(mask_times(read(root_ / "zorvane.log")));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // The prefix "[T] [INFO] t" is 12 characters long, index 12 is the thread number and the rest
    // starts at 13. This relies on one-digit thread numbers, so at most 10 threads.
    ASSERT_EQ(line.substr(0, 12), "[T] [INFO] t") << line;
    ASSERT_EQ(line.substr(13), " " + payload) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The process log keeps the first file it opens, so another test opening it earlier in the same
// process would draw these lines away from root_.
TEST_F(LogFileTest, ProcessLog) {
  auto path = open_log_file(root_);
  ASSERT_TRUE(path) << path.error();
  log_info("process line");
  log_warn("warned");
  const std::string text = read(*path);
  EXPECT_NE(text.find("] [INFO] process line\n"), std::string::npos);
  EXPECT_NE(text.find("] [WARN] warned\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::base
