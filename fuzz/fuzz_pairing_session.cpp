// Drives a pairing session's receiving steps with what a hostile relay or LAN peer can send. The
// first byte picks the step and the session's mode and whether the rest arrives as it is or sealed
// under the keys every holder of the code derives (so it reaches the readers behind the seal); the
// earlier steps run honestly first. Raw bytes never open a step (they cannot carry a valid seal),
// and a delivery is opened only when sealed under the session's delivery key. Sequences where the
// honest message was already accepted exercise the repeat and abort paths.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/pairing.hpp"
#include "crypto/pairing_session.hpp"
#include "crypto/primitives.hpp"
#include "fuzz_support.hpp"

namespace zc = zorvane::crypto;
using zorvane::fuzzing::die;

namespace {

constexpr const char* kName = "fuzz_pairing_session";
constexpr std::string_view kCode = "abcd-efgh-jk23";

zc::PairingCode code() { return zorvane::proto::check_pairing_code(kCode).value(); }

zorvane::Key32 credential() {
  zorvane::Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(40 + i);
  return k;
}

enum Step : std::uint8_t { Claim, Answer, Reveal, AccountDeliver, PeerDeliver, kSteps };

std::vector<std::uint8_t> sealed(const zorvane::Key32& key, const std::vector<std::uint8_t>& aad, zc::Bytes body) {
  auto s = zc::seal_envelope(key.span(), aad, body);
  if (!s) die(kName, "sealing failed", s.error().message());
  return std::move(*s);
}

// The plaintext of an honest message, as the relay opens it.
zorvane::SecretBytes opened(const zorvane::Key32& key, const std::vector<std::uint8_t>& aad, zc::Bytes msg) {
  auto p = zc::open_envelope_bytes(key.span(), aad, msg);
  if (!p) die(kName, "an honest message does not open", p.error().message());
  return std::move(*p);
}

template <class R>
void refused_unless_sealed(const R& r, bool seal, const char* step) {
  if (r && !seal) die(kName, "raw bytes opened a step", step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t head = data[0];
  const zc::Bytes body(data + 1, size - 1);
  const auto step = static_cast<Step>(head % kSteps);
  const zc::ShowMode mode = (head & 0x08) ? zc::ShowMode::NewShows : zc::ShowMode::ExistingShows;
  const bool seal = (head & 0x10) != 0;
  const bool again = (head & 0x20) != 0;  // the honest message of this step came first

  const zc::PairKeys keys = zc::derive_pair_keys(code());
  auto host_r = zc::PairingSession::create(code(), mode);
  auto joiner_r = zc::PairingSession::start_claim_with_credential(code(), mode, "Laptop", "linux", credential());
  if (!host_r || !joiner_r) die(kName, "sessions do not start");
  zc::PairingSession host = std::move(*host_r);
  zc::PairingSession joiner = std::move(*joiner_r);

  const auto claim = joiner.claim_bytes().value();
  const auto claim_aad = zc::pair_aad(mode, zc::PairSender::N2E, zc::PairMessageKind::Claim, keys.session_id);
  if (step == Claim) {
    if (again && !host.open_claim_send_answer(claim)) die(kName, "honest claim refused");
    auto r = host.open_claim_send_answer(seal ? sealed(keys.n2e, claim_aad, body) : std::vector(body.begin(), body.end()));
    refused_unless_sealed(r, seal, "claim");
    if (r) (void)host.answer_bytes();
    return 0;
  }
  if (!host.open_claim_send_answer(claim)) die(kName, "honest claim refused");
  const auto answer = host.answer_bytes().value();
  const auto claim_plain = opened(keys.n2e, claim_aad, claim);
  const zc::Digest claim_hash =
      zc::pair_message_hash(static_cast<std::uint8_t>(zc::PairMessageKind::Claim), claim_plain);
  const auto answer_aad =
      zc::pair_aad(mode, zc::PairSender::E2N, zc::PairMessageKind::Answer, keys.session_id, claim_hash);
  if (step == Answer) {
    if (again && !joiner.open_answer_send_reveal(answer)) die(kName, "honest answer refused");
    auto r = joiner.open_answer_send_reveal(seal ? sealed(keys.e2n, answer_aad, body)
                                                 : std::vector(body.begin(), body.end()));
    refused_unless_sealed(r, seal, "answer");
    if (r) {
      (void)joiner.reveal_bytes();
      (void)joiner.digits();
    }
    return 0;
  }
  if (!joiner.open_answer_send_reveal(answer)) die(kName, "honest answer refused");
  const auto reveal = joiner.reveal_bytes().value();
  const auto answer_plain = opened(keys.e2n, answer_aad, answer);
  const zc::Digest answer_hash =
      zc::pair_message_hash(static_cast<std::uint8_t>(zc::PairMessageKind::Answer), answer_plain);
  if (step == Reveal) {
    if (again && !host.open_reveal(reveal)) die(kName, "honest reveal refused");
    const auto reveal_aad =
        zc::pair_aad(mode, zc::PairSender::N2E, zc::PairMessageKind::Reveal, keys.session_id, answer_hash);
    auto r = host.open_reveal(seal ? sealed(keys.n2e, reveal_aad, body) : std::vector(body.begin(), body.end()));
    refused_unless_sealed(r, seal, "reveal");
    if (r) {
      (void)host.joiner_name();
      (void)host.joiner_platform();
      (void)host.joiner_device_digest();
      (void)host.digits();
    }
    return 0;
  }
  if (!host.open_reveal(reveal)) die(kName, "honest reveal refused");
  if (!host.confirm_digits() || !joiner.confirm_digits()) die(kName, "digits not confirmed");
  const bool peer = step == PeerDeliver;
  const zorvane::Key32 deliver_key = joiner.delivery_key().value();
  const auto deliver_aad =
      zc::pair_aad(mode, zc::PairSender::E2N, zc::PairMessageKind::Delivery, keys.session_id,
                   peer ? zc::label_bytes(zc::kPeerDeliveryAadExtra) : zc::Bytes());
  const std::vector<std::uint8_t> msg = seal ? sealed(deliver_key, deliver_aad, body)
                                             : std::vector<std::uint8_t>(body.begin(), body.end());
  if (peer) {
    refused_unless_sealed(joiner.open_peer_delivery(msg), seal, "peer delivery");
  } else {
    refused_unless_sealed(joiner.open_delivery(msg), seal, "account delivery");
  }
  // Whatever it did, the session answers every later call without fault.
  (void)joiner.open_delivery(msg);
  (void)joiner.digits();
  return 0;
}
