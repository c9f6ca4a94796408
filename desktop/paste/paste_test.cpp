#include "desktop/paste/paste.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "base/png.hpp"
#include "core/store/media/file_status.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/rich.hpp"
#include "platform/apps.hpp"

namespace zorvane::desktop {
namespace {

namespace fs = std::filesystem;
namespace sql = store::sql;
using ipc::PasteFailure;

constexpr const char* kText = "01HZZZZZZZZZZZZZZZZZZZZZ01";
constexpr const char* kBare = "01HZZZZZZZZZZZZZZZZZZZZZ02";
constexpr const char* kImage = "01HZZZZZZZZZZZZZZZZZZZZZ03";
constexpr const char* kNoBlob = "01HZZZZZZZZZZZZZZZZZZZZZ04";
constexpr const char* kHuge = "01HZZZZZZZZZZZZZZZZZZZZZ05";
constexpr const char* kFiles = "01HZZZZZZZZZZZZZZZZZZZZZ06";
constexpr const char* kRemote = "01HZZZZZZZZZZZZZZZZZZZZZ07";
constexpr const char* kGone = "01HZZZZZZZZZZZZZZZZZZZZZ08";
constexpr const char* kEmpty = "01HZZZZZZZZZZZZZZZZZZZZZ09";

class BuildPastePayload : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    conn_ = raw_conn();
    ASSERT_TRUE(conn_);
    store::testing::insert_fixture_item(*conn_, {kText, "hello"});
    exec("INSERT INTO item_rich (item_id, html, rtf) VALUES (?1, '<b>hello</b>', NULL)", kText);
    insert(kBare, 1, std::nullopt, 0, std::nullopt);
    insert(kImage, 2, std::string("blobs/") + kImage + ".png", 0, std::nullopt);
    write_png(kImage, 2, 2);
    insert(kNoBlob, 2, std::string("blobs/") + kNoBlob + ".png", 0, std::nullopt);
    insert(kHuge, 2, std::string("blobs/") + kHuge + ".png", 0, std::nullopt);
    write_png(kHuge, 20'000, 10);
    here_ = (dir_.path() / "here.txt").string();
    std::ofstream(here_) << "x";
    fs::create_directory(dir_.path() / "folder");
    folder_ = (dir_.path() / "folder").string();
    insert(kFiles, 3, std::nullopt, 0, here_ + "\r\n" + folder_);
    add_file(kFiles, 0, here_, "here.txt", false);
    add_file(kFiles, 1, folder_, "folder", false);  // found to be a folder
    insert(kRemote, 3, std::nullopt, 1, "/remote/a");
    add_file(kRemote, 0, "/remote/a", "a", false);
    insert(kGone, 3, std::nullopt, 0, "many");
    for (int i = 0; i < 30; ++i) {
      const bool missing = i >= 5;
      add_file(kGone, i, missing ? "/nonexistent/f" + std::to_string(i) : here_, "f" + std::to_string(i), false);
    }
    insert(kEmpty, 3, std::nullopt, 0, std::nullopt);
  }

  template <class... A>
  void exec(const char* sql, const A&... args) {
    auto r = conn_->execute(sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void insert(const char* id, int kind, std::optional<std::string> blob, int origin, std::optional<std::string> text) {
    exec("INSERT INTO items (id, last_used_at, created_at, kind, category, size, char_count, origin, hash, device_id, "
         "blob_path, preview) VALUES (?1, 1, 1, ?2, ?2, 0, 0, ?3, ?4, '01HZZZZZZZZZZZZZZZZZZZZZZZ', ?5, '')",
         std::string(id), kind, origin, sql::Blob(std::string_view(id)), blob);
    if (text) {
      exec("INSERT INTO item_bodies (item_rowid, text, fts_chars) VALUES (?1, ?2, NULL)", conn_->last_insert_rowid(), *text);
    }
  }
  void add_file(const char* id, int ord, const std::string& path, const std::string& name, bool dir) {
    exec("INSERT INTO item_files (item_id, ord, path, name, is_dir) VALUES (?1, ?2, ?3, ?4, ?5)", std::string(id), ord,
         path, name, dir ? 1 : 0);
  }
  void write_png(const char* id, std::uint32_t w, std::uint32_t h) {
    fs::create_directories(dir_.path() / "blobs");
    const auto png = base::encode_rgba_png(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xFF));
    ASSERT_TRUE(png);
    png_[id] = *png;
    std::ofstream(dir_.path() / "blobs" / (std::string(id) + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }

  std::unique_ptr<sql::Connection> conn_;
  std::map<std::string, std::vector<std::uint8_t>> png_;
  std::string here_;
  std::string folder_;
};

TEST_F(BuildPastePayload, EachKindAndEachRefusal) {
  ipc::FileMissing gone;
  for (int i = 5; i < 25; ++i) gone.names.push_back("f" + std::to_string(i));
  gone.count = 25;
  struct Case {
    const char* name;
    std::string id;
    bool plain;
    tl::expected<PastePayload, PasteFailure> expected;
  };
  const std::vector<Case> cases = {
      {"text with its rich forms", kText, false, PasteText{"hello", store::CapturedRich{"<b>hello</b>", std::nullopt}}},
      {"plain text drops them", kText, true, PasteText{"hello", std::nullopt}},
      {"a text without a body pastes empty", kBare, false, PasteText{"", std::nullopt}},
      {"image", kImage, false, PasteImage{png_[kImage]}},
      {"image as plain text", kImage, true, tl::unexpected(PasteFailure{ipc::PlainUnsupported{}})},
      {"image whose blob was deleted", kNoBlob, false, tl::unexpected(PasteFailure{ipc::MediaMissing{}})},
      {"image of 20,000 x 10 pixels", kHuge, false, tl::unexpected(PasteFailure{ipc::MediaMissing{}})},
      {"files, a folder found as one", kFiles, false, PasteFiles{{{here_, false}, {folder_, true}}}},
      {"files as plain text: the paths", kFiles, true, PasteText{here_ + "\r\n" + folder_, std::nullopt}},
      {"files from another device never downloaded", kRemote, false, tl::unexpected(PasteFailure{ipc::MediaMissing{}})},
      {"the same asked as plain text", kRemote, true, tl::unexpected(PasteFailure{ipc::MediaMissing{}})},
      {"25 of 30 files missing", kGone, false, tl::unexpected(PasteFailure{gone})},
      {"a file item without entries", kEmpty, false, tl::unexpected(PasteFailure{ipc::ItemMissing{}})},
      {"no such item", "01HZZZZZZZZZZZZZZZZZZZZZ99", false, tl::unexpected(PasteFailure{ipc::ItemMissing{}})},
  };
  for (const auto& c : cases) EXPECT_EQ(build_paste_payload(*store_, c.id, c.plain), c.expected) << c.name;
}

TEST(PastePayloadFromItem, AnUnansweredPathCountsAsPresent) {
  store::ItemContent content;
  content.kind = store::ItemKindCode::Files;
  content.files = {{"/a", "a", false}, {"/b", "b", true}, {"/c", "c", false}};
  store::FileChecks checks;
  const auto entries = paste_payload_from_item(checks, content, [](const std::vector<std::string>&) {
    return std::vector<PathStatus>{{false, false}};  // the deadline passed after the first
  });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].present);
  EXPECT_TRUE(entries[1].present);
  EXPECT_TRUE(entries[1].is_dir);
  EXPECT_TRUE(entries[2].present);
}

// Waits out the pool's one-second deadline for the hanging path.
TEST(PastePayloadFromItem, TheDefaultCheckAsksThePoolAndDoesNotWaitForAHungPath) {
  store::testing::TempDir dir;
  const fs::path file = dir.path() / "file.txt";
  const fs::path folder = dir.path() / "folder";
  const fs::path hang = dir.path() / "hang.txt";
  std::ofstream(file) << "x";
  std::ofstream(hang) << "x";
  fs::create_directory(folder);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  store::FileChecks checks;
  store::set_file_stat_hook_for_testing(checks, [hang, released](const char* p, struct stat* st) {
    if (hang == p) released.wait();
    return ::lstat(p, st);
  });
  store::ItemContent content;
  content.kind = store::ItemKindCode::Files;
  content.files = {{file.string(), "file.txt", false},
                   {(dir.path() / "gone").string(), "gone", false},
                   {folder.string(), "folder", false},
                   {hang.string(), "hang.txt", false}};
  const auto entries = paste_payload_from_item(checks, content);
  release->set_value();
  ASSERT_EQ(entries.size(), 4u);
  const std::vector<std::pair<bool, bool>> expected = {{true, false}, {false, false}, {true, true}, {true, false}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(std::make_pair(entries[i].present, entries[i].is_dir), expected[i]) << content.files[i].name;
  }
}

TEST(ClipboardPayloadFor, ImagesGetTheirBitmapsAndOnlyTranslucentOnesTheWhiteOne) {
  std::vector<std::uint8_t> opaque(4 * 4, 0xFF);
  std::vector<std::uint8_t> translucent = opaque;
  translucent[7] = 0x80;
  for (const auto& [pixels, dib] : {std::pair{opaque, false}, std::pair{translucent, true}}) {
    const auto png = base::encode_rgba_png(2, 2, pixels);
    ASSERT_TRUE(png);
    const auto out = clipboard_payload_for(PasteImage{*png}, false);
    ASSERT_TRUE(out);
    const auto& image = std::get<platform::ImagePayload>(*out);
    EXPECT_EQ(image.png, *png);
    EXPECT_TRUE(image.dibv5);
    EXPECT_EQ(image.dib.has_value(), dib);
  }
  const auto broken = clipboard_payload_for(PasteImage{{0x89, 'P', 'N', 'G'}}, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "invalid_image");
}

TEST(RejectedPasteStatus, RefusalsBecomeResultsOthersStayErrors) {
  const ipc::FileMissing files{{"a"}, 3};
  const std::vector<std::pair<PasteFailure, std::optional<ipc::PasteReject>>> cases = {
      {{ipc::ItemMissing{}}, ipc::PasteReject{ipc::ItemMissing{}}},
      {{ipc::MediaMissing{}}, ipc::PasteReject{ipc::MediaMissing{}}},
      {{ipc::PlainUnsupported{}}, ipc::PasteReject{ipc::PlainUnsupported{}}},
      {{files}, ipc::PasteReject{files}},
      {{ipc::FailPayloadUnreadable{"io error: x"}}, std::nullopt},
      {{ipc::FailBusy{}}, std::nullopt},
      {{ipc::FailCancelled{}}, std::nullopt},
      {{ipc::FailInternal{"x"}}, std::nullopt},
  };
  for (const auto& [failure, reject] : cases) {
    const auto status = rejected_paste_status(failure, 7);
    ASSERT_EQ(status.has_value(), reject.has_value());
    if (status) {
      EXPECT_EQ(*status, (ipc::PasteResult{ipc::PasteStatus::Rejected, reject, std::nullopt, 7}));
    }
  }
}

TEST(PasteFailedNotification, WordingFollowsTheMessage) {
  using K = platform::PasteOutcome::Kind;
  const std::vector<std::tuple<platform::PasteOutcome, std::optional<std::string>, std::optional<std::string>>> cases = {
      {{K::Pasted, ""}, std::nullopt, std::nullopt},
      {{K::Failed, "clipboard error: x"}, "Paste failed, please try again", "粘贴失败，请重试"},
      {{K::CopiedOnly, "Accessibility permission missing"},
       "Copied to clipboard. Grant Accessibility permission to enable auto-paste.", "已复制到剪贴板。授予辅助功能权限后可自动粘贴"},
      {{K::CopiedOnly, "AXIsProcessTrusted returned false"},
       "Copied to clipboard. Grant Accessibility permission to enable auto-paste.", "已复制到剪贴板。授予辅助功能权限后可自动粘贴"},
      {{K::CopiedOnly, "secure_input is on"},
       "Copied to clipboard. Secure Input is active — paste manually.", "已复制到剪贴板。当前处于安全输入模式，请手动粘贴"},
      {{K::CopiedOnly, "target window belongs to an elevated process (UIPI blocked); copied to clipboard only"},
       "Copied to clipboard. Target window is elevated — paste manually.", "已复制到剪贴板。目标窗口为管理员权限，请手动粘贴"},
      {{K::CopiedOnly, "PORTAL_DENIED"},
       "Copied to clipboard. Auto-paste wasn't allowed — press Ctrl+V.", "已复制到剪贴板。未允许自动粘贴，请按 Ctrl+V"},
      {{K::CopiedOnly, "target window is closed or invalid; copied to clipboard only"},
       "Copied to clipboard. Target window is no longer available — paste manually.", "已复制到剪贴板。原目标窗口已关闭，请手动粘贴"},
      {{K::CopiedOnly, "SendInput was blocked by the system; copied to clipboard only"},
       "Copied to clipboard — paste manually", "已复制到剪贴板，请手动粘贴"},
  };
  for (const auto& [outcome, english, chinese] : cases) {
    EXPECT_EQ(paste_failed_notification_text(outcome, true), english) << outcome.message;
    EXPECT_EQ(paste_failed_notification_text(outcome, false), chinese) << outcome.message;
  }
}

}  // namespace
}  // namespace zorvane::desktop
