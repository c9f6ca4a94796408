/*
 * Checks the LAN commands on two levels. The plain functions (argument checks, error codes, the
 * pairing status record) are called directly against tables of cases. The commands are invoked by
 * name through a fixture that has a real history store but no running LAN runtime, so removals and
 * the history clear do their work while a pairing entry gets no further than its length check.
 * Store failures are provoked by a trigger placed in the database, and what a failed command left
 * behind is read back from the store afterwards.
 */
#include "desktop/ipc/peer_commands.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/peer/pairing_table.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/items.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

using testing::ProcessLog;

// Only the upper limit is checked, and it is inclusive: an empty input passes, 2048 bytes pass and
// 2049 fail.
TEST(PeerCommandChecks, PairingInputLength) {
  EXPECT_TRUE(check_pairing_input(""));
  EXPECT_TRUE(check_pairing_input(std::string(2048, 'A')));
  const auto too_long = check_pairing_input(std::string(2049, 'A'));
  // An assertion, not an expectation: error() may be read only when the result holds an error, so
  // the test has to stop here otherwise.
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, "bad_request");
  EXPECT_EQ(too_long.error().message, "pairing input too long");
}

TEST(PeerCommandChecks, HostIds) {
  const std::string lower(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // The refused texts fail in two ways. Those of 0, 63 and 65 characters fail on length alone. The
  // others have exactly 64, so they reach the digit check: 'g' lies just after 'f', '/' just
  // before '0', and the appended NUL counts as a character instead of ending the text.
  const Case cases[] = {
      {lower, lower},
      {std::string(32, 'A') + std::string(32, '0'), std::string(32, 'a') + std::string(32, '0')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {std::string(62, 'a') + "/.", std::nullopt},
      {std::string(63, 'a') + '\0', std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_host_id(c.text);
    if (c.id) {
      EXPECT_EQ(got.value(), *c.id);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code, "bad_request");
      EXPECT_EQ(got.error().message, "no such device in the list");
    }
  }
}

// The id is 16 + 48 = 64 digits. Dropping its first digit, or changing only that one, must already
// make it another device: neither a suffix nor a near match counts.
TEST(PeerCommandChecks, ThisDeviceIgnoresLetterCase) {
  const std::string self = "0123456789abcdef" + std::string(48, 'e');
  const std::string upper = zorvane::base::to_ascii_upper(self);
  EXPECT_TRUE(names_this_device(self, self));
  EXPECT_TRUE(names_this_device(upper, self));
  EXPECT_FALSE(names_this_device(self.substr(1), self));
  EXPECT_FALSE(names_this_device("1" + self.substr(1), self));
}

TEST(PeerCommandChecks, LanErrorCodes) {
  using K = peer::PeerError::Kind;
  using P = peer::PairingFailure::Kind;
  struct Case {
    peer::PeerError e;
    const char* code;
  };
  // The pairing rows go through pairing_command_code, the others are decided by the error's own
  // kind. That is why the pairing failure Internal gives "local" while a TLS error gives
  // "internal".
  const Case cases[] = {
      {peer::PeerError::identity("no key"), "secret"},
      {peer::PeerError::of(K::NotInGroup), "not_logged_in"},
      {peer::PeerError::of(K::AlreadyInGroup), "already_logged_in"},
      {peer::PeerError::of(K::NotHost), "not_host"},
      {peer::PeerError::of(K::HostNotConnected), "host_not_connected"},
      {peer::PeerError::of(K::HandoverTimeout), "network"},
      {peer::PeerError::of(K::NoSuchDevice), "bad_request"},
      {peer::PeerError::of(K::NotPairingInput), "bad_request"},
      {peer::PeerError::of(K::NoSuchPairing), "code_used"},
      {peer::PeerError{K::Store, "disk I/O error", {}}, "local"},
      {peer::PeerError::tls("bad cert"), "internal"},
      {peer::PeerError::pairing({P::Backgrounded, {}}), "network"},
      {peer::PeerError::pairing({P::Expired, {}}), "expired"},
      {peer::PeerError::pairing({P::Internal, "invalid pairing code"}), "local"},
  };
  for (const auto& c : cases) {
    const std::string_view got = peer_error_code(c.e);
    EXPECT_EQ(got, c.code);
    // The table alone would accept a word misspelt both here and in the switch; this asks
    // separately whether it is a command error code.
    EXPECT_TRUE(is_command_error_code(got)) << got;
  }
}

TEST(PeerCommandChecks, PairingFailureHasTwoCodes) {
  using P = peer::PairingFailure::Kind;
  struct Case {
    P kind;
    const char* command;
    const char* status;
  };
  // Every kind the switch names has a row. pairing_status_failure falls back to the command code
  // for kinds it does not list, so a new kind gets the same word twice unless it is given its own
  // case, and it needs a row here by hand.
  const Case cases[] = {
      {P::Expired, "expired", "expired"},          {P::Cancelled, "cancelled", "cancelled"},
      {P::CodeUsed, "code_used", "code_used"},     {P::WrongCode, "expired", "expired"},
      {P::Network, "network", "network"},          {P::Mismatch, "mismatch", "mismatch"},
      {P::AlreadyInGroup, "already_logged_in", "rejected"},
      {P::NotHost, "not_host", "rejected"},        {P::DeliveryFailed, "network", "network"},
      {P::TooManyAttempts, "mismatch", "mismatch"}, {P::ListTooLarge, "rejected", "rejected"},
      {P::Internal, "local", "rejected"},          {P::Backgrounded, "network", "network"},
      {P::Rejected, "rejected", "rejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairing_command_code(c.kind), c.command) << c.command;
    EXPECT_EQ(pairing_status_failure(c.kind), c.status) << c.command;
  }
}

TEST(PeerCommandChecks, PairingStatusRecord) {
  using Ph = peer::RunPhase;
  using P = peer::PairingFailure::Kind;
  // Builds a run with no peer, failure or verify code; those keys must then be absent from the
  // JSON, not null. An empty `existing` stands for a run whose side is not fixed.
  auto status = [](std::optional<bool> existing, Ph phase) {
    peer::PairingStatus s;
    s.run_id = "01J0000000000000000000000R";
    s.expires_at_ms = 300000;
    s.this_is_existing = existing;
    s.phase = phase;
    return s;
  };
  struct Case {
    peer::PairingStatus s;
    bool hosts;
    const char* json;
  };
  // With an open side and a device that hosts nothing, the role falls to "new_device".
  auto failed = status(std::nullopt, Ph::Failed);
  failed.failure = peer::PairingFailure{P::AlreadyInGroup, {}};
  auto known = status(false, Ph::WaitingApproval);
  known.peer = std::pair{std::string("Desk"), std::string("linux")};
  known.verify_code = "0427";
  known.retrying = true;
  const Case cases[] = {
      // The side a run fixed wins; an open side follows whether this device hosts.
      {status(true, Ph::WaitingPeer), false,
       R"({"pairingId":"01J0000000000000000000000R","role":"existing_device","phase":"waiting_peer","expiresAtMs":300000,"serverUnreachable":false})"},
      {status(false, Ph::Done), true,
       R"({"pairingId":"01J0000000000000000000000R","role":"new_device","phase":"done","expiresAtMs":300000,"serverUnreachable":false})"},
      {status(std::nullopt, Ph::WaitingPeer), true,
       R"({"pairingId":"01J0000000000000000000000R","role":"existing_device","phase":"waiting_peer","expiresAtMs":300000,"serverUnreachable":false})"},
      // A failure carries the status word, not the command error's code.
      {failed, false,
       R"({"pairingId":"01J0000000000000000000000R","role":"new_device","phase":"failed","failure":"rejected","expiresAtMs":300000,"serverUnreachable":false})"},
      {known, false,
       R"({"pairingId":"01J0000000000000000000000R","role":"new_device","phase":"waiting_approval","peerName":"Desk","peerPlatform":"linux","expiresAtMs":300000,"serverUnreachable":true,"verifyCode":"0427"})"},
  };
  // The whole text is compared, so the key order and the omission of unset keys are part of what
  // is checked.
  for (const auto& c : cases) EXPECT_EQ(json::to_json(peer_pairing_status_dto(c.s, c.hosts)).value(), c.json);
}

class PeerCommandsTest : public testing::CommandAppTest {
 protected:
  // The base set-up comes first because the command runtime is installed into its app and
  // services.
  void SetUp() override {
    CommandAppTest::SetUp();
    install_command_runtime(app_, *services_, 2, 2);
  }
  Reply call(std::string name, std::string_view args = "{}") {
    return testing::invoke_and_wait(services_, app_, std::move(name), args);
  }
};

TEST_F(PeerCommandsTest, PairingInputIsCheckedBeforeTheRuntime) {
  // The limit applies to the decoded value, not to the arguments' text: this JSON is 2060 bytes
  // long and still fits.
  const std::string fits = R"({"input":")" + std::string(2048, 'A') + R"("})";
  const std::string over = R"({"input":")" + std::string(2049, 'A') + R"("})";
  // 2048 bytes are passed on (to a runtime this record does not have); 2049 are refused first.
  EXPECT_EQ(call("peer_pairing_enter", fits),
            (Reply{false, R"({"code":"internal","message":"LAN sync is not running"})"}));
  EXPECT_EQ(call("peer_pairing_enter", over),
            (Reply{false, R"({"code":"bad_request","message":"pairing input too long"})"}));
}

// Makes the removal of one item fail inside the store.
void refuse_removal(store::Store& store, const std::string& id) {
  auto w = zorvane::store::StoreAccess::writer(store);
  // The trigger fires before the row goes, and ABORT makes the DELETE statement fail with "refused
  // here" as its error text. The WHEN clause leaves other items removable.
  ASSERT_TRUE(w.conn().execute("CREATE TRIGGER refuse_delete BEFORE DELETE ON items WHEN old.id = '" + id +
                               "' BEGIN SELECT RAISE(ABORT, 'refused here'); END"));
}

TEST_F(PeerCommandsTest, DeleteItemsRemovesInOrderAndStopsAtTheFirstFailure) {
  using store::testing::capture_text;
  const auto a = capture_text(*store_, "one", 1000).item_id.value();
  const auto b = capture_text(*store_, "two", 2000).item_id.value();
  const auto c = capture_text(*store_, "three", 3000).item_id.value();
  const auto d = capture_text(*store_, "four", 4000).item_id.value();
  // With no ids the loop has nothing to do, and the command succeeds.
  EXPECT_EQ(call("peer_delete_items", R"({"ids":[],"scope":"everywhere"})"), (Reply{true, "null"}));
  // Outside a group "this_device" is the ordinary removal.
  EXPECT_EQ(call("peer_delete_items", R"({"ids":[")" + a + R"("],"scope":"this_device"})"), (Reply{true, "null"}));
  // Two layers: value() throws if the store could not be read, has_value() tells whether the row
  // exists.
  EXPECT_FALSE(store_->item_row(a).value().has_value());
  // b goes, c refuses: its store error comes back as "local" and d is not touched.
  refuse_removal(*store_, c);
  const Reply failed =
      call("peer_delete_items", R"({"ids":[")" + b + R"(",")" + c + R"(",")" + d + R"("],"scope":"everywhere"})");
  EXPECT_FALSE(failed.ok);
  // Only the start is compared, because the rest of the message is the store's own text.
  EXPECT_EQ(failed.json.rfind(R"({"code":"local","message":)", 0), 0u) << failed.json;
  EXPECT_NE(failed.json.find("refused here"), std::string::npos) << failed.json;
  // Each id is removed on its own, so the failure at c does not bring b back.
  EXPECT_FALSE(store_->item_row(b).value().has_value());
  EXPECT_TRUE(store_->item_row(c).value().has_value());
  EXPECT_TRUE(store_->item_row(d).value().has_value());
}

TEST_F(PeerCommandsTest, ClearHistoryKeepsFavouritesAndCountsWhatWent) {
  using store::testing::capture_text;
  const auto kept = capture_text(*store_, "kept", 1000).item_id.value();
  capture_text(*store_, "gone", 2000);
  capture_text(*store_, "also gone", 3000);
  // Three items with one pinned leave two to remove, which is the count the first clear replies
  // with.
  ASSERT_TRUE(store_->set_pinned(kept, true, 4000));
  // Taken before the first clear, so that only log lines written from here on are searched.
  const auto mark = ProcessLog::mark();
  EXPECT_EQ(call("peer_clear_history", R"({"scope":"this_device"})"), (Reply{true, "2"}));
  EXPECT_TRUE(store_->item_row(kept).value().has_value());
  // Only favourites left: nothing more to remove; "everywhere" outside a group stays local.
  EXPECT_EQ(call("peer_clear_history", R"({"scope":"everywhere"})"), (Reply{true, "0"}));
  EXPECT_TRUE(store_->item_row(kept).value().has_value());
  EXPECT_TRUE(testing::eventually([&] {
    return ProcessLog::contains(mark, "INFO history cleared (this device): 2 non-favorite items removed") &&
           ProcessLog::contains(mark, "INFO history cleared (every device): 0 non-favorite items removed");
  }));
  // The body treats every word but "everywhere" as this device and would succeed here, so an
  // unknown scope has to be refused before the body runs.
  EXPECT_EQ(call("peer_clear_history", R"({"scope":"somewhere"})").ok, false);
}

TEST_F(PeerCommandsTest, ClearHistoryFailures) {
  using store::testing::capture_text;
  const auto id = capture_text(*store_, "stays", 1000).item_id.value();
  // The only item refuses, so the clear stops with nothing removed.
  refuse_removal(*store_, id);
  const Reply refused = call("peer_clear_history", R"({"scope":"this_device"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json.rfind(R"({"code":"local","message":)", 0), 0u) << refused.json;
  EXPECT_TRUE(store_->item_row(id).value().has_value());
  // A blocking job that does not finish is an internal failure with its description.
  services_->runtime.get()->set_job_fault([](std::uint64_t) { return std::optional(JobFault::Panic); });
  // The trigger is still in place: had the job run, the reply would be "local" again. "internal"
  // shows that the failure came from the job and not from the store.
  const Reply panicked = call("peer_clear_history", R"({"scope":"everywhere"})");
  EXPECT_FALSE(panicked.ok);
  EXPECT_EQ(panicked.json.rfind(R"({"code":"internal","message":"task )", 0), 0u) << panicked.json;
  EXPECT_NE(panicked.json.find("panicked"), std::string::npos) << panicked.json;
}

}  // namespace
}  // namespace zorvane::desktop::ipc
