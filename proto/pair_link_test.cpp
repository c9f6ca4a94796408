#include "proto/pair_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace zorvane::proto {
namespace {

std::string outcome(const tl::expected<PairLink, ProtoError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// 43 characters: the unpadded base64url of 32 bytes 0x00..0x1F.
const std::string kFp = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(PairLink, ParsesItsParts) {
  auto link = PairLink::parse("  ZORVANE://PAIR?v=1&&x=y&server=https%3A%2f%2Fh.example%3a8443&fp=" +
                              kFp + "#abcd-efgh-jk23\n");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(pairing_code_str(link->code), "ABCDEFGHJK23");
  EXPECT_EQ(link->server, "https://h.example:8443");
  ASSERT_TRUE(link->fingerprint);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*link->fingerprint)[i], i);

  auto bare = PairLink::parse("zorvane://pair?v=1#ABCDEFGHJK23");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->server);
  EXPECT_FALSE(bare->fingerprint);
}

TEST(PairLink, RefusesWithItsReason) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"zorvane://pai?v=1#ABCDEFGHJK23", "invalid pair link"},
      {"zorvane://pairx?v=1#ABCDEFGHJK23", "invalid pair link"},
      {"zorvane://pair?v=1", "invalid pair link code"},
      {"zorvane://pair#ABCDEFGHJK23", "invalid pair link version"},
      {"zorvane://pair?v=01#ABCDEFGHJK23", "invalid pair link version"},
      {"zorvane://pair?x=1#ABCDEFGHJK23", "invalid pair link version"},
      {"zorvane://pair?v=1&v#ABCDEFGHJK23", "invalid pair link repeated parameter"},
      {"zorvane://pair?v=2&v=1#ABCDEFGHJK23", "invalid pair link repeated parameter"},
      {"zorvane://pair?v=1&server=a&server=b#ABCDEFGHJK23", "invalid pair link repeated parameter"},
      {"zorvane://pair?v=1&server=https://h%#ABCDEFGHJK23", "invalid pair link percent-encoding"},
      {"zorvane://pair?v=1&server=https://h%4#ABCDEFGHJK23", "invalid pair link percent-encoding"},
      {"zorvane://pair?v=1&server=https://h%zz#ABCDEFGHJK23", "invalid pair link percent-encoding"},
      {"zorvane://pair?v=1&server=https://h%FF#ABCDEFGHJK23", "invalid pair link percent-encoding"},
      {"zorvane://pair?v=1&server=ftp://h#ABCDEFGHJK23", "invalid server url scheme"},
      {"zorvane://pair?v=1&server=https:///h#ABCDEFGHJK23", "invalid server url host"},
      {"zorvane://pair?v=1&server=https://h%20x#ABCDEFGHJK23", "invalid server url characters"},
      {"zorvane://pair?v=1&fp=" + kFp + "#ABCDEFGHJK23", "invalid pair link fingerprint without server"},
      {"zorvane://pair?v=1&server=http://h&fp=" + kFp + "#ABCDEFGHJK23",
       "invalid pair link fingerprint needs an https server"},
      {"zorvane://pair?v=1&server=https://h&fp=AA==#ABCDEFGHJK23", "invalid base64url"},
      {"zorvane://pair?v=1&server=https://h&fp=" +
           base::base64url_encode(std::vector<std::uint8_t>(31, 1)) + "#ABCDEFGHJK23",
       "invalid length: expected 32, got 31"},
      {"zorvane://pair?v=1#ABCDEFGHJK23#", "invalid pairing code character"},
      {"zorvane://pair?v=1#ABCDEFGHJK2", "invalid pairing code length"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(PairLink::parse(c.text)), c.message) << c.text;
}

TEST(PairLink, PlusStaysAPlus) {
  auto link = PairLink::parse("zorvane://pair?v=1&server=http://a+b#ABCDEFGHJK23");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->server, "http://a+b");
}

TEST(PairLink, FormatRoundTrips) {
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(0xF0 + i);
  auto text = PairLink::format("abcd-efgh-jk23", "HTTPS://host.example:8443/a~b/\xC3\xA9", fp);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->substr(0, 78),
            "zorvane://pair?v=1&server=HTTPS%3A%2F%2Fhost.example%3A8443%2Fa~b%2F%C3%A9&fp=");
  EXPECT_EQ(text->substr(text->size() - 13), "#ABCDEFGHJK23");
  auto back = PairLink::parse(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(pairing_code_str(back->code), "ABCDEFGHJK23");
  EXPECT_EQ(back->server, "HTTPS://host.example:8443/a~b/\xC3\xA9");
  EXPECT_EQ(back->fingerprint, fp);

  EXPECT_EQ(PairLink::format("ABCDEFGHJK23", std::nullopt, std::nullopt).value(),
            "zorvane://pair?v=1#ABCDEFGHJK23");
  EXPECT_EQ(PairLink::format("ABCDEFGHJK2", "https://h", std::nullopt).error().message(),
            "invalid pairing code length");
  // The server is checked before it is encoded: a space never reaches the link.
  EXPECT_EQ(PairLink::format("ABCDEFGHJK23", "https://h/a b", std::nullopt).error().message(),
            "invalid server url characters");
  EXPECT_EQ(PairLink::format("ABCDEFGHJK23", "http://h", fp).error().message(),
            "invalid pair link fingerprint needs an https server");
}

TEST(PairServerUrl, Checks) {
  const std::string host = "https://";
  struct Case {
    std::string url;
    const char* message;
  } cases[] = {
      {"", "invalid server url length"},
      {host + std::string(2048 - host.size(), 'a'), "ok"},
      {host + std::string(2049 - host.size(), 'a'), "invalid server url length"},
      {"https://a b", "invalid server url characters"},
      {"https://a#b", "invalid server url characters"},
      {"https://a\x7F", "invalid server url characters"},
      {"https://a\xC2\x85", "invalid server url characters"},  // U+0085
      {"https://a\xE3\x80\x80", "invalid server url characters"},  // U+3000
      {"wss://a", "invalid server url scheme"},
      {"https:/a", "invalid server url scheme"},
      {"HTTP://a", "ok"},
      {"https://", "invalid server url host"},
      {"http:///a", "invalid server url host"},
  };
  for (const auto& c : cases) {
    auto r = check_pair_server_url(c.url);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.message) << c.url;
  }
}

}  // namespace
}  // namespace zorvane::proto
