/*
 * Runs the token renewal and the authorised-call wrapper against a test store, an in-memory
 * credential store and a scripted HTTP server on the loopback address. The fixture writes a
 * signed-in row for the account ACC. A test then puts entries such as ACC/token and
 * ACC/device-credential in place, sets `answer`, and runs the coroutine to its end. Besides the
 * result, the tests check how many requests reached the server and what the credential store holds
 * afterwards, which shows whether a token was renewed, reused or left alone.
 */
#include "core/cloud/token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "base/expected_macros.hpp"
#include "core/cloud/credentials.hpp"
#include "core/cloud/resets.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "base/run_task_test_support.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;
namespace zu = zorvane::base;
namespace zy = zorvane::sync;
using zorvane::AccountError;
using zorvane::ApiError;
using zorvane::sync::testing::http_answer;
using zorvane::sync::testing::ScriptedAnswer;
using zorvane::sync::testing::ScriptedServer;
using Kind = zc::SessionTokenOutcome::Kind;
using namespace std::chrono_literals;

namespace {

// Goes into both the sync_state row and session(); the two must agree or the currency test fails
// before any request.
constexpr std::string_view kDevice = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

// The code is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
// The same goes for the arguments of token_answer.
std::string error_body(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":"x"}})";
}
std::string token_answer(std::string_view account, std::string_view token) {
  return http_answer(200, R"({"account_id":")" + std::string(account) + R"(","token":")" + std::string(token) + "\"}");
}
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A signed-in store whose server is a scripted one; `answer` decides the server's answers.
class TokenTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    // The same string is stored in the row and returned by session(), because the URL is compared
    // byte for byte.
    url_ = "http://127.0.0.1:" + std::to_string(server_.port());
    {
      // The inner scope ends the writer before the Core is built on the same store.
      auto w = zorvane::store::StoreAccess::writer(*store_);
      ASSERT_TRUE(w->execute("INSERT INTO sync_state (id, server_url, account, account_id, device_id, last_seq, enabled,"
                           " logged_in_at) VALUES (1, ?1, 'me', 'ACC', ?2, 0, 1, 0)",
                             url_, kDevice)
                      .has_value());
    }
    keychain_ = std::make_shared<zorvane::platform::MemoryCredentialStore>();
    core_ = std::make_unique<zc::Core>(store_, keychain_, 5s);
  }
  // Destroys the Core while the store, the credential store and the scripted server it worked with
  // still exist.
  void TearDown() override { core_.reset(); }

  zc::AccountSession session() const {
    // Reads the generation anew on each call, so after a reset this returns a session with the new
    // one. A test that needs the old session has to save it beforehand.
    return zc::AccountSession{core_->session_snapshot().generation, "ACC", std::string(kDevice), url_, std::nullopt};
  }
  void put(std::string_view entry, std::string_view value) {
    auto b = bytes(value);
    // A failing ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(keychain_->write(entry, b).has_value());
  }
  std::optional<std::string> get(std::string_view entry) {
    auto r = keychain_->read(entry);
    // A failed read and a missing entry look the same to the tests.
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->begin(), (*r)->end());
  }
  int token_requests() const {
    int n = 0;
    // Counts since the fixture was set up, so a test that runs several cases must compare against
    // the count before each one.
    for (const auto& r : server_.requests()) n += r.starts_with("POST /v0/auth/device-token") ? 1 : 0;
    return n;
  }
  tl::expected<zc::SessionTokenOutcome, AccountError> renew(std::string stale) {
    auto client = zc::api_client_for_session(*core_, session());
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
    EXPECT_TRUE(client.has_value());
    return zu::testing::run_task(zc::fresh_session_token(*core_, *client, session(), std::move(stale)));
  }

  // Until a test sets its own, the server answers 500, so an unplanned request shows up as a
  // server error.
  std::function<ScriptedAnswer(const std::string&)> answer = [](const std::string&) {
    return ScriptedAnswer{http_answer(500)};
  };
  // Looks up `answer` at each request, so tests can replace it while the server is running.
  // `answer` is declared before the server and is therefore destroyed after it.
  ScriptedServer server_{nullptr, [this](const std::string& raw) { return answer(raw); }};
  std::string url_;
  std::shared_ptr<zorvane::platform::MemoryCredentialStore> keychain_;
  std::unique_ptr<zc::Core> core_;
};

// Exactly the 32 bytes that read_device_credential insists on; the cases with 31 and 33 bytes lie
// on either side.
const std::string kCredential(32, 'c');

}  // namespace

TEST_F(TokenTest, RenewalOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_token;
    std::optional<std::string> credential;
    std::string server_answer;  // empty: no request expected
    // Not looked at in the rows that expect an `error`; the value given there only fills the
    // place.
    Kind kind;
    std::string token;                // Fresh
    std::optional<std::string> error; // an AccountError instead of an outcome
    std::optional<std::string> token_after;
  };
  // The longest token that is_usable_token accepts; the next string is one character over.
  const std::string long_ok(1024, 'x');
  const std::string too_long(1025, 'x');
  // One byte over the limit: 29 bytes before the token, 65,506 characters of token and 2 closing
  // bytes make 65,537. The reader must therefore give up on the size before the token's length is
  // ever judged.
  const std::string big_body = http_answer(200, R"({"account_id":"ACC","token":")" + std::string(65536 - 30, 'x') + "\"}");
  const std::vector<Case> cases = {
      {"another caller renewed already", "newer", kCredential, "", Kind::Fresh, "newer", {}, "newer"},
      {"stored equals stale", "stale", kCredential, token_answer("ACC", "fresh"), Kind::Fresh, "fresh", {}, "fresh"},
      {"no stored token", std::nullopt, kCredential, token_answer("ACC", "fresh"), Kind::Fresh, "fresh", {}, "fresh"},
      {"stored token not UTF-8", "\xff\xfe", kCredential, token_answer("ACC", "fresh"), Kind::Fresh, "fresh", {}, "fresh"},
      {"1,024 visible characters", "stale", kCredential, token_answer("ACC", long_ok), Kind::Fresh, long_ok, {}, long_ok},
      {"credential of 31 bytes", "stale", std::string(31, 'c'), "", Kind::Fresh, "",
       "secret store error: stored device credential has the wrong length", "stale"},
      {"credential of 33 bytes", "stale", std::string(33, 'c'), "", Kind::Fresh, "",
       "secret store error: stored device credential has the wrong length", "stale"},
      {"no credential", "stale", std::nullopt, "", Kind::CredentialMissing, "", {}, "stale"},
      {"1,025 characters", "stale", kCredential, token_answer("ACC", too_long), Kind::Refused, "", {}, "stale"},
      {"empty token", "stale", kCredential, token_answer("ACC", ""), Kind::Refused, "", {}, "stale"},
      {"token with a space", "stale", kCredential, token_answer("ACC", "a b"), Kind::Refused, "", {}, "stale"},
      {"another account", "stale", kCredential, token_answer("ACD", "fresh"), Kind::Refused, "", {}, "stale"},
      {"401 is removal, also with DevicePaused", "stale", kCredential, http_answer(401, error_body("device_paused")),
       Kind::DeviceRemoved, "", {}, "stale"},
      {"403 DevicePaused", "stale", kCredential, http_answer(403, error_body("device_paused")), Kind::Paused, "", {},
       "stale"},
      {"403", "stale", kCredential, http_answer(403), Kind::Refused, "", {}, "stale"},
      {"429 with retry", "stale", kCredential, http_answer(429, "", "Retry-After: 7\r\n"), Kind::Fresh, "",
       "rate limited, retry in 7s", "stale"},
      {"answer over 65,536 bytes", "stale", kCredential, big_body + "", Kind::Fresh, "",
       "server error: response body too large", "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keychain_->remove("ACC/token");
    (void)keychain_->remove("ACC/device-credential");
    // Both entries were removed just above, so a case that leaves one out really runs without it
    // and not with the one from the case before.
    if (c.stored_token) put("ACC/token", *c.stored_token);
    if (c.credential) put("ACC/device-credential", *c.credential);
    const int before = token_requests();
    // Refers to the case of this round of the loop, which is enough because renew() has finished
    // before the round ends.
    answer = [&](const std::string&) { return ScriptedAnswer{c.server_answer}; };
    auto r = renew("stale");
    // An empty server answer stands for a case settled by the credential store alone, so even one
    // request would be wrong.
    EXPECT_EQ(token_requests() - before, c.server_answer.empty() ? 0 : 1);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->token, c.token);
    }
    // Checked after errors and refusals too: they must leave the old token in place. That also
    // holds for DeviceRemoved, because fresh_session_token only reports the removal and its caller
    // does the signing out.
    EXPECT_EQ(get("ACC/token"), c.token_after);
  }
}

TEST_F(TokenTest, AnswerOfExactlyTheCapIsRead) {
  put("ACC/device-credential", kCredential);
  const std::string prefix = R"({"account_id":"ACC","token":")";
  std::string body = prefix + std::string(1000, 't') + "\"}";
  // The JSON takes 29 + 1,000 + 2 = 1,031 bytes, and 64,505 spaces fill it up to exactly 65,536.
  // JSON allows white space at the end, so the body still parses; this is the accepted side of the
  // limit whose other side RenewalOutcomes tests.
  body += std::string(65536 - body.size(), ' ');
  answer = [&](const std::string&) { return ScriptedAnswer{http_answer(200, body)}; };
  auto r = renew("stale");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, Kind::Fresh);
}

TEST_F(TokenTest, ConcurrentRenewalsOfOneStaleTokenSendOneRequest) {
  put("ACC/token", "stale");
  put("ACC/device-credential", kCredential);
  // The delay keeps the first request open long enough for the second renewal to arrive at the
  // token lock.
  answer = [](const std::string&) { return ScriptedAnswer{token_answer("ACC", "fresh"), 50ms}; };
  auto client = *zc::api_client_for_session(*core_, session());
  auto both = zu::testing::run_task([&]() -> zu::Task<std::pair<std::string, std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = zc::fresh_session_token(*core_, client, session(), "stale");
    auto b = zc::fresh_session_token(*core_, client, session(), "stale");
    // Neither renewal runs until it is awaited; the && operator starts both and waits for both.
    // Awaiting them one after the other would not test the lock.
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    // An error is returned as its message, so a failed comparison below shows what went wrong.
    co_return std::pair{ra ? ra->token : ra.error().message(), rb ? rb->token : rb.error().message()};
  }());
  EXPECT_EQ(both.first, "fresh");
  EXPECT_EQ(both.second, "fresh");
  // The second renewal found "fresh" in the credential store once it got the lock, so it had no
  // need to ask the server.
  EXPECT_EQ(token_requests(), 1);
}

TEST_F(TokenTest, SignOutDuringTheRequestStoresNothing) {
  put("ACC/token", "stale");
  put("ACC/device-credential", kCredential);
  // Signing out from inside the server's answer places it exactly between the two currency tests:
  // the first has passed, and the one before the write has yet to come.
  answer = [&](const std::string&) {
    // The user signs out while the answer is on its way.
    auto row = store_->get_sync_state();
    EXPECT_TRUE(zc::sign_out_reset_blocking(*core_, **row, false).has_value());
    return ScriptedAnswer{token_answer("ACC", "fresh")};
  };
  // Saved before the sign-out, because session() would afterwards return the new generation and
  // the renewal would no longer be the overtaken one.
  const auto before = session();
  auto client = *zc::api_client_for_session(*core_, before);
  auto r = zu::testing::run_task(zc::fresh_session_token(*core_, client, before, "stale"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, Kind::SessionChanged);
  // This sign-out leaves the entry alone, so the unchanged "stale" shows that the renewal didn't
  // write its token.
  EXPECT_EQ(get("ACC/token"), "stale");
}

TEST_F(TokenTest, CurrencyFollowsGenerationRowAndFingerprint) {
  EXPECT_TRUE(zc::account_session_is_current(*core_, session()));
  auto pinned = session();
  // A pin on one side only is a difference: the row has no fingerprint, so a session that carries
  // one is not current, whatever its value.
  pinned.host_fingerprint = zs::Fingerprint{};
  EXPECT_FALSE(zc::account_session_is_current(*core_, pinned));
  auto other_url = session();
  // An added slash would lead to the same server, but the comparison is by bytes and doesn't
  // normalise.
  other_url.server_url += "/";
  EXPECT_FALSE(zc::account_session_is_current(*core_, other_url));
  const auto old = session();
  {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    // Replaces the generation in the store and then in the Core, leaving the row as it is. The old
    // session must fail on the generation alone, while a newly built one passes.
    w.replace_reset_generation();
    core_->reset_sync_session(w.reset_generation());
  }
  EXPECT_FALSE(zc::account_session_is_current(*core_, old));
  EXPECT_TRUE(zc::account_session_is_current(*core_, session()));
  // The generation matches here; the answer is false because somebody is still signed in.
  EXPECT_FALSE(zc::signed_out_is_current(*core_, session().generation));
}

namespace {

// GET /v0/devices through the wrapper, answering with the status the server gives.
zc::AuthorisedCall<int> status_call() {
  // The lambda captures nothing on purpose to keep in mind: captures live in the lambda object and
  // not in the coroutine frame, so they would have to outlive every suspension of the call.
  return [](const zy::ApiClient& client, std::string token) -> zu::Task<tl::expected<int, ApiError>> {
    ZV_CO_ASSIGN_OR_RETURN(auto r,
        co_await zy::send_judged(client, client.request(zy::Verb::get, "/v0/devices", token)));
    co_return static_cast<int>(r.status());
  };
}

}  // namespace

TEST_F(TokenTest, AuthorisedCalls) {
  struct Case {
    const char* name;
    bool token_stored;
    std::vector<std::string> devices_answers;  // in order
    std::string renewal_answer;
    std::string want;  // "200" or the error text
    // Counts the calls to /v0/devices only; requests for a new token are counted in `renewals`.
    int device_requests;
    int renewals;
    bool paused_reported;
  };
  // The rows cover each end of the wrapper: success, errors passed on unchanged, one renewal
  // followed by one retry, and failures of the renewal itself. With two 401 answers the second is
  // final, so there are two device requests but only one renewal.
  const std::vector<Case> cases = {
      {"success", true, {http_answer(200)}, "", "200", 1, 0, false},
      {"403 unchanged", true, {http_answer(403)}, "", "server returned 403 (Forbidden)", 1, 0, false},
      {"404 unchanged", true, {http_answer(404)}, "", "server returned 404 (NotFound)", 1, 0, false},
      {"401, renewed, 200", true, {http_answer(401), http_answer(200)}, token_answer("ACC", "fresh"), "200", 2, 1, false},
      {"401 twice: the second is final", true, {http_answer(401), http_answer(401)}, token_answer("ACC", "fresh"),
       "server returned 401 (Unauthorized)", 2, 1, false},
      {"paused", true, {http_answer(403, error_body("device_paused"))}, "", "server returned 403 (DevicePaused)", 1, 0,
       true},
      {"renewal refused", true, {http_answer(401)}, http_answer(403), "unauthorized", 1, 1, false},
      {"renewal paused", true, {http_answer(401)}, http_answer(403, error_body("device_paused")),
       "server error: this device is paused", 1, 1, true},
      {"no token: no request", false, {}, "", "unauthorized", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keychain_->remove("ACC/token");
    if (c.token_stored) put("ACC/token", "stale");
    put("ACC/device-credential", kCredential);
    std::atomic<std::size_t> next{0};
    answer = [&](const std::string& raw) {
      // Renewals are answered apart from the list, so they don't use up an answer meant for a
      // device request.
      if (raw.starts_with("POST /v0/auth/device-token")) return ScriptedAnswer{c.renewal_answer};
      const std::size_t i = next++;
      // A request beyond the list gets a 500, so a retry too many changes the result as well as
      // the count.
      return ScriptedAnswer{i < c.devices_answers.size() ? c.devices_answers[i] : http_answer(500)};
    };
    bool paused = false;
    // Set anew in each round, since the listener writes to that round's `paused`. Both kinds of
    // pause must reach it: one that answers the call and one that answers the renewal.
    core_->set_device_paused_listener([&](auto) { paused = true; });
    const auto requests_before = server_.requests().size();
    const int renewals_before = token_requests();
    // The null liveness check becomes an empty function, which the wrapper treats as nothing to
    // check.
    auto r = zu::testing::run_task(zc::with_device_token<int>(*core_, session(), nullptr, status_call()));
    const std::string got = r ? std::to_string(*r) : zc::authorised_call_message(r.error());
    EXPECT_EQ(got, c.want);
    const int renewals = token_requests() - renewals_before;
    EXPECT_EQ(renewals, c.renewals);
    // All new requests less the renewals: in the case "401, renewed, 200" the server sees three,
    // one of them a renewal, which leaves two device requests.
    EXPECT_EQ(static_cast<int>(server_.requests().size() - requests_before) - renewals, c.device_requests);
    EXPECT_EQ(paused, c.paused_reported);
  }
}

TEST_F(TokenTest, CredentialMissingKeepsTheFirst401) {
  // No device credential is stored, so the renewal ends before it could send anything.
  put("ACC/token", "stale");
  answer = [](const std::string&) { return ScriptedAnswer{http_answer(401)}; };
  auto r = zu::testing::run_task(zc::with_device_token<int>(*core_, session(), nullptr, status_call()));
  ASSERT_FALSE(r.has_value());
  // The caller must get the server's own 401 back, with its status, and not an AccountError made
  // by the wrapper.
  ASSERT_TRUE(std::holds_alternative<ApiError>(r.error()));
  EXPECT_EQ(std::get<ApiError>(r.error()).status, 401);
  EXPECT_EQ(token_requests(), 0);
}

TEST_F(TokenTest, RemovedDeviceIsSignedOutKeepingTheDataKey) {
  put("ACC/token", "stale");
  put("ACC/device-credential", kCredential);
  put("ACC/dk", std::string(32, 'k'));
  // The same 401 answers the device call and the renewal. The first only starts a renewal; the
  // second means that the device was removed.
  answer = [](const std::string&) { return ScriptedAnswer{http_answer(401)}; };
  int events = 0;
  // Counts only ItemsChanged events; other store events add zero.
  store_->add_settings_listener([&](const zs::StoreEvent& e) { events += std::holds_alternative<zs::ItemsChanged>(e); });
  auto r = zu::testing::run_task(zc::with_device_token<int>(*core_, session(), nullptr, status_call()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(zc::authorised_call_message(r.error()), "unauthorized");
  EXPECT_FALSE(*store_->get_sync_state());
  EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'device_revoked'"), "ACC");
  // The data key must outlast the removal, while the token and the device credential of the same
  // account are deleted.
  EXPECT_EQ(get("ACC/dk"), std::string(32, 'k'));
  EXPECT_EQ(get("ACC/token"), std::nullopt);
  EXPECT_EQ(get("ACC/device-credential"), std::nullopt);
  EXPECT_EQ(events, 1);
  // The same session again: nothing to do.
  auto again = zu::testing::run_task(zc::sign_out_removed_device(*core_, session()));
  EXPECT_EQ(again.result, zc::RemovalSignOut::Result::NothingToDo);
  EXPECT_FALSE(again.notice);
}

// A renewal cancelled while its keyring read runs on a real blocking pool: the read goes on with
// what the renewal handed it, the renewal's frame and its token lock stay until the read ends, and
// a second renewal waits for them. Without that the read used a freed frame (the entry's name came
// out as garbage) and the two renewals overlapped.
zu::Task<bool> renew_unless_cancelled(zc::Core& core, const zy::ApiClient& client, zc::AccountSession session,
                                      zu::CancelToken cancel) {
  auto renewal = zc::fresh_session_token(core, client, std::move(session), "stale");
  // The result is empty when the cancel won, whatever the renewal itself came to; the test only
  // needs to know which of the two it was.
  co_return (co_await zu::until_cancelled(std::move(cancel), std::move(renewal))).has_value();
}

zu::Task<std::string> renewed_token(zc::Core& core, const zy::ApiClient& client, zc::AccountSession session) {
  auto r = co_await zc::fresh_session_token(core, client, std::move(session), "stale");
  // Puts the token or the error text into one string, so that a single comparison covers both.
  co_return r ? r->token : r.error().message();
}

TEST_F(TokenTest, ACancelledRenewalKeepsItsFrameAndLockUntilItsKeyringReadEnds) {
  put("ACC/token", "stale");
  put("ACC/device-credential", kCredential);
  answer = [](const std::string&) { return ScriptedAnswer{token_answer("ACC", "fresh")}; };
  zu::Runtime rt(2, 2);
  // Replaces the fixture's Core with one that runs its jobs on this runtime's blocking pool. Only
  // then can a read still be running while its coroutine is being cancelled.
  core_ = std::make_unique<zc::Core>(store_, keychain_, 5s, &rt.blocking());
  auto client = *zc::api_client_for_session(*core_, session());
  const unsigned changes_before = keychain_->changes();
  // Makes the read of this entry block until release(), which holds the first renewal at a known
  // place with the token lock taken.
  keychain_->hold("ACC/token");
  zu::CancelToken cancel;
  auto first = zu::spawn(rt.executor(), renew_unless_cancelled(*core_, client, session(), cancel),
                         boost::asio::use_future);
  // The cancel must not come before the read has begun, or the test would pass without trying the
  // case it is meant for.
  ASSERT_TRUE(keychain_->wait_for_blocked(1));
  cancel.cancel();
  auto second = zu::spawn(rt.executor(), renewed_token(*core_, client, session()), boost::asio::use_future);
  // The second renewal waits on the first one's lock, not in the keyring beside it.
  EXPECT_FALSE(keychain_->wait_for_blocked(2, 200ms));
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the cancelled renewal left while its read ran";
  keychain_->release();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(first.get()) << "the cancel wins";
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  // The cancelled renewal stored nothing, so the second one still found "stale" and had to make
  // the one request counted below.
  EXPECT_EQ(second.get(), "fresh");
  EXPECT_EQ(token_requests(), 1);
  // One write, under the account's own entry.
  EXPECT_EQ(keychain_->changes(), changes_before + 1);
  EXPECT_EQ(get("ACC/token"), "fresh");
  // This is the name the entry would get if the account id were empty when the name was built.
  EXPECT_FALSE(keychain_->contains("/token"));
  // The runtime is local to this test while the Core belongs to the fixture, so waiting for
  // TearDown would leave the Core with a pool that is gone. The runtime is shut down first, then
  // the Core is released.
  rt.shutdown();
  core_.reset();
}
