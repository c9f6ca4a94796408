// The paste command on the memory shell: a shown panel with a captured target, the memory
// clipboard and desktop as the paste's services, and the onboarding window watching for the
// notice. Each call gets exactly one answer and exactly one `paste_finished`.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "desktop/panel/hotkey_flow.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/panel/panel_test_support.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/windows/window_requests.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/memory/memory_paste_input.hpp"
#include "platform/readers.hpp"

namespace zorvane::desktop::ipc {
namespace {

using desktop::testing::PanelApp;
using desktop::testing::ProcessLog;

constexpr platform::WindowId kTarget = 0x400001;
constexpr const char* kItem = "01HZZZZZZZZZZZZZZZZZZZZZ01";
constexpr const char* kOther = "01HZZZZZZZZZZZZZZZZZZZZZ02";
constexpr const char* kMissing = "01HZZZZZZZZZZZZZZZZZZZZZ99";

struct Replies {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Reply> got;
};

class PasteCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    AppServices born_with;
    born_with.paste = PasteServices{clipboard_, input_};
    p_ = std::make_unique<PanelApp>(dir_.path(), "test.panel", std::move(born_with));
    ASSERT_TRUE(init_panel(p_->app_, *p_->panel_));
    install_panel_window_handler(p_->app_, *p_->panel_);
    services_->onboarding_phase.set(std::make_shared<OnboardingPhase>());
    services_->state.set(p_->state_);
    services_->panel.set(p_->panel_);
    install_command_runtime(p_->app_, *services_, 2, 2);
    auto conn = store::sql::Connection::open(dir_.path() / store::kDatabaseFileName, store::sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    store::testing::insert_fixture_item(**conn, {kItem, "pasted text", 1'700'000'000'000});
    store::testing::insert_fixture_item(**conn, {kOther, "newest", 1'800'000'000'000});
    input_->windows().add_window(kTarget, {77, 0x400000, true, false});
    input_->windows().set_active(kTarget);
    onboarding_ = p_->on_main([&] {
      (void)p_->app_->window("onboarding");
      return p_->probe_->windows->window("onboarding");
    });
    p_->on_main([&] {
      p_->app_->window("onboarding")->add_script_listener([scripts = scripts_](std::string_view s) {
        std::lock_guard g(scripts->mutex);
        scripts->texts.emplace_back(s);
      });
    });
    mark_ = ProcessLog::mark();
  }
  void TearDown() override {
    if (auto rt = services_->runtime.get()) rt->shutdown();
    p_.reset();
  }

  // Shows the panel for the target (none: the window focused at the show was none of another
  // program's); its epoch.
  std::uint64_t show(std::optional<platform::PasteTarget> target = platform::PasteTarget{kTarget, 77, 0x400000}) {
    TriggerJob job;
    job.app = p_->app_;
    job.panel = p_->panel_;
    job.source = "hotkey";
    job.is_hotkey = true;
    job.epoch = p_->status_->epoch_mirror();
    job.paste_target = target;
    job.anchor = PanelAnchor{PanelAnchor::Kind::Mouse, {}};
    p_->on_main([job]() mutable { toggle_panel(std::move(job)); });
    EXPECT_TRUE(desktop::testing::eventually([&] { return p_->status_->copy().visible; }));
    return p_->status_->copy().epoch;
  }

  // Calls paste from the panel and waits for its answer.
  std::vector<Reply> paste(const std::string& args, Replies& replies) {
    const bool handled = p_->on_main([&] {
      return handle_invoke(services_, p_->app_, Call{"paste", "panel", Payload(json::parse(args).value()), [&replies](Reply r) {
                                            std::lock_guard g(replies.mutex);
                                            replies.got.push_back(std::move(r));
                                            replies.cv.notify_all();
                                          }});
    });
    EXPECT_TRUE(handled);
    std::unique_lock lock(replies.mutex);
    replies.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !replies.got.empty(); });
    return replies.got;
  }
  std::vector<Reply> paste(const std::string& args) {
    Replies replies;
    auto got = paste(args, replies);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second answer would have come by now
    std::lock_guard g(replies.mutex);
    return replies.got;
  }
  // The details of the `paste_finished` DOM events the onboarding page was told to dispatch; a
  // script of another form is kept whole, so that it fails the comparison.
  std::vector<std::string> finished() {
    constexpr std::string_view head = "window.dispatchEvent(new CustomEvent('paste_finished', {detail: ";
    constexpr std::string_view tail = "}));";
    std::vector<std::string> out;
    std::lock_guard g(scripts_->mutex);
    for (auto& s : scripts_->texts) {
      const bool framed = s.starts_with(head) && s.ends_with(tail) && s.size() >= head.size() + tail.size();
      out.push_back(framed ? s.substr(head.size(), s.size() - head.size() - tail.size()) : s);
    }
    scripts_->texts.clear();
    for (const auto& [name, payload] : onboarding_->page_events()) {
      if (name == "paste_finished") out.push_back("shell event " + payload);  // the page does not listen there
    }
    onboarding_->clear_page_events();
    return out;
  }
  bool logged(const std::string& line) { return ProcessLog::contains(mark_, line); }
  std::optional<std::string> clipboard_text() {
    if (!clipboard_->open()) return std::nullopt;
    auto t = platform::read_clipboard_text(*clipboard_);
    clipboard_->close();
    return t;
  }

  store::testing::TempDir dir_;
  std::shared_ptr<Services> services_ = std::make_shared<Services>();
  std::unique_ptr<PanelApp> p_;
  std::shared_ptr<platform::MemoryClipboard> clipboard_ = std::make_shared<platform::MemoryClipboard>();
  std::shared_ptr<platform::MemoryPasteInput> input_ = std::make_shared<platform::MemoryPasteInput>();
  std::shared_ptr<shell::MemoryWindow> onboarding_;
  struct Scripts {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();
  std::uintmax_t mark_ = 0;
};

TEST_F(PasteCommand, RefusalsBeforeThePaste) {
  const std::uint64_t epoch = show();
  struct Case {
    std::string args;
    std::string reply;
    std::string log;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","plain":false})", R"({"kind":"cancelled"})", "WARN paste(a) rejected: no epoch",
       R"({"itemId":"a","requestedEpoch":null,"error":{"kind":"cancelled"}})"},
      {R"({"id":"a","plain":false,"epoch":99})", R"({"kind":"cancelled"})",
       "WARN paste(a) rejected: stale or hidden panel (frontend epoch 99)",
       R"({"itemId":"a","requestedEpoch":99,"error":{"kind":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    const auto replies = paste(c.args);
    ASSERT_EQ(replies.size(), 1u) << c.args;
    EXPECT_EQ(replies[0], (Reply{false, c.reply})) << c.args;
    EXPECT_TRUE(logged(c.log)) << c.log;
    EXPECT_EQ(finished(), std::vector<std::string>{c.detail});
  }
  EXPECT_TRUE(clipboard_->writes().empty());
  EXPECT_TRUE(p_->status_->copy().visible);

  // Another paste in flight: busy, and the flag stays with its owner.
  p_->state_->paste_lock()->store(true);
  const auto busy = paste(R"({"id":"a","plain":false,"epoch":)" + std::to_string(epoch) + "}");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0], (Reply{false, R"({"kind":"busy"})"}));
  EXPECT_TRUE(logged("WARN paste(a) rejected: another paste is in flight"));
  EXPECT_TRUE(p_->state_->paste_lock()->load());
  EXPECT_EQ(finished().size(), 1u);
}

TEST_F(PasteCommand, APasteWritesTypesAndReports) {
  const std::uint64_t epoch = show();
  const auto replies = paste(std::string(R"({"id":")") + kItem + R"(","plain":false,"epoch":)" + std::to_string(epoch) + "}");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Reply{true, R"({"status":"ok","epoch":)" + std::to_string(epoch + 1) + "}"}));
  EXPECT_TRUE(logged("INFO paste command completed: status=Ok, stayed_open=false"));
  EXPECT_EQ(clipboard_text(), "pasted text");
  EXPECT_FALSE(input_->sent_keys().empty());
  EXPECT_FALSE(p_->status_->copy().visible);
  EXPECT_FALSE(p_->state_->paste_lock()->load());
  EXPECT_EQ(finished(), std::vector<std::string>{std::string(R"({"itemId":")") + kItem + R"(","requestedEpoch":)" +
                                                  std::to_string(epoch) + R"(,"result":{"status":"ok","epoch":)" +
                                                  std::to_string(epoch + 1) + "}}"});
}

TEST_F(PasteCommand, ARefusedKeystrokeLeavesTheClipboardAndNotifies) {
  const std::uint64_t epoch = show();
  input_->block_keys("BadAccess");
  const auto replies = paste(std::string(R"({"id":")") + kItem + R"(","plain":true,"text":"edited","epoch":)" +
                             std::to_string(epoch) + "}");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Reply{true, R"({"status":"copied_only","message":"SendInput was blocked by the system; )"
                                     R"(copied to clipboard only","epoch":)" + std::to_string(epoch + 1) + "}"}));
  EXPECT_TRUE(logged("INFO paste command completed: status=CopiedOnly, stayed_open=false"));
  EXPECT_EQ(clipboard_text(), "edited");
  EXPECT_EQ(p_->notifier_->shown(),
            (std::vector<std::pair<std::string, std::string>>{{"Zorvane", "Copied to clipboard — paste manually"}}));
  EXPECT_EQ(finished().size(), 1u);
}

// The onboarding's paste practice pastes into the program's own window, so it copies only; the
// page then shows the item pasted into its practice field, and no notice says to paste by hand.
TEST_F(PasteCommand, ThePastePracticeCopiesOnlyWithoutANotice) {
  struct Case {
    const char* name;
    std::optional<std::string> phase;
    bool target;
    bool notice;
  };
  const std::vector<Case> cases = {
      {"the practice, from the onboarding window", "paste", false, false},
      {"no onboarding: a show without a target", std::nullopt, false, true},
      {"the summon step: not yet the practice", "summon", false, true},
      // Last: the keystroke stays refused from here on.
      {"the practice, pasted into another program that refused the keystroke", "paste", true, true},
  };
  for (const auto& c : cases) {
    services_->onboarding_phase.get()->set(c.phase);
    const std::size_t notices = p_->notifier_->shown().size();
    if (c.target) input_->block_keys("BadAccess");
    const std::uint64_t epoch = show(c.target ? std::optional(platform::PasteTarget{kTarget, 77, 0x400000}) : std::nullopt);
    const auto replies = paste(std::string(R"({"id":")") + kItem + R"(","plain":false,"epoch":)" + std::to_string(epoch) + "}");
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_TRUE(replies[0].ok && replies[0].json.find(R"("status":"copied_only")") != std::string::npos) << c.name << replies[0].json;
    EXPECT_EQ(clipboard_text(), "pasted text") << c.name;
    EXPECT_EQ(p_->notifier_->shown().size() - notices, c.notice ? 1u : 0u) << c.name;
    EXPECT_EQ(finished().size(), 1u) << c.name;
  }
}

TEST_F(PasteCommand, AMissingItemIsRejectedAndTheListRefreshed) {
  const std::uint64_t epoch = show();
  p_->memory_window_->clear_page_events();
  const auto replies = paste(std::string(R"({"id":")") + kMissing + R"(","plain":false,"epoch":)" + std::to_string(epoch) + "}");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Reply{true, R"({"status":"rejected","reject":{"code":"item_missing"},"epoch":)" +
                                         std::to_string(epoch) + "}"}));
  EXPECT_TRUE(logged(std::string("WARN paste(") + kMissing + ") rejected before pasting"));
  EXPECT_TRUE(clipboard_->writes().empty());
  EXPECT_TRUE(p_->status_->copy().visible);
  bool refreshed = false;
  for (const auto& [name, payload] : p_->memory_window_->page_events()) {
    if (name == "items_changed" && payload == std::string(R"({"topId":")") + kOther + "\"}") refreshed = true;
  }
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(finished().size(), 1u);
}

// An item whose stored text the history cannot read: nothing is written, the page learns that the
// item cannot be read (not that the paste may be tried again), and the log says why.
TEST_F(PasteCommand, AnItemWhoseTextCannotBeReadIsRefusedAndTheLogSaysWhy) {
  {
    auto conn = store::sql::Connection::open(dir_.path() / store::kDatabaseFileName, store::sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    // Text of another storage class than the store writes: its column read refuses it.
    auto r = (*conn)->execute("UPDATE item_bodies SET text = X'A5A5' WHERE item_rowid = (SELECT rowid FROM items WHERE id = ?1)",
                              std::string(kItem));
    ASSERT_TRUE(r) << r.error().message();
  }
  const std::string why = "database error: invalid column type Blob at index 1, name text (expected Text)";
  const std::uint64_t epoch = show();
  const auto replies = paste(std::string(R"({"id":")") + kItem + R"(","plain":false,"epoch":)" + std::to_string(epoch) + "}");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Reply{false, R"({"kind":"payload_unreadable","message":")" + why + R"("})"})) << replies[0].json;
  EXPECT_TRUE(logged(std::string("WARN paste(") + kItem + ") rejected before pasting: the item cannot be read: " + why));
  EXPECT_TRUE(clipboard_->writes().empty());
  EXPECT_TRUE(p_->notifier_->shown().empty());
  EXPECT_EQ(finished(), std::vector<std::string>{std::string(R"({"itemId":")") + kItem + R"(","requestedEpoch":)" +
                                                  std::to_string(epoch) + R"(,"error":{"kind":"payload_unreadable"}})"});
}

}  // namespace
}  // namespace zorvane::desktop::ipc
