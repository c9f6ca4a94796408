/*
 * Checks the pairing input functions on fixed values, with no node or network involved. Tests with
 * many inputs run through a table and print the failing input or its name. Links are built by
 * link_with through PairLink::format, so the parser is checked against the project's own writer.
 * The size tests work on delivery_estimate with plain numbers, which needs no roster chain.
 */
#include "core/peer/pairing_input.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "proto/pair_link.hpp"

namespace zorvane::peer {
namespace {

// Consecutive bytes, so a shifted or shortened copy would not compare equal; fp_of(7) runs from 7
// to 38.
std::array<std::uint8_t, 32> fp_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(seed + i);
  return fp;
}

// Server and fingerprint are chosen separately, so a case can leave out the fingerprint alone.
std::string link_with(std::optional<std::string_view> server, bool with_fp) {
  const std::optional<proto::Fingerprint> fp = with_fp ? std::optional(fp_of(7)) : std::nullopt;
  auto link = proto::PairLink::format("ABCDEFGHJK23", server, fp);
  EXPECT_TRUE(link) << link.error().message();
  return *link;
}

TEST(PairingInput, BareCodesAreNormalised) {
  struct Case {
    std::string input;
    std::optional<std::string> code;
  };
  // The first two inputs hold twelve characters once hyphens, spaces and the tab are gone. The
  // last is a plain server address, which is neither a link nor a code.
  const Case cases[] = {
      {"abcd-efgh-jk23", "ABCDEFGHJK23"},
      {" ABCD EFGH\tJK23 ", "ABCDEFGHJK23"},
      {"ABCDEFGHJK2", std::nullopt},     // eleven characters
      {"ABCDEFGHJK234", std::nullopt},   // thirteen
      {"ABCDEFGHJK2I", std::nullopt},    // I is not in the alphabet
      {"", std::nullopt},
      {"https://10.0.0.2:4000", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_peer_pairing_input(c.input);
    // Stops the test when presence differs, so that both optionals may be dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.code.has_value()) << c.input;
    if (!parsed) continue;
    EXPECT_EQ(proto::pairing_code_str(parsed->code), *c.code) << c.input;
    EXPECT_FALSE(parsed->direct) << c.input;
  }
}

TEST(PairingInput, LinksGiveTheDirectTargetOnlyWithAnAddressAndFingerprint) {
  namespace ip = boost::asio::ip;
  struct Case {
    std::string name;
    std::optional<std::string_view> server;
    bool fp;
    std::optional<ip::tcp::endpoint> direct;
  };
  // In the refused cases the link itself is valid, so the code must still come back. 65536 has
  // five digits and passes the length check, but is one above the largest port; "4000/pair"
  // already fails on its length.
  const Case cases[] = {
      {"ipv4 with slash", "https://10.0.0.2:4000/", true, ip::tcp::endpoint(ip::make_address("10.0.0.2"), 4000)},
      {"many slashes", "https://10.0.0.2:4000///", true, ip::tcp::endpoint(ip::make_address("10.0.0.2"), 4000)},
      {"ipv6 in brackets", "https://[fd00::5]:7001", true, ip::tcp::endpoint(ip::make_address("fd00::5"), 7001)},
      {"upper-case scheme", "HTTPS://192.168.1.9:80", true, ip::tcp::endpoint(ip::make_address("192.168.1.9"), 80)},
      {"no fingerprint", "https://10.0.0.2:4000", false, std::nullopt},
      {"host name", "https://desk.local:4000", true, std::nullopt},
      {"no port", "https://10.0.0.2", true, std::nullopt},
      {"port too large", "https://10.0.0.2:65536", true, std::nullopt},
      {"ipv6 without brackets", "https://fd00::5:7001", true, std::nullopt},
      {"path after port", "https://10.0.0.2:4000/pair", true, std::nullopt},
      {"no server", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_peer_pairing_input(link_with(c.server, c.fp));
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(proto::pairing_code_str(parsed->code), "ABCDEFGHJK23") << c.name;
    ASSERT_EQ(parsed->direct.has_value(), c.direct.has_value()) << c.name;
    if (!c.direct) continue;
    EXPECT_EQ(parsed->direct->address, *c.direct) << c.name;
    EXPECT_EQ(parsed->direct->fingerprint, fp_of(7)) << c.name;
  }
}

TEST(PairingInput, SessionHexNeedsExactly32HexDigits) {
  const std::string good = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(parse_session_hex(good));
  EXPECT_EQ(session_hex(*parse_session_hex(good)), good);
  // Two empty optionals would be equal as well; the assertion above rules that out for the good
  // text.
  EXPECT_EQ(parse_session_hex("00112233445566778899AABBCCDDEEFF"), parse_session_hex(good));
  // In order: 31 digits, 33 digits, the right length with one wrong character, and the right
  // length with no digit at all.
  for (const std::string& bad : {good.substr(1), good + "0", std::string("g") + good.substr(1), std::string(32, ' ')}) {
    EXPECT_FALSE(parse_session_hex(bad)) << bad;
  }
}

TEST(PairingInput, JoinCommitNeedsTheCertificateAndTheLinkPeer) {
  const std::vector<std::uint8_t> cert = {1, 2, 3, 4};
  const auto id = base::sha256({cert});
  auto other = id;
  // One flipped bit makes a different id. Each refused case below then breaks just one of the two
  // comparisons: first the link peer, then the certificate's hash.
  other[0] ^= 1;
  EXPECT_TRUE(check_join_commit(cert, id, id));
  EXPECT_FALSE(check_join_commit(cert, id, other));     // someone else on the link
  EXPECT_FALSE(check_join_commit(cert, other, other));  // certificate of another device
}

TEST(PairingInput, DeliveryEstimateSaturatesAndFitsUpTo512KiB) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 2 * (5 + 4 * 2 + 3) + 256 = 288 for the member; fixed part 367.
  EXPECT_EQ(delivery_estimate(1000, 200, 5, 6, 3), 1000u + 200 + 288 + 367);
  EXPECT_EQ(delivery_estimate(std::nullopt, 0, 0, 0, 0), kMax);
  EXPECT_EQ(delivery_estimate(kMax - 10, 0, 0, 0, 0), kMax);
  // The largest certificate length must saturate in the Base64 step and not wrap to a small size.
  EXPECT_EQ(delivery_estimate(0, 0, 0, kMax, 0), kMax);
  EXPECT_FALSE(delivery_estimate_fits(kMax));
  // With all inputs zero the estimate is 256 for the member and 367 fixed, so 623; a version list
  // of 524288 - 623 = 523665 bytes just fits, and one more does not.
  const std::uint64_t base = delivery_estimate(0, 0, 0, 0, 0);
  EXPECT_TRUE(delivery_estimate_fits(delivery_estimate(kMaxSealedDeliveryBytes - base, 0, 0, 0, 0)));
  EXPECT_FALSE(delivery_estimate_fits(delivery_estimate(kMaxSealedDeliveryBytes - base + 1, 0, 0, 0, 0)));
}

TEST(PairingInput, DeviceNamesAreCleanedAndCutOnCharacters) {
  const std::string two_byte = "\xC3\xA9";  // é
  // Thirty of these characters are exactly 60 bytes and stay whole; the thirty-first makes 62.
  // After 59 letters a two-byte character would straddle the limit, so it is dropped entirely.
  std::string thirty, thirty_one;
  for (int i = 0; i < 30; ++i) thirty += two_byte;
  thirty_one = thirty + two_byte;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "?"},
      {" \t ", "?"},
      {"\x01\x7f", "?"},
      {"  Desk  ", "Desk"},
      {"De\x1bsk\xE2\x80\x8B", "Desk"},       // escape and zero-width space removed
      {"<b>Desk</b>", "<b>Desk</b>"},          // kept as text; never read as markup
      {std::string(70, 'a'), std::string(60, 'a')},
      {thirty, thirty},
      {thirty_one, thirty},
      {std::string(59, 'a') + two_byte, std::string(59, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;
}

TEST(PairingInput, PlatformsKeepSixteenTokenCharactersInLowerCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal with the non-ASCII letter is split in two because the c after the hex escape would
  // otherwise be read as a further hex digit.
  const Case cases[] = {
      {"Windows 11", "windows11"},
      {"", "unknown"},
      {"!!!", "unknown"},
      {"Linux_x86-64", "linux_x86-64"},
      {"abcdefghijklmnopqrstu", "abcdefghijklmnop"},
      {"m\xC3\xA1" "cOS", "mcos"},  // a non-ASCII letter is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(clean_platform(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorvane::peer
