/*
 * Tests path stamps, tree walks and their deadline against real files in a temporary folder. Slow
 * or hung file systems are imitated by a stat hook that blocks on a shared future; the test
 * fulfils the promise once the request under test has returned. Hooks and their captures are held
 * by value or shared pointer, because pool threads may still be using them after the test body has
 * ended. The FileChecks object of the fixture lives for one test, so a hook set in one test does
 * not reach the next.
 */
#include "core/store/media/file_status.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <thread>

#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;
using R = FileSyncRejection;

class FileStatusTest : public ::testing::Test {
 protected:
  fs::path make(std::string_view rel, std::string_view content = "x") {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  // Names the entries after the last component of the path and drops the list of files, which
  // these tests do not look at.
  tl::expected<struct stat, R> walk(const fs::path& p, std::vector<FileEntry>& entries) {
    std::vector<std::pair<fs::path, std::uint64_t>> files;
    return walk_file_tree(checks_, p, p.filename().string(), 0, entries, files);
  }
  testing::TempDir dir_;
  // Declared after dir_ and therefore destroyed before it.
  FileChecks checks_;
};

std::string nested(int levels) {
  std::string rel = "top";
  for (int i = 0; i < levels; ++i) rel += "/d";
  return rel;
}

// By bytes, "B" (0x42) comes before "a" (0x61), where a sort that ignores case would put "a"
// first. The folder "B" is followed by its contents before its sibling "a" comes.
TEST_F(FileStatusTest, WalksInByteOrderWithFoldersFirst) {
  make("set/b.txt", "12345");
  make("set/B/inner");
  make("set/a");
  std::vector<FileEntry> entries;
  ASSERT_TRUE(walk(dir_.path() / "set", entries).has_value());
  const std::vector<FileEntry> expected = {{"set", 0, true, false},
                                           {"set/B", 0, true, false},
                                           {"set/B/inner", 1, false, false},
                                           {"set/a", 1, false, false},
                                           {"set/b.txt", 5, false, false}};
  EXPECT_EQ(entries, expected);
}

TEST_F(FileStatusTest, RefusesWhatCannotBeSynced) {
  make(nested(32) + "/f");  // the file lies 33 levels below "top"
  // substr(3) cuts off "top", so the same chain of folders hangs below "ok". The file then sits at
  // depth 32, the last one the walk accepts.
  make("ok" + nested(31).substr(3) + "/f");  // 32 levels below "ok"
  make("wide/placeholder");
  for (int i = 0; i < 1000; ++i) make("wide/f" + std::to_string(i));
  make("fits/placeholder");
  fs::remove(dir_.path() / "fits/placeholder");
  // 999 files and the folder itself make exactly 1,000 entries.
  for (int i = 0; i < 999; ++i) make("fits/f" + std::to_string(i));
  make("links/real");
  fs::create_symlink(dir_.path() / "links/real", dir_.path() / "links/inner");
  fs::create_symlink(dir_.path() / "links/real", dir_.path() / "toplink");
  // 0xff and 0xfe occur in no valid UTF-8 text. The name sits inside a folder because the walk
  // checks names as it lists a folder, not the name of the path it is given.
  make("odd/" + std::string("\xff\xfe"));

  struct Case {
    const char* name;
    fs::path path;
    std::optional<R> expected;
  };
  const Case cases[] = {
      {"33 levels deep", dir_.path() / "top", R{R::Unsupported{}}},
      {"32 levels deep", dir_.path() / "ok", std::nullopt},
      {"1,001 entries", dir_.path() / "wide", R{R::TooMany{}}},
      {"1,000 entries", dir_.path() / "fits", std::nullopt},
      {"a link inside", dir_.path() / "links", R{R::Unsupported{}}},
      {"a link at the top", dir_.path() / "toplink", R{R::Unsupported{}}},
      {"a name that is not UTF-8", dir_.path() / "odd", R{R::Unsupported{}}},
      {"a missing path", dir_.path() / "gone", R{R::Missing{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, since the entry limit counts what the vector already holds.
    std::vector<FileEntry> entries;
    const auto got = walk(c.path, entries);
    if (c.expected) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.expected);
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
}

TEST_F(FileStatusTest, StampsEveryPathAndTheWalkOfTheSet) {
  const fs::path a = make("a.txt", "abc");
  make("folder/b");
  const std::vector<std::string> paths = {a.string(), (dir_.path() / "folder").string(), (dir_.path() / "gone").string()};
  // Three paths make three jobs of one path each. The deadline is generous, so that a slow machine
  // does not turn an answer into a default stamp.
  const auto stamps = file_status_within_deadline(checks_, paths, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(stamps.size(), 3U);
  EXPECT_EQ(stamps[0].meta->size, 3U);
  EXPECT_TRUE(stamps[1].is_dir);
  EXPECT_FALSE(stamps[2].present);
  EXPECT_EQ(media_file_status(checks_, paths), (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {false, false}}));

  // Three entries: "a.txt", "folder" and "folder/b". The missing path is left out here because a
  // single refusal ends the walk of the whole set.
  const auto [walked_stamps, check] = capture_file_status(checks_, {paths[0], paths[1]}, true);
  ASSERT_TRUE(std::holds_alternative<std::vector<FileEntry>>(check));
  EXPECT_EQ(std::get<std::vector<FileEntry>>(check).size(), 3U);
  EXPECT_EQ(walked_stamps[0].meta->size, 3U);
  // The refusal of the walk, with the stamps read on their own.
  const auto [stamps2, refused] = capture_file_status(checks_, paths, true);
  EXPECT_EQ(std::get<R>(refused), R{R::Missing{}});
  EXPECT_FALSE(stamps2[2].present);
  EXPECT_TRUE(std::holds_alternative<NoWalk>(capture_file_status(checks_, paths, false).second));
}

// Waits out the real one-second deadline. The hanging path blocks until the request has returned,
// so returning at all shows that the deadline ended the wait.
TEST_F(FileStatusTest, AHangingPathEndsTheRequestAtItsDeadline) {
  const fs::path a = make("a.txt");
  const fs::path hang = make("hang.txt");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The future is captured by value, so that a pool thread still waiting in the hook keeps its
  // state alive. Paths other than the hanging one go straight to lstat.
  set_file_stat_hook_for_testing(checks_, [hang, released](const char* p, struct stat* st) {
    if (hang == p) released.wait();
    return ::lstat(p, st);
  });
  // The walk meets the hanging path first and uses up the whole second. The fallback then finds
  // the deadline passed and returns default stamps without reading, even for a.txt.
  const auto [stamps, check] = capture_file_status(checks_, {hang.string(), a.string()}, true);
  // Comes after the request has returned, and lets the pool thread stuck in the hook finish.
  release->set_value();
  EXPECT_EQ(std::get<R>(check), R{R::Unsupported{}});
  ASSERT_EQ(stamps.size(), 2U);
  EXPECT_FALSE(stamps[0].meta.has_value());
  EXPECT_TRUE(stamps[0].present);
}

// Waits out a real deadline of a fifth of a second.
TEST_F(FileStatusTest, StampsWithoutAnswerAreCountedOnStandardError) {
  const fs::path a = make("a.txt", "ab");
  const fs::path hang = make("hang.txt");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  set_file_stat_hook_for_testing(checks_, [hang, released](const char* p, struct stat* st) {
    if (hang == p) released.wait();
    return ::lstat(p, st);
  });
  ::testing::internal::CaptureStderr();
  // Two paths make two jobs, so the hanging one does not hold up a.txt, which another thread
  // answers. One of two answers is missing, which is the count printed.
  const auto stamps = file_status_within_deadline(checks_, {hang.string(), a.string()},
                                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  const std::string err = ::testing::internal::GetCapturedStderr();
  release->set_value();
  ASSERT_EQ(stamps.size(), 2U);
  // A path without an answer keeps the default stamp: present, not a folder, no metadata.
  EXPECT_EQ(stamps[0], FileStamp{});
  EXPECT_EQ(stamps[1].meta->size, 2U);
  EXPECT_NE(err.find("zorvane: file status unavailable within the deadline for 1 paths"), std::string::npos) << err;
}

// Two stores in one process (as the two-device tests run them) keep their own file checks: a hook
// set on one does not reach the other, and stats hung on every thread of one's pool do not hold
// up the other's.
TEST(FileChecksTest, TwoStoresDoNotShareChecks) {
  testing::TempDir one, two;
  const auto a = testing::open_test_store(one.path());
  const auto b = testing::open_test_store(two.path());
  ASSERT_TRUE(a && b);
  const fs::path file = one.path() / "kept.txt";
  std::ofstream(file) << "abc";
  auto entered = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(FileChecks::kPoolThreads));
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Each thread of the first store's pool counts the latch down and then blocks. ENOENT is
  // answered although the file exists, so the result shows which store the hook served.
  set_file_stat_hook_for_testing(a->file_checks(), [entered, released](const char*, struct stat*) {
    entered->count_down();
    released.wait();
    errno = ENOENT;
    return -1;
  });
  const std::vector<std::string> paths(FileChecks::kPoolThreads, file.string());  // one job per thread
  // Runs on its own thread because the call blocks until the hook is released.
  auto held = std::async(std::launch::async, [&] {
    return file_status_within_deadline(a->file_checks(), paths, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
  // Returns once all the pool threads of the first store are held, so the second store is asked
  // while none of them is free.
  entered->wait();
  const auto other = file_status_within_deadline(b->file_checks(), {file.string()},
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Released before the assertions: on an early return, the destructor of held would wait for the
  // blocked call to reach its deadline.
  release->set_value();
  ASSERT_EQ(other.size(), 1U);
  ASSERT_TRUE(other[0].meta.has_value());
  EXPECT_EQ(other[0].meta->size, 3U);
  EXPECT_EQ(held.get(), std::vector<FileStamp>(paths.size(), FileStamp{false, false, std::nullopt}));
}

TEST(FileStampTest, KeepsTimesThatFitInNanoseconds) {
  struct stat st {};
  st.st_size = 7;
  st.st_mtim.tv_sec = -2;
  st.st_mtim.tv_nsec = 500;
  // -2 s is -2,000,000,000 ns, and 500 ns more give -1,999,999,500: the nanoseconds count forward
  // even before the epoch.
  EXPECT_EQ(file_stamp(st), (FileMeta{7, -1'999'999'500}));
  // About 9.2e15 seconds, which as nanoseconds lie far beyond 64 bits, so the time is left out.
  st.st_mtim.tv_sec = std::numeric_limits<std::int64_t>::max() / 1000;
  EXPECT_EQ(file_stamp(st).mtime, std::nullopt);
}

}  // namespace
}  // namespace zorvane::store
