// The program's own commands through the dispatcher and the frame: the history lists, the item and
// panel commands, the permission answers, and the settings with their rollbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/store/history/history_testing.hpp"
#include "core/store/sync_state.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/items.hpp"
#include "core/store/internal/sync_state.hpp"
#include "desktop/app/desktop_fixture.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/common/history_texts.hpp"
#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/history_commands.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/ipc/settings_commands.hpp"
#include "desktop/windows/onboarding_window.hpp"
#include "desktop/app/seams.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/shell/memory/memory_windows.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

using testing::ProcessLog;

// Sends a call through `send` from the test's thread and waits, within bounds, for its single reply.
Reply first_reply(const std::function<void(std::function<void(Reply)>)>& send) {
  // The mutex guards `got` because the reply may arrive on another thread than the one that waits
  // below.
  struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Reply> got;
  };
  // The callback holds its own share of the sink, since the wait below can give up after ten
  // seconds. A reply that comes after that still finds a live mutex and vector instead of a stack
  // frame that has ended.
  auto sink = std::make_shared<Sink>();
  send([sink](Reply r) {
    {
      std::lock_guard g(sink->mutex);
      sink->got.push_back(std::move(r));
    }
    // The lock is already released here, so the woken thread can take the mutex at once.
    sink->cv.notify_all();
  });
  std::unique_lock lock(sink->mutex);
  // The predicate is checked before the first sleep as well, so a reply given inside `send`
  // itself, before this thread gets here, is not missed.
  sink->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !sink->got.empty(); });
  // A timeout is turned into an ordinary failed reply. Its text is not JSON, so a test that
  // compares or parses it fails with a readable message instead of hanging.
  return sink->got.empty() ? Reply{false, "<no reply>"} : sink->got.front();
}

// A command through the dispatcher over `services`.
Reply call_command(const std::shared_ptr<Services>& services, const shell::AppHandle& app, std::string name,
                   std::string_view args, std::string window = "panel") {
  auto parsed = json::parse(args);
  // EXPECT is used because an ASSERT returns without a value, which a function returning `Reply`
  // does not allow. With unreadable arguments the test is marked failed and the call goes on with
  // a default value.
  EXPECT_TRUE(parsed) << args;
  json::Value value = parsed ? std::move(*parsed) : json::Value();
  // The lambda moves `name`, `window` and `value` out of this function's variables, which works
  // because `first_reply` calls it exactly once.
  return first_reply([&](std::function<void(Reply)> reply) {
    EXPECT_TRUE(handle_invoke(services, app, Call{std::move(name), std::move(window), Payload(std::move(value)), std::move(reply)}));
  });
}

// A command of the whole program, as its pages send it (through its command handler).
Reply call_command(const shell::AppHandle& app, std::string name, std::string_view args, std::string window = "panel") {
  return first_reply([&](std::function<void(Reply)> reply) {
    // The arguments go in as raw text, so parsing them is the program's own work here, while the
    // overload above parses them first. A test can therefore reach the same command by either
    // entrance.
    app->command_handler()(app, shell::PageCall{std::move(window), std::move(name), std::string(args),
                                                [reply = std::move(reply)](bool ok, std::string json) {
                                                  // The handler's answer arrives as a flag and a text;
                                                  // they are joined into a `Reply` so that both
                                                  // overloads can be compared in the same way.
                                                  reply(Reply{ok, std::move(json)});
                                                }});
  });
}

// A memory shell that is not running, with the commands' run-time: for the commands that never
// need the main thread.
class StoreCommands : public testing::CommandAppTest {
 protected:
  // The base set-up has to come first, because the run-time is installed over the `app_` and
  // `services_` members that this class inherits.
  void SetUp() override {
    CommandAppTest::SetUp();
    install_command_runtime(app_, *services_, 1, 2);
  }
  Reply call(std::string name, std::string_view args = "{}") { return call_command(services_, app_, std::move(name), args); }
};

TEST_F(StoreCommands, QueryPagesAndCountsWithEitherFilterForm) {
  using store::testing::capture_text;
  // The two alpha items name the same source application with different case and blanks. The two
  // source filters below ask for "Editor" and expect both items, so the comparison must ignore
  // those differences.
  capture_text(*store_, "alpha one", 1000, "Editor");
  capture_text(*store_, "alpha two", 2000, " editor ");
  capture_text(*store_, "https://example.com", 3000);
  struct Case {
    const char* args;
    // `rows` is the length of the returned page and `total` the number of matches whatever the
    // page. Limit 1 over the two alpha items gives 1 row of 2, and offset 5 gives 0 rows while the
    // total stays 2.
    std::size_t rows;
    std::uint64_t total;
  };
  // The filters come as an object with names or as an array read by position, with the source
  // application first. Null or absent filters leave all three items in. For `sinceMs` 2500 only
  // the item captured at 3000 is left.
  const Case cases[] = {
      {R"({"text":"","offset":0,"limit":50})", 3, 3},
      {R"({"text":"","category":null,"filters":null,"offset":0,"limit":50})", 3, 3},
      {R"({"text":"alpha","offset":0,"limit":1})", 1, 2},
      {R"({"text":"alpha","offset":5,"limit":50})", 0, 2},
      {R"({"text":"","category":"link","offset":0,"limit":50})", 1, 1},
      {R"({"text":"","offset":0,"limit":50,"filters":{"sourceApp":"Editor"}})", 2, 2},
      {R"({"text":"","offset":0,"limit":50,"filters":["Editor",null,null,null]})", 2, 2},
      {R"({"text":"","offset":0,"limit":50,"filters":{"sinceMs":2500}})", 1, 1},
  };
  for (const auto& c : cases) {
    const Reply r = call("query", c.args);
    // ASSERT stops here on a refusal, because the lines below take the answer apart as a record
    // and would fail on an error string without saying why.
    ASSERT_TRUE(r.ok) << c.args << " " << r.json;
    auto v = json::parse(r.json).value();
    // The members are taken by position, so this also holds the order of the answer: the list of
    // rows first, the total second.
    EXPECT_EQ(v.as_object()->at(0).second.as_array()->size(), c.rows) << c.args;
    EXPECT_EQ(v.as_object()->at(1).second.as_u64(), c.total) << c.args;
  }
  // Local rows carry this device's name and platform.
  const Reply page = call("query", R"({"text":"https","offset":0,"limit":5})");
  const auto local = store_->local_device();
  // The expected name goes through the same JSON writer as the answer, so a device name with
  // quotes or other escaped characters still matches.
  EXPECT_NE(page.json.find("\"isLocal\":true,\"deviceName\":" + json::to_json(json::Value(local.name)).value()),
            std::string::npos)
      << page.json;
}

TEST_F(StoreCommands, ReadCommandsAnswerTheirRecords) {
  using store::testing::capture_text;
  // The id is kept because the expected answers below contain it; the second item only serves the
  // counts and shows that the pinned list leaves unpinned items out.
  const auto a = capture_text(*store_, "kept", 1000, "Editor").item_id.value();
  capture_text(*store_, "other", 2000, "EDITOR ");
  ASSERT_TRUE(store_->set_pinned(a, true, 3000));
  struct Case {
    const char* name;
    std::string args;
    Reply reply;
  };
  // An error answer is itself JSON, a quoted string, which is why the expected text carries its
  // own quotation marks.
  const Case cases[] = {
      {"get_payload", R"({"id":")" + a + R"("})", {true, R"({"kind":"text","id":")" + a + R"(","text":"kept"})"}},
      {"get_payload", R"({"id":"nope"})", {false, R"("item not found: nope")"}},
  };
  // Whole replies are compared, the flag and the exact text, so a changed key order in the payload
  // record fails here too.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.reply) << c.name;
  // Names that differ in case or blanks are one entry.
  const Reply apps = call("filter_apps");
  ASSERT_TRUE(apps.ok);
  ASSERT_EQ(json::parse(apps.json).value().as_array()->size(), 1u) << apps.json;
  // The closing brace is part of the searched text: it makes the count the last field of the entry
  // and keeps a number such as 20 from matching.
  EXPECT_NE(apps.json.find(R"("count":2})"), std::string::npos) << apps.json;
  const Reply pinned = call("pinned_rows");
  ASSERT_TRUE(pinned.ok);
  EXPECT_EQ(json::parse(pinned.json).value().as_array()->size(), 1u);
  EXPECT_NE(pinned.json.find("\"id\":\"" + a + "\""), std::string::npos);
  const Reply devices = call("filter_devices");
  ASSERT_TRUE(devices.ok) << devices.json;
  // `rfind` with position 0 can only match at the start, so this is a test for a prefix. It ends
  // before the value of the device name, and the next check picks up after it with the count that
  // closes the list.
  EXPECT_EQ(devices.json.rfind(R"([{"deviceId":"","isLocal":true,"deviceName":)", 0), 0u) << devices.json;
  EXPECT_NE(devices.json.find(R"("count":2}])"), std::string::npos) << devices.json;
}

TEST(PayloadSummary, FileEntriesAreLookedUpOnDiskAndImagesHaveNoText) {
  testing::TempDir dir;
  // Only `folder` and `kept.txt` are created. The other two paths stay absent, so their `exists`
  // value of false has to come from a look at the disk.
  std::filesystem::create_directories(dir.path() / "folder");
  { std::ofstream(dir.path() / "kept.txt") << "x"; }
  store::ItemContent files;
  files.id = "f";
  files.kind = store::ItemKindCode::Files;
  files.text = "paths";
  // The last value of each entry is the stored directory flag. It is false for `folder`, yet the
  // summary says `isDir` true, so the disk decides for an entry that exists. `gone-dir` cannot be
  // looked up and keeps its stored true.
  files.files = {{(dir.path() / "folder").string(), "folder", false},
                 {(dir.path() / "kept.txt").string(), "kept.txt", false},
                 {(dir.path() / "gone.txt").string(), "gone.txt", false},
                 {(dir.path() / "gone-dir").string(), "gone-dir", true}};
  store::FileChecks checks;
  const auto summary = json::to_json(payload_summary(checks, files)).value();
  for (const std::string entry : {R"("name":"folder","isDir":true,"exists":true)", R"("name":"kept.txt","isDir":false,"exists":true)",
                                  R"("name":"gone.txt","isDir":false,"exists":false)",
                                  R"("name":"gone-dir","isDir":true,"exists":false)"}) {
    // Each entry is searched for separately, so this test does not fix their order; the typed test
    // at the end of the file compares the list as a whole.
    EXPECT_NE(summary.find(entry), std::string::npos) << entry << " in " << summary;
  }
  store::ItemContent image;
  image.id = "i";
  image.kind = store::ItemKindCode::Image;
  // The text is filled on purpose: the expected answer has an empty `text`, which shows that an
  // image's stored text is dropped rather than passed on.
  image.text = "ignored";
  image.width = 2;
  image.height = 3;
  image.size = 40;
  EXPECT_EQ(json::to_json(payload_summary(checks, image)).value(),
            R"({"kind":"image","id":"i","text":"","width":2,"height":3,"byteSize":40})");
  // The kind is left unset, so the answer "text" depends on the default kind of `ItemContent`. The
  // size fields of the image record do not appear for it.
  store::ItemContent empty;
  empty.id = "t";
  EXPECT_EQ(json::to_json(payload_summary(checks, empty)).value(), R"({"kind":"text","id":"t","text":""})");
}

TEST_F(StoreCommands, ItemCommandsChangeTheHistoryOnlyForGoodInput) {
  using store::testing::capture_text;
  const auto id = capture_text(*store_, "one", 1000).item_id.value();
  // One delayed delete is left waiting, which gives `commit_pending_deletes` something to count.
  // It has to be still pending when the loop reaches that command.
  ASSERT_TRUE(state_->pending_deletes()->schedule({id}, 60'000));
  // The mark is taken before the calls, so that the log checks at the end accept only lines
  // written by this test.
  const auto mark = ProcessLog::mark();
  struct Case {
    const char* name;
    std::string args;
    Reply reply;
  };
  // The cases share one item and one store, so their order counts. The pin is set before the
  // commits, and the first commit takes the waiting delete and answers 1 while the second finds
  // none and answers 0. The two panel commands without an epoch are answered before any step for
  // the main thread, which this fixture does not run.
  const Case cases[] = {
      {"set_pinned", R"({"id":"nope","on":true})", {false, R"("item not found: nope")"}},
      {"set_pinned", R"({"id":")" + id + R"(","on":"yes"})",
       {false, "\"invalid args `on` for command `set_pinned`: invalid type: string \\\"yes\\\", expected a boolean\""}},
      {"set_pinned", R"({"id":")" + id + R"(","on":true})", {true, "null"}},
      {"remove", R"({"id":"nope"})", {true, "null"}},
      {"hide_panel", R"({"epoch":null})", {true, R"("cancelled")"}},
      {"set_panel_pinned", R"({"pinned":true})", {true, "false"}},
      {"set_panel_pinned", R"({"epoch":1})",
       {false, "\"invalid args `pinned` for command `set_panel_pinned`: command set_panel_pinned missing required key "
               "pinned\""}},
      {"commit_pending_deletes", "{}", {true, "1"}},
      {"commit_pending_deletes", "{}", {true, "0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args;
  EXPECT_TRUE(state_->pending_deletes()->snapshot().empty());
  // The row is read after its delayed delete was committed, so the test expects the item that was
  // pinned beforehand to be present with its pin. A missing row would make the second `value()`
  // throw.
  EXPECT_TRUE(store_->item_row(id).value().value().pinned);
  // The log is polled within bounds instead of being read once, so the check does not depend on
  // the line being there when the reply arrives.
  EXPECT_TRUE(testing::eventually([&] { return ProcessLog::contains(mark, "WARN hide_panel rejected: no epoch"); }));
  EXPECT_TRUE(testing::eventually([&] { return ProcessLog::contains(mark, "WARN set_panel_pinned rejected: no epoch"); }));
}

// A history of 400 texts in `dir` with one page overwritten.
void seed_damaged_history(const std::filesystem::path& dir, store::testing::DamagedPage page) {
  auto seeded = store::testing::open_test_store(dir);
  ASSERT_TRUE(seeded);
  // The capture times rise with `k`, from 1000 to 1399, so "seeded 399" is the newest item and
  // heads the list that the pin test reads.
  for (int k = 0; k < 400; ++k) store::testing::capture_text(*seeded, "seeded " + std::to_string(k), 1000 + k);
  // The page to damage is looked up through the open store, while the file is still whole.
  const auto at = store::testing::page_to_damage(*seeded, page);
  ASSERT_TRUE(at.has_value());
  // The handle is dropped before the file is overwritten, so that the bytes are changed behind a
  // closed store and the next opening meets the damage.
  seeded.reset();
  ASSERT_TRUE(store::testing::overwrite_page(dir / std::string(store::kDatabaseFileName), *at));
}

// The commands over the history in `dir`, in the UI language, with their run-time.
testing::CommandApp command_app_in(const std::filesystem::path& dir, const std::string& language) {
  // The language is given through an environment map made for this app, so the tests get the texts
  // they expect whatever the locale of the machine.
  AppServices born_with;
  born_with.env = std::make_shared<MapEnvironment>(MapEnvironment{{"ZORVANE_LOCALE", language}});
  auto made = testing::make_command_app(dir, "1.2.3", std::move(born_with));
  // An app without a state is handed back without a run-time. Callers must check `state` before
  // they send a command or shut the run-time down.
  if (!made.state) return made;
  install_command_runtime(made.app, *made.services, 1, 1);
  return made;
}

// The store's own text in the WARN line "{step} failed: {error} (history file {file})" logged since
// `mark`, waited for within bounds; empty when none came.
std::string logged_step_error(std::uintmax_t mark, const std::string& step, const std::string& file) {
  std::string error;
  // The error is what remains between head and tail: from "WARN pin failed: E (history file F)"
  // with step "pin" and file "F" the function returns "E". Step and file must both match, so other
  // warnings are passed over.
  const std::string head = "WARN " + step + " failed: ";
  const std::string tail = " (history file " + file + ")";
  (void)testing::eventually([&] {
    // Every poll reads again from the mark, so a line that arrives late is still found. With
    // several matching lines the last one read is kept.
    for (const auto& m : ProcessLog::messages_since(mark)) {
      if (m.starts_with(head) && m.ends_with(tail)) error = m.substr(head.size(), m.size() - head.size() - tail.size());
    }
    // An empty error means no matching line yet, so the polling goes on until the text is there or
    // the time runs out.
    return !error.empty();
  });
  return error;
}

// Clearing a history whose file is damaged, outside a LAN group and in one: nothing is lost beyond
// what the damage took, the log says why, and the answer is the store's own text, from which the
// settings page chooses its words (never the start-up dialog's), in either UI language.
TEST(ClearHistory, ADamagedFileIsLoggedAndAnsweredWithTheStoresOwnText) {
  struct Case {
    const char* command;
    const char* args;
    bool command_error;  // the answer is a {code, message} record, code "local"
  };
  // The same failure has two shapes: `clear_history` answers a bare JSON string and
  // `peer_clear_history` a record with a code and a message.
  const Case commands[] = {{"clear_history", "{}", false}, {"peer_clear_history", R"({"scope":"this_device"})", true}};
  for (const std::string language : {"en", "zh-CN"}) {
    testing::TempDir dir;
    // The ASSERTs inside the helper leave only the helper. This wrapper ends the test as well, so
    // it does not go on over a file that was not damaged as intended.
    ASSERT_NO_FATAL_FAILURE(seed_damaged_history(dir.path(), store::testing::DamagedPage::ItemsMiddleLeaf));
    auto made = command_app_in(dir.path(), language);
    ASSERT_TRUE(made.state);
    const std::string file = made.store->db_path().string();
    const bool english = language == "en";
    for (const auto& c : commands) {
      SCOPED_TRACE(language + ": " + c.command);
      // A new mark for each command is needed because both log the same step, "history clear".
      // With one mark for the two, the line of the first could stand in for a missing line of the
      // second.
      const auto mark = ProcessLog::mark();
      const Reply reply = call_command(made.services, made.app, c.command, c.args, "settings");
      ASSERT_FALSE(reply.ok) << reply.json;
      const auto parsed = json::parse(reply.json);
      ASSERT_TRUE(parsed) << reply.json;
      // For the bare string the whole answer is the message; for the record the pointer is moved
      // to its `message` member after the code has been checked.
      const json::Value* message = &*parsed;
      if (c.command_error) {
        const json::Value* code = parsed->find("code");
        ASSERT_TRUE(code && code->as_string() && *code->as_string() == "local") << reply.json;
        message = parsed->find("message");
      }
      ASSERT_TRUE(message && message->as_string()) << reply.json;
      const std::string shown = *message->as_string();
      // The store's own text, as the log has it.
      const std::string error = logged_step_error(mark, "history clear", file);
      ASSERT_FALSE(error.empty()) << "no WARN line naming the file";
      // The part after the prefix is SQLite's own wording for a corrupt database, so this literal
      // fixes the text that the settings page receives.
      EXPECT_EQ(error, "database error: database disk image is malformed");
      EXPECT_EQ(shown, error);
      // The same error in the words for an unusable history must not appear here, although a
      // failed pin over a damaged file is answered in exactly those words.
      EXPECT_NE(shown, history_unusable_text(english, file, error));
    }
    // The run-time that executes the commands is shut down before the state they work on. The
    // other tests that build their app with this helper keep the same order.
    made.services->runtime.get()->shutdown();
    made.state->shut_down();
  }
}

// Pinning an item of a history whose `items` root page is damaged: the item is listed from its body,
// the pin fails in the plain words a failed clear uses (the store's own text kept inside), in the UI
// language, and the item stays as it was.
TEST(PinItem, ADamagedFileIsAnsweredInPlainWordsAndNothingChanges) {
  for (const std::string language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    testing::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(seed_damaged_history(dir.path(), store::testing::DamagedPage::ItemsRoot));
    auto made = command_app_in(dir.path(), language);
    ASSERT_TRUE(made.state);
    const std::string file = made.store->db_path().string();
    // With limit 1 only the newest item is asked for. The reply is kept whole, as the picture of
    // the item before the attempt to pin it.
    const Reply listed = call_command(made.services, made.app, "query", R"({"text":"","offset":0,"limit":1})");
    ASSERT_TRUE(listed.ok) << listed.json;
    const auto rows = json::parse(listed.json);
    ASSERT_TRUE(rows) << listed.json;
    const json::Value* items = rows->find("items");
    ASSERT_TRUE(items && items->as_array() && !items->as_array()->empty()) << listed.json;
    const json::Value& first = items->as_array()->front();
    ASSERT_TRUE(first.find("id") && first.find("id")->as_string()) << listed.json;
    // The id is taken from the listing, because the seeding helper does not hand back the ids it
    // created.
    const std::string id = *first.find("id")->as_string();
    ASSERT_TRUE(first.find("preview") && first.find("preview")->as_string()) << listed.json;
    // The newest of the items numbered 0 to 399 is the last one captured. Reading its preview
    // proves that the list still works over the damaged page before the pin is tried.
    EXPECT_EQ(*first.find("preview")->as_string(), "seeded 399");

    const auto mark = ProcessLog::mark();
    const Reply reply = call_command(made.services, made.app, "set_pinned", R"({"id":")" + id + R"(","on":true})");
    ASSERT_FALSE(reply.ok) << reply.json;
    const auto message = json::parse(reply.json);
    ASSERT_TRUE(message && message->as_string()) << reply.json;
    // The step name is the one that `set_pinned` hands to `history_step_failed`; if it changes
    // there, no line is found here.
    const std::string error = logged_step_error(mark, "pin", file);
    ASSERT_FALSE(error.empty()) << "no WARN line naming the file";
    // The expected answer is built from the error found in the log, so the log and the user's
    // message have to carry the same store text.
    EXPECT_EQ(*message->as_string(), history_unusable_text(language == "en", file, error));
    const Reply after = call_command(made.services, made.app, "query", R"({"text":"","offset":0,"limit":1})");
    // Comparing the full reply with the one taken before the pin covers every field the list
    // shows, not just the pin.
    EXPECT_EQ(after, listed) << "the item changed";
    made.services->runtime.get()->shutdown();
    made.state->shut_down();
  }
}

TEST_F(StoreCommands, PermissionCommandsAnswerFixedValues) {
  struct Case {
    const char* name;
    const char* args;
    Reply reply;
  };
  const Case cases[] = {
      {"permissions_status", "{}", {true, "[]"}},
      {"mark_permissions_seen", R"({"ids":["accessibility","pasteboard"]})", {true, "null"}},
      {"mark_permissions_seen", R"({"ids":["camera"]})",
       {false, "\"invalid args `ids` for command `mark_permissions_seen`: unknown variant `camera`, expected one of "
               "`accessibility`, `pasteboard`, `backgroundLogin`, `notifications`, `localNetwork`, `filesAndFolders`\""}},
      {"snooze_permission", R"({"id":"notifications"})", {true, "null"}},
      {"open_permission_settings", R"({"id":"localNetwork"})", {true, "false"}},
      {"relaunch_app", "{}", {false, R"("unsupported")"}},
  };
  // The settings are read before and after the cases, because commands such as
  // `mark_permissions_seen` and `snooze_permission` answer `null` like a successful change while
  // nothing may be stored.
  const auto before = store_->read_settings().value();
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.reply) << c.name;
  EXPECT_EQ(store_->read_settings().value(), before);
}

TEST(SettingsPatch, ObjectAndArrayForms) {
  // Builds the array form with 22 nulls and the given last value, 23 elements together, the exact
  // length the reader asks for. The last position is `recordUnknownSource`, which the check on
  // `in_array` confirms.
  auto arr = [](std::string_view last) {
    std::string s = "[";
    for (int i = 0; i < 22; ++i) s += "null,";
    return s + std::string(last) + "]";
  };
  struct Case {
    std::string json;
    bool ok;
    std::string error;
  };
  // An unknown key is ignored, but the same key twice is refused, even though both values are
  // good. 4294967296 is one more than the largest 32-bit unsigned number, and -1 is one less than
  // the smallest. An array of the wrong length is refused as a whole.
  const Case cases[] = {
      {R"({"hotkey":"F9","extra":1})", true, ""},
      {R"({"hotkey":"F9","hotkey":"F8"})", false, "duplicate field `hotkey`"},
      {R"({"maxItems":-1})", false, "invalid value: integer `-1`, expected u32"},
      {R"({"maxItems":4294967296})", false, "invalid value: integer `4294967296`, expected u32"},
      {R"({"syncFileFilter":"all"})", false, "unknown variant `all`, expected one of `exclude`, `include`"},
      {R"({"blacklist":["a",1]})", false, "invalid type: integer `1`, expected a string"},
      {arr("true"), true, ""},
      {"[null,null]", false, "invalid length 2, expected struct SettingsPatchDto with 23 elements"},
      {R"("x")", false, "invalid type: string \"x\", expected struct SettingsPatchDto"},
  };
  for (const auto& c : cases) {
    auto p = read_settings_patch(json::parse(c.json).value());
    EXPECT_EQ(p.has_value(), c.ok) << c.json;
    if (!p) {
      EXPECT_EQ(p.error(), c.error) << c.json;
    }
  }
  // Keys 16, 17 and 19 are three-state; the others read null as absent.
  auto three = read_settings_patch(json::parse(R"({"autoDownloadMb":null,"updateChannel":"beta","maxItems":null})").value());
  ASSERT_TRUE(three);
  // The outer optional says whether the patch names the setting, the inner one whether it has a
  // value. `std::in_place` is needed to build a filled outer optional with an empty inner one;
  // `std::nullopt` alone would give an empty outer one, which means no change.
  EXPECT_EQ(three->store.auto_download_mb, std::optional<std::optional<std::uint32_t>>(std::in_place, std::nullopt));
  EXPECT_EQ(three->store.update_channel, std::optional(std::optional(store::UpdateChannel::Beta)));
  EXPECT_FALSE(three->store.onboarding_status.has_value());
  // `maxItems` was null in the patch and has only two states, so the null counts as if the key
  // were not there.
  EXPECT_FALSE(three->store.max_items.has_value());
  auto in_array = read_settings_patch(json::parse(arr("true")).value());
  ASSERT_TRUE(in_array);
  EXPECT_EQ(in_array->record_unknown_source, true);
  EXPECT_TRUE(in_array->store.auto_download_mb.has_value()) << "null in the array form sets none";
  // All positions but the last are null here. The hotkey has no third state, so its null leaves it
  // alone, while the null for the download limit above is an instruction.
  EXPECT_FALSE(in_array->store.hotkey.has_value());
}

// The settings against the running program (its main thread moves the hotkey).
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.start());
    ASSERT_TRUE(desktop_.app());
    data_ = tmp_.path() / "data";
  }
  void TearDown() override {
    // The injected write failure does not belong to the fixture, so a test that ends early could
    // leave it set for the next one. Zero switches it off before the program is stopped.
    fail_marker_write_after(0);
    desktop_.stop();
  }
  Reply call(std::string name, std::string_view args = "{}") {
    return call_command(desktop_.app(), std::move(name), args, "settings");
  }
  store::Settings stored() { return desktop_.state()->core()->read_settings().value(); }
  std::vector<std::string> settings_events() {
    std::vector<std::string> out;
    // The cast gives null when there is no panel window or it is not the memory kind, and then the
    // list is simply empty. The plain pointer relies on the app keeping the panel window while it
    // is used.
    auto* w = dynamic_cast<shell::MemoryWindow*>(desktop_.app()->window("panel").get());
    if (!w) return out;
    for (auto& [name, payload] : w->page_events())
      if (name == "settings_changed") out.push_back(payload);
    return out;
  }
  void clear_events() {
    if (auto* w = dynamic_cast<shell::MemoryWindow*>(desktop_.app()->window("panel").get())) w->clear_page_events();
  }
  bool exists(const char* name) { return std::filesystem::exists(data_ / name); }

  // The order of these members matters: `desktop_` is built from `tmp_`, and members are destroyed
  // in reverse order, so the program is gone before its directory is.
  testing::TempDir tmp_;
  testing::Desktop desktop_{tmp_, {"zorvane", "--autostart"}};
  std::filesystem::path data_;
};

TEST_F(SettingsCommands, GetSettingsMergesTheSwitchesAndNormalisesTheHotkey) {
  store::SettingsPatch legacy;
  // The value is stored directly, past the checks of `set_settings`, so the blanks and the key
  // name stay in the store. `get_settings` must answer it as Ctrl+`, which changes the modifier as
  // well as the spelling.
  legacy.hotkey = "  Alt+Backquote ";
  ASSERT_TRUE(desktop_.state()->core()->update_settings(legacy));
  { std::ofstream(data_ / "auto-clipboard-off").put('x'); }
  const Reply r = call("get_settings");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json.rfind(R"({"hotkey":"Ctrl+`",)", 0), 0u) << r.json;
  // The text ends with the closing brace, so these two switches have to be the last fields of the
  // merged answer.
  EXPECT_NE(r.json.find(R"("deleteScope":"everywhere","recordUnknownSource":false})"), std::string::npos) << r.json;
}

TEST_F(SettingsCommands, RefusalsChangeNothing) {
  const auto before = stored();
  // The registered hotkey is noted as well as the stored settings, because the two are changed in
  // separate steps and either could be left behind by a refusal.
  const auto registered = desktop_.summon_hotkey()->registered_spec();
  struct Case {
    const char* patch;
    const char* error;
  };
  // The refusals come from different checks: the hotkey parser, the type of a value, and the
  // reading of the object's keys. The last two are reported as bad arguments of the command and
  // the first has a code of its own in front.
  const Case cases[] = {
      {R"({"patch":{"hotkey":"Ctrl+Foo"}})",
       R"("INVALID_HOTKEY:invalid hotkey spec: unrecognized hotkey token 'Foo' in 'Ctrl+Foo'")"},
      {R"({"patch":{"maxItems":"5"}})",
       "\"invalid args `patch` for command `set_settings`: invalid type: string \\\"5\\\", expected u32\""},
      {R"({"patch":{"paused":true,"paused":false}})",
       "\"invalid args `patch` for command `set_settings`: duplicate field `paused`\""},
  };
  for (const auto& c : cases) EXPECT_EQ(call("set_settings", c.patch), (Reply{false, c.error})) << c.patch;
  // A hotkey the running program cannot take is put back as it was, and nothing is stored.
  desktop_.hotkeys().occupy("Ctrl+Alt+K");
  // The patch spells the hotkey in lower case and the error names it in its normalised form, the
  // one marked as occupied. `paused` is sent along so that the comparison below shows that a
  // refused hotkey also holds back the rest of the patch.
  EXPECT_EQ(call("set_settings", R"({"patch":{"hotkey":"ctrl+alt+k","paused":true}})"),
            (Reply{false, R"("HOTKEY_REGISTER_FAILED:Ctrl+Alt+K")"}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(desktop_.summon_hotkey()->registered_spec(), registered);
}

TEST_F(SettingsCommands, AFailedStepPutsTheHotkeyAndTheLoginItemBack) {
  const auto before = stored();
  const auto registered = desktop_.summon_hotkey()->registered_spec();
  auto autostart = desktop_.services()->autostart.get();
  ASSERT_TRUE(autostart);
  // The login item has to be off at the start, otherwise finding it off after the failure would
  // prove nothing.
  ASSERT_FALSE(autostart->is_enabled());
  // The store refuses the suffix list after the hotkey moved and the login item was written.
  EXPECT_EQ(call("set_settings", R"({"patch":{"hotkey":"Ctrl+Alt+J","launchAtLogin":true,"syncFileInclude":["a/b"]}})"),
            (Reply{false, R"("invalid argument: invalid file suffix character")"}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(desktop_.summon_hotkey()->registered_spec(), registered);
  EXPECT_FALSE(autostart->is_enabled());
  // Pressing the old hotkey checks that it really answers again, beyond the program merely
  // remembering its name.
  EXPECT_TRUE(desktop_.hotkeys().press(registered));
  // The login item cannot be written: the hotkey moved by the same patch comes back.
  std::filesystem::remove_all(autostart->entry_path().parent_path());
  // A plain file takes the name of the directory that held the login entry, so the entry cannot be
  // written beneath it. This fails whatever rights the account has, which taking away write
  // permission would not ensure.
  std::filesystem::create_directories(autostart->entry_path().parent_path().parent_path());
  { std::ofstream(autostart->entry_path().parent_path()).put('x'); }
  const Reply r = call("set_settings", R"({"patch":{"hotkey":"Ctrl+Alt+J","launchAtLogin":true}})");
  EXPECT_FALSE(r.ok);
  // Only the code in front is compared, since the text after it depends on how the write failed.
  EXPECT_EQ(r.json.rfind("\"AUTOSTART_FAILED:", 0), 0u) << r.json;
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(desktop_.summon_hotkey()->registered_spec(), registered);
  // Putting the old hotkey back must not leave an error behind that would be shown as if the
  // hotkey were not working.
  EXPECT_FALSE(desktop_.summon_hotkey()->hotkey_error().has_value());
}

TEST_F(SettingsCommands, SwitchesAnnounceWhatChangedEvenWhenALaterOneFails) {
  ASSERT_FALSE(exists("auto-clipboard-off"));
  // Sweep: the N-th marker write fails; the switches before it stay changed and are announced.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Every round has to begin with the three switches in the same position. After the second
    // round, for instance, `auto-clipboard-off` exists and this call removes it; otherwise the
    // next round would have fewer markers to write and its N-th write would be another one.
    ASSERT_EQ(call("set_settings", R"({"patch":{"autoClipboard":true,"recordUnknownSource":false,"deleteScope":"everywhere"}})"),
              (Reply{true, "null"}));
    clear_events();
    fail_marker_write_after(n);
    const Reply r = call("set_settings", R"({"patch":{"autoClipboard":false,"recordUnknownSource":true,"deleteScope":"this_device"}})");
    // The messages stand in the order in which the switches are written: automatic clipboard,
    // unknown source, delete scope. Round `n` fails on the message at index `n - 1`.
    const char* errors[] = {R"("auto clipboard setting not saved: Permission denied")",
                            R"("could not save the setting: Permission denied")",
                            R"("delete scope not saved: Permission denied")"};
    EXPECT_EQ(r, (Reply{false, errors[n - 1]})) << n;
    // Round 1 fails on the first write and leaves no marker. Round 2 leaves `auto-clipboard-off`,
    // and round 3 adds `record-unknown-source-on`. The delete scope is written last, so its marker
    // appears in none of them.
    EXPECT_EQ(exists("auto-clipboard-off"), n > 1) << n;
    EXPECT_EQ(exists("record-unknown-source-on"), n > 2) << n;
    EXPECT_FALSE(exists("delete-scope-this-device")) << n;
    // A call sends one event however many switches it changed: none in round 1, and one each in
    // rounds 2 and 3 although round 3 changed two.
    EXPECT_EQ(settings_events().size(), n > 1 ? 1u : 0u) << n;
  }
  fail_marker_write_after(0);
  clear_events();
  ASSERT_EQ(call("set_settings", R"({"patch":{"autoClipboard":false,"recordUnknownSource":true,"deleteScope":"this_device"}})"),
            (Reply{true, "null"}));
  EXPECT_TRUE(exists("delete-scope-this-device"));
  ASSERT_EQ(settings_events().size(), 1u);
  EXPECT_NE(settings_events()[0].find(R"("autoClipboard":false,"deleteScope":"this_device","recordUnknownSource":true})"),
            std::string::npos);
  // The same values again: nothing changes, nothing is announced.
  clear_events();
  const auto mark = ProcessLog::mark();
  ASSERT_EQ(call("set_settings", R"({"patch":{"autoClipboard":false,"deleteScope":"this_device"}})"), (Reply{true, "null"}));
  EXPECT_TRUE(settings_events().empty());
  // The log is checked besides the events, so repeating a value must also skip the step that
  // switches the clipboard off.
  EXPECT_FALSE(ProcessLog::contains(mark, "INFO auto clipboard: switched off"));
  // Back, for the other tests of this process (the unknown-source switch is process-wide).
  ASSERT_EQ(call("set_settings", R"({"patch":{"autoClipboard":true,"recordUnknownSource":false,"deleteScope":"everywhere"}})"),
            (Reply{true, "null"}));
}

TEST_F(SettingsCommands, AStoredChangeIsAnnouncedOnceAndTheChoiceRemembered) {
  clear_events();
  // A null for `autoDownloadMb` is a choice of its own, not an absent key, so the marker for a
  // choice made must be written for it too.
  ASSERT_EQ(call("set_settings", R"({"patch":{"maxItems":123,"autoDownloadMb":null}})"), (Reply{true, "null"}));
  EXPECT_EQ(stored().max_items, 123u);
  EXPECT_TRUE(exists("auto-download-chosen"));
  // The event of a stored change is waited for, unlike those of the switches above, which are read
  // straight after the reply.
  EXPECT_TRUE(testing::eventually([&] { return settings_events().size() == 1; }));
  clear_events();
  // A patch without keys is accepted, but since nothing is stored there is nothing to announce.
  ASSERT_EQ(call("set_settings", R"({"patch":{}})"), (Reply{true, "null"}));
  EXPECT_TRUE(settings_events().empty());
}

// What the settings page is answered when a setting or a clear is refused, as the program builds
// it. With ZORVANE_PAGE_REPLIES_OUT set the replies are written there as
// {"replies":{name:{"ok":bool,"json":text}}}, for the pages' own test (ui_page_replies) to feed
// to the real page code.
TEST(PageCommandReplies, RefusedSettingsAndStoppedClears) {
  std::vector<std::pair<std::string, Reply>> replies;

  // A setting changed over a damaged settings page: refused as the damage, naming the file; the
  // hotkey moved by the same patch is put back.
  {
    testing::TempDir tmp;
    {
      // The user's own settings, on the page then damaged.
      auto seeded = store::testing::open_test_store(tmp.path() / "data");
      ASSERT_TRUE(seeded);
      store::SettingsPatch own;
      // The limit is stored before the damage so that the page holds a real setting of the user.
      // The checks below can then tell defaults used in its place from a setting that was read.
      own.max_items = 0;
      ASSERT_TRUE(seeded->update_settings(own));
      const auto at = store::testing::page_to_damage(*seeded, store::testing::DamagedPage::KvPage);
      ASSERT_TRUE(at.has_value());
      // The store that seeded the file has to be closed before the page is overwritten and before
      // the program opens the same file.
      seeded.reset();
      ASSERT_TRUE(store::testing::overwrite_page(tmp.path() / "data" / std::string(store::kDatabaseFileName), *at));
    }
    testing::Desktop desktop(tmp, {"zorvane", "--autostart"});
    ASSERT_TRUE(desktop.start());
    ASSERT_FALSE(desktop.ready()) << "start-up failed";
    // The program starts in spite of the damage and remembers that the settings were not read; the
    // refusal below is given in that state.
    ASSERT_TRUE(desktop.state()->core()->settings_unread().has_value());
    const std::string file = desktop.state()->core()->db_path().string();
    const auto registered = desktop.summon_hotkey()->registered_spec();
    const Reply r = call_command(desktop.app(), "set_settings", R"({"patch":{"hotkey":"Ctrl+Alt+J","maxItems":20000}})",
                                 "settings");
    // The path is encoded by the JSON writer, because it may hold characters that need escaping,
    // such as the backslashes of a Windows path.
    EXPECT_EQ(r, (Reply{false, json::to_json(json::Value("HISTORY_DAMAGED:" + file)).value()}));
    EXPECT_EQ(desktop.summon_hotkey()->registered_spec(), registered);
    // The program goes on with default settings, and neither value of the refused patch may have
    // entered them.
    EXPECT_EQ(desktop.state()->core()->settings(), store::Settings{});
    replies.emplace_back("set_settings on a damaged settings page", r);
    EXPECT_EQ(desktop.stop(), 0);
  }
  // Any other refusal of the store is its own text, as before.
  {
    testing::TempDir tmp;
    testing::Desktop desktop(tmp, {"zorvane", "--autostart"});
    ASSERT_TRUE(desktop.start());
    const Reply r = call_command(desktop.app(), "set_settings", R"({"patch":{"syncFileInclude":["a/b"]}})", "settings");
    EXPECT_EQ(r, (Reply{false, R"("invalid argument: invalid file suffix character")"}));
    replies.emplace_back("set_settings refused by the store", r);
    EXPECT_EQ(desktop.stop(), 0);
  }
  // An "everywhere" clear in a LAN group that stops at its second batch: the first batch's 500 items
  // stay removed, and the answer says so; one that stops in its first batch removed nothing.
  {
    testing::TempDir dir;
    auto made = command_app_in(dir.path(), "en");
    ASSERT_TRUE(made.state);
    {
      // The writer lives only inside this block, so it is released before the commands below need
      // the store.
      auto w = zorvane::store::StoreAccess::writer(*made.store);
      // The roster row puts this store into a LAN group, which the "everywhere" scope is tested
      // in. The open transaction lets the 1200 inserts be committed together.
      ASSERT_TRUE(w->exec("INSERT INTO peer_roster (version, body, sig, digest) VALUES (1, '{}', x'00', x'00'); BEGIN;"));
      for (int k = 0; k < 1200; ++k) {
        // Ids are padded to a fixed 26 characters, "01J" and 23 digits: item 7 gets 22 zeros and a
        // 7, item 1199 gets 19 zeros and 1199. Padding keeps them unique and in the order of their
        // numbers.
        ASSERT_NO_FATAL_FAILURE(store::testing::insert_fixture_item(
            w.conn(), {.id = "01J" + std::string(23 - std::to_string(k).size(), '0') + std::to_string(k),
                       .text = "item " + std::to_string(k)}));
      }
      // The trigger refuses one row in the second batch. The first batch takes 500 rows below it,
      // the second reaches row 700 and is undone as a whole, so its other rows stay too.
      ASSERT_TRUE(w->exec("COMMIT; CREATE TRIGGER refuse_700 BEFORE DELETE ON items WHEN old.rowid = 700 "
                          "BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));
    }
    const auto mark = ProcessLog::mark();
    const Reply partial = call_command(made.services, made.app, "peer_clear_history", R"({"scope":"everywhere"})", "settings");
    EXPECT_EQ(partial, (Reply{false, R"({"code":"local","message":"database error: refused here","removed":500})"}));
    // This 700 is a count, 1200 items less the 500 of the first batch, and not the row number in
    // the trigger.
    EXPECT_EQ(made.store->cached_item_count(), 700u);
    EXPECT_TRUE(testing::eventually(
        [&] { return ProcessLog::contains(mark, "INFO history clear stopped after 500 non-favorite items removed"); }));
    replies.emplace_back("peer_clear_history stopped after its first batch", partial);
    // The rows before the refused one are now fewer than a batch, so the first batch already meets
    // it. Nothing is removed, and the answer leaves out `removed` instead of giving 0.
    const Reply none = call_command(made.services, made.app, "peer_clear_history", R"({"scope":"everywhere"})", "settings");
    EXPECT_EQ(none, (Reply{false, R"({"code":"local","message":"database error: refused here"})"}));
    EXPECT_EQ(made.store->cached_item_count(), 700u);
    replies.emplace_back("peer_clear_history stopped in its first batch", none);
    made.services->runtime.get()->shutdown();
    made.state->shut_down();
  }

  const char* out = std::getenv("ZORVANE_PAGE_REPLIES_OUT");
  // Without an output path the test ends here, with all its checks done; what follows only writes
  // the file.
  if (out == nullptr || *out == '\0') return;
  json::Value::Object all;
  for (const auto& [name, reply] : replies) {
    json::Value::Object one;
    one.emplace_back("ok", json::Value(reply.ok));
    // The reply is stored as a string, JSON text inside JSON, so the page test receives it exactly
    // as the program sent it.
    one.emplace_back("json", json::Value(reply.json));
    all.emplace_back(name, json::Value(std::move(one)));
  }
  json::Value::Object top;
  top.emplace_back("replies", json::Value(std::move(all)));
  const auto text = json::to_json(json::Value(std::move(top)));
  ASSERT_TRUE(text.has_value());
  // Binary mode keeps the line end the same on every platform, and truncation removes what an
  // earlier run left in the file.
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << *text << "\n";
  // Closing writes out the buffered rest, so the check after it also catches a failure that shows
  // only at that point.
  f.close();
  ASSERT_TRUE(f) << "could not write " << out;
}

TEST_F(SettingsCommands, TheOnboardingPhaseIsSetOnlyFromItsWindowAndAnnouncedOnChange) {
  const auto& app = desktop_.app();
  clear_events();
  EXPECT_EQ(call_command(app, "set_onboarding_phase", R"({"phase":"summon"})", "panel"),
            (Reply{false, R"("only the onboarding window can set the onboarding phase")"}));
  // The same phase is set twice and both calls succeed, but only the first is a change. The count
  // at the end therefore has to be 1.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call_command(app, "set_onboarding_phase", R"({"phase":"summon"})", "onboarding"), (Reply{true, "null"}));
  }
  EXPECT_EQ(call_command(app, "get_onboarding_phase", "{}", "onboarding"), (Reply{true, R"("summon")"}));
  auto* w = dynamic_cast<shell::MemoryWindow*>(app->window("panel").get());
  ASSERT_TRUE(w);
  std::size_t sent = 0;
  for (auto& [name, payload] : w->page_events()) {
    if (name == "onboarding_phase_changed") {
      ++sent;
      EXPECT_EQ(payload, R"("summon")");
    }
  }
  EXPECT_EQ(sent, 1u);
}

// Phase changes made close together reach the panel in the order they were stored: each event
// is a change from the one before it, and the last is the phase the window reads.
TEST_F(SettingsCommands, OnboardingPhaseChangesReachThePanelInTheOrderTheyWereStored) {
  const auto& app = desktop_.app();
  auto* w = dynamic_cast<shell::MemoryWindow*>(app->window("panel").get());
  ASSERT_TRUE(w);
  clear_events();
  constexpr int kThreads = 8;
  constexpr int kChanges = 400;
  // Three phases are cycled, null among them, so two calls in a row from one thread always ask for
  // different phases.
  const char* const phases[] = {R"({"phase":"summon"})", R"({"phase":"paste"})", R"({"phase":null})"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop variable changes while the threads run. Adding it
    // to `i` makes the threads start at different phases, and 8 threads with 400 changes give 3200
    // calls that compete for the order.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        (void)call_command(app, "set_onboarding_phase", phases[(i + t) % 3], "onboarding");
      }
    });
  }
  // All calls have returned before the events are read, so the list no longer grows from them.
  for (auto& t : threads) t.join();
  std::vector<std::string> sent;
  for (auto& [name, payload] : w->page_events()) {
    if (name == "onboarding_phase_changed") sent.push_back(payload);
  }
  ASSERT_FALSE(sent.empty());
  // A fresh program has no phase, so the first event must already differ from null.
  std::string before = "null";
  std::size_t repeats = 0;
  for (const auto& phase : sent) {
    // A phase is announced only when it differs from the stored one, so events in the right order
    // have no equal neighbours. If summon, paste, summon were stored but the last two events
    // changed places, the panel would see summon twice in a row.
    if (phase == before) ++repeats;
    before = phase;
  }
  EXPECT_EQ(repeats, 0u) << "an event that is no change from the one before it came out of order";
  // Swapped events at the end need not repeat a phase: null and paste sent the wrong way round
  // after summon all differ. Comparing the last event with the phase read back catches that.
  EXPECT_EQ(call_command(app, "get_onboarding_phase", "{}", "onboarding"), (Reply{true, sent.back()}));
}

TEST_F(SettingsCommands, OneSettingsWindowOpensOnAValidPageAndIsBroughtForward) {
  const auto mark = ProcessLog::mark();
  // The blanks around the name are cut off, as the pending request below shows. The request is
  // numbered so that a later one can be told from it.
  EXPECT_EQ(call("open_settings", R"({"page":" sync "})"), (Reply{true, "null"}));
  EXPECT_EQ(call("pending_settings_page"), (Reply{true, R"({"seq":1,"page":"sync"})"}));
  // The test waits until the window exists, because the calls below are meant to find an open one
  // and bring it forward.
  ASSERT_TRUE(testing::eventually([&] { return ProcessLog::contains(mark, "INFO created and opened settings window"); }));
  // An invalid page leaves the pending request; the window is brought forward.
  for (const char* page : {R"({"page":"Sync"})", R"({"page":"abcdefghijklmnopqrstuvwxyz0123456"})"}) {
    EXPECT_EQ(call("open_settings", page), (Reply{true, "null"}));
  }
  // A refused page uses up no number either, so the next good request gets 2, the value the
  // navigation event is checked for.
  EXPECT_EQ(call("pending_settings_page"), (Reply{true, R"({"seq":1,"page":"sync"})"}));
  EXPECT_EQ(call("open_settings", R"({"page":"about"})"), (Reply{true, "null"}));
  auto navigated = [&] {
    // The window is looked up on the main thread, and the shared pointer keeps it alive while its
    // events are read on this one.
    auto w = std::dynamic_pointer_cast<shell::MemoryWindow>(desktop_.on_main([&] { return desktop_.app()->window("settings"); }));
    if (!w) return false;
    for (auto& [name, payload] : w->page_events())
      if (name == "settings_navigate" && payload == R"({"seq":2,"page":"about"})") return true;
    return false;
  };
  EXPECT_TRUE(testing::eventually(navigated));
  EXPECT_TRUE(testing::eventually([&] { return ProcessLog::contains(mark, "INFO focused existing settings window"); }));
  auto w = desktop_.on_main([&] { return desktop_.app()->window("settings"); });
  ASSERT_TRUE(w);
  EXPECT_TRUE(desktop_.on_main([&] { return w->is_visible(); }));
}


// ---- the onboarding window ----

class OnboardingCommands : public SettingsCommands {
 protected:
  std::shared_ptr<shell::MemoryWindow> onboarding() {
    return desktop_.on_main([&]() -> std::shared_ptr<shell::MemoryWindow> {
      // Existence is asked first, so a closed window is reported as null to the tests, which use
      // that to see whether onboarding is open.
      if (!desktop_.app()->window_exists("onboarding")) return nullptr;
      return std::dynamic_pointer_cast<shell::MemoryWindow>(desktop_.app()->window("onboarding"));
    });
  }
  void seed(std::optional<store::OnboardingStatus> status, std::uint32_t version) {
    store::SettingsPatch p;
    // Assigning an empty optional fills the outer optional with nothing inside, so `nullopt`
    // clears a status stored by an earlier round instead of leaving it as it was.
    p.onboarding_status = status;
    p.onboarding_version = version;
    ASSERT_TRUE(desktop_.state()->core()->update_settings(p));
  }
};

TEST_F(OnboardingCommands, FirstStartOpensItOnceAndItsCloseRecordsTheOutcome) {
  using S = store::OnboardingStatus;
  struct Case {
    std::optional<S> stored;
    std::uint32_t stored_version;
    const char* args;
    std::optional<S> status;
    std::uint32_t version;
  };
  // The first two columns are seeded, the last two expected after the close. A stored version of 0
  // becomes 1, while 3 and 2 stay. A close without a status counts as skipped.
  const Case cases[] = {
      {std::nullopt, 0, "{}", S::Skipped, 1},
      {std::nullopt, 0, R"({"status":"skipped"})", S::Skipped, 1},
      {std::nullopt, 0, R"({"status":"completed"})", S::Completed, 1},
      // Skipping again never overwrites an earlier completion; a version already set stays.
      {S::Completed, 3, R"({"status":"skipped"})", S::Completed, 3},
      {S::Skipped, 2, R"({"status":"completed"})", S::Completed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    seed(c.stored, c.stored_version);
    // Only version 0 lets a start open the window by itself; the status plays no part in these
    // cases.
    EXPECT_EQ(open_onboarding_if_needed(desktop_.app(), desktop_.window_links()).value_or(false), c.stored_version == 0);
    // With a version already set the window does not open at a start, so it is opened by the
    // restart command to have something to close.
    if (c.stored_version != 0) {
      ASSERT_EQ(call("restart_onboarding"), (Reply{true, "null"}));
    }
    auto w = onboarding();
    ASSERT_TRUE(w);
    EXPECT_EQ(call("close_onboarding", c.args), (Reply{true, "null"}));
    EXPECT_EQ(stored().onboarding_status, c.status);
    EXPECT_EQ(stored().onboarding_version, c.version);
    EXPECT_FALSE(onboarding());
    // Once ended, a start no longer opens it.
    EXPECT_EQ(open_onboarding_if_needed(desktop_.app(), desktop_.window_links()).value_or(true), false);
  }
  // With no window open a close stores nothing.
  seed(std::nullopt, 0);
  EXPECT_EQ(call("close_onboarding", R"({"status":"completed"})"), (Reply{true, "null"}));
  EXPECT_EQ(stored().onboarding_status, std::nullopt);
  // The status is checked even though no window is open, so an unknown word is refused and not
  // quietly passed over.
  EXPECT_EQ(call("close_onboarding", R"({"status":"done"})").ok, false);
}

TEST_F(OnboardingCommands, RestartFocusesAnOpenWindowAndTheCloseControlCountsAsSkipped) {
  // The status starts as completed, so that the close by the window's own control can be seen to
  // leave it in place.
  seed(store::OnboardingStatus::Completed, 1);
  ASSERT_EQ(call("restart_onboarding"), (Reply{true, "null"}));
  auto first = onboarding();
  ASSERT_TRUE(first);
  ASSERT_EQ(call("restart_onboarding"), (Reply{true, "null"}));
  // The pointers are compared, so a second window made in place of the open one would fail here.
  EXPECT_EQ(onboarding(), first);
  // A phase is set so that the check after the close can see it go back to null.
  ASSERT_EQ(call_command(desktop_.app(), "set_onboarding_phase", R"({"phase":"paste"})", "onboarding"), (Reply{true, "null"}));
  auto e = desktop_.on_main([&] { return first->fire(shell::WindowEventKind::CloseRequested); });
  // The program holds back the window's own closing and closes it itself, which is why its
  // disappearance is waited for below.
  EXPECT_TRUE(e.close_prevented());
  ASSERT_TRUE(testing::eventually([&] { return !onboarding(); }));
  EXPECT_EQ(stored().onboarding_status, store::OnboardingStatus::Completed);
  EXPECT_EQ(call("get_onboarding_phase"), (Reply{true, "null"}));
  // A later request makes a new window.
  ASSERT_EQ(call("restart_onboarding"), (Reply{true, "null"}));
  auto second = onboarding();
  ASSERT_TRUE(second);
  // `first` still holds the old window, so its address cannot be given to a new one, and unequal
  // pointers really mean two windows.
  EXPECT_NE(second, first);
}

// A restart reads the settings too: with a store that cannot read them it fails with the store's
// text and opens nothing, as a start does.
TEST_F(OnboardingCommands, ARestartWithUnreadableSettingsFailsWithTheStoreError) {
  auto& core = *desktop_.state()->core();
  // Writes the settings text directly into the store, past every check. The writer is a local of
  // the lambda and is released before the store is read again.
  auto set_settings_text = [&](std::string_view text) {
    auto w = zorvane::store::StoreAccess::writer(core);
    ASSERT_TRUE(store::kv_set(w.conn(), "settings", text).has_value());
  };
  // The JSON breaks off after the colon, so the store finds an entry but cannot read it, which is
  // different from finding none.
  set_settings_text(R"({"maxItems":)");
  const auto unreadable = core.read_settings();
  ASSERT_FALSE(unreadable.has_value());
  // The expected reply is made from the store's own error, so the command has to pass that text on
  // unchanged.
  const Reply failed{false, json::to_json(json::Value(unreadable.error().message())).value()};
  EXPECT_EQ(call("restart_onboarding"), failed);
  EXPECT_FALSE(onboarding());
  auto start = open_onboarding_if_needed(desktop_.app(), desktop_.window_links());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), unreadable.error().message());
  EXPECT_FALSE(onboarding());
  // An empty record is readable again. The same command now succeeds in the same program, so the
  // earlier failure left nothing behind that blocks it.
  set_settings_text("{}");
  EXPECT_EQ(call("restart_onboarding"), (Reply{true, "null"}));
  EXPECT_TRUE(onboarding());
}

TEST_F(OnboardingCommands, TheSettingsWindowIsMadeAgainAfterItWasDestroyed) {
  const auto mark = ProcessLog::mark();
  EXPECT_EQ(call("open_settings"), (Reply{true, "null"}));
  ASSERT_TRUE(testing::eventually([&] { return ProcessLog::contains(mark, "INFO created and opened settings window"); }));
  auto first = desktop_.on_main([&] { return desktop_.app()->window("settings"); });
  desktop_.on_main([&] { first->close(); return true; });
  // A second mark is needed because the line for the first window has the same text and would
  // satisfy the wait at once.
  const auto again = ProcessLog::mark();
  EXPECT_EQ(call("open_settings", R"({"page":"sync"})"), (Reply{true, "null"}));
  ASSERT_TRUE(testing::eventually([&] { return ProcessLog::contains(again, "INFO created and opened settings window"); }));
  auto second = desktop_.on_main([&] { return desktop_.app()->window("settings"); });
  // The old window is still held by `first`, so the new one cannot have the same address by
  // chance.
  EXPECT_NE(second, first);
  EXPECT_TRUE(desktop_.on_main([&] { return second->is_visible(); }));
}

TEST(OnboardingPlacement, CentresOnTheMonitorRoundingHalvesAwayFromZero) {
  struct Case {
    shell::RectF bounds;
    shell::Extents outer;
    shell::IntRect want;
  };
  // Each edge is the monitor's edge plus half the space left over. In the third case that is -1280
  // + 560 / 2 = -1000 and -101 + 484 / 2 = 141. In the fourth the space is negative, -80 and -60,
  // and the window is put at 0. In the last the results exceed 32 bits and stop at the limits of
  // the type.
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {720, 540}, {600, 270, 720, 540}},
      {{1920, 0, 1281, 1025}, {720, 540}, {2201, 243, 720, 540}},    // 280.5 and 242.5 away from zero
      {{-1280, -101, 1280, 1024}, {720, 540}, {-1000, 141, 720, 540}},
      {{0, 0, 640, 480}, {720, 540}, {0, 0, 720, 540}},              // larger than the monitor
      {{3e9, -3e9, 800, 600}, {720, 540}, {2147483647, -2147483648, 720, 540}},
  };
  for (const auto& c : cases) {
    // Both rectangles of the monitor are given the same bounds, so the expected places do not
    // depend on which of them is used.
    EXPECT_EQ(centred_on(shell::Monitor{"m", 1.0, c.bounds, c.bounds}, c.outer), c.want) << c.bounds.x;
  }
}

TEST(PayloadSummary, FileEntriesSayWhatIsOnDiskNow) {
  testing::TempDir tmp;
  const auto file = tmp.path() / "a.txt";
  const auto dir = tmp.path() / "folder";
  std::ofstream(file) << "x";
  std::filesystem::create_directory(dir);
  store::ItemContent content;
  content.id = "i";
  content.kind = store::ItemKindCode::Files;
  content.files = {{file.string(), "a.txt", false},
                   {dir.string(), "folder", false},
                   {(tmp.path() / "gone").string(), "gone", false},
                   {(tmp.path() / "gone-dir").string(), "gone-dir", true}};  // the stored flag stays
  store::FileChecks checks;
  const auto got = payload_summary(checks, content);
  // The record is read as its C++ type here, where the earlier test searched the JSON text, so the
  // type chosen for a list of files is checked as well.
  const auto* files = std::get_if<PayloadFiles>(&got.v);
  ASSERT_TRUE(files);
  // The last two values are `isDir` and `exists`. Comparing whole lists also fixes their order and
  // length: an entry that is gone is reported with `exists` false and not left out.
  EXPECT_EQ(files->files, (std::vector<PayloadFileDto>{{file.string(), "a.txt", false, true},
                                                      {dir.string(), "folder", true, true},
                                                      {(tmp.path() / "gone").string(), "gone", false, false},
                                                      {(tmp.path() / "gone-dir").string(), "gone-dir", true, false}}));
}
}  // namespace
}  // namespace zorvane::desktop::ipc
