#include "desktop/paste/auto_clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/media/image.hpp"
#include "platform/clipboard.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "core/store/history/internal/search.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/sync_state.hpp"

namespace zorvane::desktop {
namespace {

using store::HistoryItem;
using store::ItemKindCode;
using A = AutoClipboardAction;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

HistoryItem item_of(ItemKindCode kind, std::int64_t created_at, std::string id = "01J0000000000000000000000A") {
  HistoryItem i;
  i.id = std::move(id);
  i.kind = kind;
  i.created_at = created_at;
  i.is_local = false;
  i.has_local_media = kind == ItemKindCode::Image;
  return i;
}

// ---- the decision ----

TEST(AutoClipboardDecision, RulesApplyInOrder) {
  // A context that lets a fresh item through: syncing since 1000, last local copy at 5000.
  const AutoClipboardContext base{true, 1'000, 5'000, false, 10'000, true};
  struct Case {
    const char* name;
    HistoryItem item;
    AutoClipboardContext context;
    AutoClipboardDecision want;
  };
  auto ctx = [&](auto change) {
    AutoClipboardContext c = base;
    change(c);
    return c;
  };
  auto image = [](std::int64_t at, std::optional<std::uint64_t> size, bool media) {
    HistoryItem i = item_of(ItemKindCode::Image, at);
    i.byte_size = size;
    i.has_local_media = media;
    return i;
  };
  const Case cases[] = {
      {"text written", item_of(ItemKindCode::Text, 9'000), base, {A::Write, {}}},
      {"off comes before not syncing", item_of(ItemKindCode::Text, 9'000),
       ctx([](auto& c) { c.enabled = false, c.syncing = false; }), {A::Skip, "off"}},
      {"not syncing", item_of(ItemKindCode::Text, 9'000), ctx([](auto& c) { c.syncing = false; }),
       {A::Skip, "not syncing"}},
      {"created before syncing began", item_of(ItemKindCode::Text, 999), base, {A::Skip, "history"}},
      {"history comes before stale", item_of(ItemKindCode::Text, 999), ctx([](auto& c) { c.now_ms = 500'000; }),
       {A::Skip, "history"}},
      {"created at the moment syncing began", item_of(ItemKindCode::Text, 6'000),
       ctx([](auto& c) { c.since_ms = 6'000; }), {A::Write, {}}},
      {"older than two minutes", item_of(ItemKindCode::Text, 9'000), ctx([](auto& c) { c.now_ms = 129'001; }),
       {A::Skip, "stale"}},
      {"exactly two minutes old", item_of(ItemKindCode::Text, 9'000), ctx([](auto& c) { c.now_ms = 129'000; }),
       {A::Write, {}}},
      {"more than two minutes ahead of the clock", item_of(ItemKindCode::Text, 130'001), base, {A::Skip, "stale"}},
      {"local copy at the same millisecond", item_of(ItemKindCode::Text, 5'000), base,
       {A::Skip, "local copy is newer"}},
      {"local copy later", item_of(ItemKindCode::Text, 4'000), base, {A::Skip, "local copy is newer"}},
      {"image within a second of a local image", image(6'000, 100, true),
       ctx([](auto& c) { c.last_local_was_image = true; }), {A::Skip, "recent local image"}},
      {"image just over a second after a local image", image(6'001, 100, true),
       ctx([](auto& c) { c.last_local_was_image = true; }), {A::Write, {}}},
      {"text within a second of a local image", item_of(ItemKindCode::Text, 5'001),
       ctx([](auto& c) { c.last_local_was_image = true; }), {A::Write, {}}},
      {"image within a second of a local text", image(5'001, 100, true), base, {A::Write, {}}},
      {"image above 20 MiB", image(9'000, 20'971'521, false), base, {A::Skip, "image too large"}},
      {"image of exactly 20 MiB", image(9'000, 20'971'520, true), base, {A::Write, {}}},
      {"image of unknown size", image(9'000, std::nullopt, true), base, {A::Write, {}}},
      {"image whose media has not arrived", image(9'000, 100, false), base, {A::Wait, {}}},
      {"file list", item_of(ItemKindCode::Files, 9'000), base, {A::Skip, "file"}},
      {"unknown kind", item_of(static_cast<ItemKindCode>(7), 9'000), base, {A::Skip, "file"}},
      // The differences saturate instead of overflowing.
      {"clock at the top, item at the bottom", item_of(ItemKindCode::Text, kMin + 1),
       ctx([](auto& c) { c.now_ms = kMax, c.since_ms = kMin, c.last_local_ms = kMin; }), {A::Skip, "stale"}},
      {"clock at the bottom, item at the top", item_of(ItemKindCode::Text, kMax),
       ctx([](auto& c) { c.now_ms = kMin, c.last_local_ms = kMin; }), {A::Skip, "stale"}},
      {"image far after the oldest local image", image(kMax - 10, 100, true),
       ctx([](auto& c) { c.now_ms = kMax, c.last_local_ms = kMin, c.last_local_was_image = true; }), {A::Write, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_auto_clipboard(c.item, c.context), c.want) << c.name;
  }
}

TEST(AutoClipboardDecision, ChecksBeforeWritingStopWhereTheirPathNeedsThem) {
  const AutoClipboardContext base{true, 1'000, 5'000, false, 10'000, true};
  HistoryItem waiting = item_of(ItemKindCode::Image, 9'000);
  waiting.has_local_media = false;
  // The image's bytes are loaded by then: it is written, never left waiting.
  EXPECT_EQ(decide_auto_clipboard(waiting, base, AutoClipboardCheck::BeforeImageWrite),
            (AutoClipboardDecision{A::Write, {}}));
  HistoryItem big = item_of(ItemKindCode::Image, 9'000);
  big.byte_size = 30'000'000;
  EXPECT_EQ(decide_auto_clipboard(big, base, AutoClipboardCheck::BeforeImageWrite),
            (AutoClipboardDecision{A::Skip, "image too large"}));
  AutoClipboardContext newer = base;
  newer.last_local_ms = 9'000;
  EXPECT_EQ(decide_auto_clipboard(item_of(ItemKindCode::Text, 9'000), newer, AutoClipboardCheck::BeforeTextWrite),
            (AutoClipboardDecision{A::Skip, "local copy is newer"}));
}

// ---- one step against a fake history and a memory clipboard ----

class FakeHistory final : public AutoClipboardStore {
 public:
  std::mutex mutex;
  std::optional<HistoryItem> latest;
  bool latest_fails = false;
  std::optional<store::SyncState> sync;
  bool sync_fails = false;
  std::map<std::string, std::string> texts;
  std::map<std::string, store::CapturedRich> rich;
  std::map<std::string, std::vector<std::uint8_t>> blobs;
  int latest_reads = 0;

  store::StoreResult<std::optional<HistoryItem>> latest_remote_item() override {
    std::lock_guard g(mutex);
    ++latest_reads;
    if (latest_fails) return tl::unexpected(store::StoreError::database("disk I/O error"));
    return latest;
  }
  store::StoreResult<std::optional<store::SyncState>> get_sync_state() override {
    if (sync_fails) return tl::unexpected(store::StoreError::database("database is locked"));
    return sync;
  }
  store::StoreResult<store::ItemContent> item_content(std::string_view id) override {
    store::ItemContent c;
    c.id = std::string(id);
    if (auto it = texts.find(c.id); it != texts.end()) c.text = it->second;
    return c;
  }
  store::StoreResult<std::optional<store::CapturedRich>> item_rich(std::string_view id) override {
    if (auto it = rich.find(std::string(id)); it != rich.end()) return it->second;
    return std::nullopt;
  }
  store::StoreResult<std::optional<std::vector<std::uint8_t>>> read_item_blob(std::string_view id) override {
    if (auto it = blobs.find(std::string(id)); it != blobs.end()) return it->second;
    return std::nullopt;
  }
};

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0x80);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = alpha;
  auto png = media::encode_png(rgba, w, h, std::nullopt, 1);
  EXPECT_TRUE(png.has_value());
  return png ? *png : std::vector<std::uint8_t>{};
}

class AutoClipboardStep : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000'000;

  AutoClipboardStep() {
    history_ = std::make_shared<FakeHistory>();
    history_->sync = store::SyncState{};
    history_->sync->logged_in_at = kNow - 3'600'000;
    clipboard_ = std::make_shared<platform::MemoryClipboard>();
    w_.store = history_;
    w_.lan_join_time = [this] { return lan_join_; };
    w_.write_gate = std::make_shared<std::atomic<bool>>(false);
    w_.enabled = std::make_shared<std::atomic<bool>>(true);
    w_.last_local = std::make_shared<LastLocalCopy>();
    w_.last_local->at_ms = kNow - 60'000;
    w_.flush = [this] {
      ++flushes_;
      if (on_flush_) on_flush_();
    };
    w_.now_ms = [this] { return now_; };
    w_.clipboard = clipboard_;
    w_.write_options.sleep = [](std::chrono::milliseconds) {};
    w_.log = [this](base::LogLevel level, std::string_view line) {
      std::lock_guard g(log_mutex_);
      lines_.push_back(std::string(base::log_level_text(level)) + " " + std::string(line));
    };
  }

  // A remote item created `age` ms ago, made the newest.
  HistoryItem arrive(ItemKindCode kind, std::string id, std::int64_t age = 1'000) {
    HistoryItem i = item_of(kind, now_ - age, std::move(id));
    std::lock_guard g(history_->mutex);
    history_->latest = i;
    return i;
  }
  std::vector<std::string> lines() {
    std::lock_guard g(log_mutex_);
    return lines_;
  }
  std::optional<std::string> clipboard_text() {
    auto writes = clipboard_->writes();
    if (writes.empty()) return std::nullopt;
    for (const auto& e : writes.back().entries) {
      if (e.format == platform::kFormatUnicodeText) return std::string(e.data.begin(), e.data.end());
    }
    return std::string();
  }

  std::shared_ptr<FakeHistory> history_;
  std::shared_ptr<platform::MemoryClipboard> clipboard_;
  AutoClipboardWorker w_;
  std::int64_t now_ = kNow;
  std::optional<std::int64_t> lan_join_;
  int flushes_ = 0;
  std::function<void()> on_flush_;
  std::mutex log_mutex_;
  std::vector<std::string> lines_;
};

std::string utf16_block(std::string_view s) {
  auto b = platform::MemoryClipboard::unicode_text_block(s);
  return std::string(b.begin(), b.end());
}

TEST_F(AutoClipboardStep, WritesTheNewestTextOnceWithItsRichForms) {
  arrive(ItemKindCode::Text, "01J000000000000000000000T1");
  history_->texts["01J000000000000000000000T1"] = "from the laptop";
  history_->rich["01J000000000000000000000T1"] = store::CapturedRich{"<b>from the laptop</b>", std::nullopt};
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(clipboard_text(), utf16_block("from the laptop"));
  ASSERT_EQ(clipboard_->writes().size(), 1u);
  const auto html = clipboard_->register_format("HTML Format");
  bool has_html = false;
  const auto writes = clipboard_->writes();
  for (const auto& e : writes[0].entries) has_html = has_html || e.format == html;
  EXPECT_TRUE(has_html);
  EXPECT_EQ(flushes_, 1);
  EXPECT_FALSE(w_.write_gate->load());
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO auto clipboard: 01J000000000000000000000T1 written"});

  // A second notice for the same newest item does nothing.
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(clipboard_->writes().size(), 1u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(AutoClipboardStep, WhatWasInTheHistoryAtTheStartIsNeverWritten) {
  arrive(ItemKindCode::Text, "01J000000000000000000000P1", 10);
  history_->texts["01J000000000000000000000P1"] = "there before the start";
  mark_present_items_handled(w_);
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_TRUE(clipboard_->writes().empty());
  EXPECT_TRUE(lines().empty());

  now_ += 1'000;
  arrive(ItemKindCode::Text, "01J000000000000000000000P2", 10);
  history_->texts["01J000000000000000000000P2"] = "after the start";
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(clipboard_text(), utf16_block("after the start"));
}

TEST_F(AutoClipboardStep, AnOlderItemIsNeverLookedAtOnceANewerOneWasHandled) {
  auto newer = arrive(ItemKindCode::Files, "01J000000000000000000000F2", 500);
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO auto clipboard: 01J000000000000000000000F2 skipped (file)"});
  // Same time, smaller id; then an id that is a prefix of the handled one.
  for (std::string id : {"01J000000000000000000000F1", "01J000000000000000000000F"}) {
    HistoryItem older = newer;
    older.id = id;
    older.kind = ItemKindCode::Text;
    history_->latest = older;
    history_->texts[id] = "older";
    EXPECT_FALSE(auto_clipboard_step(w_));
  }
  EXPECT_TRUE(clipboard_->writes().empty());
  EXPECT_EQ(lines().size(), 1u);
  // Same time and a greater id is newer.
  HistoryItem later = newer;
  later.id = "01J000000000000000000000F3";
  history_->latest = later;
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AutoClipboardStep, SkipsAreLoggedOnceAndMarkTheItemHandled) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"switched off", [&] { w_.enabled->store(false); }, "skipped (off)"},
      {"no account and no group", [&] { history_->sync.reset(); }, "skipped (not syncing)"},
      {"the sync state cannot be read", [&] { history_->sync_fails = true; }, "skipped (not syncing)"},
      {"signed in after the item was made", [&] { history_->sync->logged_in_at = now_; }, "skipped (history)"},
      {"joined a group after the item was made, without an account",
       [&] { history_->sync.reset(), lan_join_ = now_; }, "skipped (history)"},
      {"the group decides before the account",
       [&] { history_->sync->logged_in_at = kNow - 10'000'000, lan_join_ = now_; }, "skipped (history)"},
      {"a local copy after it", [&] { w_.last_local->at_ms = now_; }, "skipped (local copy is newer)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history_->sync = store::SyncState{};
    history_->sync->logged_in_at = kNow - 3'600'000;
    history_->sync_fails = false;
    lan_join_.reset();
    w_.enabled->store(true);
    w_.last_local->at_ms = kNow - 60'000;
    now_ += 10'000;
    const std::string id = "01J00000000000000000000S" + std::to_string(10 + n++);
    arrive(ItemKindCode::Text, id);
    history_->texts[id] = "text";
    c.arrange();
    EXPECT_FALSE(auto_clipboard_step(w_));
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back(), "INFO auto clipboard: " + id + " " + c.message);
    EXPECT_EQ(w_.last_done, (AutoClipboardMark{now_ - 1'000, id}));
  }
  EXPECT_EQ(lines().size(), std::size(cases));
  EXPECT_TRUE(clipboard_->writes().empty());
}

TEST_F(AutoClipboardStep, ALocalCopyCaughtByTheFlushWins) {
  for (auto kind : {ItemKindCode::Text, ItemKindCode::Image}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string id = kind == ItemKindCode::Text ? "01J000000000000000000000L1" : "01J000000000000000000000L2";
    now_ += 10'000;
    auto item = arrive(kind, id);
    history_->texts[id] = "text";
    history_->blobs[id] = png_of(2, 2, 255);
    // The watcher stores a capture made while the item was being written.
    on_flush_ = [&, at = item.created_at + 5] {
      std::lock_guard g(w_.last_local->mutex);
      w_.last_local->at_ms = at;
    };
    EXPECT_FALSE(auto_clipboard_step(w_));
    EXPECT_EQ(lines().back(), "INFO auto clipboard: " + id + " skipped (local copy is newer)");
    EXPECT_FALSE(w_.write_gate->load());
  }
  EXPECT_TRUE(clipboard_->writes().empty());
}

TEST_F(AutoClipboardStep, FailedWritesAreLoggedAndNotRetried) {
  const std::vector<std::uint8_t> oversized(20'971'521, 0);
  struct Case {
    const char* name;
    ItemKindCode kind;
    std::function<void(const std::string&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"text without a body", ItemKindCode::Text, [](const std::string&) {}, "write failed: text unavailable"},
      {"image without its file", ItemKindCode::Image, [](const std::string&) {}, "write failed: original unavailable"},
      {"image file larger than its recorded size", ItemKindCode::Image,
       [&](const std::string& id) { history_->blobs[id] = oversized; }, "write failed: image too large"},
      {"image file that is no PNG", ItemKindCode::Image,
       [&](const std::string& id) { history_->blobs[id] = {1, 2, 3, 4}; }, "write failed: invalid_image"},
      {"the clipboard refuses the write", ItemKindCode::Text,
       [&](const std::string& id) {
         history_->texts[id] = "text";
         clipboard_->fail_next_write(platform::PlatformError::clipboard("connection lost"));
       },
       "write failed: " + platform::PlatformError::clipboard("connection lost").message()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 10'000;
    const std::string id = "01J00000000000000000000W" + std::to_string(10 + n++);
    arrive(c.kind, id);
    c.arrange(id);
    EXPECT_FALSE(auto_clipboard_step(w_));
    EXPECT_EQ(lines().back(), "INFO auto clipboard: " + id + " " + c.message);
    EXPECT_FALSE(w_.write_gate->load());
    // Handled: the next notice does not try it again.
    EXPECT_FALSE(auto_clipboard_step(w_));
    EXPECT_EQ(lines().size(), static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(clipboard_->writes().empty());
}

TEST_F(AutoClipboardStep, AnImageWaitsSilentlyForItsMediaThenIsWritten) {
  const std::string id = "01J000000000000000000000I1";
  auto item = arrive(ItemKindCode::Image, id, 3'000);
  history_->latest->has_local_media = false;
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(w_.last_done.has_value());

  // The download lands; a translucent picture also gets its bitmap on white.
  const auto png = png_of(3, 2, 0x40);
  history_->blobs[id] = png;
  history_->latest->has_local_media = true;
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO auto clipboard: " + id + " written"});
  ASSERT_EQ(clipboard_->writes().size(), 1u);
  bool has_png = false;
  const auto writes = clipboard_->writes();
  for (const auto& e : writes[0].entries) has_png = has_png || e.data == png;
  EXPECT_TRUE(has_png);
  EXPECT_EQ(w_.last_done, (AutoClipboardMark{item.created_at, id}));
}

TEST_F(AutoClipboardStep, ABusyClipboardLeavesTheItemForLater) {
  arrive(ItemKindCode::Text, "01J000000000000000000000B1");
  history_->texts["01J000000000000000000000B1"] = "after the paste";
  w_.write_gate->store(true);  // a paste holds it
  EXPECT_TRUE(auto_clipboard_step(w_));
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(w_.last_done.has_value());
  EXPECT_TRUE(w_.write_gate->load());
  EXPECT_TRUE(clipboard_->writes().empty());

  w_.write_gate->store(false);
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(clipboard_text(), utf16_block("after the paste"));
}

TEST_F(AutoClipboardStep, AFailedReadIsAWarningAndNothingMore) {
  arrive(ItemKindCode::Text, "01J000000000000000000000R1");
  history_->latest_fails = true;
  EXPECT_FALSE(auto_clipboard_step(w_));
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN auto clipboard: read failed: " +
                                              store::StoreError::database("disk I/O error").message()});
  EXPECT_FALSE(w_.last_done.has_value());
}

// ---- the thread ----

class AutoClipboardThread : public AutoClipboardStep {
 protected:
  template <class F>
  static bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  int reads() {
    std::lock_guard g(history_->mutex);
    return history_->latest_reads;
  }
  shell::ManualWaitClock clock_;
  std::shared_ptr<WakeChannel> wake_ = std::make_shared<WakeChannel>();
};

TEST_F(AutoClipboardThread, ABurstOfNoticesIsOneStepAndTheThreadEndsWithItsSenders) {
  auto sender = std::make_unique<WakeChannel::Sender>(wake_);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender->send());
  sender.reset();
  run_auto_clipboard_thread(w_, *wake_, clock_);  // returns: every sender is gone
  EXPECT_EQ(reads(), 1);
}

TEST_F(AutoClipboardThread, ABusyClipboardIsTriedAgainWithin300Ms) {
  arrive(ItemKindCode::Text, "01J000000000000000000000B2");
  history_->texts["01J000000000000000000000B2"] = "later";
  w_.write_gate->store(true);
  auto sender = std::make_unique<WakeChannel::Sender>(wake_);
  std::thread worker([&] { run_auto_clipboard_thread(w_, *wake_, clock_); });
  ASSERT_TRUE(sender->send());
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1 && reads() == 1; }));
  w_.write_gate->store(false);
  const auto calls = clock_.wait_calls();
  clock_.advance(std::chrono::milliseconds(299));
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1 && clock_.wait_calls() > calls; }));
  EXPECT_EQ(reads(), 1);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(eventually([&] { return clipboard_->writes().size() == 1; }));
  sender.reset();
  worker.join();
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO auto clipboard: 01J000000000000000000000B2 written"});
}

}  // namespace
}  // namespace zorvane::desktop
