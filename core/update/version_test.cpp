#include "core/update/version.hpp"

#include <gtest/gtest.h>

namespace zorvane::update {
namespace {

TEST(VersionParse, AcceptsAndRefuses) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3", true},          {"0.0.0", true},          {"1.2.3-beta.3", true},
      {"1.2.3-rc.1+build.7", true}, {"1.2.3+20260101", true}, {"10.20.30-alpha-1", true},
      {"v1.2.3", false},        {"1.2", false},           {"1.2.3.4", false},
      {"01.2.3", false},        {"1.2.3-", false},        {"1.2.3-beta..1", false},
      {"1.2.3-beta.01", false}, {"1.2.3+", false},        {"1.2.x", false},
      {"", false},              {"1.2.3-be ta", false},   {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->text(), c.text);
    }
  }
  EXPECT_FALSE(parse_version(std::string(300, '1')).has_value());
}

TEST(VersionCompare, FollowsPrecedence) {
  struct Case {
    std::string_view lower, higher;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.4"},           {"1.2.9", "1.10.0"},          {"1.9.9", "2.0.0"},
      {"1.0.0-alpha", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-beta.11", "1.0.0-rc.1"},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.lower);
    auto b = parse_version(c.higher);
    ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << c.lower << " < " << c.higher;
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(compare(*parse_version("1.2.3+a"), *parse_version("1.2.3+b")), std::strong_ordering::equal);
}

TEST(EffectiveChannel, ConfiguredElseBetaPreRelease) {
  struct Case {
    std::string_view running;
    std::optional<UpdateChannel> configured;
    UpdateChannel want;
  };
  const Case cases[] = {
      {"1.2.0-beta.3", std::nullopt, UpdateChannel::Beta},
      {"1.2.0-beta", std::nullopt, UpdateChannel::Beta},
      {"1.2.0-betax.1", std::nullopt, UpdateChannel::Stable},
      {"1.2.0-rc.1", std::nullopt, UpdateChannel::Stable},
      {"1.2.0", std::nullopt, UpdateChannel::Stable},
      {"1.2.0", UpdateChannel::Beta, UpdateChannel::Beta},
      {"1.2.0-beta.3", UpdateChannel::Stable, UpdateChannel::Stable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_channel(*parse_version(c.running), c.configured), c.want) << c.running;
  }
}

TEST(ReleaseAccepted, NewerAndOnStableNoPreRelease) {
  struct Case {
    std::string_view running, release;
    UpdateChannel channel;
    bool want;
  };
  const Case cases[] = {
      {"1.2.0", "1.3.0", UpdateChannel::Stable, true},
      {"1.2.0", "1.2.0", UpdateChannel::Stable, false},
      {"1.2.0", "1.1.9", UpdateChannel::Stable, false},
      {"1.2.0", "1.3.0-beta.1", UpdateChannel::Stable, false},
      {"1.2.0", "1.3.0-beta.1", UpdateChannel::Beta, true},
      {"1.3.0-beta.1", "1.3.0", UpdateChannel::Beta, true},
      {"1.3.0-beta.2", "1.3.0-beta.1", UpdateChannel::Beta, false},
      {"1.2.0", "1.2.0+other", UpdateChannel::Stable, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_accepted(*parse_version(c.running), *parse_version(c.release), c.channel), c.want)
        << c.running << " -> " << c.release << " on " << channel_word(c.channel);
  }
}

TEST(Channel, Words) {
  EXPECT_EQ(parse_channel("stable"), UpdateChannel::Stable);
  EXPECT_EQ(parse_channel("beta"), UpdateChannel::Beta);
  EXPECT_EQ(parse_channel("Beta"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::update
