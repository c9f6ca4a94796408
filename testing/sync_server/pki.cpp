/*
 * Keeps a small test certificate authority and a server certificate signed by it as PEM files in
 * one directory, and hands both to the caller ready for use. load_or_create_pki settles the
 * authority first, because a new server certificate must be signed with its key. Each pair is read
 * back when both its files exist and otherwise generated by make_cert and stored, so later starts
 * present the same certificate. OpenSSL objects are held in owning pointers, and failures travel
 * up as text in tl::expected.
 */
#include "testing/sync_server/pki.hpp"

#include <sys/types.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/atomic_file.hpp"
#include "base/expected_macros.hpp"

namespace zorvane::testing {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const noexcept { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The bare unexpected value converts to any tl::expected with a string error, so functions with
// different result types can share this helper.
tl::unexpected<std::string> fail(std::string what) { return tl::unexpected("certificate setup: " + std::move(what)); }

// An empty file yields an empty string, not an error; it is then rejected when parsing gives a
// null pointer.
tl::expected<std::string, std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written beside the target and renamed over it, so that a crash leaves the old file or the new.
tl::expected<void, std::string> write_file(const fs::path& p, const std::string& text, mode_t mode) {
  // The temporary shares the target's directory, so the rename stays within one file system.
  const fs::path tmp = p.string() + ".tmp";
  auto written = base::write_file_atomically(p, text, {.temporary = tmp, .mode = mode});
  if (written) return {};
  switch (written.error().step) {
    case base::FileWriteStep::Create:
    case base::FileWriteStep::Write: return fail("cannot write " + tmp.string());
    case base::FileWriteStep::Flush:
    case base::FileWriteStep::Close: return fail("cannot sync " + tmp.string());
    case base::FileWriteStep::Rename: return fail("cannot rename " + tmp.string());
  }
  return fail("cannot write " + tmp.string());
}

std::string bio_text(BIO* b) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return bio_text(b.get());
}

std::string key_pem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, which is why its callers store it with mode 0600.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b.get());
}

Cert parse_cert(const std::string& pem) {
  // The BIO reads the string in place, so pem has to outlive it.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

Key parse_key(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// value uses OpenSSL's configuration syntax; the context supplies the certificates from which
// "hash" and "keyid" are worked out.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // The certificate takes its own copy and -1 appends it, so ext is freed whether or not this
  // succeeds.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// issuer null: self-signed authority.
tl::expected<Cert, std::string> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer,
                                          EVP_PKEY* issuer_key) {
  Cert c(X509_new());
  if (!c) return fail("out of memory");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  std::uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 DER bytes without a leading zero byte; a first byte
  // of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starting a day in the past tolerates a client clock that runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -24 * 3600L);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3650L * 24 * 3600);
  // The key must be set before the extensions, since the subject key identifier is a hash of it.
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // An authority is its own signer, so its subject name has to be complete before it is copied as
  // the issuer name.
  X509* signer = issuer != nullptr ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  bool ok = add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // keyid:always copies the signer's subject key identifier, which the authority received when
    // it was made.
    ok = ok && add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok) return fail("cannot add certificate extensions");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(c.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
    return fail("cannot sign certificate");
  return c;
}

}  // namespace

tl::expected<ServerPki, std::string> load_or_create_pki(const fs::path& dir) {
  const fs::path ca_file = dir / "ca.pem", ca_key_file = dir / "ca-key.pem";
  const fs::path cert_file = dir / "server.pem", key_file = dir / "server-key.pem";

  Cert ca;
  Key ca_key;
  if (fs::exists(ca_file) && fs::exists(ca_key_file)) {
    auto c = read_file(ca_file);
    auto k = read_file(ca_key_file);
    if (!c) return tl::unexpected(c.error());
    if (!k) return tl::unexpected(k.error());
    ca = parse_cert(*c);
    ca_key = parse_key(*k);
    if (!ca || !ca_key) return fail("unreadable test authority in " + dir.string());
  } else {
    ca_key = Key(EVP_EC_gen("P-256"));
    if (!ca_key) return fail("cannot make a key");
    ZV_ASSIGN_OR_RETURN(auto c, make_cert(ca_key.get(), "Zorvane test sync CA", nullptr, nullptr));
    ca = std::move(c);
    // On a first run, a crash between these two writes leaves a key without ca.pem, so the next
    // start makes a new pair.
    ZV_TRY(write_file(ca_key_file, key_pem(ca_key.get()), 0600));
    ZV_TRY(write_file(ca_file, cert_pem(ca.get()), 0644));
    std::error_code ec;
    // A server certificate from an earlier authority would not verify against the new one;
    // removing it makes the block below issue another.
    fs::remove(cert_file, ec);
    fs::remove(key_file, ec);
  }

  Cert leaf;
  Key leaf_key;
  if (fs::exists(cert_file) && fs::exists(key_file)) {
    auto c = read_file(cert_file);
    auto k = read_file(key_file);
    if (!c) return tl::unexpected(c.error());
    if (!k) return tl::unexpected(k.error());
    leaf = parse_cert(*c);
    leaf_key = parse_key(*k);
    if (!leaf || !leaf_key) return fail("unreadable server certificate in " + dir.string());
  } else {
    leaf_key = Key(EVP_EC_gen("P-256"));
    if (!leaf_key) return fail("cannot make a key");
    ZV_ASSIGN_OR_RETURN(auto c, make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get()));
    leaf = std::move(c);
    ZV_TRY(write_file(key_file, key_pem(leaf_key.get()), 0600));
    ZV_TRY(write_file(cert_file, cert_pem(leaf.get()), 0644));
  }

  ServerPki out;
  // The server's own certificate goes first and its issuer after it, the order TLS uses for a
  // chain.
  out.cert_pem = cert_pem(leaf.get()) + cert_pem(ca.get());
  out.key_pem = key_pem(leaf_key.get());
  // With a null output i2d_X509 only returns the length; the second call writes the bytes and
  // advances p, hence the separate pointer.
  const int len = i2d_X509(leaf.get(), nullptr);
  if (len <= 0) return fail("cannot encode the server certificate");
  out.leaf_der.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.leaf_der.data();
  i2d_X509(leaf.get(), &p);
  SHA256(out.leaf_der.data(), out.leaf_der.size(), out.leaf_sha256.data());
  return out;
}

}  // namespace zorvane::testing
