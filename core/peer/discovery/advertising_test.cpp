/*
 * Drives refresh_advertising with hand-set inputs and a recording advertiser, and checks both what
 * is handed over and what is logged. The fixture keeps one slot across calls, so a test can
 * refresh repeatedly and see whether the comparison with the last advert holds a repeat back. The
 * cases cover changes, forcing, the conditions for advertising at all, and closing.
 */
#include "core/peer/discovery/advertising.hpp"

#include <gtest/gtest.h>

namespace zp = zorvane::peer;

namespace {

// The defaults describe a listening device in a usable group with no pairing session and no host
// part, which is enough to advertise; a test changes only the input it is about.
struct Inputs final : zp::AdvertInputs {
  bool closing_ = false;
  zp::ListenState listen{true, 47321};
  std::optional<std::string> session;
  bool usable = true;
  std::optional<zp::MdnsHostPart> host;

  bool closing() const override { return closing_; }
  zp::ListenState listen_state() const override { return listen; }
  std::optional<std::string> pairing_session() const override { return session; }
  bool in_usable_group() const override { return usable; }
  std::optional<zp::MdnsHostPart> host_advertisement() const override { return host; }
  zp::MdnsDeviceId device_id() const override {
    zp::MdnsDeviceId id{};
    id.fill(9);
    return id;
  }
  std::string mdns_label() const override { return "0011223344556677"; }
};

// Stores empty adverts too, so a withdrawal (an empty entry) can be told from no call at all (no
// entry).
struct Recorder final : zp::Advertiser {
  std::vector<std::optional<zp::AdvertSpec>> handed;
  void set_advert(std::optional<zp::AdvertSpec> advert) override { handed.push_back(std::move(advert)); }
  void browse() override {}
  void rescan() override {}
};

struct Fixture {
  Inputs in;
  Recorder adv;
  zp::AdvertSlot slot;
  std::vector<std::string> log;
  // Returns the log lines of this refresh and how many adverts were handed over by it.
  std::pair<std::vector<std::string>, std::size_t> refresh(bool force = false) {
    log.clear();
    // The count is taken as a difference because handed grows over the whole test, while log is
    // cleared for each refresh.
    const std::size_t before = adv.handed.size();
    zp::refresh_advertising(slot, in, adv, force, [&](zorvane::base::LogLevel level, std::string_view line) {
      log.push_back(std::string(zorvane::base::log_level_text(level)) + " " + std::string(line));
    });
    return {log, adv.handed.size() - before};
  }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(RefreshAdvertising, HandsOverOnlyChanges) {
  Fixture f;
  EXPECT_EQ(f.refresh(), std::make_pair(Lines{"INFO peer: advertising port 47321"}, std::size_t{1}));
  ASSERT_TRUE(f.adv.handed.back());
  EXPECT_EQ(*f.adv.handed.back(), (zp::AdvertSpec{"0011223344556677", std::nullopt, std::nullopt, f.in.device_id(), 47321}));
  EXPECT_EQ(f.refresh(), std::make_pair(Lines{}, std::size_t{0}));  // same inputs: nothing
  // Force repeats both the log line and the hand-over, although the advert equals the last one.
  EXPECT_EQ(f.refresh(true), std::make_pair(Lines{"INFO peer: advertising port 47321"}, std::size_t{1}));

  // The host part alone makes the advert differ, with port and session unchanged.
  f.in.host = zp::MdnsHostPart{"Desk", "linux"};
  EXPECT_EQ(f.refresh().second, 1u);
  EXPECT_EQ(f.adv.handed.back()->host, f.in.host);

  f.in.listen.running = false;
  EXPECT_EQ(f.refresh(), std::make_pair(Lines{"INFO peer: stopped advertising"}, std::size_t{1}));
  EXPECT_FALSE(f.adv.handed.back());
  // The withdrawal emptied the slot, so a second refresh finds nothing to withdraw.
  EXPECT_EQ(f.refresh(), std::make_pair(Lines{}, std::size_t{0}));
  // Forced with nothing to advertise and nothing advertised: none, without a line.
  EXPECT_EQ(f.refresh(true), std::make_pair(Lines{}, std::size_t{1}));
  EXPECT_FALSE(f.adv.handed.back());
}

TEST(RefreshAdvertising, WhatIsAdvertisedWhen) {
  struct Case {
    const char* what;
    bool listening;
    bool usable;
    std::optional<std::string> session;
    Lines lines;
  };
  const std::vector<Case> cases{
      {"group, listening", true, true, std::nullopt, {"INFO peer: advertising port 47321"}},
      {"no usable group", true, false, std::nullopt, {}},
      {"no group but a code shown", true, false, "0a1b", {"INFO peer: advertising port 47321 with a pairing session"}},
      {"code shown, not listening", false, false, "0a1b", {}},
      {"group, not listening", false, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case starts with an empty slot, so no case depends on the one before
    // it.
    Fixture f;
    f.in.listen.running = c.listening;
    f.in.usable = c.usable;
    f.in.session = c.session;
    EXPECT_EQ(f.refresh().first, c.lines) << c.what;
    // An unforced refresh from an empty slot either logs one line and hands over one advert or
    // does neither, so the number of lines also serves as the expected number of hand-overs.
    EXPECT_EQ(f.adv.handed.size(), c.lines.size()) << c.what;
    if (!c.lines.empty()) {
      EXPECT_EQ(f.adv.handed.back()->session, c.session) << c.what;
    }
  }
}

TEST(RefreshAdvertising, NothingOnceClosing) {
  Fixture f;
  // The other inputs would still allow an advert, and the refresh is forced, so closing must win
  // over both. It does not withdraw anything either: the advertiser is not called.
  f.in.closing_ = true;
  EXPECT_EQ(f.refresh(true), std::make_pair(Lines{}, std::size_t{0}));
}
