/*
 * Plays host and joiner against each other in memory, handing each message across directly, and
 * checks the full run, the errors for steps out of order, and which bad messages end a session.
 * Relay derives its keys from the shared code alone and stands for whoever carries the messages:
 * it can open a claim and forge an answer, which reaches the checks behind the decryption. A
 * receiving step yields false when it first accepts a message and true for a repeat, and the
 * assertions rely on that.
 */
#include "crypto/pairing_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/test_support.hpp"

namespace zorvane::crypto {
namespace {

using testing::filled_key;
using testing::test_id;

constexpr std::string_view kCode = "abcd-efgh-jk23";

// Made anew for each use, because a session takes its code by move and the source is wiped.
PairingCode code() { return proto::check_pairing_code(kCode).value(); }

struct Pair {
  PairingSession host;
  PairingSession joiner;
};

// Stops where the claim is ready and nothing has been exchanged; differing modes make that claim
// impossible to open.
Pair start(ShowMode host_mode = ShowMode::ExistingShows,
           ShowMode joiner_mode = ShowMode::ExistingShows) {
  auto host = PairingSession::create(code(), host_mode);
  auto joiner = PairingSession::start_claim_with_credential(code(), joiner_mode, "Laptop", "linux",
                                                            filled_key(40));
  return Pair{std::move(host).value(), std::move(joiner).value()};
}

// Runs claim, answer and reveal; both sides then show their digits.
void exchange(Pair& p) {
  // False means accepted for the first time. A failed ASSERT leaves only this helper, so the
  // calling test goes on after it.
  ASSERT_FALSE(p.host.open_claim_send_answer(p.joiner.claim_bytes().value()).value());
  ASSERT_FALSE(p.joiner.open_answer_send_reveal(p.host.answer_bytes().value()).value());
  ASSERT_FALSE(p.host.open_reveal(p.joiner.reveal_bytes().value()).value());
}

// The relay's view of the new device's messages: the keys every holder of the code can derive.
struct Relay {
  // Derived from the code and nothing else, so it holds the sealing keys but not the delivery key,
  // which also needs the agreed secret.
  PairKeys keys = derive_pair_keys(code());

  Digest commitment(const std::vector<std::uint8_t>& claim) const {
    // Expects a claim made with kCode in ExistingShows mode; no other opens with these keys and
    // this associated data.
    auto plain = open_envelope_bytes(
        keys.n2e.span(),
        pair_aad(ShowMode::ExistingShows, PairSender::N2E, PairMessageKind::Claim, keys.session_id),
        claim);
    Digest d{};
    std::copy(plain->begin(), plain->end(), d.begin());
    return d;
  }
  std::vector<std::uint8_t> forge_answer(const std::vector<std::uint8_t>& claim, Bytes body) const {
    // The 2 has to equal PairMessageKind::Claim, with which the joiner hashes its commitment;
    // otherwise the forged answer would not open and the checks on its body would not be reached.
    const Digest claim_hash = pair_message_hash(2, commitment(claim));
    return seal_envelope(keys.e2n.span(),
                         pair_aad(ShowMode::ExistingShows, PairSender::E2N, PairMessageKind::Answer,
                                  keys.session_id, claim_hash),
                         body)
        .value();
  }
};

TEST(PairingSession, BothSidesComplete) {
  Pair p = start();
  const auto claim = p.joiner.claim_bytes().value();
  // 32 bytes of commitment plus 41 of envelope; the answer below is 97 plus the same 41, making
  // 138.
  EXPECT_EQ(claim.size(), 73u);
  EXPECT_EQ(p.host.session_id(), p.joiner.session_id());

  EXPECT_EQ(p.host.answer_bytes().error().message(), "pairing state: no claim accepted yet");
  // A claim serves as the argument here because the missing state is reported before anything is
  // opened.
  EXPECT_EQ(p.host.open_reveal(claim).error().message(), "pairing state: no claim accepted yet");
  ASSERT_FALSE(p.host.open_claim_send_answer(claim).value());
  const auto answer = p.host.answer_bytes().value();
  EXPECT_EQ(answer.size(), 138u);
  // The relay delivers the claim again: a repeat, and the same answer goes out again.
  EXPECT_TRUE(p.host.open_claim_send_answer(claim).value());
  EXPECT_EQ(p.host.answer_bytes().value(), answer);

  EXPECT_EQ(p.joiner.digits().error().message(), "pairing state: no answer accepted yet");
  // One flipped bit, a cut message and 5000 zero bytes all give DecryptionFailed and leave the
  // joiner waiting, as the real answer then proves.
  auto garbled = answer;
  garbled[60] ^= 0x10;
  EXPECT_EQ(p.joiner.open_answer_send_reveal(garbled).error(), CryptoError::Kind::DecryptionFailed);
  EXPECT_EQ(p.joiner.open_answer_send_reveal(Bytes(answer).first(100)).error(),
            CryptoError::Kind::DecryptionFailed);
  EXPECT_EQ(p.joiner.open_answer_send_reveal(std::vector<std::uint8_t>(5000, 0)).error(),
            CryptoError::Kind::DecryptionFailed);
  ASSERT_FALSE(p.joiner.open_answer_send_reveal(answer).value());  // still usable
  EXPECT_TRUE(p.joiner.open_answer_send_reveal(answer).value());

  EXPECT_EQ(p.host.digits().error().message(), "pairing state: no reveal accepted yet");
  EXPECT_EQ(p.host.confirm_digits().error().message(), "pairing state: no reveal accepted yet");
  const auto reveal = p.joiner.reveal_bytes().value();
  ASSERT_FALSE(p.host.open_reveal(reveal).value());
  EXPECT_TRUE(p.host.open_reveal(reveal).value());

  const std::uint32_t digits = p.joiner.digits().value();
  EXPECT_LT(digits, 1000000u);
  // Each side computed its digits and key separately, so equality shows that the transcripts
  // match.
  EXPECT_EQ(p.host.digits().value(), digits);
  EXPECT_EQ(p.host.delivery_key().value(), p.joiner.delivery_key().value());
  EXPECT_EQ(p.host.joiner_name().value(), "Laptop");
  EXPECT_EQ(p.host.joiner_platform().value(), "linux");
  EXPECT_EQ(p.host.joiner_device_digest().value(), credential_digest(filled_key(40)));

  ASSERT_TRUE(p.host.confirm_digits());
  std::array<std::uint8_t, 32> fp{};
  fp.fill(0xAB);
  const Key32 dk = filled_key(99);
  // Sealing takes the State out of p.host, so the digits call after it meets an empty session.
  auto delivery = std::move(p.host).seal_delivery(dk, test_id(7), "https://lan.example:8443", fp);
  ASSERT_TRUE(delivery) << delivery.error().message();
  EXPECT_EQ(p.host.digits().error(), CryptoError::Kind::PairingAborted);  // consumed

  // Refused before opening, so the same delivery still works once the digits are confirmed.
  EXPECT_EQ(p.joiner.open_delivery(*delivery).error().message(), "pairing state: digits not confirmed");
  ASSERT_TRUE(p.joiner.confirm_digits());
  auto got = p.joiner.open_delivery(*delivery);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data_key, dk);
  EXPECT_EQ(got->account_id, test_id(7));
  EXPECT_EQ(got->server_url, "https://lan.example:8443");
  EXPECT_EQ(got->fingerprint, fp);

  // A completed joiner reports that it finished, not that it aborted, though its keys are wiped in
  // both cases.
  for (auto r : {p.joiner.claim_bytes().error(), p.joiner.digits().error(),
                 p.joiner.confirm_digits().error(), p.joiner.open_delivery(*delivery).error()}) {
    EXPECT_EQ(r.message(), "pairing state: pairing already finished");
  }
}

TEST(PairingSession, DifferentClaimAbortsTheHost) {
  Pair p = start();
  // Same code and mode, so this claim opens; its fresh key and nonce give a different commitment,
  // and that difference aborts the host.
  auto other = PairingSession::start_claim(code(), ShowMode::ExistingShows, "Other", "linux", Digest{});
  ASSERT_FALSE(p.host.open_claim_send_answer(p.joiner.claim_bytes().value()).value());
  EXPECT_EQ(p.host.open_claim_send_answer(other->claim_bytes().value()).error(),
            CryptoError::Kind::PairingAborted);
  EXPECT_EQ(p.host.answer_bytes().error().message(), "pairing aborted");
  EXPECT_EQ(p.host.open_claim_send_answer(p.joiner.claim_bytes().value()).error(),
            CryptoError::Kind::PairingAborted);
}

TEST(PairingSession, MismatchedModeOrCodeNeverOpens) {
  // Same code, different modes: the mode is part of the associated data, so the claim fails to
  // authenticate.
  Pair p = start(ShowMode::ExistingShows, ShowMode::NewShows);
  EXPECT_EQ(p.host.open_claim_send_answer(p.joiner.claim_bytes().value()).error(),
            CryptoError::Kind::DecryptionFailed);
  // Here the modes agree and the code differs in its last character alone, 4 for 3, which is
  // enough to give other keys.
  auto host2 = PairingSession::create(proto::check_pairing_code("ABCDEFGHJK24").value(),
                                      ShowMode::NewShows)
                   .value();
  EXPECT_EQ(host2.open_claim_send_answer(p.joiner.claim_bytes().value()).error(),
            CryptoError::Kind::DecryptionFailed);
  // Failures to open leave the host waiting for a claim.
  EXPECT_EQ(host2.answer_bytes().error().message(), "pairing state: no claim accepted yet");
}

TEST(PairingSession, MalformedAnswersAbortTheJoiner) {
  const Relay relay;
  // Each body is sealed with the right keys and claim hash, so it opens and then fails on its
  // content.
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const PairingSession& host)> body;
    CryptoError expected;
  } cases[] = {
      {"96 bytes", [](const PairingSession&) { return std::vector<std::uint8_t>(96, 4); },
       CryptoError::Kind::PayloadEncoding},
      {"98 bytes", [](const PairingSession&) { return std::vector<std::uint8_t>(98, 4); },
       CryptoError::Kind::PayloadEncoding},
      {"compressed key",
       [](const PairingSession&) {
         auto k = generate_ephemeral_p256().value().public_key;
         std::vector<std::uint8_t> body(k.begin(), k.end());
         // The first byte names the point format: 4 is uncompressed, 3 compressed. The resize
         // brings the body to 97 bytes, so the length check passes and the key parser has to
         // refuse it.
         body[0] = 3;
         body.resize(97, 0);
         return body;
       },
       CryptoError::Kind::InvalidPublicKey},
  };
  for (const auto& c : cases) {
    Pair p = start();
    const auto claim = p.joiner.claim_bytes().value();
    auto r = p.joiner.open_answer_send_reveal(relay.forge_answer(claim, c.body(p.host)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    // claim_bytes worked a moment ago; its error now shows that the joiner aborted.
    EXPECT_EQ(p.joiner.claim_bytes().error(), CryptoError::Kind::PairingAborted) << c.name;
  }
}

TEST(PairingSession, RevealMustMatchTheCommitment) {
  const Relay relay;
  Pair p = start();
  const auto claim = p.joiner.claim_bytes().value();
  ASSERT_FALSE(p.host.open_claim_send_answer(claim).value());
  // The relay opens the host's answer and seals a well-formed but different claim body.
  const Digest claim_hash = pair_message_hash(2, relay.commitment(claim));
  // The answer body is needed for its hash, which the reveal's associated data must carry to open
  // at the host.
  auto answer_body = open_envelope_bytes(
                         relay.keys.e2n.span(),
                         pair_aad(ShowMode::ExistingShows, PairSender::E2N, PairMessageKind::Answer,
                                  relay.keys.session_id, claim_hash),
                         p.host.answer_bytes().value())
                         .value();
  ClaimBodyFields f;
  f.public_key = generate_ephemeral_p256().value().public_key;
  f.name = "Mallory";
  f.platform = "linux";
  const auto body = build_claim_body(f).value();
  // This opens at the host, so the comparison with the commitment is what stops it.
  const auto forged = seal_envelope(relay.keys.n2e.span(),
                                    pair_aad(ShowMode::ExistingShows, PairSender::N2E,
                                             PairMessageKind::Reveal, relay.keys.session_id,
                                             pair_message_hash(3, answer_body)),
                                    body)
                          .value();
  EXPECT_EQ(p.host.open_reveal(forged).error().message(), "pairing reveal does not match the commitment");
  EXPECT_EQ(p.host.open_reveal(forged).error(), CryptoError::Kind::PairingAborted);
}

TEST(PairingSession, BadDeliveryAbortsTheJoiner) {
  Pair p = start();
  exchange(p);
  ASSERT_TRUE(p.joiner.confirm_digits());
  // A delivery sealed with the right key whose plaintext is malformed (flag 2).
  AccountDelivery d{filled_key(1), test_id(1), "https://h", std::nullopt};
  auto plain = write_account_delivery(d).value();
  // With no fingerprint the flag is the last byte, so back() reaches it. Sealing comes afterwards,
  // so the message still opens.
  plain.back() = 2;
  const auto sealed = seal_envelope(p.joiner.delivery_key().value().span(),
                                    pair_aad(ShowMode::ExistingShows, PairSender::E2N,
                                             PairMessageKind::Delivery, p.joiner.session_id()),
                                    plain)
                          .value();
  EXPECT_EQ(p.joiner.open_delivery(std::vector<std::uint8_t>(60, 0)).error(),
            CryptoError::Kind::DecryptionFailed);  // does not open: still usable
  EXPECT_EQ(p.joiner.open_delivery(sealed).error(), CryptoError::Kind::PayloadEncoding);
  EXPECT_EQ(p.joiner.digits().error(), CryptoError::Kind::PairingAborted);
}

TEST(PairingSession, SealingNeedsConfirmedDigits) {
  Pair p = start();
  exchange(p);
  // The exchange is complete but confirm_digits was not called; the refusal still uses up the
  // host.
  EXPECT_EQ(std::move(p.host).seal_delivery(filled_key(1), test_id(1), "https://h", std::nullopt).error().message(),
            "pairing state: digits not confirmed");
  EXPECT_EQ(p.host.confirm_digits().error(), CryptoError::Kind::PairingAborted);  // consumed anyway
}

TEST(PairingSession, PeerDelivery) {
  auto host = PairingSession::create(code(), ShowMode::NewShows).value();
  Digest identity{};
  identity.fill(0x42);
  // The digest goes in as given, not hashed from a credential, and must come out at the host
  // unchanged.
  auto joiner = PairingSession::start_claim(code(), ShowMode::NewShows, "Desk", "linux", identity).value();
  Pair p{std::move(host), std::move(joiner)};
  exchange(p);
  EXPECT_EQ(p.host.joiner_device_digest().value(), identity);
  ASSERT_TRUE(p.host.confirm_digits());
  ASSERT_TRUE(p.joiner.confirm_digits());
  // A late repeat of the claim is still only a repeat, and leaves the confirmation in place for
  // the sealing below.
  EXPECT_EQ(p.host.open_claim_send_answer(p.joiner.claim_bytes().value()).value(), true);

  const std::vector<std::uint8_t> roster(1000, 'r');
  auto sealed = std::move(p.host).seal_peer_delivery(filled_key(5), filled_key(6), roster);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto got = p.joiner.open_peer_delivery(*sealed);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, filled_key(5));
  EXPECT_EQ(got->second, filled_key(6));
  EXPECT_EQ(got->payload, roster);

  Pair q = start();
  exchange(q);
  ASSERT_TRUE(q.host.confirm_digits());
  // 524220 bytes of payload, 64 of keys and 41 of envelope come to at least 524325, past 524288.
  EXPECT_EQ(std::move(q.host)
                .seal_peer_delivery(filled_key(5), filled_key(6), std::vector<std::uint8_t>(524288 - 68, 0))
                .error(),
            CryptoError::Kind::PayloadEncoding);
}

TEST(PairingSession, StartChecksTheDevice) {
  EXPECT_EQ(PairingSession::start_claim(code(), ShowMode::ExistingShows, "", "linux", Digest{}).error().message(),
            "protocol format error: invalid device name");
  // The name is valid here, so the tab in the platform is what fails.
  EXPECT_EQ(PairingSession::start_claim(code(), ShowMode::ExistingShows, "n", "a\tb", Digest{}).error().message(),
            "protocol format error: invalid device platform");
  PairingCode c = code();
  ASSERT_TRUE(PairingSession::create(std::move(c), ShowMode::ExistingShows));
  EXPECT_EQ(c, PairingCode());  // the caller's code buffer is wiped
}

}  // namespace
}  // namespace zorvane::crypto
