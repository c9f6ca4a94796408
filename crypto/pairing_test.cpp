/*
 * Pins the byte layouts, key derivations and refusals of the pairing code. Values are built with
 * the crypto functions, then compared with fixed offsets, with a second derivation, or with what
 * the matching reader returns. The layout tests start from one valid message and spoil one thing
 * at a time, so the expected error belongs to that change. Fixtures come from `filled_key` and
 * `test_id`; P-256 key pairs are fresh on each run, so no expectation depends on their value.
 */
#include "crypto/pairing.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/account_requests.hpp"
#include "crypto/test_support.hpp"

namespace zorvane::crypto {
namespace {

using testing::filled_key;
using testing::test_id;

PairingCode code_of(std::string_view text) { return proto::check_pairing_code(text).value(); }

// The public key has to be a real one because `read_claim_body` refuses malformed keys. Nonce and
// digest get different fill bytes, so reading one in place of the other shows up in the digest
// comparison.
ClaimBodyFields sample_fields() {
  ClaimBodyFields f;
  auto pair = generate_ephemeral_p256().value();
  f.public_key = pair.public_key;
  f.nonce.fill(3);
  f.device_digest.fill(4);
  f.name = "Ann's laptop";
  f.platform = "linux";
  return f;
}

TEST(PairKeys, DeriveFromTheCode) {
  // The two codes differ in their last character only, which must be enough to change the session
  // id and the keys.
  const PairKeys a = derive_pair_keys(code_of("ABCDEFGHJK23"));
  const PairKeys b = derive_pair_keys(code_of("ABCDEFGHJK24"));
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_FALSE(a.n2e == b.n2e);
  EXPECT_FALSE(a.n2e == a.e2n);
  const Key32 full = hkdf_sha256(label_bytes("ABCDEFGHJK23"), "clip/v0/pair-session");
  // The session id is shorter than the 32 bytes HKDF returns, so it is compared as a prefix of
  // that output.
  EXPECT_TRUE(std::equal(a.session_id.begin(), a.session_id.end(), full.data()));
  EXPECT_EQ(a.sas, hkdf_sha256(label_bytes("ABCDEFGHJK23"), "clip/v0/pair-sas"));
}

TEST(PairAad, Layout) {
  PairSessionId sid{};
  sid.fill(9);
  const std::vector<std::uint8_t> extra = {1, 2};
  const auto aad = pair_aad(ShowMode::NewShows, PairSender::E2N, PairMessageKind::Answer, sid, extra);
  // 16 label bytes, four single bytes at 16 to 19, the session id from 20 to 35 and the two extra
  // bytes at 36 and 37 make 38.
  ASSERT_EQ(aad.size(), 38u);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 16), "clip/v0/pair-aad");
  EXPECT_EQ(aad[16], 1);
  EXPECT_EQ(aad[17], 2);
  EXPECT_EQ(aad[18], 2);
  EXPECT_EQ(aad[19], 3);
  EXPECT_EQ(aad[20], 9);
  EXPECT_EQ(aad[37], 2);
}

TEST(PairSas, FirstWordBelowTheLimit) {
  const Key32 key = filled_key(1);
  // Look for a transcript whose first HMAC word is at or above the limit (about one in 4,400).
  Digest transcript{};
  bool found = false;
  for (std::uint32_t n = 0; n < 200000 && !found; ++n) {
    // Only distinct transcripts matter here, so the counter's native byte order is fine.
    std::memcpy(transcript.data(), &n, sizeof n);
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    const Digest h = hmac_sha256(key.span(), {transcript, zero});
    // The digest's words are read big-endian, whatever the host's byte order.
    const std::uint32_t w0 = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
    const std::uint32_t w1 = std::uint32_t{h[4]} << 24 | std::uint32_t{h[5]} << 16 | std::uint32_t{h[6]} << 8 | h[7];
    // 0xFFF13D80 is 4,294,000,000, the largest multiple of 1,000,000 that fits in 32 bits. Below
    // it each six-digit remainder is equally likely; a first word at or above it must be passed
    // over for the second. If the second is too high as well, the search goes on.
    if (w0 >= 0xFFF13D80U && w1 < 0xFFF13D80U) {
      found = true;
      EXPECT_EQ(pair_sas_digits(key, transcript), w1 % 1000000);
    } else if (w0 < 0xFFF13D80U && n < 10) {
      // The common case, checked on the first ten transcripts only.
      EXPECT_EQ(pair_sas_digits(key, transcript), w0 % 1000000);
    }
  }
  // Without this the test would pass even if the rare branch had never run.
  EXPECT_TRUE(found);
}

TEST(ClaimBody, LayoutAndChecks) {
  const ClaimBodyFields f = sample_fields();
  auto body = build_claim_body(f).value();
  // 129 bytes of key, nonce and digest come first, then the name's length, high byte first, at 129
  // and 130. With a 12-byte name and a 5-byte platform the body is 149 bytes.
  ASSERT_EQ(body.size(), 132 + f.name.size() + f.platform.size());
  EXPECT_EQ(body[0], 4);
  EXPECT_EQ(body[129], 0);
  EXPECT_EQ(body[130], f.name.size());
  auto back = read_claim_body(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, f.name);
  EXPECT_EQ(back->platform, f.platform);
  EXPECT_EQ(back->device_digest, f.device_digest);

  auto trailing = body;
  trailing.push_back(0);
  EXPECT_EQ(read_claim_body(trailing).error(), CryptoError::Kind::PayloadEncoding);
  auto cut = body;
  cut.pop_back();
  EXPECT_EQ(read_claim_body(cut).error(), CryptoError::Kind::PayloadEncoding);
  // 130 bytes end between the two bytes of the name's length.
  EXPECT_EQ(read_claim_body(Bytes(body).first(130)).error(), CryptoError::Kind::PayloadEncoding);
  auto bad_key = body;
  // The length stays right, so the error must come from the key check and not from the framing.
  bad_key[0] = 2;
  EXPECT_EQ(read_claim_body(bad_key).error(), CryptoError::Kind::InvalidPublicKey);

  ClaimBodyFields tab = f;
  // A control character is refused while building, before there is a body to send.
  tab.platform = "lin\tux";
  EXPECT_EQ(build_claim_body(tab).error().message(), "protocol format error: invalid device platform");
}

TEST(AccountDelivery, RoundTripAndRefusals) {
  AccountDelivery d;
  d.data_key = filled_key(7);
  d.account_id = test_id(3);
  d.server_url = "https://h.example:8443";
  d.fingerprint.emplace();
  d.fingerprint->fill(5);
  auto plain = write_account_delivery(d).value();
  EXPECT_EQ(plain.size(), 32 + 1 + 26 + 2 + d.server_url.size() + 1 + 32);
  auto back = read_account_delivery(plain).value();
  EXPECT_EQ(back.data_key, d.data_key);
  EXPECT_EQ(back.account_id, d.account_id);
  EXPECT_EQ(back.server_url, d.server_url);
  EXPECT_EQ(back.fingerprint, d.fingerprint);

  // The url has 22 bytes, so the flag sits at 32 + 1 + 26 + 2 + 22 = 83, with the fingerprint
  // right behind it.
  const std::size_t flag_at = 32 + 1 + 26 + 2 + d.server_url.size();
  auto flag2 = plain;
  flag2[flag_at] = 2;
  auto trailing = plain;
  trailing.push_back(0);
  auto short_id = plain;
  short_id[32] = 25;  // the id field now ends one byte early
  for (const auto* bad : {&flag2, &trailing, &short_id}) {
    EXPECT_EQ(read_account_delivery(*bad).error(), CryptoError::Kind::PayloadEncoding);
  }
  // Just the data key: the input stops where the id's length byte should be.
  EXPECT_EQ(read_account_delivery(Bytes(plain).first(32)).error(), CryptoError::Kind::PayloadEncoding);

  d.account_id = "nope";
  EXPECT_EQ(write_account_delivery(d).error().message(), "protocol format error: invalid account id");
  // The valid id goes back in so that the url is the only thing left to refuse.
  d.account_id = test_id(3);
  d.server_url = "ftp://x";
  EXPECT_EQ(write_account_delivery(d).error().message(), "protocol format error: invalid server url scheme");
}

TEST(PeerDelivery, Layout) {
  PeerDelivery d{filled_key(1), filled_key(2), {1, 2, 3}};
  auto plain = write_peer_delivery(d).value();
  // Two 32-byte keys, a four-byte big-endian length at 64 to 67 and three payload bytes.
  ASSERT_EQ(plain.size(), 71u);
  EXPECT_EQ(plain[67], 3);
  auto back = read_peer_delivery(plain).value();
  EXPECT_EQ(back.payload, d.payload);
  EXPECT_EQ(back.second, d.second);
  auto extra = plain;
  extra.push_back(0);
  EXPECT_EQ(read_peer_delivery(extra).error(), CryptoError::Kind::PayloadEncoding);
  // The length still says 3 but two payload bytes remain.
  plain.pop_back();
  EXPECT_EQ(read_peer_delivery(plain).error(), CryptoError::Kind::PayloadEncoding);
  // 67 bytes cut off the last byte of the length itself.
  EXPECT_EQ(read_peer_delivery(Bytes(plain).first(67)).error(), CryptoError::Kind::PayloadEncoding);
}

TEST(P256, OneAgreementPerScalarAndStrictKeys) {
  auto a = generate_ephemeral_p256().value();
  auto b = generate_ephemeral_p256().value();
  EXPECT_EQ(a.public_key[0], 4);
  const auto pa = PeerPublicKey::parse(a.public_key).value();
  const auto pb = PeerPublicKey::parse(b.public_key).value();
  const Key32 ab = ecdh_p256_agree(a.secret, pb).value();
  const Key32 ba = ecdh_p256_agree(b.secret, pa).value();
  EXPECT_EQ(ab, ba);
  // Agreement uses up the secret held by the caller, so a second call has nothing to work with and
  // reports a state error.
  EXPECT_FALSE(a.secret.has_value());
  EXPECT_EQ(ecdh_p256_agree(a.secret, pb).error().message(), "pairing state: ephemeral key already used");

  auto compressed = a.public_key;
  // Prefix 2 with the same X would be a well-formed compressed point, so the 33-byte case shows
  // that the form is refused, not the point. The 65-byte case has the right length and the wrong
  // prefix.
  compressed[0] = 2;
  EXPECT_EQ(PeerPublicKey::parse(Bytes(compressed).first(33)).error(), CryptoError::Kind::InvalidPublicKey);
  EXPECT_EQ(PeerPublicKey::parse(compressed).error(), CryptoError::Kind::InvalidPublicKey);
  auto off_curve = a.public_key;
  // An X has at most two matching Y values, which sum to the field prime; flipping the lowest bit
  // of Y leaves the curve.
  off_curve[64] ^= 1;
  EXPECT_EQ(PeerPublicKey::parse(off_curve).error(), CryptoError::Kind::InvalidPublicKey);
}

}  // namespace
}  // namespace zorvane::crypto
