/*
 * Tests key parsing and release verification with signatures made in two ways: by Signer within
 * the test, and by the minisign program when it is installed. The first gives control over single
 * fields, so that each failure can be provoked alone and matched to its error code. The second
 * checks that the accepted format is the one the real tool writes.
 */
#include "core/update/minisign.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/update/test_signer.hpp"
#include "base/temp_dir_test_support.hpp"

namespace zorvane::update {
namespace {

using testing::as_bytes;
using testing::b64;
using testing::Signer;

// Each row goes through verify_release_bytes, so the table covers both the signature checks and
// the version comparison after them. Signer's default comment has to carry version 1.3.0 for the
// plain rows to pass.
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
  // The comment is replaced after signing, and its row announces 1.3.1 to agree with the new text.
  // The version check would therefore pass, and only the global signature can refuse it.
  changed_comment.written_trusted = "timestamp:1\tfile:pkg.tar.gz\tversion:1.3.1";
  Signer::Options unknown_alg;
  unknown_alg.alg = "XX";
  std::string valid = signer.sign(data, {});
  // Several rows depend on the order of the checks. The 8000 characters are valid base64 and must
  // be refused for size before decoding, and the "\xff\xfe" text has a wrong layout too but must
  // be reported as not UTF-8.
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
      // gtest evaluates the streamed message only when the check fails, so r.error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << update_error_message(r.error());
    } else {
      // ASSERT rather than EXPECT, because the lines below read r.error(), which needs a result
      // without a value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << update_error_message(r.error());
      EXPECT_TRUE(is_signature_failure(r.error())) << c.name;
    }
  }
}

TEST(Minisign, RefusesBadPublicKeys) {
  Signer signer;
  // In order: no lines at all, bad base64, one line instead of two, a key of 15 bytes instead of
  // 42, a first line without "untrusted comment: ", and a text over the 1024-character limit.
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
  // A good key must still parse, or a parser that refused everything would pass the loop above.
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
  base::testing::TempDir dir("update");
  const auto pub = dir.path() / "key.pub";
  const auto sec = dir.path() / "key.sec";
  const auto pkg = dir.path() / "pkg.tar.gz";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before minisign reads it.
  std::ofstream(pkg, std::ios::binary) << "release bytes";
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); };
  // -W makes a key without a password; with stdin at /dev/null as well, no run can wait at a
  // prompt.
  ASSERT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0);
  const std::string key_file = slurp(pub);
  auto key = parse_public_key(b64(key_file));
  ASSERT_TRUE(key.has_value());
  // The whole file again from what was parsed. The comment names the key id as a little-endian
  // number in hex without leading zeros, so its length changes from key to key.
  std::uint64_t key_number = 0;
  // Goes from the last byte to the first, as the number is little-endian: id bytes 01 02 followed
  // by six zeros give 0x201, printed as "201".
  for (std::size_t i = key->key_id.size(); i-- > 0;) key_number = (key_number << 8) | key->key_id[i];
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key->key_id.data()), key->key_id.size());
  raw.append(reinterpret_cast<const char*>(key->key.data()), key->key.size());
  std::ostringstream want;
  want << "untrusted comment: minisign public key " << std::hex << std::uppercase << key_number << "\n"
       << b64(raw) << "\n";
  EXPECT_EQ(key_file, want.str());
  for (std::string legacy : {"", " -l"}) {
    // The C++ "\t" puts a real tab into the command, and the single quotes keep the shell from
    // splitting the comment there.
    ASSERT_EQ(run("minisign -S" + legacy + " -s " + sec.string() + " -m " + pkg.string() +
                  " -t 'file:pkg.tar.gz\tversion:2.0.0'"),
              0);
    // The tool writes a plain text file, while verify_release_bytes expects the base64 of that
    // whole file.
    auto sig = b64(slurp(pkg.string() + ".minisig"));
    std::string bytes = slurp(pkg);
    EXPECT_TRUE(verify_release_bytes(*key, sig, as_bytes(bytes), "2.0.0").has_value()) << legacy;
    EXPECT_EQ(verify_release_bytes(*key, sig, as_bytes(bytes + "x"), "2.0.0").error(), UpdateError::SignatureInvalid);
  }
}

}  // namespace
}  // namespace zorvane::update
