/*
 * Pins down the observable results of server URL parsing and of the texts formed from it. A table
 * drives normalize_server_url, comparing either the normalised text or the exact failure text, so
 * it also fixes which check wins when an input breaks several rules. The other tests look at the
 * parsed pieces that normalising hides, and at the stream URL, API path and base64url helpers. The
 * tests share no state and need no network or set-up.
 */
#include "core/sync/server_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::sync {
namespace {

struct Case {
  // Printed when a row fails, since all rows share one assertion.
  const char* what;
  std::string input;
  std::string expect;  // the normalised text, or the failure text
};

TEST(ServerUrl, NormalisesOrFailsWithTheFirstFailingCheck) {
  const std::string plain(kUrlPlainHttp);
  // Rows before the plain HTTP group mostly use https or a private address, so that the last check
  // does not hide the result under test. For the single number form, 3221225991 is 192 * 2^24 + 2
  // * 2^8 + 7, hence 192.0.2.7. The literal for the international host is split after \xBC because
  // a hex escape would otherwise swallow the "c" that follows.
  const Case cases[] = {
      {"spaces and final slashes", " https://192.0.2.7/// ", "https://192.0.2.7"},
      {"byte-order mark and unicode spaces", "\xEF\xBB\xBF\xE3\x80\x80https://192.0.2.7\xC2\xA0", "https://192.0.2.7"},
      {"scheme case and default port", "HTTPS://192.0.2.7:443/", "https://192.0.2.7"},
      {"http default port", "http://192.168.1.20:80", "http://192.168.1.20"},
      {"port and path kept", "http://192.168.1.20:8080/sync/", "http://192.168.1.20:8080/sync"},
      {"host lower-cased", "https://Sync.Example.COM", "https://sync.example.com"},
      {"international host", "https://b\xC3\xBC" "cher.example", "https://xn--bcher-kva.example"},
      {"ipv4 number forms", "https://0x7f.1", "https://127.0.0.1"},
      {"ipv4 single number", "https://3221225991", "https://192.0.2.7"},
      {"ipv4 octal", "https://0300.0250.01.02", "https://192.168.1.2"},
      {"ipv6 compressed", "https://[2001:DB8:0:0:0:0:0:1]:8443", "https://[2001:db8::1]:8443"},
      {"backslash as slash", "https://192.0.2.7\\sync", "https://192.0.2.7/sync"},
      {"dot segments", "https://192.0.2.7/a/../b/./c", "https://192.0.2.7/b/c"},
      {"path bytes encoded", "https://192.0.2.7/a b", "https://192.0.2.7/a%20b"},
      {"empty port", "https://192.0.2.7:", "https://192.0.2.7"},
      {"bare host", "192.0.2.7", std::string(kUrlNeedsHttps)},
      {"ftp", "ftp://192.0.2.7", std::string(kUrlNeedsHttps)},
      {"scheme only", "https://", std::string(kUrlNeedsHttps)},
      {"empty authority", "https:///path", std::string(kUrlNoHost)},
      {"user info", "https://user@192.0.2.7", std::string(kUrlUserInfo)},
      {"user info beats control byte", "https://u\x01@h", std::string(kUrlUserInfo)},
      {"query", "https://192.0.2.7/?a=1", std::string(kUrlQueryOrFragment)},
      {"fragment", "https://192.0.2.7#top", std::string(kUrlQueryOrFragment)},
      {"control byte beats query", "https://192.0.2.7/\x7f?a", std::string(kUrlInvalid)},
      {"tab inside host", "https://192.0\t.2.7", std::string(kUrlInvalid)},
      {"bad port", "https://192.0.2.7:99999", std::string(kUrlInvalid)},
      {"port letters", "https://192.0.2.7:8a", std::string(kUrlInvalid)},
      {"ipv4 out of range", "https://256.1.1.1", std::string(kUrlInvalid)},
      {"forbidden host byte", "https://a<b", std::string(kUrlInvalid)},
      {"bad ipv6", "https://[1::2::3]", std::string(kUrlInvalid)},
      {"port without host", "https://:443", std::string(kUrlInvalid)},
      {"colon without host", "https://:", std::string(kUrlInvalid)},
      {"port without host before a path", "https://:8443/sync", std::string(kUrlInvalid)},
      {"port without host on http", "http://:80", std::string(kUrlInvalid)},
      // Plain http.
      {"localhost with port", "http://localhost:8080", "http://localhost:8080"},
      {"localhost dot", "http://localhost.", "http://localhost."},
      {"dot local", "http://my-box.local", "http://my-box.local"},
      {"two labels dot local", "http://a.b.local", "http://a.b.local"},
      {"10/8", "http://10.1.2.3", "http://10.1.2.3"},
      {"100.64/10 top", "http://100.127.255.255", "http://100.127.255.255"},
      {"172.16/12", "http://172.31.0.1", "http://172.31.0.1"},
      {"169.254/16", "http://169.254.9.9", "http://169.254.9.9"},
      {"loopback", "http://127.0.0.1", "http://127.0.0.1"},
      {"ipv6 loopback with port", "http://[::1]:8080", "http://[::1]:8080"},
      {"link-local ipv6", "http://[fe80::1]", "http://[fe80::1]"},
      {"unique local ipv6", "http://[fd12::1]", "http://[fd12::1]"},
      {"mapped private ipv4", "http://[::ffff:192.168.0.2]", "http://[::ffff:c0a8:2]"},
      {"public name", "http://example.com", plain},
      {"local alone", "http://local", plain},
      {"dot local alone", "http://.local", plain},
      {"empty label", "http://a..local", plain},
      {"ends in .localhost", "http://evil.localhost", plain},
      {"100.128", "http://100.128.0.1", plain},
      {"172.32", "http://172.32.0.1", plain},
      {"documentation ipv4", "http://192.0.2.7", plain},
      {"public ipv6", "http://[2001:db8::1]", plain},
      {"mapped public ipv4", "http://[::ffff:8.8.8.8]", plain},
      {"any host on https", "https://example.com", "https://example.com"},
  };
  for (const auto& c : cases) {
    auto got = normalize_server_url(c.input);
    // Value and error are both strings, so one comparison serves both outcomes. EXPECT lets the
    // loop go on to the remaining rows after a mismatch.
    EXPECT_EQ(got ? *got : got.error(), c.expect) << c.what;
  }
}

TEST(ServerUrl, ParsedUrlKeepsItsSlashAndPieces) {
  auto url = validate_server_url("https://192.0.2.7/sync/");
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(url);
  EXPECT_EQ(url->text(), "https://192.0.2.7/sync");  // final slashes go before parsing
  // No port was given, so this comes from the scheme.
  EXPECT_EQ(url->effective_port(), 443);
  auto bare = validate_server_url("https://192.0.2.7");
  ASSERT_TRUE(bare);
  // A bare host gets the path "/", which text() shows and normalize_server_url would trim.
  EXPECT_EQ(bare->text(), "https://192.0.2.7/");
  auto ported = validate_server_url("http://[::1]:8080");
  ASSERT_TRUE(ported);
  // The brackets belong to the stored host, so the port follows them directly.
  EXPECT_EQ(ported->authority(), "[::1]:8080");
  EXPECT_EQ(ported->effective_port(), 8080);
}

TEST(ServerUrl, StreamUrlAndPaths) {
  EXPECT_EQ(ws_stream_url("http://10.0.0.2:8080"), "ws://10.0.0.2:8080/v0/stream");
  // The slash after the host must not double up with the one that starts the suffix.
  EXPECT_EQ(ws_stream_url("https://192.0.2.7/"), "wss://192.0.2.7/v0/stream");
  EXPECT_EQ(ws_stream_url("https://192.0.2.7/sync"), "wss://192.0.2.7/sync/v0/stream");
  EXPECT_EQ(trim_trailing_slashes("a///"), "a");
  EXPECT_EQ(pair_session_action_path("abc", PairSessionAction::Enroll), "/v0/pair/sessions/abc/enroll");
  EXPECT_EQ(pair_session_action_wire(PairSessionAction::Takeover), "takeover");
  EXPECT_EQ(pair_session_action_wire(PairSessionAction::Deliver), "deliver");
  // An id can never leave its segment.
  EXPECT_EQ(device_path("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "/v0/devices/01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // The slash, "?" and "#" are escaped, while the dots stay because they are unreserved.
  EXPECT_EQ(device_path("../x?y#z"), "/v0/devices/..%2Fx%3Fy%23z");
  EXPECT_EQ(blob_path("a b"), "/v0/blobs/a%20b");
  std::array<std::uint8_t, 16> id{};
  // All bits set makes the expected text easy to derive: 128 bits are 21 groups of six ones, each
  // "_", plus two ones padded with four zeros, 110000 or 48, which is "w".
  id.fill(0xFF);
  EXPECT_EQ(encode_base64_16(id), "_____________________w");
  EXPECT_EQ(encode_base64_16(id).size(), 22u);
}

}  // namespace
}  // namespace zorvane::sync
