/*
 * Feeds byte spans through OpenSSL's EVP digest and MAC interfaces. The one-shot SHA-256 runs on
 * the incremental class, and the text hash normalises its input and then goes through the HMAC. A
 * context belongs to one object or one call, while the two fetched algorithm handles are shared by
 * the whole process and never freed. Each OpenSSL result is checked, and a bad one ends in
 * hash_fatal.
 */
#include "base/hash.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace zorvane::base {

namespace {

[[noreturn]] void hash_fatal(const char* what) noexcept {
  std::fprintf(stderr, "zorvane: %s failed inside OpenSSL\n", what);
  std::abort();
}

// Fetched once: an explicit fetch avoids OpenSSL's per-call implicit look-up, and fetched
// algorithms may be shared by threads.
const EVP_MD* sha256_md() noexcept {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) hash_fatal("SHA-256 fetch");
  return md;
}

EVP_MAC* hmac_mac() noexcept {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) hash_fatal("HMAC fetch");
  return mac;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) hash_fatal("SHA-256 init");
}

// The source is left with a null context: its destructor then frees nothing, and a non-empty
// update() or a finish() on it aborts.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(Bytes data) {
  // An empty span may carry a null pointer, so it never reaches OpenSSL.
  if (data.empty()) return;
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) hash_fatal("SHA-256 update");
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    hash_fatal("SHA-256 final");
  }
  return out;
}

Digest sha256(std::initializer_list<Bytes> parts) {
  Sha256 h;
  for (Bytes p : parts) h.update(p);
  return h.finish();
}

Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_mac());
  if (ctx == nullptr) hash_fatal("HMAC context");
  // A writable array, because the parameter constructor takes a non-const char*; the length 0
  // passed with it makes OpenSSL measure the string itself.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even with length 0.
  static constexpr std::uint8_t kNoKey = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kNoKey : key.data();
  // From here a failure only clears `ok`, which skips the remaining OpenSSL steps, so the context
  // is freed at one place before the abort.
  bool ok = EVP_MAC_init(ctx, key_ptr, key.size(), params) == 1;
  for (Bytes p : parts) {
    if (ok && !p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  }
  Digest out{};
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) hash_fatal("HMAC-SHA256");
  return out;
}

Digest norm_hash_text(std::span<const std::uint8_t, 32> key, std::string_view text) {
  static constexpr std::uint8_t kTextKind = 0x01;
  const std::string normalized = normalize_text(text);
  // The kind byte and the text go in as two parts, which hash as one message; `normalized` must
  // outlive the call because the span points into it.
  return hmac_sha256(key, {Bytes(&kTextKind, 1), text_bytes(normalized)});
}

std::string digest_hex(Bytes bytes) { return hex_encode(bytes); }

}  // namespace zorvane::base
