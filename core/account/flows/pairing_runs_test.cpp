/*
 * Exercises the table and its runs against a test store, then single runs, the listeners and the
 * input parsing without one. The fixture gives each test a fresh table and collects in told_ the
 * ids that listeners hear. begin announces nothing itself, so told_ grows only through the runs'
 * own methods and cancel_all.
 */
#include "core/account/flows/pairing_runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/account/flows/pairing.hpp"
#include "core/store/sync_test_support.hpp"

namespace za = zorvane::account;
namespace zst = zorvane::store::testing;
using za::AccountPairingFailure;
using za::AccountPairingState;

namespace {

za::PairSessionIdBytes sid(std::uint8_t n) {
  za::PairSessionIdBytes s{};
  // Filling all 16 bytes lets a test write the same id in SQL: sid(3) is the row of repeated 03
  // bytes inserted below.
  s.fill(n);
  return s;
}

class PairingTableTest : public zst::StoreTest {
 protected:
  void SetUp() override {
    zst::StoreTest::SetUp();
    listeners_ = std::make_shared<za::PairingListeners>();
    listeners_->add([this](const std::string& id) { told_.push_back(id); });
    table_ = std::make_unique<za::AccountPairingTable>(listeners_);
  }
  za::AccountPairingParams params(std::string url = "https://sync.example") {
    // generation_ is shared between calls because begin compares the pointer; a new object each
    // time would turn a repeated begin into ServerChanged.
    return za::AccountPairingParams{std::move(url), std::nullopt, generation_, za::AccountPairingRole::NewDevice};
  }
  za::RunPtr begin_new(std::uint8_t n) {
    auto b = table_->begin(*store_, sid(n), params());
    EXPECT_TRUE(b.has_value());
    EXPECT_EQ(b->kind, za::AccountPairingTable::Begin::Kind::New);
    return b->run;
  }

  std::shared_ptr<const zorvane::store::ResetGeneration> generation_ =
      std::make_shared<const zorvane::store::ResetGeneration>();
  std::shared_ptr<za::PairingListeners> listeners_;
  std::unique_ptr<za::AccountPairingTable> table_;
  std::vector<std::string> told_;
};

}  // namespace

TEST_F(PairingTableTest, TheSameSessionJoinsOrCancels) {
  auto first = begin_new(1);
  // The first begin already recorded this id in pair_used, so Existing shows that the current run
  // is checked before the store.
  auto again = table_->begin(*store_, sid(1), params());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, za::AccountPairingTable::Begin::Kind::Existing);
  EXPECT_EQ(again->existing_id, first->id());
  EXPECT_FALSE(first->finished());

  // Only the URL differs: the first run is cancelled and returned in to_tell, and no new run is
  // started.
  auto other = table_->begin(*store_, sid(1), params("https://other.example"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->kind, za::AccountPairingTable::Begin::Kind::ServerChanged);
  EXPECT_EQ(first->snapshot().failure, AccountPairingFailure::Cancelled);
  ASSERT_EQ(other->to_tell.size(), 1u);
  EXPECT_TRUE(first->cancel_token().is_cancelled());
}

TEST_F(PairingTableTest, ASessionIdStillRecordedAsUsedFailsAsCodeUsed) {
  auto current = begin_new(2);
  // Clears the row written by begin_new(2), so that the table holds just the two rows below, one
  // far from expiry and one long expired.
  zst::exec(*store_, "DELETE FROM pair_used");
  zst::exec(*store_, "INSERT INTO pair_used (session_id, expires_at) VALUES (zeroblob(16), 9223372036854775000),"
                     " (X'03030303030303030303030303030303', 1)");
  auto used = table_->begin(*store_, sid(0), params());
  ASSERT_TRUE(used.has_value());
  ASSERT_TRUE(used->run);
  EXPECT_EQ(used->run->snapshot().failure, AccountPairingFailure::CodeUsed);
  EXPECT_TRUE(table_->find(used->run->id()).has_value());
  EXPECT_FALSE(current->finished());  // the current run stays

  // An expired row is deleted and the session begins normally.
  auto fresh = begin_new(3);
  EXPECT_FALSE(fresh->finished());
  EXPECT_EQ(zst::int_value(*store_, "SELECT COUNT(*) FROM pair_used WHERE expires_at = 1"), 0);
  EXPECT_EQ(current->snapshot().failure, AccountPairingFailure::Cancelled);  // replaced by the new current run
}

TEST_F(PairingTableTest, TheRecentListKeepsEightRuns) {
  std::vector<za::RunPtr> runs;
  // After ten begins the run for 19 is current and the recent list holds those for 18 down to 11,
  // eight in all. The run for 10, at index 0, has been pushed out, though the vector keeps it
  // alive so that its id can be read.
  for (std::uint8_t n = 10; n < 20; ++n) runs.push_back(begin_new(n));
  EXPECT_TRUE(table_->find(runs.back()->id()).has_value());
  EXPECT_TRUE(table_->find(runs[1]->id()).has_value());
  auto gone = table_->find(runs[0]->id());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "invalid input: unknown pairing");
}

TEST_F(PairingTableTest, SignOutsRefuseBeginsUntilEveryGuardIsDropped) {
  auto run = begin_new(4);
  {
    auto g1 = table_->cancel_all();
    // The run has already failed, so this call only raises the count to 2 and told_ holds the id
    // once.
    auto g2 = table_->cancel_all();
    EXPECT_EQ(run->snapshot().failure, AccountPairingFailure::Cancelled);
    EXPECT_EQ(told_, std::vector<std::string>{run->id()});
    {
      // The move leaves g1 without a table. When dropped goes out of scope the count falls from 2
      // to 1, and g2 alone still blocks begin.
      auto dropped = std::move(g1);
    }
    auto refused = table_->begin(*store_, sid(5), params());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid input: signing out");
  }
  EXPECT_TRUE(table_->begin(*store_, sid(5), params()).has_value());
}

// The confirmation step as the pages drive it.
TEST_F(PairingTableTest, ConfirmMovesFromVerifyToWaitingForThePeer) {
  auto run = begin_new(6);
  auto early = run->confirm();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "invalid input: the digits are not known yet");

  run->publish_digits("042917");
  auto s = run->snapshot();
  EXPECT_EQ(s.state, AccountPairingState::Verify);
  EXPECT_EQ(s.digits, "042917");
  EXPECT_FALSE(run->user_confirmed());

  ASSERT_TRUE(run->confirm().has_value());
  EXPECT_EQ(run->snapshot().state, AccountPairingState::WaitingPeerConfirm);
  EXPECT_TRUE(run->user_confirmed());
  ASSERT_TRUE(run->confirm().has_value());  // twice changes nothing
  EXPECT_EQ(told_.size(), 2u);              // digits, confirm

  run->finish(std::nullopt);
  EXPECT_EQ(run->snapshot().state, AccountPairingState::Done);
  ASSERT_TRUE(run->confirm().has_value());
  EXPECT_EQ(run->snapshot().state, AccountPairingState::Done);
}

TEST_F(PairingTableTest, CommitAndEndRules) {
  auto run = begin_new(7);
  EXPECT_EQ(run->commit(), std::nullopt);
  EXPECT_FALSE(run->fail(AccountPairingFailure::Cancelled));  // committed runs are not failed
  // finish does not look at the commit mark that made fail return false, so the run can still
  // reach Done.
  run->finish(std::nullopt);
  EXPECT_EQ(run->commit(), AccountPairingFailure::Cancelled);  // ended done

  run->set_server_unreachable(true);
  EXPECT_FALSE(run->snapshot().server_unreachable);  // ended runs never report it

  auto second = begin_new(8);
  second->set_peer("laptop", "linux");
  second->set_peer("laptop", "linux");
  // Taken after both set_peer calls, so the comparison below counts the failure alone.
  const auto told = told_.size();
  second->fail_and_notify(AccountPairingFailure::Network);
  EXPECT_EQ(told_.size(), told + 1);
  second->set_peer("other", "linux");  // ended: ignored
  EXPECT_EQ(second->snapshot().peer_name, "laptop");
  EXPECT_EQ(second->commit(), AccountPairingFailure::Network);
}

// A run's time is its creation's wall clock plus five minutes; a run out of time cannot commit.
TEST(PairingRunTest, ExpiryByTheWallClock) {
  // started_ is set when each run is constructed, so the steady limit is far off in these cases
  // and created_ms decides the expiry.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  struct Case {
    const char* name;
    std::int64_t created_ms;
    bool expired;
  };
  // Each expiry is created_ms + 300,000. The second case expires at now + 1,000, so its checks
  // must run within a second. The third expires exactly at now, which already counts as expired.
  // The last would overflow and is held at the largest value.
  const Case cases[] = {
      {"just made", now, false},
      {"a second left", now - za::kRunLimitMs + 1000, false},
      {"the limit reached", now - za::kRunLimitMs, true},
      {"long past", 0, true},
      {"made at the end of time", std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    za::AccountPairingRun run("p", sid(1),
                              za::AccountPairingParams{"https://sync.example", std::nullopt, nullptr,
                                                       za::AccountPairingRole::NewDevice},
                              c.created_ms, {});
    EXPECT_EQ(run.expired(), c.expired) << c.name;
    EXPECT_EQ(run.time_left() == std::chrono::milliseconds(0), c.expired) << c.name;
    // In the last case the wall clock leaves an enormous time, and the steady limit is what keeps
    // the result within 300,000 ms.
    EXPECT_LE(run.time_left(), std::chrono::milliseconds(za::kRunLimitMs)) << c.name;
    EXPECT_EQ(run.commit(), c.expired ? std::optional(AccountPairingFailure::Expired) : std::nullopt) << c.name;
  }
}

TEST(PairingListenersTest, AListenerMayRemoveItselfWhileCalled) {
  za::PairingListeners listeners;
  int calls = 0;
  std::uint64_t id = 0;
  // id is captured by reference because its value is known only once add returns, which is before
  // the first notify_text.
  id = listeners.add([&](const std::string&) {
    ++calls;
    listeners.remove(id);
  });
  listeners.notify_text("a");
  // The list is empty by now, so this calls nobody; removing an unknown id afterwards changes
  // nothing.
  listeners.notify_text("b");
  listeners.remove(12345);
  EXPECT_EQ(calls, 1);
}

TEST(PairingInputTest, ReadsCodesAndLinks) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: accepted
    za::PairingInputKind kind = za::PairingInputKind::Code;
    std::optional<std::string> server;
  };
  // Rejected cases leave out kind and server, which are then not compared. The 2049 spaces would
  // trim to nothing, so the length error shows that the raw input is measured. In the link with a
  // server, the expected URL has its percent escapes decoded and its final slash removed.
  const Case cases[] = {
      {"bare code with dashes and spaces", "  abcd-efgh-jkmn \n", "", za::PairingInputKind::Code, std::nullopt},
      {"too long before trimming", std::string(2049, ' '), "invalid input: pairing input too long"},
      {"not a code", "hello", "invalid input: pairing code"},
      {"link with server", "zorvane://pair?v=1&server=https%3A%2F%2Fsync.example%2F#ABCDEFGHJKMN", "",
       za::PairingInputKind::Link, std::string("https://sync.example")},
      {"link scheme in capitals", "ZORVANE://pair?v=1#ABCDEFGHJKMN", "", za::PairingInputKind::Link, std::nullopt},
      {"capital parameter name", "zorvane://pair?v=1&Server=x#ABCDEFGHJKMN", "invalid input: pairing link"},
      {"repeated unknown name", "zorvane://pair?v=1&x=1&x=2#ABCDEFGHJKMN", "invalid input: pairing link"},
      {"link without a code", "zorvane://pair?v=1&server=https%3A%2F%2Fsync.example", "invalid input: pairing link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = za::parse_pairing_input(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // A rejected input has no value, so the checks on kind and server are skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->server ? std::optional<std::string>(r->server->url) : std::nullopt, c.server);
  }
}

TEST(PairingInputTest, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case& c : {Case{"https://localhost:8443", true}, Case{"https://LOCALHOST.", true},
                        Case{"https://127.3.4.5", true}, Case{"https://[::1]:9000", true},
                        Case{"https://[::ffff:127.0.0.1]", true}, Case{"https://192.168.1.10", false},
                        Case{"https://sync.example", false}, Case{"not a url", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(za::is_loopback_server_url(c.url), c.loopback);
  }
}
