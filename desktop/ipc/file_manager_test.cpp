/*
 * Runs the folder opening against a shell script named xdg-open that stands first on PATH, so its
 * arguments, exit status and signal can be chosen and checked without a file manager. The earlier
 * tests drive the coroutines directly through run_task; the last two send commands through
 * handle_invoke, after setting entry_config and installing the command run-time, and collect the
 * reply through a promise. Log checks take a ProcessLog mark before the call and compare what
 * follows it. PATH belongs to the whole process, so the fixture saves it before changing it and
 * puts it back at the end.
 */
#include "desktop/ipc/file_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "base/run_task_test_support.hpp"
#include "desktop/common/env.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

using testing::ProcessLog;
using base::testing::run_task;

// A recording "xdg-open" first on PATH for the test's lifetime; the memory shell, not running.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    record_ = dir_.path() / "calls.txt";
    {
      // The inner scope closes the stream, so the script is complete on disk before anything can
      // start it.
      std::ofstream s(bin_ / "xdg-open");
      // Writes each argument in its own brackets and ends the call with a newline: one argument `a
      // b` is recorded as "[a b]", two arguments as "[a][b]", so a split folder name would show.
      s << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" << record_.string() << "'; done\necho >> '"
        << record_.string() << "'\n";
    }
    // Without the execute bit the script could not be started as a program from PATH.
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    auto built = shell::Builder(std::make_unique<shell::MemoryBackend>()).build(shell::AppContext{"test.fm", "T", "0", {}});
    ASSERT_TRUE(built);
    app_ = *built;
  }
  void TearDown() override {
    // Null in the tests that never called install_command_runtime.
    if (auto rt = services_->runtime.get()) rt->shutdown();
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  // A record file that does not exist yet reads as an empty string, which the tests poll on to
  // learn that the opener has run.
  std::string calls() {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Puts a script with this body in place of the recording opener.
  void opener(const std::string& body) {
    // Truncating rewrites the same file, so the execute permission given in SetUp stays; the
    // stream closes when the function returns.
    std::ofstream s(bin_ / "xdg-open", std::ios::trunc);
    s << "#!/bin/sh\n" << body << "\n";
  }

  testing::TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path record_;
  std::string old_path_;
  shell::AppHandle app_;
  std::shared_ptr<Services> services_ = std::make_shared<Services>();
};

TEST_F(FileManagerTest, CreatesTheFolderThenOpensItAsOneArgument) {
  // A shell would split this name at the space, end the command at the semicolon and run the
  // substitution. Handed over as one argument it comes back whole in a single pair of brackets.
  // Its parent does not exist either, so the creation of parents is covered too.
  const auto folder = dir_.path() / "a b" / "c;$(touch x)";
  ASSERT_TRUE(run_task(open_in_file_manager(app_, folder, true)));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_TRUE(testing::eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "[" + folder.string() + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

TEST_F(FileManagerTest, TheLogFolderComesFromTheEnvironment) {
  auto env = std::make_shared<MapEnvironment>();
  env->set("ZORVANE_LOG_DIR", (dir_.path() / "logs").string());
  ASSERT_TRUE(run_task(open_log_folder(app_, std::make_shared<EntryConfig>(EntryConfig{env, {}, {}, {}, {}}))));
  ASSERT_TRUE(testing::eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "[" + (dir_.path() / "logs").string() + "]\n");
}

TEST_F(FileManagerTest, TheFolderOpensWithTheUsersEnvironment) {
  // What the program set for its web engine stays out; a value the user set stands and passes on.
  ::setenv("ZORVANE_TEST_USERS_OWN", "user", 1);
  // Comes after the setenv of the same name, because the case under test is a variable that
  // already has the user's value.
  set_for_web_engine("ZORVANE_TEST_USERS_OWN", "engine");
  set_for_web_engine("ZORVANE_TEST_ENGINE_ONLY", "engine");
  EXPECT_STREQ(std::getenv("ZORVANE_TEST_ENGINE_ONLY"), "engine");
  EXPECT_STREQ(std::getenv("ZORVANE_TEST_USERS_OWN"), "user");
  {
    std::ofstream s(bin_ / "xdg-open", std::ios::trunc);
    // `${NAME-unset}` without a colon prints "unset" only for a variable that is absent; one
    // passed on as empty would print nothing and fail the comparison.
    s << "#!/bin/sh\nprintf '[%s|%s]\\n' \"${ZORVANE_TEST_ENGINE_ONLY-unset}\" \"${ZORVANE_TEST_USERS_OWN-unset}\" >> '"
      << record_.string() << "'\n";
  }
  ASSERT_TRUE(run_task(open_in_file_manager(app_, dir_.path() / "d", true)));
  ASSERT_TRUE(testing::eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "[unset|user]\n");
  ::unsetenv("ZORVANE_TEST_ENGINE_ONLY");
  ::unsetenv("ZORVANE_TEST_USERS_OWN");
}

TEST_F(FileManagerTest, FailuresNameTheFolder) {
  { std::ofstream(dir_.path() / "file") << "x"; }
  // The parent of `sub` is a regular file, so creating the folder fails with the system's "Not a
  // directory" and no opener is needed.
  auto blocked = run_task(open_in_file_manager(app_, dir_.path() / "file" / "sub", true));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create " + (dir_.path() / "file" / "sub").string() + ": Not a directory");
  ::setenv("PATH", (dir_.path() / "empty").string().c_str(), 1);
  // PATH now names only a directory that was never made, so the lookup finds no opener although
  // `d` itself can be created.
  auto missing = run_task(open_in_file_manager(app_, dir_.path() / "d", true));
  ASSERT_FALSE(missing);
  // The opener is what is missing, not the folder.
  EXPECT_EQ(missing.error(), "cannot open " + (dir_.path() / "d").string() +
                                 ": xdg-open was not found on PATH; it opens folders in the file manager");
}

TEST_F(FileManagerTest, AnOpenerThatFailsIsReportedWithItsStatusAndLogged) {
  struct Case {
    const char* name;
    const char* script;
    std::string error;  // empty: opened
  };
  const std::filesystem::path d = dir_.path() / "d";
  // `kill -9 $$` makes the script end itself by a signal, so it has no exit status and takes the
  // other wording.
  const Case cases[] = {
      {"no file manager", "exit 3", "cannot open " + d.string() + ": xdg-open exited with status 3"},
      {"the open failed", "exit 4", "cannot open " + d.string() + ": xdg-open exited with status 4"},
      {"killed", "kill -9 $$", "cannot open " + d.string() + ": xdg-open ended by signal 9"},
      {"opened", "exit 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener(c.script);
    // Taken anew for each case, so the warning of the case before is not counted.
    const auto mark = ProcessLog::mark();
    auto r = run_task(open_in_file_manager(app_, d, true));
    if (c.error.empty()) {
      EXPECT_TRUE(r);
      EXPECT_TRUE(ProcessLog::messages_since(mark).empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Compares the whole list: a failure logs exactly one line, with the same text as the returned
    // error.
    EXPECT_EQ(ProcessLog::messages_since(mark), std::vector<std::string>{"WARN " + c.error});
  }
}

TEST_F(FileManagerTest, AnOpenerStillRunningAtTheWaitsEndCountsAsOpenedAndItsLaterFailureIsLogged) {
  // As an opener that runs the file manager itself; this one fails once it is done.
  opener("sleep 1; exit 4");
  const auto d = dir_.path() / "d";
  const auto mark = ProcessLog::mark();
  // The wait of 100 ms ends long before the script's one second, so the call reports success while
  // the script still runs; its status 4 comes about 900 ms later.
  EXPECT_TRUE(run_task(open_in_file_manager(app_, d, true, std::chrono::milliseconds(100))));
  EXPECT_TRUE(ProcessLog::messages_since(mark).empty());
  // The late failure is logged from another thread after the call has returned, hence the polling.
  EXPECT_TRUE(testing::eventually([&] {
    return ProcessLog::contains(mark, "WARN cannot open " + d.string() + ": xdg-open exited with status 4");
  }));
}

TEST_F(FileManagerTest, TheCommandsAnswerTheOpenersFailureAfterTheDispatcherReturned) {
  auto env = std::make_shared<MapEnvironment>();
  env->set("ZORVANE_LOG_DIR", (dir_.path() / "logs").string());
  env->set("ZORVANE_DATA_DIR", (dir_.path() / "data").string());
  services_->entry_config.set(std::make_shared<EntryConfig>(EntryConfig{env, {}, {}, {}, {}}));
  install_command_runtime(app_, *services_, 1, 1);
  // Ends only after the dispatcher has long returned to its (main) thread.
  opener("sleep 0.3; exit 3");
  for (const auto& [command, folder] : {std::pair{"open_logs_dir", "logs"}, std::pair{"open_data_dir", "data"}}) {
    SCOPED_TRACE(command);
    std::promise<Reply> promise;
    auto answer = promise.get_future();
    // Atomic because the reply is called on a thread of the run-time while this one reads the
    // flag.
    std::atomic<bool> answered{false};
    ASSERT_TRUE(handle_invoke(services_, app_, Call{command, "settings", Payload(json::Value(json::Value::Object{})), [&](Reply r) {
                                           answered = true;
                                           promise.set_value(std::move(r));
                                         }}));
    // The script sleeps 0.3 s before it fails, so an answer already here would mean that
    // handle_invoke had waited for the opener.
    EXPECT_FALSE(answered.load());
    // Checked before get(), which would block forever if no reply came.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The text form the settings page shows as the error of its buttons.
    EXPECT_EQ(answer.get(), (Reply{false, "\"cannot open " + (dir_.path() / folder).string() +
                                              ": xdg-open exited with status 3\""}));
  }
}

// The buttons' answers are in the UI language, the log keeps English; an opener missing from PATH
// is named as the thing missing (the folder is there, or is made).
TEST_F(FileManagerTest, TheCommandsNameAMissingOpenerAndAnswerInTheUiLanguage) {
  const auto logs = dir_.path() / "logs";
  const auto data = dir_.path() / "data";
  { std::ofstream(dir_.path() / "file") << "x"; }
  const auto blocked = dir_.path() / "file" / "data";
  struct Case {
    const char* name;
    const char* locale;
    const char* command;
    std::filesystem::path data_dir;
    std::optional<std::string> opener;  // none: no xdg-open on PATH
    std::string answer;
    std::string logged;
  };
  const std::string missing_en =
      "xdg-open was not found on PATH; it opens folders in the file manager";
  const Case cases[] = {
      {"no opener, English", "en", "open_logs_dir", data, std::nullopt, "cannot open " + logs.string() + ": " + missing_en,
       "cannot open " + logs.string() + ": " + missing_en},
      {"no opener, Chinese", "zh-CN", "open_logs_dir", data, std::nullopt,
       "无法打开 " + logs.string() + "：在 PATH 中找不到 xdg-open（它在文件管理器中打开文件夹）",
       "cannot open " + logs.string() + ": " + missing_en},
      {"opener fails, Chinese", "zh-CN", "open_data_dir", data, "exit 3",
       "无法打开 " + data.string() + "：xdg-open 以状态 3 退出", "cannot open " + data.string() + ": xdg-open exited with status 3"},
      {"opener killed, Chinese", "zh-CN", "open_data_dir", data, "kill -9 $$",
       "无法打开 " + data.string() + "：xdg-open 被信号 9 结束", "cannot open " + data.string() + ": xdg-open ended by signal 9"},
      {"folder cannot be made, Chinese", "zh-CN", "open_data_dir", blocked, "exit 0",
       "无法创建 " + blocked.string() + "：Not a directory", "cannot create " + blocked.string() + ": Not a directory"},
  };
  // The commands read the entry's environment afresh at each call.
  auto env = std::make_shared<MapEnvironment>();
  // Set once for all cases; the data folder and the locale change per case through the same shared
  // `env`.
  env->set("ZORVANE_LOG_DIR", logs.string());
  services_->entry_config.set(std::make_shared<EntryConfig>(EntryConfig{env, {}, {}, {}, {}}));
  install_command_runtime(app_, *services_, 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env->set("ZORVANE_DATA_DIR", c.data_dir.string());
    env->set("ZORVANE_LOCALE", c.locale);
    // PATH outlasts a case, so each one sets it: a case with an opener must not inherit the empty
    // lookup of the one before.
    if (c.opener) {
      ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
      opener(*c.opener);
    } else {
      ::setenv("PATH", (dir_.path() / "empty").string().c_str(), 1);
    }
    const auto mark = ProcessLog::mark();
    std::promise<Reply> promise;
    auto answer = promise.get_future();
    ASSERT_TRUE(handle_invoke(services_, app_, Call{c.command, "settings", Payload(json::Value(json::Value::Object{})),
                                                    [&](Reply r) { promise.set_value(std::move(r)); }}));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The expected text goes through the same JSON writer, so quoting and the Chinese characters
    // are encoded as in the reply.
    EXPECT_EQ(answer.get(), (Reply{false, json::to_json(c.answer).value()}));
    // Read right after the answer, so the single English warning has to be logged before the reply
    // goes out.
    EXPECT_EQ(ProcessLog::messages_since(mark), std::vector<std::string>{"WARN " + c.logged});
  }
}

}  // namespace
}  // namespace zorvane::desktop::ipc
