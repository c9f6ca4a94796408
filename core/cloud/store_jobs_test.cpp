/*
 * Runs the two store jobs against a test store and checks both their answers and the rows they
 * leave behind. The fixture builds a session matching the store and sets or removes the
 * "device_revoked" entry, so that each test can spoil one condition at a time.
 */
#include "core/cloud/store_jobs.hpp"

#include <gtest/gtest.h>

#include "core/store/sync_state.hpp"
#include "core/store/sync_test_support.hpp"

namespace zc = zorvane::cloud;
namespace zs = zorvane::store;
namespace zst = zorvane::store::testing;

namespace {

class StoreJobsTest : public zst::StoreTest {
 protected:
  // Takes the reset generation from the store at the time of the call, so a session made here
  // differs from the current one only where a test alters it.
  zc::CloudSession session() {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    return zc::CloudSession{w.reset_generation(), "ACCOUNT", "DEVICE", "https://sync.example", std::nullopt};
  }
  void set_revoked(const std::optional<std::string>& v) {
    // nullopt deletes the entry instead of storing an empty value, since the check treats absence
    // as a state of its own.
    zst::in_tx(*store_, [&](zs::sql::Connection& conn) -> zs::StoreResult<void> {
      if (!v) return conn.execute("DELETE FROM kv WHERE k = 'device_revoked'");
      return zs::kv_set(conn, "device_revoked", std::string_view(*v));
    });
  }
};

std::optional<std::vector<std::uint8_t>> bytes(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  return std::vector<std::uint8_t>(s->begin(), s->end());
}

}  // namespace

TEST_F(StoreJobsTest, HistoryRequestOnlyForTheCurrentSession) {
  zst::sign_in(*store_, "DEVICE", true, false, 42);
  auto stale = session();
  // One differing field is enough to make the session no longer current.
  stale.device_id = "OTHER";
  auto refused = zc::request_history_job(*store_, stale);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_FALSE(*refused);
  // The refusal is a value, not an error, and last_seq must keep the 42 given at sign-in.
  EXPECT_EQ(zst::int_value(*store_, "SELECT last_seq FROM sync_state"), 42);

  auto done = zc::request_history_job(*store_, session());
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(*done);
  EXPECT_EQ(zst::int_value(*store_, "SELECT last_seq FROM sync_state"), 0);
  EXPECT_EQ(zst::text_value(*store_, "SELECT v FROM kv WHERE k = 'sync_history'"), "due");
}

TEST_F(StoreJobsTest, RevokedCheck) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<std::string> at_start;
    std::optional<std::string> now;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no row, absent both times", false, std::nullopt, std::nullopt, true},
      {"no row, same account", false, "ACC", "ACC", true},
      {"no row, entry written since", false, std::nullopt, "ACC", false},
      {"no row, entry changed", false, "ACC", "ACC2", false},
      {"row present", true, "ACC", "ACC", false},
  };
  for (const auto& c : cases) {
    // The cases share one store, so the row left by an earlier sign-in has to go first.
    zst::exec(*store_, "DELETE FROM sync_state");
    if (c.signed_in) zst::sign_in(*store_, "DEVICE");
    set_revoked(c.now);
    EXPECT_EQ(zc::device_revoked_check(*store_, bytes(c.at_start)), c.want) << c.name;
  }
}
