/*
 * Wraps libsodium and OpenSSL behind a few functions with one failure policy. Conditions a caller
 * can meet, such as a failed random read, an overlong plaintext or a wrong tag, come back as
 * false; a library that cannot do its job ends the process through `crypto_fatal`. Library setup
 * happens on first use and is shared by later calls, so callers need no start-up step.
 */
#include "crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zorvane::crypto {
namespace {

// libsodium picks its fastest implementations (and sets up its internals) in sodium_init; every
// AEAD call goes through here first.
void ensure_sodium() noexcept {
  // The static runs once even when threads race here. `sodium_init` returns 1 if it had already
  // been run, hence the test for >= 0 and not == 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) crypto_fatal("libsodium could not be initialised");
}

EVP_KDF* hkdf_kdf() noexcept {
  // Fetched once and kept for the life of the process, which spares a provider lookup on each
  // derivation.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) crypto_fatal("HKDF is not available");
  return kdf;
}

constexpr std::array<std::uint8_t, 32> kZeroSalt{};

}  // namespace

void crypto_fatal(const char* what) noexcept {
  std::fprintf(stderr, "zorvane: fatal cryptography failure: %s\n", what);
  std::abort();
}

bool fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // `getrandom` may return fewer bytes than asked for, so the loop continues behind those
    // already written. With flags 0 it blocks until the system's pool is ready.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal arrived before any byte was delivered; `done` is unchanged and the same request
      // is repeated.
      if (errno == EINTR) continue;
      // Leaves no half-filled buffer that could pass for a key.
      wipe_bytes(out.data(), out.size());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool aead_seal(std::uint8_t* out, Bytes plaintext, Bytes aad,
               std::span<const std::uint8_t, kNonceBytes> nonce,
               std::span<const std::uint8_t, kKeyBytes> key) noexcept {
  ensure_sodium();
  // libsodium aborts the process on an overlong message, so the limit is checked first to return
  // false instead. The nonce must never repeat under the same key; nothing here checks that.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plaintext.data(),
                                                    plaintext.size(), aad.data(), aad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0;
}

bool aead_open(std::uint8_t* out, Bytes ciphertext_and_tag, Bytes aad,
               std::span<const std::uint8_t, kNonceBytes> nonce,
               std::span<const std::uint8_t, kKeyBytes> key) noexcept {
  ensure_sodium();
  // Exactly 16 bytes go on to libsodium: that is an empty plaintext with its tag.
  if (ciphertext_and_tag.size() < kTagBytes) return false;
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             out, &written, nullptr, ciphertext_and_tag.data(), ciphertext_and_tag.size(),
             aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

Key32 hkdf_sha256(Bytes ikm, std::string_view info, Bytes salt) {
  if (salt.empty()) salt = kZeroSalt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_kdf());
  if (ctx == nullptr) crypto_fatal("HKDF context allocation failed");
  // A writable array because the OpenSSL parameter takes a `char*`; the size 0 below makes it use
  // `strlen`.
  char digest[] = "SHA256";
  // The parameters only point at digest, key, salt and info, so all four must stay alive until
  // `EVP_KDF_derive` returns.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key32 out;
  // The context keeps copies of key and salt; freeing it clears them.
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) crypto_fatal("HKDF derivation failed");
  return out;
}

bool ct_equal(Bytes a, Bytes b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty span may carry a null pointer, which is kept away from `sodium_memcmp`.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zorvane::crypto
