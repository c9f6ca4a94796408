#include "core/update/release.hpp"

#include <gtest/gtest.h>

namespace zorvane::update {
namespace {

constexpr std::string_view kBase = "https://updates.example.test:8443/zorvane";

TEST(ManifestUrl, JoinsBaseAndChannel) {
  EXPECT_EQ(manifest_url(kBase, UpdateChannel::Beta).value(), "https://updates.example.test:8443/zorvane/beta/latest.json");
  EXPECT_EQ(manifest_url("https://u.test", UpdateChannel::Stable).value(), "https://u.test/stable/latest.json");
  for (std::string_view bad : {"http://u.test", "https://u.test/", "u.test/x", "https://", "https://u.test/x?q=1",
                               "https://user@u.test"}) {
    EXPECT_EQ(manifest_url(bad, UpdateChannel::Stable).error(), UpdateError::InvalidUrl) << bad;
  }
  EXPECT_EQ(target_key("tar"), "linux-x86_64-tar");
}

TEST(DownloadOrigin, OnlyUnderTheBase) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case cases[] = {
      {"https://updates.example.test:8443/zorvane/zorvane-1.3.0.tar.gz", true},
      {"https://updates.example.test:8443/zorvane/stable/pkg.tar.gz", true},
      {"HTTPS://updates.example.test:8443/zorvane/pkg.tar.gz", false},  // not the base's text
      {"https://updates.example.test:9443/zorvane/pkg.tar.gz", false},
      {"http://updates.example.test:8443/zorvane/pkg.tar.gz", false},
      {"https://updates.example.test.evil:8443/zorvane/pkg.tar.gz", false},
      {"https://updates.example.test:8443/zorvane", false},
      {"https://updates.example.test:8443/zorvane/", false},
      {"https://updates.example.test:8443/zorvanex/pkg.tar.gz", false},
      {"https://updates.example.test:8443@evil.test/zorvane/pkg.tar.gz", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto r = check_download_origin(kBase, c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), UpdateError::OutsideOrigin) << c.url;
    }
  }
  // The default port is the same origin written either way.
  EXPECT_TRUE(check_download_origin("https://u.test", "https://u.test/p.tar.gz").has_value());
  EXPECT_FALSE(check_download_origin("https://u.test", "https://u.test:444/p.tar.gz").has_value());
}

bool any_version(const Version&) { return true; }

TEST(Manifest, ReadsThePackageOfThisPlatform) {
  const std::string target = target_key("tar");
  auto offered = parse_manifest(R"({"version":"1.3.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
      "platforms":{"linux-x86_64-tar":{"url":"https://u.test/p.tar.gz","signature":"c2ln"},
                   "windows-x86_64-nsis":{"url":"https://u.test/w.exe","signature":"eA=="}}})",
                                target, any_version);
  ASSERT_TRUE(offered.has_value()) << offered.error().message();
  ASSERT_TRUE(offered->has_value());
  const auto& r = *offered;
  EXPECT_EQ(r->version_text, "1.3.0");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->url, "https://u.test/p.tar.gz");
  EXPECT_EQ(r->signature, "c2ln");

  auto null_notes = parse_manifest(
      R"({"version":"1.3.0","notes":null,"platforms":{"linux-x86_64-tar":{"url":"u","signature":"s"}}})", target,
      any_version);
  ASSERT_TRUE(null_notes.has_value() && null_notes->has_value());
  EXPECT_EQ((*null_notes)->notes, std::nullopt);

  struct Case {
    std::string name, text;
    UpdateError want;
  };
  const Case cases[] = {
      {"not JSON", "{", UpdateError::ManifestInvalid},
      {"array", "[]", UpdateError::ManifestInvalid},
      {"no version", R"({"platforms":{}})", UpdateError::ManifestInvalid},
      {"bad version", R"({"version":"v1.3","platforms":{}})", UpdateError::ManifestInvalid},
      {"notes a number", R"({"version":"1.3.0","notes":1,"platforms":{}})", UpdateError::ManifestInvalid},
      {"no platforms", R"({"version":"1.3.0"})", UpdateError::ManifestInvalid},
      {"other platform only", R"({"version":"1.3.0","platforms":{"windows-x86_64-nsis":{"url":"u","signature":"s"}}})",
       UpdateError::NoPlatform},
      {"no signature", R"({"version":"1.3.0","platforms":{"linux-x86_64-tar":{"url":"u"}}})", UpdateError::ManifestInvalid},
      {"signature too large",
       R"({"version":"1.3.0","platforms":{"linux-x86_64-tar":{"url":"u","signature":")" + std::string(5000, 'A') + "\"}}}",
       UpdateError::SignatureTooLarge},
      {"too large", std::string(kMaxManifestBytes + 1, ' '), UpdateError::ManifestTooLarge},
  };
  for (const auto& c : cases) {
    auto bad = parse_manifest(c.text, target, any_version);
    ASSERT_FALSE(bad.has_value()) << c.name;
    EXPECT_EQ(bad.error().code, c.want) << c.name << ": " << bad.error().message();
  }
}

// A release this copy does not take is none before the rest of it is read; only its version must
// be there to say so.
TEST(Manifest, AReleaseNotOfferedIsNotReadFurther) {
  const std::string target = target_key("tar");
  const auto from_1_3 = [](const Version& v) { return compare(v, parse_version("1.3.0").value()) >= 0; };
  struct Case {
    std::string name, text;
    std::optional<UpdateError> want;  // none: no release
  };
  const Case cases[] = {
      {"older, another platform only",
       R"({"version":"1.2.0","platforms":{"windows-x86_64-nsis":{"url":"u","signature":"s"}}})", std::nullopt},
      {"older, notes a number, no platforms", R"({"version":"1.2.0","notes":1})", std::nullopt},
      {"older, signature too large",
       R"({"version":"1.2.0","platforms":{"linux-x86_64-tar":{"url":"u","signature":")" + std::string(5000, 'A') + "\"}}}",
       std::nullopt},
      {"offered, another platform only",
       R"({"version":"1.3.0","platforms":{"windows-x86_64-nsis":{"url":"u","signature":"s"}}})", UpdateError::NoPlatform},
      {"no version", R"({"notes":"n"})", UpdateError::ManifestInvalid},
      {"bad version", R"({"version":"v1.2"})", UpdateError::ManifestInvalid},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text, target, from_1_3);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code, *c.want) << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_FALSE(r->has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorvane::update
