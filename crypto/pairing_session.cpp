/*
 * Runs a pairing between two devices as four sealed messages: claim, answer, reveal, delivery. The
 * joiner first sends only a commitment to its claim body, the host answers with its public key and
 * random bytes, and the joiner then reveals the body, so neither side can pick its values after
 * seeing the other's. Both then derive the same digits and delivery key from one transcript, and
 * confirm_digits on each side unlocks its part of the delivery. Answer and reveal are each bound
 * to a hash of the message before them, and the steps pass a gate on the State before they open or
 * seal.
 */
#include "crypto/pairing_session.hpp"

#include "base/expected_macros.hpp"
#include "crypto/account_requests.hpp"
#include "crypto/envelope.hpp"

namespace zorvane::crypto {

// Everything one run holds, for either side; the other side's fields stay at their defaults. The
// optionals double as progress markers: each is assigned whole at the end of its step, so one that
// is set is complete.
struct PairingSession::State {
  bool host = false;
  ShowMode mode = ShowMode::ExistingShows;
  PairingCode code;
  PairKeys keys;
  EphemeralSecret secret;
  // Set only after `answered` or `revealed` exists, and cleared by abort and by a finished
  // delivery, so code that has seen it true may dereference that optional.
  bool confirmed = false;
  bool aborted = false;
  bool finished = false;  // joiner only

  // Joiner.
  SecretBytes claim_body;  // kept until the reveal is sealed
  std::vector<std::uint8_t> claim;
  Digest commitment{};
  Digest claim_hash{};
  // What the joiner keeps from the accepted answer: `answer` to recognise a repeat, `reveal` to
  // send again after claim_body is wiped.
  struct Answered {
    AnswerBody answer;
    std::vector<std::uint8_t> reveal;
    Key32 delivery_key;
    std::uint32_t digits = 0;
  };
  std::optional<Answered> answered;

  // Host.
  AnswerBody answer_body;
  // The answer sealed for the accepted claim, and the commitment that a repeated claim and the
  // later reveal are compared with.
  struct Claimed {
    std::vector<std::uint8_t> answer;
    Digest commitment{};
  };
  std::optional<Claimed> claimed;
  struct Revealed {
    SecretBytes claim_body;
    std::string name;
    std::string platform;
    Digest device_digest{};
    Key32 delivery_key;
    std::uint32_t digits = 0;
  };
  std::optional<Revealed> revealed;
};

namespace {

constexpr std::string_view kWrongSide = "wrong pairing side";
constexpr CryptoError kWrongSideError = CryptoError::pairing_state(kWrongSide);

// Opens one sealed message without touching the session. The size limit is checked before any
// decryption work, and messages that are too long, garbled or wrongly bound all give
// DecryptionFailed, so callers can return it and leave the state as it was.
tl::expected<SecretBytes, CryptoError> open_message(Bytes message, std::size_t limit,
                                                    const Key32& key,
                                                    const std::vector<std::uint8_t>& aad) {
  if (message.size() > limit) return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  auto plain = open_envelope_bytes(key.span(), aad, message);
  if (!plain) return tl::unexpected(CryptoError::Kind::DecryptionFailed);
  return plain;
}

// Extra associated data that marks a peer delivery; sealing and opening must agree on it.
Bytes peer_extra(bool peer) {
  return peer ? label_bytes(kPeerDeliveryAadExtra) : Bytes();
}

}  // namespace

PairingSession::PairingSession(std::unique_ptr<State> state) noexcept : s_(std::move(state)) {}
PairingSession::PairingSession(PairingSession&&) noexcept = default;
PairingSession& PairingSession::operator=(PairingSession&&) noexcept = default;
PairingSession::~PairingSession() = default;  // every secret member wipes itself

bool PairingSession::is_host() const noexcept { return s_ && s_->host; }

bool PairingSession::is_aborted() const noexcept { return !s_ || s_->aborted; }

// Returns a reference into the State, which wipe leaves readable; a moved-from session refers to
// the static empty id instead.
const PairSessionId& PairingSession::session_id() const noexcept {
  static const PairSessionId kNone{};
  return s_ ? s_->keys.session_id : kNone;
}

ShowMode PairingSession::mode() const noexcept { return s_ ? s_->mode : ShowMode::ExistingShows; }

tl::expected<PairingSession, CryptoError> PairingSession::start_claim_with_credential(
    PairingCode&& code, ShowMode mode, std::string_view name, std::string_view platform,
    const Key32& device_credential) {
  return start_claim(std::move(code), mode, name, platform, credential_digest(device_credential));
}

// Builds the joiner's whole claim up front. An early return drops the State and the code already
// moved into it, so a retry needs the code again.
tl::expected<PairingSession, CryptoError> PairingSession::start_claim(
    PairingCode&& code, ShowMode mode, std::string_view name, std::string_view platform,
    const Digest& device_digest) {
  auto s = std::make_unique<State>();
  s->code = std::move(code);
  s->mode = mode;
  s->keys = derive_pair_keys(s->code);
  ZV_TRY(check_device_name(name));
  ZV_TRY(check_device_platform(platform));
  ZV_ASSIGN_OR_RETURN(auto pair, generate_ephemeral_p256());
  ClaimBodyFields fields;
  fields.public_key = pair.public_key;
  if (!fill_random(fields.nonce)) return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
  fields.device_digest = device_digest;
  fields.name = std::string(name);
  fields.platform = std::string(platform);
  ZV_ASSIGN_OR_RETURN(auto body, build_claim_body(fields));
  s->secret = std::move(pair.secret);
  s->claim_body = std::move(body);
  // The commitment is all that the claim carries; the name, platform, device digest and public key
  // wait for the reveal. It is computed from the stored body because `body` has just been moved
  // from.
  s->commitment = pair_commitment(s->claim_body);
  auto claim = seal_envelope(s->keys.n2e.span(),
                             pair_aad(mode, PairSender::N2E, PairMessageKind::Claim,
                                      s->keys.session_id),
                             s->commitment);
  if (!claim) return tl::unexpected(claim.error());
  s->claim = std::move(*claim);
  s->claim_hash =
      pair_message_hash(static_cast<std::uint8_t>(PairMessageKind::Claim), s->commitment);
  return PairingSession(std::move(s));
}

// Fixes the host's key pair and random bytes before any claim arrives, so the answer body cannot
// depend on the claim.
tl::expected<PairingSession, CryptoError> PairingSession::create(PairingCode&& code,
                                                                 ShowMode mode) {
  auto s = std::make_unique<State>();
  s->host = true;
  s->code = std::move(code);
  s->mode = mode;
  s->keys = derive_pair_keys(s->code);
  ZV_ASSIGN_OR_RETURN(auto pair, generate_ephemeral_p256());
  // The body is the public key followed by random bytes: 65 for an uncompressed P-256 point, then
  // 32, which makes 97.
  std::copy(pair.public_key.begin(), pair.public_key.end(), s->answer_body.data());
  if (!fill_random(s->answer_body.mut().subspan(kP256PublicKeyBytes))) {
    return tl::unexpected(CryptoError::Kind::RandomnessUnavailable);
  }
  s->secret = std::move(pair.secret);
  return PairingSession(std::move(s));
}

// The null test comes first because the other checks read the State. An abort is reported ahead of
// the wrong side, and a finished run is told apart from an aborted one.
tl::expected<void, CryptoError> PairingSession::joiner_gate() const {
  if (!s_ || s_->aborted) return tl::unexpected(CryptoError::Kind::PairingAborted);
  if (s_->host) return tl::unexpected(kWrongSideError);
  if (s_->finished) return tl::unexpected(CryptoError::pairing_state("pairing already finished"));
  return {};
}

tl::expected<void, CryptoError> PairingSession::host_gate() const {
  if (!s_ || s_->aborted) return tl::unexpected(CryptoError::Kind::PairingAborted);
  if (!s_->host) return tl::unexpected(kWrongSideError);
  return {};
}

// Clears the secrets but keeps the State object, whose flags the gates still read. It dereferences
// s_ unchecked, so it must run behind a gate. Dropping `answered` and `revealed` also drops their
// delivery keys and digits.
void PairingSession::wipe() noexcept {
  s_->secret.reset();
  s_->answered.reset();
  s_->revealed.reset();
  wipe_string(s_->claim_body);
  s_->answer_body.wipe();
  s_->keys.n2e.wipe();
  s_->keys.e2n.wipe();
  s_->keys.sas.wipe();
}

void PairingSession::abort() noexcept {
  s_->aborted = true;
  s_->confirmed = false;
  wipe();
}

// ---- joiner ----

tl::expected<std::vector<std::uint8_t>, CryptoError> PairingSession::claim_bytes() const {
  ZV_TRY(joiner_gate());
  return s_->claim;
}

tl::expected<bool, CryptoError> PairingSession::open_answer_send_reveal(Bytes answer) {
  ZV_TRY(joiner_gate());
  State& s = *s_;
  // The associated data holds claim_hash, so an answer made for another claim does not open here.
  ZV_ASSIGN_OR_RETURN(auto plain, open_message(answer, kMaxPairMessageBytes, s.keys.e2n,
                                               pair_aad(s.mode, PairSender::E2N, PairMessageKind::Answer,
                                                        s.keys.session_id, s.claim_hash)));
  // A repeat must be settled here, since the first answer used up the scalar and wiped claim_body.
  // Plaintexts are compared, so the same body sealed anew still counts as a repeat.
  if (s.answered) {
    if (ct_equal(plain, s.answered->answer.span())) return true;
    abort();
    return tl::unexpected(CryptoError::Kind::PairingAborted);
  }
  // The message opened, so its sender holds the keys derived from the code; from here bad content
  // ends the run.
  if (plain.size() != kAnswerBodyBytes) {
    abort();
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  const Bytes body(plain);
  auto peer = PeerPublicKey::parse(body.first(kP256PublicKeyBytes));
  if (!peer) {
    abort();
    return tl::unexpected(peer.error());
  }
  const Digest answer_hash =
      pair_message_hash(static_cast<std::uint8_t>(PairMessageKind::Answer), body);
  // Sealed before the key agreement uses up the scalar, so a randomness failure leaves the
  // session able to take the same answer again.
  auto reveal = seal_envelope(s.keys.n2e.span(),
                              pair_aad(s.mode, PairSender::N2E, PairMessageKind::Reveal,
                                       s.keys.session_id, answer_hash),
                              s.claim_body);
  if (!reveal) return tl::unexpected(reveal.error());
  auto shared = ecdh_p256_agree(s.secret, *peer);
  // The scalar is used up, so the session cannot go back to waiting for an answer.
  if (!shared) {
    abort();
    return tl::unexpected(shared.error());
  }
  // The host builds the same transcript in open_reveal from the same five inputs; a change on one
  // side alone makes digits and delivery keys differ.
  const Digest transcript =
      pair_transcript_hash(s.mode, s.keys.session_id, s.commitment, body, s.claim_body);
  State::Answered a;
  a.answer = AnswerBody(body.first<kAnswerBodyBytes>());
  a.reveal = std::move(*reveal);
  a.delivery_key = derive_pair_deliver_key(*shared, s.code, transcript);
  a.digits = pair_sas_digits(s.keys.sas, transcript);
  s.answered = std::move(a);
  // The transcript above was the last use; the sealed reveal now carries the body.
  wipe_string(s.claim_body);
  return false;
}

tl::expected<std::vector<std::uint8_t>, CryptoError> PairingSession::reveal_bytes() const {
  if (auto g = ready_gate(); !g || s_->host) return tl::unexpected(g ? kWrongSideError : g.error());
  return s_->answered->reveal;
}

template <class Read>
auto PairingSession::open_delivery_with(Bytes delivery, bool peer, Read read)
    -> decltype(read(Bytes())) {
  // A delivery that does not open returns before any state changes, with `confirmed` still set, so
  // another can be tried. One that opens ends the session either way: aborted if `read` fails,
  // finished if it succeeds.
  ZV_TRY(joiner_gate());
  if (!s_->confirmed) return tl::unexpected(CryptoError::pairing_state("digits not confirmed"));
  ZV_ASSIGN_OR_RETURN(auto plain, open_message(delivery, peer ? kMaxPeerDeliveryBytes : kMaxPairMessageBytes,
                                               s_->answered->delivery_key,
                                               pair_aad(s_->mode, PairSender::E2N, PairMessageKind::Delivery,
                                                        s_->keys.session_id, peer_extra(peer))));
  auto d = read(plain);
  if (!d) {
    abort();
    return d;
  }
  s_->finished = true;
  s_->confirmed = false;
  wipe();
  return d;
}

tl::expected<AccountDelivery, CryptoError> PairingSession::open_delivery(Bytes delivery) {
  return open_delivery_with(delivery, false, read_account_delivery);
}

tl::expected<PeerDelivery, CryptoError> PairingSession::open_peer_delivery(Bytes delivery) {
  return open_delivery_with(delivery, true, read_peer_delivery);
}

// ---- host ----

tl::expected<bool, CryptoError> PairingSession::open_claim_send_answer(Bytes claim) {
  ZV_TRY(host_gate());
  State& s = *s_;
  ZV_ASSIGN_OR_RETURN(auto plain, open_message(
      claim, kMaxPairMessageBytes, s.keys.n2e,
      pair_aad(s.mode, PairSender::N2E, PairMessageKind::Claim, s.keys.session_id)));
  // A repeat returns true and keeps the stored answer for answer_bytes to send again. A different
  // commitment means a second joiner or a changed claim, so the run ends.
  if (s.claimed) {
    if (ct_equal(plain, s.claimed->commitment)) return true;
    abort();
    return tl::unexpected(CryptoError::Kind::PairingAborted);
  }
  // The copy into c.commitment below writes plain.size() bytes, so the length must be settled
  // first.
  if (plain.size() != 32) {
    abort();
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  const Digest claim_hash =
      pair_message_hash(static_cast<std::uint8_t>(PairMessageKind::Claim), plain);
  auto answer = seal_envelope(s.keys.e2n.span(),
                              pair_aad(s.mode, PairSender::E2N, PairMessageKind::Answer,
                                       s.keys.session_id, claim_hash),
                              s.answer_body.span());
  // Nothing is stored yet, so the same claim can be offered again after a sealing failure.
  if (!answer) return tl::unexpected(answer.error());
  State::Claimed c;
  c.answer = std::move(*answer);
  std::copy(plain.begin(), plain.end(), c.commitment.begin());
  s.claimed = std::move(c);
  return false;
}

tl::expected<std::vector<std::uint8_t>, CryptoError> PairingSession::answer_bytes() const {
  ZV_TRY(host_gate());
  if (!s_->claimed) return tl::unexpected(CryptoError::pairing_state("no claim accepted yet"));
  return s_->claimed->answer;
}

tl::expected<bool, CryptoError> PairingSession::open_reveal(Bytes reveal) {
  ZV_TRY(host_gate());
  State& s = *s_;
  if (!s.claimed) return tl::unexpected(CryptoError::pairing_state("no claim accepted yet"));
  const Digest answer_hash = pair_message_hash(static_cast<std::uint8_t>(PairMessageKind::Answer),
                                               s.answer_body.span());
  ZV_ASSIGN_OR_RETURN(auto plain, open_message(reveal, kMaxPairMessageBytes, s.keys.n2e,
                                               pair_aad(s.mode, PairSender::N2E, PairMessageKind::Reveal,
                                                        s.keys.session_id, answer_hash)));
  if (s.revealed) {
    if (ct_equal(plain, s.revealed->claim_body)) return true;
    abort();
    return tl::unexpected(CryptoError::Kind::PairingAborted);
  }
  // Holds the joiner to the body it committed to before it saw the host's key. Without this check
  // the body could be chosen afterwards to steer the digits.
  if (!ct_equal(pair_commitment(plain), s.claimed->commitment)) {
    abort();
    return tl::unexpected(CryptoError::Kind::RevealMismatch);
  }
  auto fields = read_claim_body(plain);
  if (!fields) {
    abort();
    return tl::unexpected(fields.error());
  }
  auto peer = PeerPublicKey::parse(fields->public_key);
  if (!peer) {
    abort();
    return tl::unexpected(peer.error());
  }
  // Comes after the commitment, the fields and the key have passed, because the scalar serves for
  // one agreement.
  auto shared = ecdh_p256_agree(s.secret, *peer);
  if (!shared) {
    abort();
    return tl::unexpected(shared.error());
  }
  // Reads `plain`, so it has to come before the move into r.claim_body.
  const Digest transcript = pair_transcript_hash(s.mode, s.keys.session_id, s.claimed->commitment,
                                                 s.answer_body.span(), plain);
  State::Revealed r;
  r.claim_body = std::move(plain);
  r.name = std::move(fields->name);
  r.platform = std::move(fields->platform);
  r.device_digest = fields->device_digest;
  r.delivery_key = derive_pair_deliver_key(*shared, s.code, transcript);
  r.digits = pair_sas_digits(s.keys.sas, transcript);
  s.revealed = std::move(r);
  return false;
}

tl::expected<std::string, CryptoError> PairingSession::joiner_name() const {
  // Available before the digits are confirmed, so the name is then only what the joiner says of
  // itself.
  if (auto g = ready_gate(); !g || !s_->host) return tl::unexpected(g ? kWrongSideError : g.error());
  return s_->revealed->name;
}

tl::expected<std::string, CryptoError> PairingSession::joiner_platform() const {
  if (auto g = ready_gate(); !g || !s_->host) return tl::unexpected(g ? kWrongSideError : g.error());
  return s_->revealed->platform;
}

tl::expected<Digest, CryptoError> PairingSession::joiner_device_digest() const {
  if (auto g = ready_gate(); !g || !s_->host) return tl::unexpected(g ? kWrongSideError : g.error());
  return s_->revealed->device_digest;
}

tl::expected<std::vector<std::uint8_t>, CryptoError> PairingSession::seal_delivery(
    const Key32& data_key, std::string_view account_id, std::string_view server_url,
    const std::optional<std::array<std::uint8_t, 32>>& fingerprint) && {
  // Taking the State leaves *this empty, so later gates on it report PairingAborted, and every
  // return below destroys the State.
  const PairingSession self = std::move(*this);  // wiped when this call returns
  ZV_TRY(self.host_gate());
  if (!self.s_->confirmed) return tl::unexpected(CryptoError::pairing_state("digits not confirmed"));
  AccountDelivery d;
  d.data_key = data_key;
  d.account_id = std::string(account_id);
  d.server_url = std::string(server_url);
  d.fingerprint = fingerprint;
  ZV_ASSIGN_OR_RETURN(auto plain, write_account_delivery(d));
  return seal_envelope(self.s_->revealed->delivery_key.span(),
                       pair_aad(self.s_->mode, PairSender::E2N, PairMessageKind::Delivery,
                                self.s_->keys.session_id),
                       plain);
}

tl::expected<std::vector<std::uint8_t>, CryptoError> PairingSession::seal_peer_delivery(
    const Key32& first, const Key32& second, Bytes payload) && {
  const PairingSession self = std::move(*this);
  ZV_TRY(self.host_gate());
  if (!self.s_->confirmed) return tl::unexpected(CryptoError::pairing_state("digits not confirmed"));
  if (payload.size() > kMaxPeerDeliveryBytes) {
    // Its sealed form would be over the limit anyway; refuse before copying it.
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  PeerDelivery d;
  d.first = first;
  d.second = second;
  d.payload.assign(payload.begin(), payload.end());
  ZV_ASSIGN_OR_RETURN(auto plain, write_peer_delivery(d));
  auto sealed = seal_envelope(self.s_->revealed->delivery_key.span(),
                              pair_aad(self.s_->mode, PairSender::E2N, PairMessageKind::Delivery,
                                       self.s_->keys.session_id, peer_extra(true)),
                              plain);
  if (!sealed) return tl::unexpected(sealed.error());
  // The keys and the envelope add to the payload, so the sealed size is checked as well;
  // open_message on the joiner refuses anything above this limit.
  if (sealed->size() > kMaxPeerDeliveryBytes) {
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  return sealed;
}

// ---- both ----

tl::expected<void, CryptoError> PairingSession::ready_gate() const {
  if (s_ && s_->host) {
    if (auto g = host_gate(); !g) return g;
    if (!s_->revealed) return tl::unexpected(CryptoError::pairing_state("no reveal accepted yet"));
    return {};
  }
  // Also takes the moved-from case, where joiner_gate reports PairingAborted.
  if (auto g = joiner_gate(); !g) return g;
  if (!s_->answered) return tl::unexpected(CryptoError::pairing_state("no answer accepted yet"));
  return {};
}

tl::expected<std::uint32_t, CryptoError> PairingSession::digits() const {
  ZV_TRY(ready_gate());
  return s_->host ? s_->revealed->digits : s_->answered->digits;
}

tl::expected<Key32, CryptoError> PairingSession::delivery_key() const {
  ZV_TRY(ready_gate());
  return s_->host ? s_->revealed->delivery_key : s_->answered->delivery_key;
}

tl::expected<void, CryptoError> PairingSession::confirm_digits() {
  if (auto g = ready_gate(); !g) return g;
  // Local to this side: it unlocks sealing on the host and opening on the joiner, and tells the
  // other device nothing.
  s_->confirmed = true;
  return {};
}

}  // namespace zorvane::crypto
