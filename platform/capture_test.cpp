#include "platform/capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorvane::platform {
namespace {

TEST(CaptureSkipReason, OrderAndNormalisation) {
  const CaptureFilter base{.blacklist = {"appa.exe", "\xC3\xA4pp"},
                           .builtin_excluded = {"keepass.exe"}};
  struct Case {
    const char* name;
    CaptureFilter filter;
    CaptureKind kind;
    std::optional<std::string> source;
    std::optional<CaptureSkip> expected;
  };
  CaptureFilter paused = base;
  paused.paused = true;
  CaptureFilter both = base;
  both.blacklist.push_back("keepass.exe");
  CaptureFilter no_media = base;
  no_media.record_images = false;
  no_media.record_files = false;
  const std::vector<Case> cases = {
      {"paused first", paused, CaptureKind::Text, "appa.exe", CaptureSkip::Paused},
      {"built-in before blacklist", both, CaptureKind::Text, "keepass.exe", CaptureSkip::ExcludedApp},
      {"trimmed and lower-cased", base, CaptureKind::Text, "  AppA.EXE\t", CaptureSkip::BlacklistedApp},
      {"Unicode lower case", base, CaptureKind::Text, "\xC3\x84PP", CaptureSkip::BlacklistedApp},
      {"no prefix matching", base, CaptureKind::Text, "appa.exe2", std::nullopt},
      {"absent source", base, CaptureKind::Text, std::nullopt, std::nullopt},
      {"images off", no_media, CaptureKind::Image, std::nullopt, CaptureSkip::KindDisabled},
      {"files off", no_media, CaptureKind::Files, "other", CaptureSkip::KindDisabled},
      {"text is never a disabled kind", no_media, CaptureKind::Text, "other", std::nullopt},
      {"app before kind", no_media, CaptureKind::Image, "appa.exe", CaptureSkip::BlacklistedApp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_skip_reason(c.filter, c.kind, c.source), c.expected) << c.name;
    EXPECT_EQ(capture_allowed(c.filter, c.kind, c.source), !c.expected) << c.name;
  }
}

TEST(CaptureWords, AsLogged) {
  EXPECT_EQ(capture_word(CaptureSkip::BlacklistedApp), "blacklisted_app");
  EXPECT_EQ(capture_word(CaptureSkip::Superseded), "superseded");
  EXPECT_EQ(capture_word(CaptureFailure::SettingsBusy), "settings_busy");
  EXPECT_EQ(capture_word(CaptureFailure::DataUnavailable), "data_unavailable");
}

TEST(SharedCaptureFilterLock, ReplaceAndSnapshot) {
  SharedCaptureFilter filter(CaptureFilter{.paused = true});
  EXPECT_TRUE(filter.try_snapshot());
  filter.replace(CaptureFilter{.record_files = false});
  EXPECT_EQ(filter.snapshot(), (CaptureFilter{.record_files = false}));
  EXPECT_FALSE(filter.paused());
}

}  // namespace
}  // namespace zorvane::platform
