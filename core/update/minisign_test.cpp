#include "core/update/minisign.hpp"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/util/temp_dir_test_support.hpp"

namespace zorvane::update {
namespace {

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminator
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A signer writing minisign's file forms, so that each part of a signature can be spoiled on purpose.
struct Signer {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::string key_id = "KEYID-01";

  Signer() {
    EXPECT_GE(sodium_init(), 0);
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

TEST(Minisign, VerifiesAndNamesEachFailure) {
  Signer signer;
  auto key = parse_public_key(signer.public_key_text());
  ASSERT_TRUE(key.has_value());
  const std::string data = "package bytes";

  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::string announced;
    std::optional<UpdateError> want;  // nullopt: verifies
  };
  Signer::Options legacy;
  legacy.alg = "Ed";
  Signer::Options other_key;
  other_key.key_id = "KEYID-02";
  Signer::Options spoiled;
  spoiled.spoil_global = true;
  Signer::Options no_version;
  no_version.trusted = "timestamp:1\tfile:pkg.tar.gz";
  Signer::Options changed_comment;
  changed_comment.written_trusted = "timestamp:1\tfile:pkg.tar.gz\tversion:1.3.1";
  Signer::Options unknown_alg;
  unknown_alg.alg = "XX";
  std::string valid = signer.sign(data, {});
  const Case cases[] = {
      {"pre-hashed", valid, data, "1.3.0", std::nullopt},
      {"legacy", signer.sign(data, legacy), data, "1.3.0", std::nullopt},
      {"other bytes", valid, data + "!", "1.3.0", UpdateError::SignatureInvalid},
      {"wrong key id", signer.sign(data, other_key), data, "1.3.0", UpdateError::SignatureKeyMismatch},
      {"spoiled global signature", signer.sign(data, spoiled), data, "1.3.0", UpdateError::SignatureInvalid},
      {"trusted comment changed", signer.sign(data, changed_comment), data, "1.3.1", UpdateError::SignatureInvalid},
      {"no signed version", signer.sign(data, no_version), data, "1.3.0", UpdateError::SignedVersionMissing},
      {"different signed version", valid, data, "1.3.1", UpdateError::SignedVersionMismatch},
      {"not base64", "%%%" + valid, data, "1.3.0", UpdateError::SignatureNotBase64},
      {"not UTF-8", b64("\xff\xfe untrusted"), data, "1.3.0", UpdateError::SignatureNotUtf8},
      {"three lines", b64("untrusted comment: x\nAAAA\ntrusted comment: y\n"), data, "1.3.0",
       UpdateError::SignatureMalformed},
      {"unknown algorithm", signer.sign(data, unknown_alg), data, "1.3.0", UpdateError::SignatureMalformed},
      {"oversized", std::string(8000, 'A'), data, "1.3.0", UpdateError::SignatureTooLarge},
  };
  for (const auto& c : cases) {
    auto r = verify_release_bytes(*key, c.signature, as_bytes(c.data), c.announced);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << update_error_message(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << update_error_message(r.error());
      EXPECT_TRUE(is_signature_failure(r.error())) << c.name;
    }
  }
}

TEST(Minisign, RefusesBadPublicKeys) {
  Signer signer;
  const std::string cases[] = {
      "",
      "not base64!",
      b64("untrusted comment: x\n"),
      b64("untrusted comment: x\n" + b64("Ed12345678short") + "\n"),
      b64("comment: x\n" + b64(std::string(42, 'E')) + "\n"),
      std::string(2000, 'A'),
  };
  for (const auto& text : cases) {
    EXPECT_EQ(parse_public_key(text).error(), UpdateError::PublicKeyInvalid) << text;
  }
  EXPECT_TRUE(parse_public_key(signer.public_key_text()).has_value());
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys and signatures made by the minisign program itself, both forms.
TEST(Minisign, AcceptsSignaturesOfTheMinisignTool) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  util::testing::TempDir dir("update");
  const auto pub = dir.path() / "key.pub";
  const auto sec = dir.path() / "key.sec";
  const auto pkg = dir.path() / "pkg.tar.gz";
  std::ofstream(pkg, std::ios::binary) << "release bytes";
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); };
  ASSERT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0);
  auto key_text = b64(slurp(pub));
  EXPECT_EQ(key_text.size(), 152u);
  auto key = parse_public_key(key_text);
  ASSERT_TRUE(key.has_value());
  for (std::string legacy : {"", " -l"}) {
    ASSERT_EQ(run("minisign -S" + legacy + " -s " + sec.string() + " -m " + pkg.string() +
                  " -t 'file:pkg.tar.gz\tversion:2.0.0'"),
              0);
    auto sig = b64(slurp(pkg.string() + ".minisig"));
    std::string bytes = slurp(pkg);
    EXPECT_TRUE(verify_release_bytes(*key, sig, as_bytes(bytes), "2.0.0").has_value()) << legacy;
    EXPECT_EQ(verify_release_bytes(*key, sig, as_bytes(bytes + "x"), "2.0.0").error(), UpdateError::SignatureInvalid);
  }
}

}  // namespace
}  // namespace zorvane::update
