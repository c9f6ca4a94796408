/*
 * Tests of the signature functions with keys and certificates made in memory at run time, so no
 * key is stored with the tests. They cover the exact bytes of the framed message, the round trip
 * on both curves, and the order of refusals: label first, then key or certificate, then signature.
 * Errors with a fixed text are compared word for word; where OpenSSL's own text may come back,
 * only the failure is checked.
 */
#include "core/peer/conn/device_key.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/peer/conn/openssl_handles.hpp"

namespace zp = zorvane::peer;
namespace ossl = zorvane::peer::ossl;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a null pointer when the key cannot be made, so callers assert the result before they use
// it.
ossl::Ptr<EVP_PKEY> ec_key(const char* curve) {
  return ossl::Ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

Bytes pkcs8_of(EVP_PKEY* key) {
  ossl::Ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
  // The first call, with no output, only measures. The second one writes, and it advances the
  // pointer it is given, hence the separate `out` instead of der.data().
  Bytes der(static_cast<std::size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr)));
  unsigned char* out = der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  return der;
}

// A minimal self-signed certificate over `key` (Ed25519 signs with no digest).
Bytes self_signed(EVP_PKEY* key, bool ed25519 = false) {
  ossl::Ptr<X509> cert(X509_new());
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, ed25519 ? nullptr : EVP_sha256());
  Bytes der(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

}  // namespace

TEST(DeviceSignature, SigningInputLayout) {
  struct Case {
    std::string label;
    Bytes payload;
    std::string want;
  };
  // The lengths are given because the literals hold a zero byte, where a plain C string would end.
  // An empty payload still leaves the zero at the end: 8 + 11 + 3 + 1 = 23.
  const std::vector<Case> cases = {
      {"roster", {'a', 'b', 'c'}, std::string("zorvane/roster/v1\0abc", 21)},
      {"group-moved", {}, std::string("zorvane/group-moved/v1\0", 23)},
  };
  for (const auto& c : cases) {
    auto input = zp::signing_input(c.label, c.payload);
    ASSERT_TRUE(input.has_value()) << c.label;
    EXPECT_EQ(std::string(input->begin(), input->end()), c.want) << c.label;
  }
}

// Both curves sign with their own digest and verify against their certificate; a signature made
// under one label or by another key never verifies.
TEST(DeviceSignature, BothCurvesAcrossLabelsAndKeys) {
  const Bytes payload{'p', 'a', 'y'};
  for (const char* curve : {"P-256", "P-384"}) {
    auto key = ec_key(curve);
    // A second key on the same curve uses the same digest, so its refusal below comes from the key
    // alone.
    auto other = ec_key(curve);
    ASSERT_TRUE(key && other) << curve;
    const Bytes cert = self_signed(key.get());
    auto sig = zp::DeviceKey::sign(pkcs8_of(key.get()), "roster", payload);
    ASSERT_TRUE(sig.has_value()) << curve << ": " << sig.error();
    EXPECT_TRUE(zp::verify_device_signature(cert, "roster", payload, *sig).has_value()) << curve;
    // Certificate, payload and signature are unchanged; the label is the only difference.
    EXPECT_EQ(zp::verify_device_signature(cert, "group-moved", payload, *sig).error(), "bad signature") << curve;
    EXPECT_EQ(zp::verify_device_signature(self_signed(other.get()), "roster", payload, *sig).error(), "bad signature")
        << curve;
    EXPECT_EQ(zp::verify_device_signature(cert, "a/b", payload, *sig).error(), "bad signature context") << curve;
  }
}

TEST(DeviceSignature, CertificatesOfOtherKeysAreRefused) {
  auto compressed = ec_key("P-256");
  ASSERT_TRUE(compressed);
  // This changes only how the point is written when the certificate is built. It is still a P-256
  // key, so the refusal must come from the check of the encoded form and not of the curve.
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           const_cast<char*>("compressed")),
            1);
  ossl::Ptr<EVP_PKEY> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  ossl::Ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ossl::Ptr<EVP_PKEY> p521 = ec_key("P-521");
  ASSERT_TRUE(rsa && ed && p521);
  struct Case {
    const char* name;
    Bytes cert;
  };
  const std::vector<Case> cases = {
      {"compressed P-256 point", self_signed(compressed.get())},
      {"RSA", self_signed(rsa.get())},
      {"Ed25519", self_signed(ed.get(), true)},
      {"P-521", self_signed(p521.get())},
  };
  const Bytes payload{1};
  // A placeholder that is never examined: these cases fail at the key check, before the signature
  // is used.
  const Bytes sig{0x30, 0x00};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.cert.empty()) << c.name;
    EXPECT_EQ(zp::verify_device_signature(c.cert, "roster", payload, sig).error(),
              "certificate key is not ECDSA P-256 or P-384")
        << c.name;
  }
  // Input that is no certificate fails in the parser, before the key check.
  EXPECT_FALSE(zp::verify_device_signature(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, "roster", payload, sig).has_value());
}

// A label that cannot be framed fails before the key or the certificate is looked at; a key of
// another algorithm cannot sign.
TEST(DeviceSignature, BadLabelsAndKeysAreRefusedFirst) {
  // Neither a key nor a certificate. If the label were not checked first, the calls below would
  // report a parse failure instead of the label error.
  const Bytes garbage{0x01, 0x02};
  const Bytes payload{'x'};
  // The length 7 keeps the zero byte inside the last label; without it the string would end at
  // "ro", which is an acceptable label.
  for (const std::string& label : {std::string(), std::string("a/b"), std::string("ro\0ster", 7)}) {
    EXPECT_EQ(zp::signing_input(label, payload).error(), "bad signature context");
    EXPECT_EQ(zp::DeviceKey::sign(garbage, label, payload).error(), "bad signature context");
    EXPECT_EQ(zp::verify_device_signature(garbage, label, payload, garbage).error(), "bad signature context");
  }
  ossl::Ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ossl::Ptr<EVP_PKEY> p521 = ec_key("P-521");
  ASSERT_TRUE(ed && p521);
  // Both keys parse as PKCS#8 and get as far as the choice of digest, where Ed25519 fails by its
  // key type and P-521 by its curve name.
  for (EVP_PKEY* key : {ed.get(), p521.get()}) {
    EXPECT_EQ(zp::DeviceKey::sign(pkcs8_of(key), "roster", payload).error(), "device key is not ECDSA P-256 or P-384");
  }
  // With a good label the same bytes now reach the key parser and fail there.
  EXPECT_FALSE(zp::DeviceKey::sign(garbage, "roster", payload).has_value());
}
