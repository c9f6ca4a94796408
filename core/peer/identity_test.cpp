/*
 * Drives identity loading against a real test store and an in-memory keyring, then checks the
 * generated certificate and the signature format byte by byte. Most store tests load once to
 * settle an identity, disturb the certificate row, the key entry or the keyring's answers, and
 * load again. They then compare the returned identity with what the store and the keyring hold,
 * since the two must agree after a successful load. Tests that need a device without an identity,
 * or a keyring that blocks, open their own store so that nothing carries over between cases.
 */
#include "core/peer/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/peer/conn/device_key.hpp"
#include "core/store/lan/internal/peer_identity_store.hpp"
#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/hash.hpp"
#include "platform/memory/memory_credential_store.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zpl = zorvane::platform;

namespace {

// Copies the secret into a plain vector so that EXPECT_EQ can compare keys by value.
std::vector<std::uint8_t> bytes_of(const zorvane::SecretBytes& b) { return {b.begin(), b.end()}; }

// The test framework builds a new fixture for each test, so the key entry never leaks from one
// test into another. Within a test, the store and the keyring together play the part of one device
// across several starts.
class IdentityTest : public zs::testing::StoreTest {
 protected:
  // The argument is pasted in after FROM, so it may carry a condition too, as in "kv WHERE k =
  // 'peer_joined_at'". A failed query gives -1, which cannot pass for an expected 0 or 1.
  std::int64_t count(const char* table) {
    // The writer handle ends with this call, so no test still holds it when a load needs the
    // writer to record an identity.
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto n = w->query_row(std::string("SELECT COUNT(*) FROM ") + table,
                          [](const zs::sql::Statement& st) { return st.get_i64(0); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }
  // Runs one or more statements separated by semicolons. The ASSERT leaves only this helper on
  // failure, so the calling test carries on with the failure recorded.
  void exec(const std::string& sql) {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    ASSERT_TRUE(w->exec(sql).has_value()) << sql;
  }
  // Gives nullopt both when no certificate is stored and when the read fails, but a failed read
  // also marks the test as failed.
  std::optional<std::vector<std::uint8_t>> stored_cert() {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto c = zs::read_peer_self_cert(*w);
    EXPECT_TRUE(c.has_value());
    return c ? *c : std::nullopt;
  }
  // A group this device belongs to, and operations logged before any identity.
  void seed_group_and_log() {
    exec("INSERT INTO peer_roster (version, body, sig, digest) VALUES (1, '{}', x'00', x'00');"
         "INSERT INTO kv (k, v) VALUES ('peer_joined_at', '5');"
         "INSERT INTO peer_op (origin, epoch, seq, op_id, kind, item_id, ts, ids, digest) "
         "VALUES ('', 1, 1, 'A', 1, 'A', 0, NULL, x'01');"
         "INSERT INTO peer_progress (origin, epoch, recv, digest) VALUES ('', 1, 1, x'01');"
         "INSERT INTO peer_gap (origin, epoch, lo, hi) VALUES ('', 1, 3, 4);");
  }

  zpl::MemoryCredentialStore keys_;
};

}  // namespace

TEST_F(IdentityTest, FirstStartAdoptsTheLogAndKeepsTheEpoch) {
  seed_group_and_log();
  const auto before = zs::testing::peer_self_of(*store_);
  // The empty device id is the precondition here: it makes the load below a first identity, which
  // adopts the log, and not a replacement.
  ASSERT_EQ(before.device, "");
  auto id = zp::load_peer_identity(*store_, keys_);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->fingerprint, zorvane::base::sha256({id->cert}));
  const auto after = zs::testing::peer_self_of(*store_);
  EXPECT_EQ(after.device, id->device_id());
  // A first identity continues the existing epoch; the replacement test below expects the
  // opposite.
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_EQ(stored_cert(), id->cert);
  // Each table was seeded with one row under the empty origin, so finding one row under the new
  // device id shows that it was claimed.
  for (const char* t : {"peer_op", "peer_progress", "peer_gap"}) {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    auto n = w->query_row(std::string("SELECT COUNT(*) FROM ") + t + " WHERE origin = ?1",
                          [](const zs::sql::Statement& st) { return st.get_i64(0); }, id->device_id());
    EXPECT_EQ(n.value().value(), 1) << t;
  }
  EXPECT_EQ(count("peer_roster"), 1);  // the first identity keeps the group
  auto key = keys_.read(zp::kDeviceKeyEntry);
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ(bytes_of(**key), bytes_of(id->key));

  // The stored identity comes back unchanged and nothing is written.
  const unsigned changes = keys_.changes();
  // This load takes the early return: the certificate is found, the key entry is read and its
  // trial signature verifies, so neither the key write nor the store's replacement step is
  // reached.
  auto again = zp::load_peer_identity(*store_, keys_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->cert, id->cert);
  EXPECT_EQ(bytes_of(again->key), bytes_of(id->key));
  EXPECT_EQ(keys_.changes(), changes);
  EXPECT_EQ(zs::testing::peer_self_of(*store_).epoch, after.epoch);
}

// Each case leaves a stored certificate without a key that signs for it, which sends the load past
// its early return to make a new identity.
TEST_F(IdentityTest, MismatchedOrMissingKeyGivesANewIdentityEpochAndNoGroup) {
  auto other = zp::generate_peer_identity();
  ASSERT_TRUE(other.has_value());
  // The lambdas run only at break_it(), once the pass has a working identity to damage. The second
  // and third cases differ in how the check fails: a valid key for another certificate, then bytes
  // that cannot be parsed as a key.
  struct Case {
    const char* name;
    std::function<void()> break_it;
  } cases[] = {
      {"certificate without its key", [&] { ASSERT_TRUE(keys_.remove(zp::kDeviceKeyEntry).has_value()); }},
      {"key of another certificate", [&] { ASSERT_TRUE(keys_.write(zp::kDeviceKeyEntry, other->key).has_value()); }},
      {"bytes that are no key", [&] { ASSERT_TRUE(keys_.write(zp::kDeviceKeyEntry, std::vector<std::uint8_t>{1, 2}).has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the second and third passes this returns the identity that the previous pass ended with,
    // so the cases form a chain on one store.
    auto first = zp::load_peer_identity(*store_, keys_);
    ASSERT_TRUE(first.has_value());
    // Seeded after the load above, so that on the first pass these rows are not adopted by a first
    // identity.
    seed_group_and_log();
    // Gives epoch_at and peer_seen something to lose; otherwise the zero checks below could pass
    // without the load resetting anything.
    exec("UPDATE peer_self SET epoch_at = 77 WHERE id = 1; INSERT INTO peer_seen (device, at) VALUES ('x', 1);");
    const auto before = zs::testing::peer_self_of(*store_);
    c.break_it();
    auto next = zp::load_peer_identity(*store_, keys_);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_NE(next->device_id(), first->device_id());
    const auto after = zs::testing::peer_self_of(*store_);
    EXPECT_EQ(after.device, next->device_id());
    EXPECT_NE(after.epoch, before.epoch);
    EXPECT_EQ(after.epoch_at, 0);
    EXPECT_EQ(count("peer_roster"), 0);
    EXPECT_EQ(count("peer_seen"), 0);
    EXPECT_EQ(count("peer_group"), 0);
    EXPECT_EQ(count("kv WHERE k = 'peer_joined_at'"), 0);
    EXPECT_EQ(stored_cert(), next->cert);
    auto key = keys_.read(zp::kDeviceKeyEntry);
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ(bytes_of(**key), bytes_of(next->key));
    // Emptied by hand because the next pass seeds the same rows again, and this test does not rely
    // on the load to clear these three tables.
    exec("DELETE FROM peer_op; DELETE FROM peer_progress; DELETE FROM peer_gap;");
  }
}

// With no stored certificate the load never reads the key entry; it generates an identity and
// overwrites whatever the entry held, here the bytes 9, 9, 9.
TEST_F(IdentityTest, KeyWithoutCertificateIsNotUsed) {
  ASSERT_TRUE(keys_.write(zp::kDeviceKeyEntry, std::vector<std::uint8_t>{9, 9, 9}).has_value());
  auto id = zp::load_peer_identity(*store_, keys_);
  ASSERT_TRUE(id.has_value());
  auto key = keys_.read(zp::kDeviceKeyEntry);
  EXPECT_EQ(bytes_of(**key), bytes_of(id->key));
}

// A keyring that cannot answer (any failure, locked, timed out) is never taken for one without
// the key: neither the stored identity nor the key entry changes, on a device with an identity
// (the read fails) and on a fresh one (the first key's write fails).
TEST_F(IdentityTest, CredentialStoreFailuresChangeNothing) {
  // The flag lets one function switch the same fault on before a load and off after it.
  struct Case {
    const char* name;
    std::function<void(zpl::MemoryCredentialStore&, bool)> mode;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"failed", [](zpl::MemoryCredentialStore& k, bool on) { k.fail_always(on); }, zpl::MemoryCredentialStore::kFailureText},
      {"locked", [](zpl::MemoryCredentialStore& k, bool on) { k.answer_locked(on); }, zpl::MemoryCredentialStore::kLockedText},
      {"timed out", [](zpl::MemoryCredentialStore& k, bool on) { k.time_out(on); }, zpl::MemoryCredentialStore::kTimedOutText},
  };
  auto first = zp::load_peer_identity(*store_, keys_);
  ASSERT_TRUE(first.has_value());
  const auto self = zs::testing::peer_self_of(*store_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned changes = keys_.changes();
    c.mode(keys_, true);
    auto r = zp::load_peer_identity(*store_, keys_);
    // Switched off before the checks, so the later load finds a keyring that answers and can show
    // that the old identity survived.
    c.mode(keys_, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid argument: identity unavailable: " + std::string(c.text));
    EXPECT_EQ(keys_.changes(), changes);
    EXPECT_EQ(zs::testing::peer_self_of(*store_).device, self.device);
    EXPECT_EQ(stored_cert(), first->cert);
    // Answering again, the keyring gives back the same identity.
    auto again = zp::load_peer_identity(*store_, keys_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->device_id(), first->device_id());
  }

  // A fresh database whose first key cannot be written: the database is not touched.
  zs::testing::TempDir other;
  // Without a certificate the first keyring call is the write of the new key. Its failure ends the
  // load before the store's replacement step, so device and epoch must stay as they were.
  auto fresh = zs::testing::open_test_store(other.path());
  ASSERT_NE(fresh, nullptr);
  const auto before = zs::testing::peer_self_of(*fresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("fresh, ") + c.name);
    // A new keyring for each case, so the change count can be compared with zero directly.
    zpl::MemoryCredentialStore keys;
    c.mode(keys, true);
    auto w = zp::load_peer_identity(*fresh, keys);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "invalid argument: identity unavailable: " + std::string(c.text));
    EXPECT_EQ(zs::testing::peer_self_of(*fresh).device, before.device);
    EXPECT_EQ(zs::testing::peer_self_of(*fresh).epoch, before.epoch);
    EXPECT_EQ(keys.changes(), 0u);
  }
}

// The keyring is asked with no store lock held: captures commit while a load waits for its answer,
// and the load then records its identity as usual.
TEST_F(IdentityTest, CapturesCommitWhileTheKeyringIsAsked) {
  struct Case {
    const char* name;
    bool with_identity;  // a stored identity (the key's read waits) or none (the new key's write)
  };
  for (const Case c : {Case{"read of the stored key", true}, Case{"write of a new key", false}}) {
    SCOPED_TRACE(c.name);
    zs::testing::TempDir dir;
    auto store = zs::testing::open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    zpl::MemoryCredentialStore keys;
    std::string device;
    if (c.with_identity) {
      auto made = zp::load_peer_identity(*store, keys);
      ASSERT_TRUE(made.has_value());
      device = made->device_id();
    }
    // Must follow the setup load above, which would otherwise block on this same thread. From here
    // the load waits in the key's read when an identity exists, and in the key's write when none
    // does.
    keys.hold();
    // Starts as a failure so that "not run" shows up if the thread never assigns a result. It is
    // read only after join(), which makes the thread's write visible here.
    zs::StoreResult<zp::PeerIdentity> loaded = zs::fail(zs::StoreError::invalid_argument("not run"));
    std::thread load([&] { loaded = zp::load_peer_identity(*store, keys); });
    // Waits until the load is inside the keyring call. Without this the captures could finish
    // before the load began and prove nothing about locks.
    ASSERT_TRUE(keys.wait_for_blocked(1));
    std::vector<std::string> ids;
    // If the load kept the writer while waiting, these captures could not commit before release().
    for (int i = 0; i < 5; ++i) ids.push_back(zs::testing::capture_text(*store, "copy " + std::to_string(i), 100 + i));
    for (const auto& id : ids) EXPECT_FALSE(id.empty());
    EXPECT_EQ(keys.blocked(), 1u);  // all five committed while the keyring had not answered
    keys.release();
    load.join();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    if (c.with_identity) {
      EXPECT_EQ(loaded->device_id(), device);
    }
    EXPECT_EQ(zs::testing::peer_self_of(*store).device, loaded->device_id());
  }
}

// The key is written before the certificate is recorded, so a failure between the two leaves a new
// key beside an old certificate. The next load notices because that key does not sign for the
// certificate, and it makes a further identity.
TEST_F(IdentityTest, AFailedCommitIsRepairedByTheNextLoad) {
  auto first = zp::load_peer_identity(*store_, keys_);
  ASSERT_TRUE(first.has_value());
  // Without its key the stored certificate is unusable, which forces the next load to write a new
  // key and update peer_self, where the trigger stops it.
  ASSERT_TRUE(keys_.remove(zp::kDeviceKeyEntry).has_value());
  // The write transaction fails: the key entry already holds the new key, the database the old cert.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON peer_self BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = zp::load_peer_identity(*store_, keys_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(stored_cert(), first->cert);
  exec("DROP TRIGGER refuse;");
  auto repaired = zp::load_peer_identity(*store_, keys_);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_NE(repaired->cert, first->cert);
  EXPECT_EQ(stored_cert(), repaired->cert);
  // A third load returns the same certificate, so the repair left a matching pair and not another
  // mismatch.
  auto again = zp::load_peer_identity(*store_, keys_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->cert, repaired->cert);
}

TEST(DeviceCertificate, P384SelfSignedWithOneDnsName) {
  auto id = zp::generate_peer_identity();
  ASSERT_TRUE(id.has_value()) << id.error();
  const unsigned char* p = id->cert.data();
  // Decoding advances the pointer it is given, so a separate one is passed and the vector's own
  // data pointer is left alone.
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(id->cert.size())), X509_free);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA384);
  // Verifying with the certificate's own public key is what proves it self-signed.
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
  char group[32] = {0};
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(X509_get0_pubkey(x.get()), "group", group, sizeof group, &len), 1);
  // The library reports the curve under this name although the generator asks for it as "P-384".
  EXPECT_STREQ(group, "secp384r1");
  // Returns a newly allocated list that the test must free, unlike the borrowed public key above.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  // Built from pointer and length, as an ASN.1 string need not end in a zero byte. The expected
  // name is spelled out, so changing the constant makes this fail.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))),
            "zorvane-host.local");
  GENERAL_NAMES_free(names);
  // The key is PKCS#8 (PrivateKeyInfo), not SEC1.
  const unsigned char* k = id->key.data();
  // A SEC1 key has an octet string where PKCS#8 has the algorithm identifier, so it would fail to
  // decode here and give null.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(id->key.size())), PKCS8_PRIV_KEY_INFO_free);
  EXPECT_TRUE(p8);
}

TEST(DeviceSignature, SignVerifyAndRefusals) {
  auto id = zp::generate_peer_identity();
  auto other = zp::generate_peer_identity();
  ASSERT_TRUE(id && other);
  const std::vector<std::uint8_t> payload{1, 2, 3};
  auto sig = zp::DeviceKey::sign(id->key, "roster", payload);
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_TRUE(zp::verify_device_signature(id->cert, "roster", payload, *sig).has_value());
  // Each of these three refusals changes one input of the good call, in turn the label, the
  // certificate and the payload, so each is shown to be bound by the signature.
  EXPECT_EQ(zp::verify_device_signature(id->cert, "moved", payload, *sig).error(), "bad signature");
  EXPECT_EQ(zp::verify_device_signature(other->cert, "roster", payload, *sig).error(), "bad signature");
  EXPECT_EQ(zp::verify_device_signature(id->cert, "roster", std::vector<std::uint8_t>{1, 2}, *sig).error(),
            "bad signature");
  // The label sits between slashes and ahead of a zero byte in the signed bytes, so either
  // character inside it would blur where it ends. The explicit length 3 keeps the embedded zero
  // from cutting the last label to "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(zp::signing_input(bad, payload).error(), "bad signature context");
    EXPECT_EQ(zp::DeviceKey::sign(id->key, bad, payload).error(), "bad signature context");
  }
  auto input = zp::signing_input("roster", payload);
  // Pins the exact signed layout: 17 characters of prefix, one zero byte and the 3 payload bytes,
  // 21 in all. A change here would stop devices from verifying each other's signatures.
  const std::string head = "zorvane/roster/v1";
  std::vector<std::uint8_t> want(head.begin(), head.end());
  want.push_back(0);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(*input, want);
  // An Ed25519 key is neither curve.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(ed.get()),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  // The first call, with no output buffer, only returns the length; the second writes the bytes
  // and advances its pointer.
  std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr)));
  unsigned char* out = der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  EXPECT_EQ(zp::DeviceKey::sign(der, "roster", payload).error(), "device key is not ECDSA P-256 or P-384");
  // An empty DER sequence: well formed, but with no key inside. Only the refusal is checked, not
  // its text.
  EXPECT_FALSE(zp::DeviceKey::sign(std::vector<std::uint8_t>{0x30, 0x00}, "roster", payload).has_value());
}
