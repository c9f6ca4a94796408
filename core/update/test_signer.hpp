// A signer writing minisign's file forms with libsodium, so that a test can sign packages and spoil
// each part of a signature on purpose. Header-only; tests and benchmarks only.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace zorvane::update::testing {

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminator
  return out;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A signer writing minisign's file forms, so that each part of a signature can be spoiled on purpose.
struct Signer {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::string key_id = "KEYID-01";

  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }

  [[nodiscard]] std::string public_key_text() const {
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size());
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }

  struct Options {
    std::string alg = "ED";
    std::string trusted = "timestamp:1\tfile:pkg.tar.gz\tversion:1.3.0";
    std::string key_id;  // "" for the signer's
    bool spoil_global = false;
    std::string written_trusted;  // "" for `trusted`: another text claims what was not signed
  };

  [[nodiscard]] std::string sign(std::string_view data, const Options& o) const {
    std::array<unsigned char, 64> sig{};
    if (o.alg == "ED") {
      std::array<unsigned char, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           sk.data());
    }
    std::string sig_text(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string covered = sig_text + o.trusted;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(covered.data()),
                         covered.size(), sk.data());
    if (o.spoil_global) global[0] ^= 1;
    std::string raw = o.alg + (o.key_id.empty() ? key_id : o.key_id) + sig_text;
    return b64("untrusted comment: signature\n" + b64(raw) + "\ntrusted comment: " +
               (o.written_trusted.empty() ? o.trusted : o.written_trusted) + "\n" +
               b64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n");
  }
};

}  // namespace zorvane::update::testing
