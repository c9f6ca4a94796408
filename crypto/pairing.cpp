/*
 * Turns a pairing code and the exchanged messages into keys, hashes and byte layouts that both
 * devices must compute identically. The serialized claim body feeds the commitment and, with the
 * answer body, the transcript hash; that hash then feeds both the six digits and the delivery key.
 * Each writer has a reader that expects the same field order and widths, so the two must change
 * together. Most readers walk the plaintext with a ByteCursor, and they refuse leftover bytes.
 */
#include "crypto/pairing.hpp"

#include <cstring>

#include "base/expected_macros.hpp"
#include "crypto/account_requests.hpp"
#include "proto/ids.hpp"
#include "proto/pair_link.hpp"
#include "proto/text.hpp"

namespace zorvane::crypto {
namespace {

constexpr std::string_view kAadLabel = "clip/v0/pair-aad";

// The caller must provide four readable bytes. Each byte is widened before its shift, since a
// plain uint8_t becomes a signed int and a first byte of 128 or more would reach the sign bit.
std::uint32_t read_u32_be(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void append(SecretBytes& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

// Every output uses the same code with its own label, which keeps the values distinct; changing a
// label on one side alone breaks the pairing.
PairKeys derive_pair_keys(const PairingCode& code) {
  PairKeys keys;
  keys.session_id = derive_pair_session_id(code);
  keys.n2e = hkdf_sha256(code.span(), "clip/v0/pair-key-n2e");
  keys.e2n = hkdf_sha256(code.span(), "clip/v0/pair-key-e2n");
  keys.sas = hkdf_sha256(code.span(), "clip/v0/pair-sas");
  return keys;
}

// Keeps the first 16 of the 32 derived bytes. It stands apart from derive_pair_keys so that the id
// can be had without deriving the other keys.
PairSessionId derive_pair_session_id(const PairingCode& code) {
  const Key32 full = hkdf_sha256(code.span(), "clip/v0/pair-session");
  PairSessionId sid{};
  std::memcpy(sid.data(), full.data(), sid.size());
  return sid;
}

std::vector<std::uint8_t> pair_aad(ShowMode mode, PairSender sender, PairMessageKind kind,
                                   const PairSessionId& sid, Bytes extra) {
  // Sized exactly, as the writes below go through a raw pointer with no bounds checks. For
  // NewShows, E2N and Answer the four bytes after the label are 1, 2, 2, 3.
  std::vector<std::uint8_t> aad(kAadLabel.size() + 4 + sid.size() + extra.size());
  std::uint8_t* p = aad.data();
  std::memcpy(p, kAadLabel.data(), kAadLabel.size());
  p += kAadLabel.size();
  *p++ = 1;
  *p++ = static_cast<std::uint8_t>(static_cast<std::uint8_t>(mode) + 1);
  *p++ = static_cast<std::uint8_t>(static_cast<std::uint8_t>(sender) + 1);
  *p++ = static_cast<std::uint8_t>(kind);
  std::memcpy(p, sid.data(), sid.size());
  // An empty span may hold a null pointer, which memcpy does not allow even for zero bytes.
  if (!extra.empty()) std::memcpy(p + sid.size(), extra.data(), extra.size());
  return aad;
}

Digest pair_commitment(Bytes claim_body) {
  return sha256({label_bytes("clip/v0/pair-commit"), claim_body});
}

// The kind is hashed along with the text, so equal plaintexts sent as different kinds have
// different hashes.
Digest pair_message_hash(std::uint8_t kind, Bytes plaintext) {
  return sha256({label_bytes("clip/v0/pair-msg"), Bytes(&kind, 1), plaintext});
}

Digest pair_transcript_hash(ShowMode mode, const PairSessionId& sid, const Digest& commitment,
                            Bytes answer_body, Bytes claim_body) {
  // The mode is stored plus one, as in pair_aad, so NewShows gives the bytes 1, 2.
  const std::uint8_t head[2] = {1, static_cast<std::uint8_t>(static_cast<std::uint8_t>(mode) + 1)};
  return sha256({label_bytes("clip/v0/pair-transcript"), head, sid, commitment, answer_body,
                 claim_body});
}

std::uint32_t pair_sas_digits(const Key32& sas_key, const Digest& transcript) {
  // The largest multiple of 1,000,000 that fits in 32 bits. Words at or above it are skipped,
  // because otherwise the remainders 0 to 967,295 would come up slightly more often than the rest.
  // A word of 1,234,567,890 gives 567,890, while 4,294,000,005 is passed over.
  constexpr std::uint32_t kLimit = 4'294'000'000U;
  for (std::uint32_t counter = 0;; ++counter) {
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24),
                               static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8),
                               static_cast<std::uint8_t>(counter)};
    // One hash offers eight words, tried in order; only if all eight are refused does the next
    // counter value produce a new hash. Both devices follow the same order and so settle on the
    // same word.
    const Digest h = hmac_sha256(sas_key.span(), {transcript, c});
    for (std::size_t i = 0; i < h.size(); i += 4) {
      const std::uint32_t w = read_u32_be(h.data() + i);
      if (w < kLimit) return w % 1'000'000U;
    }
  }
}

Key32 derive_pair_deliver_key(const Key32& shared_secret, const PairingCode& code,
                              const Digest& transcript) {
  // The shared secret comes first and the code bytes follow at offset 32. The transcript goes into
  // the derivation as well, so devices that saw different messages end up with different keys.
  Secret<32 + proto::kPairingCodeLength> ikm;
  std::memcpy(ikm.data(), shared_secret.data(), 32);
  std::memcpy(ikm.data() + 32, code.data(), code.size());
  return hkdf_sha256(ikm.span(), "clip/v0/pair-deliver", transcript);
}

Digest credential_digest(const Key32& device_credential) {
  return sha256({label_bytes("clip/v0/device-cred"), device_credential.span()});
}

SecretBytes key_to_vec(const Key32& key) { return SecretBytes(key.data(), key.data() + key.size()); }

std::optional<Bytes> ByteCursor::take(std::size_t n) noexcept {
  // Compares against what remains instead of adding n to pos, which could wrap for a huge n. A
  // refused take leaves pos where it was, and pos never passes the end, so remaining() cannot
  // underflow. The returned view points into data and is valid only as long as that is.
  if (remaining() < n) return std::nullopt;
  const Bytes out = data.subspan(pos, n);
  pos += n;
  return out;
}

tl::expected<std::string, CryptoError> read_utf8_field(ByteCursor& cursor, std::size_t len) {
  const auto b = cursor.take(len);
  if (!b) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  std::string text(reinterpret_cast<const char*>(b->data()), b->size());
  if (!base::is_valid_utf8(text)) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  return text;
}

tl::expected<SecretBytes, CryptoError> build_claim_body(const ClaimBodyFields& f) {
  ZV_TRY(check_device_name(f.name));
  ZV_TRY(check_device_platform(f.platform));
  // A name of at most 128 characters is at most 512 bytes and a platform of 32 at most 128, so
  // both lengths fit their fields.
  SecretBytes body;
  // The fixed 131 bytes are 65 + 32 + 32 and the two-byte name length; the extra 1 is the platform
  // length. A 5-byte name and a 7-byte platform make 144. Reserving it all keeps the appends from
  // reallocating.
  body.reserve(kClaimBodyFixedBytes + f.name.size() + 1 + f.platform.size());
  append(body, f.public_key);
  append(body, f.nonce);
  append(body, f.device_digest);
  // High byte first: a 300-byte name is written as 1, 44.
  body.push_back(static_cast<std::uint8_t>(f.name.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(f.name.size()));
  append(body, label_bytes(f.name));
  body.push_back(static_cast<std::uint8_t>(f.platform.size()));
  append(body, label_bytes(f.platform));
  return body;
}

tl::expected<ClaimBodyFields, CryptoError> read_claim_body(Bytes body) {
  // Covers the key, nonce, digest and name length, so the four takes that follow cannot come back
  // empty and are dereferenced without a test.
  if (body.size() < kClaimBodyFixedBytes) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  ByteCursor cur{body};
  ClaimBodyFields f;
  std::memcpy(f.public_key.data(), cur.take(f.public_key.size())->data(), f.public_key.size());
  std::memcpy(f.nonce.data(), cur.take(f.nonce.size())->data(), f.nonce.size());
  std::memcpy(f.device_digest.data(), cur.take(f.device_digest.size())->data(),
              f.device_digest.size());
  const Bytes name_len = *cur.take(2);
  auto name = read_utf8_field(cur, static_cast<std::size_t>(name_len[0]) << 8 | name_len[1]);
  if (!name) return tl::unexpected(name.error());
  // The sender's name length decides how much is left by now, so from here on each take has to be
  // checked.
  const auto platform_len = cur.take(1);
  if (!platform_len) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  auto platform = read_utf8_field(cur, (*platform_len)[0]);
  if (!platform) return tl::unexpected(platform.error());
  // Trailing bytes are refused, so nothing can ride along unread in a body that is later hashed.
  if (cur.remaining() != 0) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  ZV_TRY(check_device_name(*name));
  ZV_TRY(check_device_platform(*platform));
  // Only the verdict is used; the field stays raw bytes, and ecdh_p256_agree needs a PeerPublicKey
  // parsed from them.
  ZV_TRY(PeerPublicKey::parse(f.public_key));
  f.name = std::move(*name);
  f.platform = std::move(*platform);
  return f;
}

tl::expected<SecretBytes, CryptoError> write_account_delivery(const AccountDelivery& d) {
  if (!proto::is_valid_id(d.account_id)) return tl::unexpected(ProtoError::invalid("account id"));
  ZV_TRY(proto::check_pair_server_url(d.server_url));
  SecretBytes out;
  // Counts 32 bytes for the fingerprint even when there is none, so this is an upper bound and not
  // the final size.
  out.reserve(32 + 1 + d.account_id.size() + 2 + d.server_url.size() + 1 + 32);
  append(out, d.data_key.span());
  out.push_back(static_cast<std::uint8_t>(d.account_id.size()));
  append(out, label_bytes(d.account_id));
  out.push_back(static_cast<std::uint8_t>(d.server_url.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(d.server_url.size()));
  append(out, label_bytes(d.server_url));
  out.push_back(d.fingerprint ? 1 : 0);
  if (d.fingerprint) append(out, *d.fingerprint);
  return out;
}

tl::expected<AccountDelivery, CryptoError> read_account_delivery(Bytes plain) {
  // 33 is the data key plus the id's length byte, so the first two takes cannot come back empty.
  if (plain.size() < 33) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  ByteCursor cur{plain};
  AccountDelivery d;
  std::memcpy(d.data_key.data(), cur.take(32)->data(), 32);
  const std::uint8_t id_len = (*cur.take(1))[0];
  ZV_ASSIGN_OR_RETURN(auto id, read_utf8_field(cur, id_len));
  const auto url_len = cur.take(2);
  if (!url_len) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  ZV_ASSIGN_OR_RETURN(auto url, read_utf8_field(cur, static_cast<std::size_t>((*url_len)[0]) << 8 | (*url_len)[1]));
  const auto flag = cur.take(1);
  // A flag other than 0 or 1 is refused, which leaves a single encoding for each case.
  if (!flag || (*flag)[0] > 1) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  if ((*flag)[0] == 1) {
    const auto fp = cur.take(32);
    if (!fp) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
    d.fingerprint.emplace();
    std::memcpy(d.fingerprint->data(), fp->data(), 32);
  }
  // The same id and URL checks as in the writer, but their own errors are folded into
  // PayloadEncoding here, unlike in read_claim_body.
  if (cur.remaining() != 0 || !proto::is_valid_id(id) || !proto::check_pair_server_url(url)) {
    return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  }
  d.account_id = std::move(id);
  d.server_url = std::move(url);
  return d;
}

tl::expected<SecretBytes, CryptoError> write_peer_delivery(const PeerDelivery& d) {
  // The length field has four bytes, so a longer payload would be cut to a wrong length by the
  // cast below.
  if (d.payload.size() > 0xFFFFFFFFU) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  SecretBytes out;
  out.reserve(68 + d.payload.size());
  append(out, d.first.span());
  append(out, d.second.span());
  const auto n = static_cast<std::uint32_t>(d.payload.size());
  // A payload of 70,000 bytes is written as 0, 1, 17, 112.
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  append(out, len);
  append(out, d.payload);
  return out;
}

tl::expected<PeerDelivery, CryptoError> read_peer_delivery(Bytes plain) {
  // 68 is two 32-byte values and the four-byte length; this check also keeps the subtraction below
  // from wrapping.
  if (plain.size() < 68) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  PeerDelivery d;
  std::memcpy(d.first.data(), plain.data(), 32);
  std::memcpy(d.second.data(), plain.data() + 32, 32);
  const std::uint32_t n = read_u32_be(plain.data() + 64);
  // The stated length must match exactly, so both a cut and an extended plaintext fail: 100 bytes
  // are accepted only with a length of 32.
  if (plain.size() - 68 != n) return tl::unexpected(CryptoError::Kind::PayloadEncoding);
  d.payload.assign(plain.begin() + 68, plain.end());
  return d;
}

}  // namespace zorvane::crypto
