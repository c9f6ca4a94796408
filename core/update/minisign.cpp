/*
 * Decodes base64-wrapped minisign keys and signatures and checks release bytes against them. Both
 * kinds of text have two base64 layers: the outer one wraps the whole file, and inside it single
 * lines hold the raw key or signature bytes. verify_release_bytes relies on verify_signature,
 * which checks size, encoding and layout before any cryptography and returns the error of the
 * first step that fails. The signed version is taken from the trusted comment only after both
 * signatures have verified, so a caller never sees one from an unverified comment.
 */
#include "core/update/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "base/expected_macros.hpp"
#include "base/utf8.hpp"

namespace zorvane::update {
namespace {

constexpr std::size_t kMaxKeyText = 1024;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Decodes the whole text or nothing. Empty text decodes to an empty vector, which the callers
// refuse by their line or length checks.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters give three bytes, and the extra 3 leaves room for a partial last group: 10
  // characters reserve 10 / 4 * 3 + 3 = 9 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and can
  // still report success, so the end must be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The file's lines without their "\n" (and a "\r" before it); a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Returns the value of the first tab-separated field that starts with "version:" (8 characters):
// "file:a\tversion:1.3.0" gives "1.3.0". An absent field and an empty value both give "".
std::string signed_version_of(std::string_view trusted_comment) {
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    std::size_t tab = trusted_comment.find('\t', start);
    std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return {};
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so repeated
// calls are fine.
bool ensure_sodium() noexcept { return sodium_init() >= 0; }

}  // namespace

tl::expected<PublicKey, UpdateError> parse_public_key(std::string_view base64_text) {
  if (!ensure_sodium() || base64_text.size() > kMaxKeyText) return tl::unexpected(UpdateError::PublicKeyInvalid);
  auto file = base64_decode(base64_text);
  if (!file) return tl::unexpected(UpdateError::PublicKeyInvalid);
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return tl::unexpected(UpdateError::PublicKeyInvalid);
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key. The key is marked "Ed"
  // even when its signatures use the pre-hashed "ED".
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return tl::unexpected(UpdateError::PublicKeyInvalid);
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

tl::expected<VerifiedSignature, UpdateError> verify_signature(const PublicKey& key,
                                                              std::string_view signature_text,
                                                              std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return tl::unexpected(UpdateError::SignatureInvalid);
  // The base64 of a file of at most 4 KiB.
  if (signature_text.size() > kMaxSignatureBytes / 3 * 4 + 4) return tl::unexpected(UpdateError::SignatureTooLarge);
  auto file = base64_decode(signature_text);
  if (!file) return tl::unexpected(UpdateError::SignatureNotBase64);
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  if (!base::is_valid_utf8(text)) return tl::unexpected(UpdateError::SignatureNotUtf8);
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return tl::unexpected(UpdateError::SignatureMalformed);
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
  // 64 bytes. The fixed offsets below rely on these lengths.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return tl::unexpected(UpdateError::SignatureMalformed);
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return tl::unexpected(UpdateError::SignatureMalformed);
  // Compared before any signature check, so that the wrong key is reported apart from altered
  // data.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return tl::unexpected(UpdateError::SignatureKeyMismatch);
  const std::uint8_t* signature = sig->data() + 10;

  int ok = -1;
  if (prehashed) {
    // The full 64-byte output is needed: BLAKE2b mixes the digest length into its state, so a
    // shorter digest would not be a prefix of this one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return tl::unexpected(UpdateError::SignatureInvalid);

  std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes and then the comment without its "trusted
  // comment: " prefix or line ending. A 41-byte comment makes 105 bytes; including the prefix
  // would make every check fail.
  std::vector<std::uint8_t> covered(signature, signature + crypto_sign_BYTES);
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) != 0) {
    return tl::unexpected(UpdateError::SignatureInvalid);
  }
  return VerifiedSignature{std::string(trusted), signed_version_of(trusted)};
}

tl::expected<void, UpdateError> verify_release_bytes(const PublicKey& key, std::string_view signature_text,
                                                     std::span<const std::uint8_t> data,
                                                     std::string_view announced_version) {
  ZV_ASSIGN_OR_RETURN(auto verified, verify_signature(key, signature_text, data));
  // Tested before the comparison, so that an empty announced version cannot match a missing signed
  // one.
  if (verified.signed_version.empty()) return tl::unexpected(UpdateError::SignedVersionMissing);
  // The comparison is of exact text, not of semantic versions: "1.3.0" and "1.3.0+a" differ.
  if (verified.signed_version != announced_version) return tl::unexpected(UpdateError::SignedVersionMismatch);
  return {};
}

}  // namespace zorvane::update
