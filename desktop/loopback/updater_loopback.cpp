// The updater's states against a loopback HTTPS server with the test's own authority and signing
// key: a check that downloads, the notice once per version, the states of each kind of release and
// failure, a manual request joining a running check, a channel change abandoning a download, and
// the periodic check on a clock the test moves.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/update/loopback_https_test_support.hpp"
#include "core/update/test_signer.hpp"
#include "desktop/shell/test_support.hpp"
#include "desktop/update/updater.hpp"
#include "desktop/update/updater_test_support.hpp"

namespace zorvane::desktop {
namespace {

using namespace std::chrono_literals;
using update::testing::Answer;
using update::testing::Signer;
using testing::eventually;
using State = ipc::UpdateState;

// The version goes into the signer's trusted text as a tab-separated field, apart from the version
// the manifest announces, so a test can make the two differ: signing as 1.3.1 what is offered as
// 1.3.0 gives the signed-version failure. Signing bytes other than the offered package gives a
// signature that does not verify.
std::string signed_for(const Signer& signer, std::string_view bytes, std::string_view version) {
  Signer::Options o;
  o.trusted = "timestamp:1\tfile:pkg.tar.gz\tversion:" + std::string(version);
  return signer.sign(bytes, o);
}

// The arguments are pasted into the JSON unescaped, so none of them may hold a quote, a backslash
// or a line break. The notes are fixed to "n", which the ready status in the first test is
// compared with.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  return R"({"version":")" + std::string(version) + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z",)" +
         R"("platforms":{"linux-x86_64-tar":{"url":")" + std::string(url) + R"(","signature":")" +
         std::string(signature) + R"("}}})";
}

// One server carries the releases of a whole test: each is set apart by its path prefix, and
// answers_ collects them, because offer() hands the server the complete map at each call.
class UpdaterLoopback : public ::testing::Test {
 protected:
  UpdaterLoopback() {
    if (!pki_) return;
    // The members are built before this body runs, so the authority's files are already in tmp_
    // when its certificate is read. The text becomes the updater's trust anchor in config().
    std::ifstream in(tmp_.path() / "ca.pem");
    ca_.assign(std::istreambuf_iterator<char>(in), {});
  }

  [[nodiscard]] std::string base(const std::string& prefix) const {
    return "https://localhost:" + std::to_string(server_.port()) + prefix;
  }
  // `running` must be a version that parses, since the result is dereferenced unchecked. No
  // channel is set here, and the updater then asks for the stable manifest. Both timeouts lie well
  // above the longest delay a test asks for (1500 ms), so a slow answer is not taken for a failed
  // one.
  [[nodiscard]] UpdaterConfig config(const std::string& prefix, std::string running = "1.2.0") const {
    UpdaterConfig c;
    c.running = *update::parse_version(running);
    c.kind = update::InstallKind::Installed;
    c.base = base(prefix);
    c.public_key = signer_.public_key_text();
    c.trust_anchor_pem = ca_;
    c.check_timeout = 10s;
    c.download_timeout = 10s;
    return c;
  }
  // Offers `version` on `channel` under `prefix`, its package signed as `signature` says.
  void offer(const std::string& prefix, const std::string& version, const std::string& package,
             const std::string& signature, const std::string& channel = "stable", std::chrono::milliseconds delay = 0ms,
             std::optional<std::string> url = std::nullopt) {
    // One delay is given to the manifest and the package alike, which lets a test observe Checking
    // while the first is held back and Downloading while the second is.
    answers_[prefix + "/" + channel + "/latest.json"] = Answer{
        200, manifest(version, url.value_or(base(prefix) + "/pkg.tar.gz"), signature), false, false, false, 2500ms, delay};
    // The package's path has no channel in it, so all channels under one prefix share this answer
    // and the latest offer decides its bytes and its delay.
    answers_[prefix + "/pkg.tar.gz"] = Answer{200, package, false, false, false, 2500ms, delay};
    server_.set_answers(answers_);
  }

  testing::TempDir tmp_;
  // The order of these members matters: they are initialised from top to bottom, pki_ from tmp_,
  // server_ from pki_ and app_ from app_dir_. Moving one above what it reads would use an object
  // not yet built.
  tl::expected<zorvane::testing::ServerPki, std::string> pki_ = zorvane::testing::load_or_create_pki(tmp_.path());
  std::string ca_;
  Signer signer_;
  std::map<std::string, Answer> answers_;
  update::testing::LoopbackHttps server_{pki_.value(), {}};
  testing::TempDir app_dir_;
  testing::UpdaterApp app_{app_dir_.path()};
};

TEST_F(UpdaterLoopback, ChecksDownloadsHoldsAndNotifiesOncePerVersion) {
  const std::string package = "package of 1.3.0";
  offer("/a", "1.3.0", package, signed_for(signer_, package, "1.3.0"), "stable", 300ms);
  auto updater = app_.add(config("/a"));
  // The check runs on another thread because run_check returns only at its end, while the states
  // on the way there have to be polled from here.
  auto running = std::async(std::launch::async, [&] { return testing::run_check(app_, *updater, true); });
  EXPECT_TRUE(eventually([&] { return updater->status().state == State::Checking; }));
  EXPECT_TRUE(eventually([&] { return updater->status().state == State::Downloading; }));
  EXPECT_EQ(updater->status().version, "1.3.0");
  const auto ready = running.get();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  ASSERT_TRUE(ready->last_checked_at.has_value());
  // The time of the check is not known beforehand, so it is copied from the result; the rest of
  // the status is compared in full.
  EXPECT_EQ(*ready, UpdateStatus::ready("1.3.0", "n", std::nullopt, {store::UpdateChannel::Stable, "1.2.0", ready->last_checked_at}));
  EXPECT_EQ(updater->ready_version(), "1.3.0");
  const std::vector<std::string> notice{"Version 1.3.0 is ready to install when you quit or restart."};
  EXPECT_EQ(app_.notifications(), notice);

  // The same release again: nothing downloaded, no second notice.
  auto again = testing::run_check(app_, *updater, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state, State::Ready);
  EXPECT_EQ(server_.requests("/a/pkg.tar.gz"), 1);
  // The same version signed anew is downloaded again, still with one notice for the version.
  const std::string rebuilt = "package of 1.3.0, rebuilt";
  // Version and URL stay the same and only the bytes and their signature change. The request count
  // going from 1 to 2 shows that a held update is not judged current by its version alone, while
  // the notice does go by version.
  offer("/a", "1.3.0", rebuilt, signed_for(signer_, rebuilt, "1.3.0"));
  ASSERT_TRUE(testing::run_check(app_, *updater, false).has_value());
  EXPECT_EQ(server_.requests("/a/pkg.tar.gz"), 2);
  EXPECT_EQ(app_.notifications(), notice);
  auto held = updater->lock().take_ready();
  ASSERT_TRUE(held);
  EXPECT_EQ(std::string(held->bytes.begin(), held->bytes.end()), rebuilt);
  EXPECT_TRUE(updater->verify_again(*held).has_value());
  // Flipping a single bit is enough to fail the second verification, and the error must be marked
  // as a signature failure, not as some other kind.
  held->bytes.back() ^= 1;
  auto spoiled = updater->verify_again(*held);
  ASSERT_FALSE(spoiled.has_value());
  EXPECT_TRUE(spoiled.error().signature);
  // The update is handed back so that the withdrawal below starts with one held; otherwise an
  // empty ready_version() would prove nothing.
  updater->lock().hold(std::move(*held));

  // Withdrawn: the held update is dropped.
  offer("/a", "1.2.0", package, signed_for(signer_, package, "1.2.0"));
  // The server now offers 1.2.0, which equals the running version and so is not newer. That alone
  // must clear the 1.3.0 held until now.
  auto withdrawn = testing::run_check(app_, *updater, true);
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_EQ(withdrawn->state, State::Idle);
  EXPECT_EQ(updater->ready_version(), std::nullopt);
}

TEST_F(UpdaterLoopback, TheStateFollowsTheReleaseAndTheFailure) {
  const std::string package = "package bytes";
  Signer stranger;
  stranger.key_id = "OTHERKEY";
  Signer::Options unversioned;
  unversioned.trusted = "timestamp:1\tfile:pkg.tar.gz";
  struct Case {
    const char* name;
    std::string offered;
    std::string signature;  // "" for a good one
    std::optional<store::UpdateChannel> channel;
    std::string url;  // the package's URL below "https://localhost:{port}"; "" for the case's own
    bool manual;
    State want;
    std::string message;  // the state's message and a manual call's failure ("" for none)
    bool latch;
  };
  const std::string outside = "Update download URL is outside the configured HTTPS origin";
  // The last two rows name their own index in the URL, since row i is served under "/s" plus i.
  // Row 10 points at its base with nothing below it, and row 11 at "/s11x", which shares only
  // leading characters with "/s11". Adding or moving a row above them means renumbering these
  // URLs: they would still be refused, but no longer for the edge they are meant to test.
  const Case cases[] = {
      {"newer", "1.3.0", "", std::nullopt, "", false, State::Ready, "", false},
      {"the same version", "1.2.0", "", std::nullopt, "", true, State::Idle, "", false},
      {"a lower version", "1.1.0", "", std::nullopt, "", true, State::Idle, "", false},
      {"a pre-release on stable", "1.3.0-beta.1", "", std::nullopt, "", true, State::Idle, "", false},
      {"a pre-release on beta", "1.3.0-beta.1", "", store::UpdateChannel::Beta, "", true, State::Ready, "", false},
      {"bad signature, asked for", "1.3.0", signed_for(signer_, "other bytes", "1.3.0"), std::nullopt, "", true,
       State::Error, "the update signature does not verify", true},
      {"bad signature, scheduled", "1.3.0", signed_for(signer_, "other bytes", "1.3.0"), std::nullopt, "", false,
       State::Idle, "", true},
      {"another key", "1.3.0", signed_for(stranger, package, "1.3.0"), std::nullopt, "", true, State::Error,
       "the update signature was made with another key", true},
      {"no signed version", "1.3.0", signer_.sign(package, unversioned), std::nullopt, "", true, State::Error,
       "the update signature carries no signed version", true},
      {"another signed version", "1.3.0", signed_for(signer_, package, "1.3.1"), std::nullopt, "", true, State::Error,
       "the signed version differs from the announced version", true},
      {"the update base alone", "1.3.0", "", std::nullopt, "/s10", true, State::Error, outside, false},
      {"a base that merely begins the path", "1.3.0", "", std::nullopt, "/s11x/pkg.tar.gz", true, State::Error, outside,
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string prefix = "/s" + std::to_string(i);
    const std::string channel = c.channel == store::UpdateChannel::Beta ? "beta" : "stable";
    std::optional<std::string> url;
    if (!c.url.empty()) url = "https://localhost:" + std::to_string(server_.port()) + c.url;
    offer(prefix, c.offered, package, c.signature.empty() ? signed_for(signer_, package, c.offered) : c.signature, channel,
          0ms, url);
    testing::TempDir dir;
    // Each row gets a fresh folder, app and updater, because a signature failure blocks later
    // checks of the same updater and would spill into the next row.
    testing::UpdaterApp app(dir.path());
    auto cfg = config(prefix);
    cfg.configured_channel = c.channel;
    auto updater = app.add(std::move(cfg));
    auto r = testing::run_check(app, *updater, c.manual);
    const UpdateStatus s = updater->status();
    EXPECT_EQ(s.state, c.want) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(s.message, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(r, tl::unexpected(c.message)) << c.name;
      EXPECT_EQ(s.message, c.message) << c.name;
    }
    // The time is recorded for failed checks too, not just for those that found a usable release.
    EXPECT_TRUE(s.last_checked_at.has_value()) << c.name;
    // After a signature failure a manual check fails at once and asks nothing of the server.
    const int asked = server_.requests(prefix + "/" + channel + "/latest.json");
    // The second check is manual even where the first was scheduled. This shows that a scheduled
    // signature failure, though it reports Idle and no message, blocks later checks just as an
    // open one does.
    auto next = testing::run_check(app, *updater, true);
    if (c.latch) {
      EXPECT_EQ(next, tl::unexpected(std::string("Update signature verification failed. Restart Zorvane before trying again.")))
          << c.name;
      EXPECT_EQ(server_.requests(prefix + "/" + channel + "/latest.json"), asked) << c.name;
    } else {
      // Any other failure leaves the next check free to ask again (and fail the same way).
      EXPECT_EQ(next.has_value(), r.has_value()) << c.name;
      if (!next) {
        EXPECT_EQ(next.error(), c.message) << c.name;
      }
      EXPECT_GT(server_.requests(prefix + "/" + channel + "/latest.json"), asked) << c.name;
    }
  }
}

TEST_F(UpdaterLoopback, AManualRequestJoinsTheRunningCheckAndKeepsItsFailureText) {
  offer("/j", "1.3.0", "bytes", signed_for(signer_, "other bytes", "1.3.0"), "stable", 500ms);
  auto updater = app_.add(config("/j"));
  auto scheduled = std::async(std::launch::async, [&] { return testing::run_check(app_, *updater, false); });
  ASSERT_TRUE(eventually([&] { return updater->status().state == State::Checking; }));
  // The 500 ms delay keeps the first check waiting for its manifest, so this call finds it
  // running. It returns at once with the state Checking and does not wait for the outcome; the
  // single manifest request counted at the end confirms that it started no check of its own.
  auto joined = testing::run_check(app_, *updater, true);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->state, State::Checking);
  auto ended = scheduled.get();
  ASSERT_TRUE(ended.has_value());  // the scheduled call itself does not fail
  // A scheduled check with a bad signature ends Idle without a message when nobody asks (see the
  // table above). Here the manual request that joined makes the same failure visible.
  EXPECT_EQ(ended->state, State::Error);
  EXPECT_EQ(ended->message, "the update signature does not verify");
  EXPECT_EQ(server_.requests("/j/stable/latest.json"), 1);
}

TEST_F(UpdaterLoopback, AChannelChangeAbandonsTheDownloadAndChecksTheNewChannel) {
  offer("/c", "1.3.0", "bytes", signed_for(signer_, "bytes", "1.3.0"), "stable", 1500ms);
  offer("/c", "1.2.0", "bytes", signed_for(signer_, "bytes", "1.2.0"), "beta");
  answers_["/c/stable/latest.json"].delay = 0ms;
  server_.set_answers(answers_);
  auto updater = app_.add(config("/c"));
  auto running = std::async(std::launch::async, [&] { return testing::run_check(app_, *updater, true); });
  ASSERT_TRUE(eventually([&] { return updater->status().state == State::Downloading; }));

  store::Settings settings;
  settings.update_channel = store::UpdateChannel::Beta;
  updater->apply_settings(settings);
  EXPECT_EQ(updater->status().last_checked_at, std::nullopt);
  const auto abandoned = running.get();
  // Being abandoned is not a failure: the call still returns a status, only never Ready.
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_NE(abandoned->state, State::Ready);
  EXPECT_EQ(updater->ready_version(), std::nullopt);

  // The new check on "beta" finds nothing newer.
  ASSERT_TRUE(eventually([&] { return server_.requests("/c/beta/latest.json") == 1; }));
  // The request is counted before its answer has been handled, so the count alone does not mark
  // the end of the check. The channel change cleared last_checked_at, so its return does.
  ASSERT_TRUE(eventually([&] { return updater->status().last_checked_at.has_value(); }));
  EXPECT_EQ(updater->status().state, State::Idle);
  EXPECT_EQ(updater->status().channel, store::UpdateChannel::Beta);
  EXPECT_EQ(updater->ready_version(), std::nullopt);
  EXPECT_TRUE(app_.notifications().empty());
}

TEST_F(UpdaterLoopback, ThePeriodicCheckRunsOnTheClockAndSkipsMissedTicks) {
  // The offer equals the running version, so no check goes on to a download and the number of
  // manifest requests is the number of checks.
  offer("/p", "1.2.0", "bytes", signed_for(signer_, "bytes", "1.2.0"));
  auto updater = app_.add(config("/p"));
  auto& clock = app_.clock();
  updater->start();
  // The loop must already be waiting on the clock before it is moved, or the first advance could
  // pass before the loop has set its deadline.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  const std::string manifest = "/p/stable/latest.json";
  // Advances the clock and waits until the loop waits again.
  auto advance = [&](std::chrono::seconds d, int checks) {
    // Taken before the move: the old wait would satisfy waiters() == 1 at once, and only a higher
    // call count proves that the loop woke and went back to waiting. `checks` is the total since
    // the start, not the number for this step.
    const auto calls = clock.wait_calls();
    clock.advance(d);
    EXPECT_TRUE(eventually([&] {
      return server_.requests(manifest) == checks && clock.wait_calls() > calls && clock.waiters() == 1 &&
             updater->status().state != State::Checking;
    })) << "after " << d.count() << " s: " << server_.requests(manifest) << " checks";
  };
  // The first tick comes 60 s after start(). Counted from that tick, the advances that follow
  // bring the clock to 6 h, 23 h and 24 h.
  advance(59s, 0);
  advance(1s, 1);
  advance(6h, 2);
  advance(17h, 3);  // three ticks fall in this span: one check, the missed ones are skipped
  // The late check ran at 23 h. A schedule restarted from it would next be due at 29 h, so a check
  // at 24 h shows that the original steps are kept.
  advance(1h, 4);   // the schedule keeps its six-hour steps from the first tick
  store::Settings off;
  off.auto_check_updates = false;
  updater->apply_settings(off);
  // With automatic checks off a full period adds no request, yet the loop must still wake and wait
  // again, as advance() requires.
  advance(6h, 4);
}

}  // namespace
}  // namespace zorvane::desktop
