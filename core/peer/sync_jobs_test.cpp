#include "core/peer/sync_jobs.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/store/lan/peer_reconcile.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;

namespace {

struct Device {
  explicit Device(const zp::PeerIdentity& id) : identity(id) {
    store = zs::testing::open_test_store(dir.path());
    zs::testing::set_peer_device(*store, id.device_id());
    store->image_rehash_running().store(true);
    chain = zp::RosterChain::open(store, id).value();
    store->add_settings_listener([this](zs::StoreEvent e) {
      if (auto* c = std::get_if<zs::ItemsChanged>(&e)) {
        std::lock_guard lock(mu);
        changes.push_back(*c);
      }
    });
  }
  std::int64_t items() { return zs::testing::int_value(*store, "SELECT COUNT(*) FROM items").value_or(-1); }
  std::size_t change_count() {
    std::lock_guard lock(mu);
    return changes.size();
  }
  zp::PeerIdentity identity;
  zs::testing::TempDir dir;
  std::shared_ptr<zs::Store> store;
  std::shared_ptr<zp::RosterChain> chain;
  std::mutex mu;
  std::vector<zs::ItemsChanged> changes;
};

// A host A and a member B of one group.
class SyncJobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_id_ = new zp::PeerIdentity(zp::generate_peer_identity().value());
    b_id_ = new zp::PeerIdentity(zp::generate_peer_identity().value());
  }
  void SetUp() override {
    ASSERT_TRUE(a_.chain->create());
    ASSERT_TRUE(a_.chain->add_member(b_.identity.cert, "b", "linux"));
    ASSERT_TRUE(b_.chain->join(a_.chain->signed_versions()));
  }
  // B asks A for what it lacks.
  zp::ReconcileOutcome reconcile_b_from_a() {
    auto states = zp::stream_states_job(*b_.store, *b_.chain, a_.identity.fingerprint).value().value();
    auto r = zp::reconcile_job(*a_.store, *a_.chain, b_.identity.fingerprint, zs::ReconcileMsg{states});
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    return r && *r ? std::move(**r) : zp::ReconcileOutcome{};
  }
  static zp::PeerIdentity* a_id_;
  static zp::PeerIdentity* b_id_;
  Device a_{*a_id_};
  Device b_{*b_id_};
};
zp::PeerIdentity* SyncJobsTest::a_id_ = nullptr;
zp::PeerIdentity* SyncJobsTest::b_id_ = nullptr;

TEST_F(SyncJobsTest, ACaptureReachesTheMemberOnce) {
  zs::testing::capture_text(*a_.store, "hello from a", 1'700'000'000'000);
  const auto answer = reconcile_b_from_a();
  ASSERT_EQ(answer.ops.size(), 1u);
  const auto batch = zs::CheckedOpBatch::check(zs::OpBatch{answer.ops, false}, std::nullopt).value();
  const auto before = b_.change_count();
  auto out = zp::apply_batch_job(*b_.store, *b_.chain, a_.identity.fingerprint, batch, {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(*out);
  EXPECT_EQ(b_.items(), 1);
  EXPECT_FALSE((*out)->states.empty());
  ASSERT_EQ(b_.change_count(), before + 1);
  EXPECT_TRUE(b_.changes.back().top_id.has_value());
  // The same batch again: nothing applied, no event, still an answer.
  out = zp::apply_batch_job(*b_.store, *b_.chain, a_.identity.fingerprint, batch, {});
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(b_.items(), 1);
  EXPECT_EQ(b_.change_count(), before + 1);
}

TEST_F(SyncJobsTest, ARemovedPeerIsServedNothing) {
  zs::testing::capture_text(*a_.store, "secret", 1'700'000'000'000);
  const auto answer = reconcile_b_from_a();
  ASSERT_TRUE(a_.chain->remove_member(b_.identity.device_id()));
  // A refuses to reconcile with B, and B (told of the removal) refuses A's batch.
  auto states = zs::build_stream_states(*b_.store).value();
  EXPECT_EQ(zp::reconcile_job(*a_.store, *a_.chain, b_.identity.fingerprint, zs::ReconcileMsg{states}).value(),
            std::nullopt);
  ASSERT_TRUE(b_.chain->append_versions(a_.chain->signed_versions()));
  EXPECT_TRUE(b_.chain->self_removed());
  EXPECT_EQ(zp::apply_batch_job(*b_.store, *b_.chain, a_.identity.fingerprint,
                                zs::CheckedOpBatch::check(zs::OpBatch{answer.ops, false}, std::nullopt).value(), {})
                .value()
                .has_value(),
            false);
  EXPECT_EQ(b_.items(), 0);
}

// While LAN sync is paused a batch is refused with the pause before anything else is looked at,
// whoever sent it; with sync running a batch from a non-member is dropped without an error.
TEST_F(SyncJobsTest, WhilePausedEveryBatchIsRefusedWithThePause) {
  zs::testing::capture_text(*a_.store, "sent while b is paused", 1'700'000'000'000);
  const auto answer = reconcile_b_from_a();
  ASSERT_EQ(answer.ops.size(), 1u);
  const auto batch = zs::CheckedOpBatch::check(zs::OpBatch{answer.ops, false}, std::nullopt).value();
  const zp::Digest stranger = zp::generate_peer_identity().value().fingerprint;
  const std::string paused = "invalid argument: peer sync is paused";
  struct Case {
    std::string name;
    bool pause;
    bool from_stranger;
    bool self_removed;  // once set, it stays for the cases after it
    std::string want;   // the error's text, or "dropped"
  };
  const Case cases[] = {
      {"paused, both members", true, false, false, paused},
      {"paused, the sender is no member", true, true, false, paused},
      {"running, the sender is no member", false, true, false, "dropped"},
      {"paused, this device was removed", true, false, true, paused},
      {"running, this device was removed", false, false, true, "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.self_removed && !b_.chain->self_removed()) {
      ASSERT_TRUE(a_.chain->remove_member(b_.identity.device_id()));
      ASSERT_TRUE(b_.chain->append_versions(a_.chain->signed_versions()));
      ASSERT_TRUE(b_.chain->self_removed());
    }
    b_.chain->gate()->set_paused(c.pause);
    auto out = zp::apply_batch_job(*b_.store, *b_.chain, c.from_stranger ? stranger : a_.identity.fingerprint, batch, {});
    b_.chain->gate()->set_paused(false);
    if (c.want == "dropped") {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_FALSE(out->has_value());
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.want);
    }
    EXPECT_EQ(b_.items(), 0);
  }
}

// The host's roster changes (the chain's lock, then the gate), batches arrive (the gate) and LAN
// sync is paused and resumed, all at once on three threads. Each job takes the chain's lock before
// the gate, never while holding it: all three finish, and every batch is applied or refused with
// the pause.
TEST_F(SyncJobsTest, BatchesRosterChangesAndPausesAtOnceAllFinish) {
  zs::testing::capture_text(*b_.store, "from b", 1'700'000'000'000);
  auto states = zp::stream_states_job(*a_.store, *a_.chain, b_.identity.fingerprint).value().value();
  auto answer = zp::reconcile_job(*b_.store, *b_.chain, a_.identity.fingerprint, zs::ReconcileMsg{states});
  ASSERT_TRUE(answer && *answer);
  ASSERT_EQ((*answer)->ops.size(), 1u);
  const auto batch = zs::CheckedOpBatch::check(zs::OpBatch{(*answer)->ops, false}, std::nullopt).value();
  const auto other = zp::generate_peer_identity().value();
  constexpr int kRounds = 60;
  std::thread roster([&] {
    for (int i = 0; i < kRounds; ++i) {
      // A paused gate refuses the edit; the chain is then as it was.
      if (a_.chain->add_member(other.cert, "other", "linux")) (void)a_.chain->remove_member(other.device_id());
    }
  });
  std::thread pauses([&] {
    for (int i = 0; i < kRounds; ++i) {
      a_.chain->gate()->set_paused(true);
      a_.chain->gate()->set_paused(false);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto out = zp::apply_batch_job(*a_.store, *a_.chain, b_.identity.fingerprint, batch, {});
    if (out) {
      EXPECT_TRUE(out->has_value());
    } else {
      EXPECT_EQ(out.error().message(), "invalid argument: peer sync is paused");
    }
  }
  roster.join();
  pauses.join();
  auto last = zp::apply_batch_job(*a_.store, *a_.chain, b_.identity.fingerprint, batch, {});
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_TRUE(last->has_value());
  EXPECT_EQ(a_.items(), 1);
}

// A database failure at each step of the apply job leaves nothing half-written.
TEST_F(SyncJobsTest, FailureSweepOfAnApply) {
  for (int i = 0; i < 3; ++i) {
    zs::testing::capture_text(*a_.store, "text " + std::to_string(i), 1'700'000'000'000 + i);
  }
  const auto answer = reconcile_b_from_a();
  ASSERT_EQ(answer.ops.size(), 3u);
  const auto batch = zs::CheckedOpBatch::check(zs::OpBatch{answer.ops, false}, std::nullopt).value();
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u);
    zorvane::store::StoreAccess::writer(*b_.store)->fail_nth_operation(n);
    auto out = zp::apply_batch_job(*b_.store, *b_.chain, a_.identity.fingerprint, batch, {});
    zorvane::store::StoreAccess::writer(*b_.store)->fail_nth_operation(0);
    if (out) {
      ASSERT_TRUE(*out);
      break;
    }
    // The batch is one transaction: all of it or none (a failure after its commit, in the
    // acknowledgement, leaves it applied and is reported).
    const auto items = b_.items();
    EXPECT_TRUE(items == 0 || items == 3) << "failing step " << n << ": " << items;
    if (items == 0) {
      EXPECT_EQ(b_.change_count(), 0u) << "failing step " << n;
    }
  }
  EXPECT_EQ(b_.items(), 3);
}

}  // namespace
