/*
 * ECDSA signing and verifying through OpenSSL's EVP interface. Both directions first build the
 * same framed message with signing_input, so a bad label fails before a key or certificate is
 * parsed. Both then choose the digest from the key's curve, never from the caller: signing asks
 * the parsed private key for its group name, while verifying compares the encoded public key with
 * fixed headers. OpenSSL keeps its errors in a per-thread queue, which openssl_error_text empties
 * as it reads.
 */
#include "core/peer/conn/device_key.hpp"
#include "base/expected_macros.hpp"
#include "core/peer/conn/openssl_handles.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "proto/secret.hpp"

namespace zorvane::peer {

namespace {

// The digest that fits the key's curve; nullptr when the key is not ECDSA P-256 or P-384.
const EVP_MD* digest_for(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return nullptr;
  char group[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return nullptr;
  const std::string_view g(group, len);
  // OpenSSL may name a curve by its own short name or by its NIST name, so both are accepted.
  if (g == "prime256v1" || g == "P-256") return EVP_sha256();
  if (g == "secp384r1" || g == "P-384") return EVP_sha384();
  return nullptr;
}

// The fixed DER headers of an id-ecPublicKey SubjectPublicKeyInfo with a named curve and an
// uncompressed point; the point's bytes follow.
constexpr std::uint8_t kP256SpkiHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                            0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::uint8_t kP384SpkiHeader[] = {0x30, 0x76, 0x30, 0x10, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02,
                                            0x01, 0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22, 0x03, 0x62, 0x00};

// The size test must come first: total is larger than the header, so the comparison and the index
// after it stay in bounds. 0x04 marks an uncompressed point. For P-256 the sum is 26 header bytes
// + 65 point bytes = 91, for P-384 23 + 97 = 120.
bool has_form(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> header, std::size_t total) {
  return spki.size() == total && std::equal(header.begin(), header.end(), spki.begin()) && spki[header.size()] == 0x04;
}

// The digest for a certificate's public key in one of the two accepted forms; nullptr otherwise.
const EVP_MD* spki_digest(X509_PUBKEY* pub) {
  if (pub == nullptr) return nullptr;
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and the caller must free it with OPENSSL_free,
  // which the owner below does on every return.
  const int len = i2d_X509_PUBKEY(pub, &der);
  if (len <= 0) return nullptr;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* d) { OPENSSL_free(d); });
  const std::span<const std::uint8_t> spki(der, static_cast<std::size_t>(len));
  if (has_form(spki, kP256SpkiHeader, 91)) return EVP_sha256();
  if (has_form(spki, kP384SpkiHeader, 120)) return EVP_sha384();
  return nullptr;
}

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
  // Takes the oldest queued entry; the rest are dropped so that they cannot turn up as the reason
  // for a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

tl::expected<std::vector<std::uint8_t>, std::string> signing_input(std::string_view label,
                                                                   std::span<const std::uint8_t> payload) {
  // "/" and the zero byte are the frame's own separators. With both kept out of the label, the
  // first zero byte ends the prefix, even when the payload holds zeros, so two different pairs of
  // label and payload never give the same message.
  if (label.empty() || label.find('\0') != std::string_view::npos || label.find('/') != std::string_view::npos) {
    return tl::unexpected(std::string("bad signature context"));
  }
  std::vector<std::uint8_t> out;
  // 8 is the length of "zorvane/", 3 that of "/v1" and 1 the zero byte. Label "roster" with a
  // 3-byte payload takes 8 + 6 + 3 + 1 + 3 = 21 bytes.
  out.reserve(8 + label.size() + 3 + 1 + payload.size());
  for (std::string_view part : {std::string_view("zorvane/"), label, std::string_view("/v1")}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  out.push_back(0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> DeviceKey::sign(std::span<const std::uint8_t> pkcs8,
                                                                     std::string_view label,
                                                                     std::span<const std::uint8_t> payload) {
  ZV_ASSIGN_OR_RETURN(auto message, signing_input(label, payload));
  const unsigned char* p = pkcs8.data();
  ossl::Ptr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
  // The parser moves p past what it read, so a p short of the end means trailing bytes, which are
  // refused too. The queue may then be empty, and the fallback text is used.
  if (!info || p != pkcs8.data() + pkcs8.size()) return tl::unexpected(openssl_error_text("device key does not parse"));
  ossl::Ptr<EVP_PKEY> key(EVP_PKCS82PKEY(info.get()));
  if (!key) return tl::unexpected(openssl_error_text("device key does not parse"));
  const EVP_MD* md = digest_for(key.get());
  if (md == nullptr) return tl::unexpected(std::string("device key is not ECDSA P-256 or P-384"));
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The EVP_DigestSign call with a null buffer signs nothing and only gives the largest size a
  // signature can have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return tl::unexpected(openssl_error_text("signing failed"));
  }
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return tl::unexpected(openssl_error_text("signing failed"));
  }
  // A DER signature varies in length with its two integers, so len now holds the real size, often
  // less than the first answer.
  sig.resize(len);
  return sig;
}

tl::expected<void, std::string> verify_device_signature(std::span<const std::uint8_t> cert_der, std::string_view label,
                                                        std::span<const std::uint8_t> payload,
                                                        std::span<const std::uint8_t> signature) {
  ZV_ASSIGN_OR_RETURN(auto message, signing_input(label, payload));
  const unsigned char* p = cert_der.data();
  ossl::Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert || p != cert_der.data() + cert_der.size()) return tl::unexpected(openssl_error_text("certificate does not parse"));
  // Only the two exact RFC 5480 forms are accepted (named curve, uncompressed point): a key with
  // explicit curve parameters or a compressed point is refused even when the library could use it.
  const EVP_MD* md = spki_digest(X509_get_X509_PUBKEY(cert.get()));
  // The key belongs to cert and must not be freed here; it is valid only while cert lives.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (md == nullptr || key == nullptr) {
    ERR_clear_error();
    return tl::unexpected(std::string("certificate key is not ECDSA P-256 or P-384"));
  }
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
    ERR_clear_error();
    return tl::unexpected(std::string("provider lacks the ECDSA scheme"));
  }
  // 1 is a match, 0 a mismatch and a negative value an error, for instance a signature that is not
  // valid DER. The last two both end as "bad signature".
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  ERR_clear_error();
  if (ok != 1) return tl::unexpected(std::string("bad signature"));
  return {};
}

}  // namespace zorvane::peer
