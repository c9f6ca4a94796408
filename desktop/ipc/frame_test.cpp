/*
 * Drives commands through handle_invoke with the body swapped for a small test coroutine, so the
 * checks fall on what surrounds a body: argument reading, failed jobs, error forms and shutdown. A
 * call goes from the fixture's `call` into handle_invoke, the swapped body runs on the run-time
 * that SetUp installs, and the reply comes back through a Replies sink that the test thread waits
 * on. BodySwap puts the old body back at the end of its scope. The join text test needs none of
 * this and calls the two formatting functions directly.
 */
#include "desktop/ipc/frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <stdexcept>

#include "base/expected_macros.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {


namespace {

// Replies collected from the run-time's threads.
struct Replies {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Reply> got;

  // The callback holds a bare pointer to this object, so a Replies has to outlive the call it was
  // handed to.
  std::function<void(Reply)> sink() {
    return [this](Reply r) {
      {
        std::lock_guard g(mutex);
        got.push_back(std::move(r));
      }
      cv.notify_all();
    };
  }
  // The first reply, waited for within bounds; an empty failure when none came.
  Reply first() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); });
    return got.empty() ? Reply{false, "<no reply>"} : got.front();
  }
};

// Puts a test body in place of a command's body for one test.
class BodySwap {
 public:
  // Installing the new body hands back the one it displaced, which the destructor restores even
  // when an assertion leaves the test early. The name is kept as a view, so its characters must
  // outlive the swap; the tests pass literals.
  BodySwap(std::string_view name, AsyncBody body) : name_(name), old_(replace_async_body(name, body)) {}
  ~BodySwap() { (void)replace_async_body(name_, old_); }
  BodySwap(const BodySwap&) = delete;
  BodySwap& operator=(const BodySwap&) = delete;

 private:
  std::string_view name_;
  AsyncBody old_;
};

class FrameTest : public testing::CommandAppTest {
 protected:
  void SetUp() override {
    CommandAppTest::SetUp();
    install_command_runtime(app_, *services_, 2, 2);
    // install_command_runtime fills services_->runtime, so the handle is read after it; the tests
    // use it to inject job faults and to shut down.
    rt_ = services_->runtime.get();
  }

  Reply call(std::string name, std::string_view args, Replies& replies) {
    EXPECT_TRUE(handle_invoke(services_, app_, Call{std::move(name), "panel", Payload(json::parse(args).value()), replies.sink()}));
    return replies.first();
  }
  Reply call(std::string name, std::string_view args = "{}") {
    Replies r;
    Reply out = call(std::move(name), args, r);
    // The sink may still run on another thread, hence the lock. The count catches a command that
    // has answered twice by now, and a timeout shows up here as 0.
    std::lock_guard g(r.mutex);
    EXPECT_EQ(r.got.size(), 1u);
    return out;
  }

  std::shared_ptr<CommandRuntime> rt_;
};

// Three blocking jobs in a row; their values add up.
base::Task<BodyResult> three_jobs(AsyncCall call) {
  // With no fault the sum is 1 + 2 + 3 = 6. A failed job leaves through the macro, so the later
  // jobs never start.
  std::uint64_t sum = 0;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto r_job = [i] { return i; };
    ZV_CO_ASSIGN_OR_RETURN(auto r, co_await run_blocking(call, std::move(r_job)));
    sum += r;
  }
  co_return json_value(sum);
}

// The exception does not travel through co_await; it arrives as the error in `r`, described as a
// panic with the message "boom".
base::Task<BodyResult> throwing_job(AsyncCall call) {
  auto r_job = []() -> int { throw std::runtime_error("boom"); };
  auto r = co_await run_blocking(call, std::move(r_job));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

base::Task<BodyResult> store_error_job(AsyncCall call) {
  auto r_job = []() -> tl::expected<int, Failure> {
    return tl::unexpected(store_text(store::StoreError::not_found("item x")));
  };
  auto r = co_await run_blocking(call, std::move(r_job));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return null_value();
}

base::Task<BodyResult> no_value(AsyncCall) { co_return null_value(); }

// A lone 0xff byte is not valid UTF-8, so the failure comes from writing the value as JSON.
base::Task<BodyResult> unwritable(AsyncCall) { co_return json_value(json::Value(std::string("\xff"))); }

base::Task<BodyResult> waits_forever(AsyncCall) {
  co_await base::sleep_for(std::chrono::hours(1));
  co_return null_value();
}

base::Task<BodyResult> echo_args(AsyncCall call) {
  json::Value::Object o;
  o.emplace_back("text", call.text(0));
  o.emplace_back("category", call.opt_text(1) ? json::Value(*call.opt_text(1)) : json::Value());
  o.emplace_back("limit", call.count(3));
  co_return json_value(json::Value(std::move(o)));
}

TEST_F(FrameTest, ValuesReachTheBodyInDeclarationOrder) {
  BodySwap swap("query", echo_args);
  // `extra` is no parameter and is ignored, and the absent filters are accepted. In the second
  // call both offset and limit are bad, yet the error names only offset, which is declared first.
  EXPECT_EQ(call("query", R"({"text":"a","category":null,"offset":0,"limit":7,"extra":1})"),
            (Reply{true, R"({"text":"a","category":null,"limit":7})"}));
  // The first failing parameter ends the call before the body.
  EXPECT_EQ(call("query", R"({"text":"a","offset":-1,"limit":1.5})").json,
            "\"invalid args `offset` for command `query`: invalid value: integer `-1`, expected u32\"");
}

TEST_F(FrameTest, EachFailedJobEndsTheCallWithItsDescription) {
  BodySwap swap("filter_apps", three_jobs);
  struct Case {
    JobFault fault;
    const char* text;  // with {} for the job's number
  };
  const Case faults[] = {
      {JobFault::PanicWithMessage, R"(task {} panicked with message \"injected fault\")"},
      {JobFault::Panic, "task {} panicked"},
      {JobFault::Cancel, "task {} was cancelled"},
  };
  for (const auto& f : faults) {
    for (std::uint64_t n = 1; n <= 4; ++n) {
      std::uint64_t first = 0;
      // The first job seen fixes the base of the count, since the run-time numbers jobs across
      // calls. With first = 5 and n = 2, job 6 gets the fault and the reply must name task 6. With
      // n = 4 the fault is never reached, as the body starts only three jobs.
      rt_->set_job_fault([&first, n, fault = f.fault](std::uint64_t job) -> std::optional<JobFault> {
        if (first == 0) first = job;
        if (job - first + 1 == n) return fault;
        return std::nullopt;
      });
      const Reply r = call("filter_apps");
      if (n == 4) {
        EXPECT_EQ(r, (Reply{true, "6"}));
        continue;
      }
      std::string want = f.text;
      want.replace(want.find("{}"), 2, std::to_string(first + n - 1));
      EXPECT_EQ(r, (Reply{false, "\"" + want + "\""})) << n;
    }
  }
  // The hook refers to the loop's local `first`, so it is taken out before anything else can start
  // a job.
  rt_->set_job_fault(nullptr);
}

TEST_F(FrameTest, OutcomesOfTheBody) {
  struct Case {
    const char* name;
    AsyncBody body;
    const char* args;
    Reply reply;
  };
  // One throwing body under three commands shows three error shapes: plain text, the paste object
  // and the code-and-message object. The text in the `unwritable` row is not compared; the loop
  // checks a prefix instead.
  const Case cases[] = {
      {"filter_apps", throwing_job, "{}", {false, R"("task N panicked with message \"boom\"")"}},
      {"filter_apps", store_error_job, "{}", {false, R"("item not found: item x")"}},
      {"filter_apps", no_value, "{}", {true, "null"}},
      {"filter_apps", unwritable, "{}", {false, ""}},
      {"paste", throwing_job, R"({"id":"x","plain":false})",
       {false, R"({"kind":"internal","message":"paste task join error: task N panicked with message \"boom\""})"}},
      {"export_history", throwing_job, R"({"includeFiles":false,"stamp":"s"})",
       {false, R"({"code":"failed","message":"task N panicked with message \"boom\""})"}},
  };
  for (const auto& c : cases) {
    BodySwap swap(c.name, c.body);
    Reply r = call(c.name, c.args);
    // The job's number is the run-time's count; compare the rest.
    for (auto at = r.json.find("task "); at != std::string::npos; at = r.json.find("task ", at + 1)) {
      // Digits are looked for right after the five characters of "task ". In "paste task join
      // error: task 12 panicked" the first match has none and stays as it is; the second becomes
      // "task N panicked".
      auto end = at + 5;
      while (end < r.json.size() && std::isdigit(static_cast<unsigned char>(r.json[end]))) ++end;
      if (end > at + 5) r.json.replace(at + 5, end - at - 5, "N");
    }
    if (c.body == unwritable) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.json.rfind("\"JSON error: ", 0), 0u) << r.json;
      continue;
    }
    EXPECT_EQ(r, c.reply) << c.name;
  }
}

TEST(FrameJoinTexts, EveryCommandWrapsTheDescriptionInItsOwnForm) {
  struct Case {
    const char* command;
    ErrorForm form;
    const char* json;
  };
  const Case cases[] = {
      {"query", ErrorForm::Text, R"("task 3 was cancelled")"},
      {"pinned_rows", ErrorForm::Text, R"("task 3 was cancelled")"},
      {"get_payload", ErrorForm::Text, R"("task 3 was cancelled")"},
      {"filter_devices", ErrorForm::Text, R"("task 3 was cancelled")"},
      {"get_settings", ErrorForm::Text, R"("task 3 was cancelled")"},
      {"close_onboarding", ErrorForm::Text, R"("task 3 was cancelled")"},
      {"restart_onboarding", ErrorForm::Text, R"("task 3 was cancelled")"},
      {"paste", ErrorForm::Paste, R"({"kind":"internal","message":"paste task join error: task 3 was cancelled"})"},
      {"hide_panel", ErrorForm::Text, R"("hide task join error: task 3 was cancelled")"},
      {"set_panel_pinned", ErrorForm::Text, R"("pin task join error: task 3 was cancelled")"},
      {"resolve_app", ErrorForm::Text, R"("resolve_app join error: task 3 was cancelled")"},
      {"list_source_apps", ErrorForm::Text, R"("list_source_apps join error: task 3 was cancelled")"},
      {"builtin_excluded_apps", ErrorForm::Text, R"("builtin_excluded_apps join error: task 3 was cancelled")"},
      {"app_icon", ErrorForm::Text, R"("app_icon join error: task 3 was cancelled")"},
      {"set_extra_hotkey", ErrorForm::Text, R"("HOTKEY_REGISTER_FAILED:task 3 was cancelled")"},
      {"export_history", ErrorForm::CommandError, R"({"code":"failed","message":"task 3 was cancelled"})"},
      {"save_to_downloads", ErrorForm::CommandError, R"({"code":"failed","message":"task 3 was cancelled"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_reply(c.form, join_failure(c.command, "task 3 was cancelled")), (Reply{false, c.json}))
        << c.command;
  }
}

TEST_F(FrameTest, ATaskDroppedAtShutDownAnswersNothing) {
  BodySwap swap("filter_apps", waits_forever);
  Replies replies;
  ASSERT_TRUE(handle_invoke(services_, app_, Call{"filter_apps", "panel", Payload(json::Value(json::Value::Object{})), replies.sink()}));
  // The body is still in its hour-long sleep here, so shutdown has to drop it without waiting for
  // the sleep to end. TearDown calls shutdown again on the same run-time, so a second call must be
  // tolerated.
  rt_->shutdown();
  std::lock_guard g(replies.mutex);
  EXPECT_TRUE(replies.got.empty());
}

}  // namespace
}  // namespace zorvane::desktop::ipc
