/*
 * Sends calls through handle_invoke on a memory shell and checks when each reply comes, how often
 * and with what JSON. The fixture puts asynchronous tasks in a queue of its own, so a test can
 * tell replies sent before handle_invoke returned from those sent by a task. Most tests go through
 * call() or one(), which drain that queue; the last two build their Call by hand, to use empty
 * services or to look at the panel page at the moment of the reply. The fixture has no run-time
 * for asynchronous bodies, so a command that has such a body ends in a refusal once its values are
 * read.
 */
#include "desktop/ipc/dispatch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>

#include "core/store/test_support.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/ipc/shell_commands.hpp"
#include "desktop/windows/window_requests.hpp"
#include "desktop/hotkeys/extra_hotkeys.hpp"
#include "desktop/app/lib.hpp"
#include "desktop/panel/panel_handle.hpp"
#include "desktop/panel/panel_page.hpp"
#include "desktop/panel/panel_status.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/memory/memory_backend.hpp"
#include "desktop/state/state.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {

// gtest finds this by argument-dependent lookup, so it must stay in Reply's own namespace and
// outside the unnamed one below.
void PrintTo(const Reply& r, std::ostream* os) { *os << (r.ok ? "ok " : "err ") << r.json; }

namespace {

// A memory shell (not running) with the shell's states registered; asynchronous tasks are kept
// until the test runs them.
class DispatchTest : public testing::CommandAppTest {
 protected:
  // The base set-up comes first because the next line uses services_. With this spawner set,
  // handle_invoke hands tasks to the queue; without it they would be posted to the main thread.
  void SetUp() override {
    CommandAppTest::SetUp();
    services_->tasks.set(std::make_shared<CommandTasks>(CommandTasks{[this](std::function<void()> t) { tasks_.push_back(std::move(t)); }}));
  }

  // The replies of one call, with the number sent before handle_invoke returned.
  struct Outcome {
    bool handled = false;
    std::vector<Reply> before_return;
    std::vector<Reply> all;
  };
  // Makes one call and then runs each task it led to, so all is complete on return. The arguments
  // must be valid JSON, as the parse result is unwrapped without a test. The replies are held by a
  // shared pointer, so a reply function that outlives this call still has a vector to write to.
  Outcome call(std::string name, std::string_view args = "{}", std::string window = "settings") {
    auto replies = std::make_shared<std::vector<Reply>>();
    Outcome out;
    out.handled = handle_invoke(services_, app_, Call{std::move(name), std::move(window), Payload(json::parse(args).value()),
                                           [replies](Reply r) { replies->push_back(std::move(r)); }});
    // The copy has to be taken before the queue is drained, or the reply of an asynchronous
    // command would count as sent before the return.
    out.before_return = *replies;
    // Each task is taken off the queue before it runs, so a task may spawn another one; the loop
    // then runs that one as well.
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
    out.all = *replies;
    return out;
  }
  // For calls that must be accepted and answered exactly once. The ASSERT macros need a function
  // that returns void, so the checks here do not stop it, and a missing reply yields an empty
  // Reply where front() would be undefined.
  Reply one(std::string name, std::string_view args = "{}", std::string window = "settings") {
    auto o = call(std::move(name), args, std::move(window));
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.all.size(), 1u);
    return o.all.empty() ? Reply{} : o.all.front();
  }

  std::deque<std::function<void()>> tasks_;
};

TEST_F(DispatchTest, UnknownNamesAreNotHandled) {
  // The first name has the right length and differs only in case, the second has one byte too
  // many, and the last two are shorter than any command.
  for (const char* name : {"GET_SETTINGS", "get_settings ", "nope", ""}) {
    auto o = call(name);
    EXPECT_FALSE(o.handled) << name;
    EXPECT_TRUE(o.all.empty());
  }
  EXPECT_EQ(command_not_found("Get_locale"), "Command Get_locale not found");
}

TEST_F(DispatchTest, InlineAndSynchronousAnswers) {
  struct Case {
    const char* name;
    const char* args;
    Reply reply;
  };
  // The cases share one fixture and run in this order, so a later one sees what an earlier one
  // left behind: cancel_delete answers 0 at a point where schedule_delete has not yet put in id a.
  const Case cases[] = {
      {"get_onboarding_phase", "{}", {true, "null"}},
      {"pending_settings_page", "{}", {true, "null"}},
      {"ack_settings_page", R"({"seq":4})", {true, "null"}},
      {"set_permissions_polling", R"({"active":true})", {true, "null"}},
      {"request_accessibility_permission", "{}", {true, "true"}},
      {"get_accessibility_status", "{}", {true, "true"}},
      {"send_test_notification", "{}", {true, "false"}},
      {"get_hotkey_error", "{}", {true, "null"}},
      {"extra_hotkeys", "{}", {true, "{}"}},
      {"get_panel_state", "{}", {true, R"({"epoch":0,"visible":false,"hiding":false,"pinned":false})"}},
      {"cancel_delete", R"({"ids":["a","b"]})", {true, "0"}},
      {"schedule_delete", R"({"ids":["a"],"delayMs":60000})", {true, "null"}},
      {"cancel_export", "{}", {true, "null"}},
      {"app_version", "{}", {true, R"("1.2.3")"}},
      {"clear_history", "{}", {true, "0"}},
      {"server_inspect", R"({"serverUrl":""})",
       {false, R"({"code":"internal","message":"server_inspect is not available in this build"})"}},  // no sync runtime
      {"update_status", "{}",
       {true, R"({"state":"unsupported","reason":"development_build","channel":"stable","currentVersion":"1.2.3","lastCheckedAt":null})"}},
  };
  for (const auto& c : cases) {
    auto o = call(c.name, c.args);
    ASSERT_TRUE(o.handled) << c.name;
    // No task has run when this copy was taken, so one reply here proves that the command did not
    // go through the queue.
    ASSERT_EQ(o.before_return.size(), 1u) << c.name << ": answered before returning";
    EXPECT_EQ(o.before_return.front(), c.reply) << c.name;
  }
  EXPECT_EQ(one("get_hotkey_status"), (Reply{true, R"({"hotkey":"Ctrl+Shift+V","registered":false,"error":null})"}));
}

TEST_F(DispatchTest, ArgumentRefusalsRunNothing) {
  EXPECT_EQ(one("set_permissions_polling"),
            (Reply{false, "\"invalid args `active` for command `set_permissions_polling`: command "
                          "set_permissions_polling missing required key active\""}));
  EXPECT_EQ(one("schedule_delete", R"({"ids":["a"],"delayMs":-1})"),
            (Reply{false, "\"invalid args `delayMs` for command `schedule_delete`: invalid value: integer `-1`, "
                          "expected u64\""}));
  EXPECT_EQ(one("schedule_delete", R"({"ids":["a"],"delayMs":1.5})").ok, false);
  // In both schedule_delete calls ids is valid and is read before delayMs fails. The list is still
  // empty because the body runs only after every value has been read.
  EXPECT_TRUE(state_->pending_deletes()->snapshot().empty());
  // The first failing parameter wins.
  EXPECT_EQ(one("query", R"({"text":1,"limit":-1})").json,
            "\"invalid args `text` for command `query`: invalid type: integer `1`, expected a string\"");
}

TEST_F(DispatchTest, SettingsPageRequestStaysUntilItsOwnSeqIsAcknowledged) {
  const auto pages = services_->settings_pages.get();
  // The request is made directly on the service, while the page's side, reading and acknowledging,
  // goes through commands.
  const auto req = pages->request("sync");
  EXPECT_EQ(one("pending_settings_page").json, R"({"seq":)" + std::to_string(req.seq) + R"(,"page":"sync"})");
  (void)one("ack_settings_page", R"({"seq":)" + std::to_string(req.seq + 1) + "}");
  // An acknowledgement numbered seq + 1 gets its one reply but leaves the request in place, so
  // acknowledging another number cannot lose this one.
  EXPECT_EQ(pages->pending(), req);
  (void)one("ack_settings_page", R"({"seq":)" + std::to_string(req.seq) + "}");
  EXPECT_EQ(one("pending_settings_page").json, "null");
}

TEST_F(DispatchTest, AsyncCommandsReadInTheirTaskAndFailInTheirOwnForm) {
  struct Case {
    const char* name;
    const char* args;
    Reply reply;
  };
  // These refusals are plain JSON strings whatever form the row declares: peer_state is a
  // CommandError command, yet it gets a string, because failure_reply is used only for a failure
  // of the body. A refusal that names runtime also shows that the values were read first, since
  // the run-time is asked for after them. The limit 4294967296 is one more than the largest u32.
  const Case cases[] = {
      {"paste", R"({"id":"x"})",
       {false, "\"invalid args `plain` for command `paste`: command paste missing required key plain\""}},
      {"peer_state", "{}", {false, R"("state `runtime` is not registered for command `peer_state`")"}},
      {"check_for_updates", "{}", {false, R"("state `runtime` is not registered for command `check_for_updates`")"}},
      {"query", R"({"text":"","offset":0,"limit":4294967296})",
       {false, "\"invalid args `limit` for command `query`: invalid value: integer `4294967296`, expected u32\""}},
      {"query", R"({"text":"","offset":0,"limit":1,"filters":["app"]})",
       {false, "\"invalid args `filters` for command `query`: invalid length 1, expected struct QueryFilters with 4 "
               "elements\""}},
      // Read in full: the body then needs the commands' run-time, which this fixture has not.
      {"query", R"({"text":"","offset":0,"limit":1,"filters":["app",null,0,null]})",
       {false, R"("state `runtime` is not registered for command `query`")"}},
      {"query", R"({"text":"","category":"all","offset":0,"limit":1})",
       {false, "\"invalid args `category` for command `query`: unknown variant `all`, expected one of `text`, "
               "`link`, `code`, `image`, `file`\""}},
  };
  for (const auto& c : cases) {
    auto o = call(c.name, c.args);
    ASSERT_TRUE(o.handled) << c.name;
    // Holds for bad arguments too: they are read inside the task, so even a refusal comes after
    // handle_invoke has returned.
    EXPECT_TRUE(o.before_return.empty()) << c.name;
    ASSERT_EQ(o.all.size(), 1u) << c.name;
    EXPECT_EQ(o.all.front(), c.reply) << c.name;
  }
}

// Every declared command, called with arguments of its declared kinds, answers exactly once; one
// without a body in this build fails in its own form with the not-available text.
TEST_F(DispatchTest, EveryCommandAnswersOnceInItsForm) {
  // Walks the table itself, so a new command is covered without a change here. For query the loop
  // builds text "x", category "text", offset 1, limit 1 and an empty filters object.
  for (const auto& d : command_table()) {
    if (d.name == "open_data_dir" || d.name == "open_logs_dir") continue;  // start a file manager
    json::Value::Object args;
    for (const auto& p : d.params()) {
      // The native side supplies these, so a page does not send them.
      if (p.injected) continue;
      json::Value v;
      // Optional kinds get a value as well, so that their readers are run and not skipped. Kinds
      // with a word list use its first word, which needs a list that is not empty. A new ArgKind
      // needs a case here.
      switch (p.arg.kind) {
        case ArgKind::String:
        case ArgKind::OptString: v = "x"; break;
        case ArgKind::Bool:
        case ArgKind::OptBool: v = true; break;
        case ArgKind::U64:
        case ArgKind::U32:
        case ArgKind::OptU64: v = 1; break;
        case ArgKind::Strings: v = json::Value::Array{}; break;
        case ArgKind::Word:
        case ArgKind::OptWord: v = p.arg.words.front(); break;
        case ArgKind::Words: v = json::Value::Array{json::Value(p.arg.words.front())}; break;
        case ArgKind::Record:
        case ArgKind::OptRecord: v = json::Value::Object{}; break;
      }
      args.emplace_back(std::string(p.arg.key), std::move(v));
    }
    const std::string text = json::to_json(json::Value(std::move(args))).value();
    // The window is not "panel", so the query call does not touch the loading state of the panel
    // page.
    auto o = call(std::string(d.name), text, "onboarding");
    ASSERT_TRUE(o.handled) << d.name;
    ASSERT_EQ(o.all.size(), 1u) << d.name;
    EXPECT_EQ(o.before_return.size(), d.route == Route::Async ? 0u : 1u) << d.name;
    // A command with a body may succeed or fail here, so only the number and the time of its
    // replies are checked. The asynchronous lookup is asked only for the Async route, as the
    // dispatcher does.
    if (body_available(d.name) || (d.route == Route::Async && find_async_body(d) != nullptr)) continue;
    const std::string msg = not_available(d.name);
    // Text gives a bare JSON string, Paste an object tagged by kind, and CommandError an object
    // tagged by code. The message can be joined in without escaping because command names hold
    // only lowercase letters and underscores.
    const std::string expected = d.form == ErrorForm::Text ? "\"" + msg + "\""
                                 : d.form == ErrorForm::Paste ? R"({"kind":"internal","message":")" + msg + "\"}"
                                                              : R"({"code":"internal","message":")" + msg + "\"}";
    EXPECT_EQ(o.all.front(), (Reply{false, expected})) << d.name;
  }
}

TEST_F(DispatchTest, AMissingStateIsRefusedByKeyAndCommand) {
  auto bare = shell::Builder(std::make_unique<shell::MemoryBackend>()).build(shell::AppContext{"t", "T", "0", {}});
  ASSERT_TRUE(bare);
  std::vector<Reply> replies;
  // These services hold no objects at all, so reading the injected AppState fails before a body is
  // looked for. The command is synchronous, so the reply is in the vector when the call returns.
  EXPECT_TRUE(handle_invoke(std::make_shared<Services>(), *bare, Call{"get_hotkey_error", "panel", Payload(json::Value(json::Value::Object{})),
                                        [&](Reply r) { replies.push_back(r); }}));
  ASSERT_EQ(replies.size(), 1u);
  // The first "state" is fixed text and the second is the parameter's key.
  EXPECT_EQ(replies[0], (Reply{false, R"("state `state` is not registered for command `get_hotkey_error`")"}));
}

// A show at start waits for the panel page's first list: only the answer to the panel's own query
// ends that wait, and only once it has been sent to the page.
TEST_F(DispatchTest, ThePanelsFirstListAnswerEndsTheLoadingWait) {
  auto page = services_->panel.get()->page();
  ASSERT_TRUE(page);
  // Puts the page in the Loading stage that the cases start from; a page already at Listed would
  // get no wrapped reply.
  page->expect_page();
  struct Case {
    const char* name;
    const char* window;
    const char* args;
    PanelPageList::Stage after;
  };
  // The cases share one page, so the one that ends the wait must come last. The first has the
  // right command from the wrong window, the second the right window with another command. In the
  // third the query is refused for want of a run-time, and the wait still ends: the wrapper calls
  // listed() after any reply, failed or not.
  const Case cases[] = {
      {"query", "settings", R"({"text":"","offset":0,"limit":5})", PanelPageList::Stage::Loading},
      {"get_panel_state", "panel", "{}", PanelPageList::Stage::Loading},
      {"query", "panel", R"({"text":"","offset":0,"limit":5})", PanelPageList::Stage::Listed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.name);
    // Filled inside the reply function, so it holds the stage as it was while the reply was being
    // delivered; it stays empty if no reply came.
    std::optional<PanelPageList::Stage> at_reply;
    ASSERT_TRUE(handle_invoke(services_, app_, Call{c.name, c.window, Payload(json::parse(c.args).value()),
                                         [&](Reply) { at_reply = page->stage(); }}));
    // The queue is emptied within the iteration because the reply function refers to this
    // iteration's at_reply. The get_panel_state case is synchronous and leaves nothing to run.
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
    ASSERT_TRUE(at_reply.has_value());
    EXPECT_EQ(*at_reply, PanelPageList::Stage::Loading);  // the page had not had it yet
    EXPECT_EQ(page->stage(), c.after);
  }
  EXPECT_FALSE(page->wait_listed(std::chrono::milliseconds(0)));  // listed: nothing to wait for
}

}  // namespace
}  // namespace zorvane::desktop::ipc
