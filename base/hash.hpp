// SHA-256 and HMAC-SHA256 (OpenSSL 3 EVP, which uses the CPU's SHA instructions), the norm hash
// that decides text deduplication, and the text form of digests.
//
// Every function is pure and may be called from any thread. They cannot fail: an internal failure
// of OpenSSL (an allocation failure) stops the process with a message rather than return a wrong
// digest.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zorvane::base {

using Bytes = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// The bytes of a text, as hashed.
[[nodiscard]] inline Bytes text_bytes(std::string_view s) noexcept {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// SHA-256 of the concatenation of the parts.
[[nodiscard]] Digest sha256(std::initializer_list<Bytes> parts);

// HMAC-SHA256 (RFC 2104) under `key` of the concatenation of the parts; a key longer than 64 bytes
// is first replaced by its SHA-256, as the standard says.
[[nodiscard]] Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// SHA-256 of data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(Bytes data);
  // Ends the hash; the object may not be updated afterwards.
  [[nodiscard]] Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

// The dedup hash of a text: HMAC-SHA256(key, 0x01 ‖ normalize_text(text)); 0x01 is the text kind
// code. Any bytes are accepted (see normalize_text).
[[nodiscard]] Digest norm_hash_text(std::span<const std::uint8_t, 32> key, std::string_view text);

// 64 lowercase hex digits for a digest; two per byte for any byte string.
[[nodiscard]] std::string digest_hex(Bytes bytes);

}  // namespace zorvane::base
