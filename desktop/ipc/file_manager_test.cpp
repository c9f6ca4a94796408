#include "desktop/ipc/file_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop/env.hpp"
#include "desktop/lib.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

// A recording "xdg-open" first on PATH for the test's lifetime; the memory shell, not running.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    record_ = dir_.path() / "calls.txt";
    {
      std::ofstream s(bin_ / "xdg-open");
      s << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" << record_.string() << "'; done\necho >> '"
        << record_.string() << "'\n";
    }
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    auto built = shell::Builder(std::make_unique<shell::MemoryBackend>()).build(shell::AppContext{"test.fm", "T", "0", {}});
    ASSERT_TRUE(built);
    app_ = *built;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  std::string calls() {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path record_;
  std::string old_path_;
  shell::AppHandle app_;
};

TEST_F(FileManagerTest, CreatesTheFolderThenOpensItAsOneArgument) {
  const auto folder = dir_.path() / "a b" / "c;$(touch x)";
  ASSERT_TRUE(open_in_file_manager(*app_, folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_TRUE(testing::eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "[" + folder.string() + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

TEST_F(FileManagerTest, TheLogFolderComesFromTheEnvironment) {
  auto env = std::make_shared<MapEnvironment>();
  env->set("ZORVANE_LOG_DIR", (dir_.path() / "logs").string());
  app_->manage(std::make_shared<EntryConfig>(EntryConfig{env, {}, {}, {}, {}}));
  ASSERT_TRUE(open_log_folder(*app_));
  ASSERT_TRUE(testing::eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "[" + (dir_.path() / "logs").string() + "]\n");
}

TEST_F(FileManagerTest, TheFolderOpensWithTheUsersEnvironment) {
  // What the program set for its web engine stays out; a value the user set stands and passes on.
  ::setenv("ZORVANE_TEST_USERS_OWN", "user", 1);
  set_for_web_engine("ZORVANE_TEST_USERS_OWN", "engine");
  set_for_web_engine("ZORVANE_TEST_ENGINE_ONLY", "engine");
  EXPECT_STREQ(std::getenv("ZORVANE_TEST_ENGINE_ONLY"), "engine");
  EXPECT_STREQ(std::getenv("ZORVANE_TEST_USERS_OWN"), "user");
  {
    std::ofstream s(bin_ / "xdg-open", std::ios::trunc);
    s << "#!/bin/sh\nprintf '[%s|%s]\\n' \"${ZORVANE_TEST_ENGINE_ONLY-unset}\" \"${ZORVANE_TEST_USERS_OWN-unset}\" >> '"
      << record_.string() << "'\n";
  }
  ASSERT_TRUE(open_in_file_manager(*app_, dir_.path() / "d"));
  ASSERT_TRUE(testing::eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), "[unset|user]\n");
  ::unsetenv("ZORVANE_TEST_ENGINE_ONLY");
  ::unsetenv("ZORVANE_TEST_USERS_OWN");
}

TEST_F(FileManagerTest, FailuresNameTheFolder) {
  { std::ofstream(dir_.path() / "file") << "x"; }
  auto blocked = open_in_file_manager(*app_, dir_.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create " + (dir_.path() / "file" / "sub").string() + ": Not a directory");
  ::setenv("PATH", (dir_.path() / "empty").string().c_str(), 1);
  auto missing = open_in_file_manager(*app_, dir_.path() / "d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open " + (dir_.path() / "d").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
