/*
 * Exercises roster verification and the chain in three stages: hand-built signed rosters go
 * straight to the checking functions, then one chain runs against a test store, then two chains of
 * the same group exchange versions. The small builders at the top supply the rosters, and the
 * fixtures supply the stores and open chains. Results are read twice where it matters, through the
 * chain's queries and through SQL on the tables, so memory and database are held to the same
 * answer. Refusals are matched by their message text, which makes the wording part of what is
 * pinned here.
 */
#include "core/peer/roster_chain.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/peer/conn/device_key.hpp"
#include "core/store/lan/peer_group_state.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;

namespace {

// The `prev` a first version has to carry, since nothing comes before it. Later versions use it as
// a well-formed digest that does not match.
const std::string kZeros(64, '0');
// Group id of the hand-built rosters. Against a chain that made its own group it stands for
// another group.
const std::string kGroup = "0123456789abcdef0123456789abcdef";

// Three device identities made once: key generation is the slow part.
const std::vector<zp::PeerIdentity>& ids() {
  // The static lives until the process ends, so the references into this vector that tests and
  // lambdas hold stay valid. A failed key generation throws from value().
  static const std::vector<zp::PeerIdentity> v = [] {
    std::vector<zp::PeerIdentity> out;
    for (int i = 0; i < 3; ++i) out.push_back(zp::generate_peer_identity().value());
    return out;
  }();
  return v;
}

// The default name is three bytes long, and the size arithmetic in
// BodyAtTheLimitPassesTheSizeCheck counts on that.
zp::Member member_of(const zp::PeerIdentity& id, std::string name = "dev") {
  return zp::Member{id.device_id(), id.cert, std::move(name), "linux"};
}

// Signs arbitrary text, so a test can put a valid signature on a body that the Roster type could
// not produce. The label is written out and has to match the one the verification uses.
zp::SignedRoster sign_text(const std::string& body, const zp::PeerIdentity& signer) {
  return zp::SignedRoster{body, zp::DeviceKey::sign(signer.key, "roster", zu::text_bytes(body)).value()};
}

// Serializes once and signs that same text; the signature would not hold for a second, differently
// written form.
zp::SignedRoster sign(const zp::Roster& r, const zp::PeerIdentity& signer) {
  return sign_text(zorvane::json::to_json(r).value(), signer);
}

zp::Roster first_roster(std::vector<zp::Member> members, std::string host) {
  return zp::Roster{kGroup, 1, std::move(host), kZeros, std::move(members)};
}

// Builds the unsigned successor of `prev`. Both forms are needed: the digest covers the signed
// text, while the fields are copied from the parsed roster. Host and members carry over, so a
// caller changes them before signing.
zp::Roster next_of(const zp::SignedRoster& prev, const zp::Roster& prev_r) {
  zp::Roster r = prev_r;
  r.version = prev_r.version + 1;
  r.prev = zu::hex_encode(zp::roster_digest(prev));
  return r;
}

// Folds success and refusal into one string, so a table row needs a single expected value.
std::string msg(const zp::RosterResult<zp::Roster>& r) { return r ? "ok" : r.error().message(); }

// ---- records ----

TEST(RosterRecords, FirstVersionChecks) {
  // Starts from one good roster and breaks one thing per row, so the message tells which check
  // refused it.
  const auto& a = ids()[0];
  const auto& b = ids()[1];
  const zp::Roster good = first_roster({member_of(a)}, a.device_id());
  // `make` builds and signs the roster when its row runs. An empty `want` accepts any
  // malformed-roster message, for rows whose exact text comes from the parser.
  struct Case {
    const char* name;
    std::function<zp::SignedRoster()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own host signs version 1", [&] { return sign(good, a); }, "ok"},
      {"upper-case group id passes",
       [&] {
         // Upper-case hex is accepted in a group id, unlike in `prev` and member ids below.
         auto r = good;
         r.group = "0123456789ABCDEF0123456789ABCDEF";
         return sign(r, a);
       },
       "ok"},
      {"other prev", [&] {
         // 64 lower-case hex digits, so the structure is fine and the refusal comes from the
         // comparison with the zero digest.
         auto r = good;
         r.prev = std::string(63, '0') + "1";
         return sign(r, a);
       }, "roster does not follow the version held"},
      {"upper-case prev", [&] {
         // One upper-case digit makes the form itself wrong, which is reported as malformed and
         // not as a chain that does not follow.
         auto r = good;
         r.prev = std::string(63, '0') + "A";
         return sign(r, a);
       }, "malformed roster: prev"},
      {"version 0", [&] {
         auto r = good;
         r.version = 0;
         return sign(r, a);
       }, "malformed roster: version"},
      {"version 2^63", [&] {
         // 2^63 is one above the largest signed 64-bit integer, 9223372036854775807.
         auto r = good;
         r.version = 1ull << 63;
         return sign(r, a);
       }, "malformed roster: version"},
      {"version 2", [&] {
         // A legal number in the wrong place, so the error carries both numbers instead of calling
         // the roster malformed.
         auto r = good;
         r.version = 2;
         return sign(r, a);
       }, "roster version 2, expected 1"},
      {"short group id", [&] {
         auto r = good;
         r.group = "abc";
         return sign(r, a);
       }, "malformed roster: group id"},
      {"member twice", [&] {
         // The second entry has another name but the same id: uniqueness goes by id.
         auto r = good;
         r.members.push_back(member_of(a, "again"));
         return sign(r, a);
       }, "malformed roster: member twice"},
      {"upper-case member id", [&] {
         // The host is changed along with the member id, so the host is still found in the list
         // and the id's letter case is the one thing left to refuse.
         auto r = good;
         r.members[0].id = zorvane::base::to_ascii_upper(r.members[0].id);
         r.host = r.members[0].id;
         return sign(r, a);
       }, "malformed roster: member id is not its certificate's fingerprint"},
      {"host not a member", [&] {
         auto r = good;
         r.host = b.device_id();
         return sign(r, a);
       }, "malformed roster: host is not a member"},
      {"signed by another key", [&] { return sign(good, b); }, "roster signature: bad signature"},
      {"extra key in the body", [&] {
         // Inserts before the closing brace, turning {...} into {...,"x":1}. The changed text is
         // then signed, so the signature is right and the unknown key is the reason for the
         // refusal.
         std::string t = zorvane::json::to_json(good).value();
         t.insert(t.size() - 1, ",\"x\":1");
         return sign_text(t, a);
       }, ""},
      {"body too large", [&] { return zp::SignedRoster{std::string(zp::kMaxRosterBody + 1, ' '), {}}; },
       "malformed roster: too large"},
  };
  for (const Case& c : cases) {
    const auto got = msg(zp::verify_first_roster(c.make()));
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("malformed roster: ", 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(RosterRecords, BodyAtTheLimitPassesTheSizeCheck) {
  const auto& a = ids()[0];
  zp::Roster r = first_roster({member_of(a)}, a.device_id());
  std::string body = zorvane::json::to_json(r).value();
  // The old name's 3 bytes go away, hence the + 3. For a body of 1,000 bytes the new name has
  // 1,048,512 - 1,000 + 3 = 1,047,515 bytes, and 1,000 - 3 + 1,047,515 is exactly the limit. The
  // letter n needs no JSON escape, so each character adds one byte.
  r.members[0].name = std::string(zp::kMaxRosterBody - body.size() + 3, 'n');  // "dev" -> padding
  const auto sr = sign(r, a);
  // Guards the arithmetic above: a shorter body would pass the check without testing the boundary.
  ASSERT_EQ(sr.body.size(), zp::kMaxRosterBody);
  EXPECT_EQ(msg(zp::verify_first_roster(sr)), "ok");
}

// Checks a version 2 against a held version 1. The key that counts is that of the host in the held
// version, whatever host the new version names.
TEST(RosterRecords, FollowingVersionChecks) {
  const auto& a = ids()[0];
  const auto& b = ids()[1];
  zp::Roster r1 = first_roster({member_of(a), member_of(b)}, a.device_id());
  // Upper case here lets a later row differ from the held group id in letter case alone.
  r1.group = "0123456789ABCDEF0123456789ABCDEF";
  const auto s1 = sign(r1, a);
  const auto d1 = zp::roster_digest(s1);
  const zp::Roster r2 = next_of(s1, r1);
  struct Case {
    const char* name;
    std::function<zp::SignedRoster()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"signed by the held host", [&] { return sign(r2, a); }, "ok"},
      {"signed by the new host only", [&] {
         // Device 1 names itself host and signs with its own key. Accepting this would let a
         // member take over the group without the host.
         auto r = r2;
         r.host = b.device_id();
         return sign(r, b);
       }, "roster signature: bad signature"},
      {"hand-over signed by the old host", [&] {
         // The same change of host, signed by the host being replaced, is a valid hand-over.
         auto r = r2;
         r.host = b.device_id();
         return sign(r, a);
       }, "ok"},
      {"group id in lower case", [&] {
         // Group ids are compared as text, so the same hex digits in the other case count as
         // another group.
         auto r = r2;
         r.group = kGroup;
         return sign(r, a);
       }, "roster of another group"},
      {"version 1 again", [&] { return s1; }, "roster version 1, expected 2"},
      {"wrong prev", [&] {
         auto r = r2;
         r.prev = kZeros;
         return sign(r, a);
       }, "roster does not follow the version held"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(zp::verify_next_roster(r1, d1, c.make())), c.want) << c.name;
}

TEST(RosterRecords, DigestAndSizeUseTheReceivedText) {
  const auto& a = ids()[0];
  const zp::Roster r = first_roster({member_of(a)}, a.device_id());
  const std::string compact = zorvane::json::to_json(r).value();
  // Leading white space is legal JSON, so both texts parse to the same roster while their digests
  // must differ. A digest taken over a re-serialized form would lose that difference.
  const std::string spaced = " " + compact;  // the same roster, other text
  static constexpr std::uint8_t zero = 0;
  const auto want = zu::sha256({zu::text_bytes("zorvane-roster"), zu::Bytes(&zero, 1), zu::text_bytes(spaced)});
  EXPECT_EQ(zp::roster_digest(zp::SignedRoster{spaced, {}}), want);
  EXPECT_NE(zp::roster_digest(zp::SignedRoster{compact, {}}), want);
  // The body need not be a roster, because the size is taken without parsing it. Its quote is
  // escaped in JSON and takes two bytes there, so adding up raw lengths would come out too small.
  const zp::SignedRoster sr{"a\"b", {1, 2, 3}};
  EXPECT_EQ(zp::signed_size(sr), zorvane::json::to_json(sr).value().size());
}

// The same valid chain passes for the device it lists and is refused for the other, so the refusal
// is about membership and not about the signatures.
TEST(RosterRecords, DeliveredChainMustNameTheDevice) {
  const auto& a = ids()[0];
  const auto& b = ids()[1];
  const zp::Roster r1 = first_roster({member_of(a)}, a.device_id());
  const auto s1 = sign(r1, a);
  EXPECT_TRUE(zp::verify_roster_chain(std::vector{s1}, a.device_id()).has_value());
  auto r = zp::verify_roster_chain(std::vector{s1}, b.device_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument: the list does not name this device");
  // An empty chain has no last version that could list the device, and gets the same refusal.
  EXPECT_EQ(zp::verify_roster_chain({}, a.device_id()).error().message(),
            "invalid argument: the list does not name this device");
}

// ---- the chain ----

class RosterChainTest : public zs::testing::StoreTest {
 protected:
  // The base set-up goes first because opening the chain uses the store. No group is created here,
  // so a test starts without one unless it calls create() or join().
  void SetUp() override {
    StoreTest::SetUp();
    chain_ = open_chain(ids()[0]);
    ASSERT_NE(chain_, nullptr);
  }
  // Can be called again on the same store: the second chain loads what was written and shares no
  // memory with the first, which is how tests check persistence. Failure is recorded and gives
  // null.
  std::shared_ptr<zp::RosterChain> open_chain(const zp::PeerIdentity& id) {
    auto c = zp::RosterChain::open(store_, id);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
  // Returns -1 when the query fails or finds no row, so a failure cannot pass for a count of 0.
  std::int64_t scalar(const std::string& sql) {
    auto c = raw_conn();
    auto v = c->query_row(sql, [](const zs::sql::Statement& st) { return st.get_i64(0); });
    return v && *v ? **v : -1;
  }
  // A failed query, a missing row and an SQL NULL all give nullopt. Queries that must tell NULL
  // from a missing row use coalesce.
  std::optional<std::string> text(const std::string& sql) {
    auto c = raw_conn();
    auto v = c->query_row(sql, [](const zs::sql::Statement& st) { return st.get_opt_text(0); });
    return v && *v ? **v : std::nullopt;
  }
  std::string hex(int i) { return ids()[static_cast<std::size_t>(i)].device_id(); }
  const zp::Digest& fp(int i) { return ids()[static_cast<std::size_t>(i)].fingerprint; }
  // The ASSERT leaves this helper alone, not the calling test, which goes on after a failed add.
  void add(int i) { ASSERT_TRUE(chain_->add_member(ids()[static_cast<std::size_t>(i)].cert, "dev", "linux")); }
  // A snapshot of everything the chain keeps, in the database and in memory.
  struct Snapshot {
    std::optional<zp::RosterHead> head;
    std::set<std::string> moved;
    std::optional<std::uint64_t> handover;
    std::int64_t rows;
    std::optional<std::string> group_row;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    // The group row is joined into one string, such as "3 []" for a hand-over at version 3 with
    // nobody moved. In SQL, NULL || text is NULL, so without coalesce a row with no pending
    // hand-over would look like no row at all.
    return Snapshot{chain_->head(), chain_->moved(), chain_->handover(), scalar("SELECT COUNT(*) FROM peer_roster"),
                    text("SELECT coalesce(handover, '-') || ' ' || moved FROM peer_group")};
  }
  std::shared_ptr<zp::RosterChain> chain_;
};

TEST_F(RosterChainTest, CreateMakesVersionOne) {
  // Taken before create(), because a receiver starts at the counter's present value and would miss
  // an earlier change.
  auto rx = chain_->subscribe();
  const auto head = chain_->create().value();
  EXPECT_TRUE(rx.take_change());
  const auto r = chain_->roster().value();
  EXPECT_EQ(r.group.size(), 32u);
  EXPECT_EQ(r.group, head.group);
  EXPECT_EQ(r.prev, kZeros);
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].id, hex(0));
  EXPECT_EQ(r.host, hex(0));
  EXPECT_EQ(r.members[0].name, store_->local_device().name);
  EXPECT_GT(scalar("SELECT v FROM kv WHERE k = 'peer_joined_at'"), 0);
  // The creator counts as host from version 2 on: a version is signed by the host of the one
  // before it, and version 1 has none before it.
  EXPECT_EQ(chain_->host_since(), (zp::HostSince{true, 2}));
  EXPECT_TRUE(chain_->self_is_member());
  // Stored and read back as it was signed.
  auto again = open_chain(ids()[0]);
  EXPECT_EQ(again->head(), chain_->head());
  EXPECT_EQ(again->signed_versions(), chain_->signed_versions());
}

TEST_F(RosterChainTest, HostEditsAndTheirRefusals) {
  ASSERT_TRUE(chain_->create());
  add(1);
  EXPECT_EQ(chain_->roster()->members.back().id, hex(1));
  struct Case {
    const char* name;
    std::function<zs::StoreResult<zp::RosterHead>()> edit;
    std::string want;
  };
  // The caller is the host in these rows, so each refusal comes from the edit's own rule. The
  // equal snapshots show that no version was added and no state touched.
  const std::vector<Case> cases = {
      {"add present", [&] { return chain_->add_member(ids()[1].cert, "x", "y"); }, "already a member"},
      {"remove host", [&] { return chain_->remove_member(hex(0)); }, "the host cannot be removed"},
      {"remove stranger", [&] { return chain_->remove_member(hex(2)); }, "not a member"},
      {"promote host", [&] { return chain_->make_host(hex(0)); }, "already the host"},
      {"promote stranger", [&] { return chain_->make_host(hex(2)); }, "not a member"},
  };
  for (const Case& c : cases) {
    const auto before = snapshot();
    auto r = c.edit();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "invalid argument: " + c.want) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  // Version 3, after create() and add(1). The old host signs it, stops being host at once, and
  // keeps the hand-over pending until the new host acknowledges it.
  ASSERT_TRUE(chain_->make_host(hex(1)));
  EXPECT_EQ(chain_->handover(), 3u);
  EXPECT_EQ(text("SELECT handover || ' ' || moved FROM peer_group"), "3 []");
  EXPECT_EQ(chain_->host_since().is_host, false);
  // No longer host: every edit is refused, whichever id.
  for (const auto& id : {hex(0), hex(1), hex(2)}) {
    // The three ids would give three different answers to a host; the single message shows that
    // the host check comes first.
    EXPECT_EQ(chain_->remove_member(id).error().message(), "invalid argument: not the host");
  }
  zp::RosterChain& c = *chain_;
  // Each of these three acknowledgements misses one condition and must leave the hand-over
  // pending: version, sender, digest. They report nothing, so the pending state is checked
  // afterwards.
  c.finish_handover(fp(1), 2, *c.digest_of(2));  // below the hand-over version
  c.finish_handover(fp(0), 3, *c.digest_of(3));  // not the new host
  c.finish_handover(fp(1), 3, *c.digest_of(2));  // wrong digest
  EXPECT_TRUE(c.handover_pending());
  c.finish_handover(fp(1), 3, *c.digest_of(3));
  EXPECT_FALSE(c.handover_pending());
  // The row stays and its column becomes NULL. A missing row would give nullopt here, not "none".
  EXPECT_EQ(text("SELECT coalesce(handover, 'none') FROM peer_group"), "none");
}

// Puts rows in the roster, group and seen tables first, so the zero counts below prove that
// create() cleared them. By then this device has handed the host role over, which does not stop it
// from making a new group.
TEST_F(RosterChainTest, CreateReplacesAHeldGroupAndItsState) {
  ASSERT_TRUE(chain_->create());
  add(1);
  chain_->record_seen(fp(1), 5);
  ASSERT_TRUE(chain_->make_host(hex(1)));
  const auto old = chain_->head()->group;
  ASSERT_TRUE(chain_->create());
  EXPECT_NE(chain_->head()->group, old);
  EXPECT_EQ(chain_->head()->version, 1u);
  EXPECT_FALSE(chain_->handover_pending());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_roster"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_group"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_seen"), 0);
  ASSERT_TRUE(chain_->leave());
  EXPECT_FALSE(chain_->head());
  chain_->record_seen(fp(1), 6);  // no group: nothing recorded
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_seen"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kv WHERE k = 'peer_joined_at'"), 0);
}

TEST_F(RosterChainTest, MembershipAnswers) {
  // Having no group is neither membership nor removal.
  EXPECT_EQ(chain_->member_status(fp(1)).kind, zp::MemberStatusKind::Never);
  EXPECT_FALSE(chain_->self_removed());
  ASSERT_TRUE(chain_->create());
  add(1);
  add(2);
  ASSERT_TRUE(chain_->remove_member(hex(1)));  // version 4
  // create() is version 1 and the two adds are 2 and 3, so version 4 is the first that no longer
  // lists device 1.
  EXPECT_EQ(chain_->member_status(fp(1)), (zp::MemberStatus{zp::MemberStatusKind::Removed, 4}));
  EXPECT_EQ(chain_->member_status(fp(2)).kind, zp::MemberStatusKind::Member);
  EXPECT_FALSE(chain_->is_member(fp(1)));
  EXPECT_TRUE(chain_->is_member(fp(2)));
  EXPECT_FALSE(chain_->others_moved());
}

TEST_F(RosterChainTest, WritesWhilePausedChangeNothing) {
  ASSERT_TRUE(chain_->create());
  add(1);
  // Read before the pause, and it lists this device, so the pause is the one reason left for
  // join() to refuse it.
  const auto versions = chain_->signed_versions();
  chain_->gate()->set_paused(true);
  const auto before = snapshot();
  const std::string paused = "invalid argument: peer sync is paused";
  EXPECT_EQ(chain_->create().error().message(), paused);
  EXPECT_EQ(chain_->join(versions).error().message(), paused);
  EXPECT_EQ(chain_->leave().error().message(), paused);
  EXPECT_EQ(chain_->add_member(ids()[2].cert, "c", "linux").error().message(), paused);
  EXPECT_EQ(chain_->remove_member(hex(1)).error().message(), paused);
  EXPECT_EQ(chain_->make_host(hex(1)).error().message(), paused);
  // Returns nothing even when refused; the row count below is what shows that the time was
  // dropped.
  chain_->record_seen(fp(1), 123);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_seen"), 0);
  chain_->gate()->set_paused(false);
  chain_->record_seen(fp(1), 123);
  EXPECT_EQ(chain_->load_seen().value().at(hex(1)), 123);
}

TEST_F(RosterChainTest, JoinInstallsADeliveredChainOnlyWhenItNamesThisDevice) {
  // Device 1 makes a group that lists device 0.
  auto other = zp::RosterChain::open(zs::testing::open_test_store(dir_.path() / "other"), ids()[1]).value();
  ASSERT_TRUE(other->create());
  // A copy of version 1 alone, taken before device 0 is added: a valid chain that does not list
  // the joining device.
  const auto without = other->signed_versions();
  ASSERT_TRUE(other->add_member(ids()[0].cert, "zero", "linux"));
  // Gives the joining device a group of its own, so the refused join has something to preserve and
  // the accepted one something to replace.
  ASSERT_TRUE(chain_->create());
  const auto own = chain_->head();
  auto r = chain_->join(without);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument: the list does not name this device");
  EXPECT_EQ(chain_->head(), own);
  ASSERT_TRUE(chain_->join(other->signed_versions()));
  EXPECT_EQ(chain_->head(), other->head());
  EXPECT_EQ(chain_->roster()->host, hex(1));
  EXPECT_FALSE(chain_->host_since().is_host);
}

TEST_F(RosterChainTest, OpeningRefusesAStoredChainWithAHole) {
  ASSERT_TRUE(chain_->create());
  add(1);
  add(2);
  ASSERT_TRUE(chain_->remove_member(hex(2)));
  auto c = raw_conn();
  // Two statements because a group without hand-over or moved devices may have no row yet: the
  // update changes an existing row, the insert adds a missing one. Either way the row ends up with
  // unreadable JSON.
  ASSERT_TRUE(c->exec("UPDATE peer_group SET moved = 'not json' WHERE id = 1; "
                      "INSERT OR IGNORE INTO peer_group (id, handover, moved) VALUES (1, NULL, 'not json');"));
  auto reopened = open_chain(ids()[0]);
  ASSERT_NE(reopened, nullptr);
  // An unreadable moved column is taken as an empty set and does not stop the chain from opening,
  // in contrast to a hole in the versions.
  EXPECT_TRUE(reopened->moved().empty());
  ASSERT_TRUE(c->exec("DELETE FROM peer_roster WHERE version = 3;"));  // 1, 2, 4
  auto r = zp::RosterChain::open(store_, ids()[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument: stored roster has a hole");
  ASSERT_TRUE(c->exec("DELETE FROM peer_roster WHERE version = 1;"));  // first row is 2
  EXPECT_EQ(zp::RosterChain::open(store_, ids()[0]).error().message(), "invalid argument: stored roster has a hole");
}

// Two chains of one group: the host (device 0) and a member (device 1) that receives versions.
class RosterExchangeTest : public RosterChainTest {
 protected:
  // Version 1 lists device 0, version 2 adds device 1, version 3 adds device 2 and version 4 drops
  // it again. Both chains then hold the same four versions, and signed_versions()[i] is version i
  // + 1, which the tests index by.
  void SetUp() override {
    RosterChainTest::SetUp();
    other_store_ = zs::testing::open_test_store(dir_.path() / "member");
    member_ = zp::RosterChain::open(other_store_, ids()[1]).value();
    ASSERT_TRUE(chain_->create());
    add(1);
    add(2);
    ASSERT_TRUE(chain_->remove_member(hex(2)));  // 4 versions
    ASSERT_TRUE(member_->join(chain_->signed_versions()));
  }
  std::shared_ptr<zs::Store> other_store_;
  std::shared_ptr<zp::RosterChain> member_;
};

TEST_F(RosterExchangeTest, AppendSkipsHeldVersionsAndRefusesOthers) {
  const auto all = chain_->signed_versions();
  auto rx = member_->subscribe();
  // Versions 3 and 4 are held already with the same text, so the held head comes back and
  // subscribers are not woken.
  EXPECT_EQ(member_->append_versions({all[2], all[3]}).value(), *member_->head());
  EXPECT_FALSE(rx.take_change());
  // Another version 3, properly signed.
  zp::Roster r3 = chain_->roster().value();
  // Follows version 2 correctly and has the real host's signature, so it is refused solely because
  // the member holds a different version 3.
  r3.version = 3;
  r3.prev = zu::hex_encode(*chain_->digest_of(2));
  r3.members.resize(1);
  const auto other3 = sign(r3, ids()[0]);
  struct Case {
    const char* name;
    std::vector<zp::SignedRoster> in;
    std::string want;
  };
  // From here the host runs ahead to version 6 while the member stays at 4.
  add(2);  // version 5
  const auto five = chain_->signed_versions()[4];
  ASSERT_TRUE(chain_->remove_member(hex(2)));  // version 6
  const auto six = chain_->signed_versions()[5];
  // Refusals by an honest mismatch of content, number and signer in turn. The forged row signs the
  // contents of version 5 with the key of device 1, a member but not the host.
  const std::vector<Case> cases = {
      {"different held version", {other3}, "roster does not follow the version held"},
      {"gap", {six}, "roster version 6, expected 5"},
      {"forged signer", {sign(zp::check_roster_members(five).value(), ids()[1])}, "roster signature: bad signature"},
  };
  for (const Case& c : cases) {
    const auto before = member_->head();
    auto r = member_->append_versions(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(member_->head(), before) << c.name;
  }
  // The list may overlap what is held: version 4 is matched and skipped, then 5 and 6 are
  // appended.
  EXPECT_EQ(member_->append_versions({all[3], five, six}).value(), *chain_->head());
  EXPECT_TRUE(rx.take_change());
  // Device 2 was dropped in version 4, listed again in 5 and dropped in 6; the answer names the
  // latest removal.
  EXPECT_EQ(member_->member_status(fp(2)), (zp::MemberStatus{zp::MemberStatusKind::Removed, 6}));
}

// Appending needs a held chain to follow, so a device without a group has to use join(). A notice
// finds no group to match either.
TEST_F(RosterExchangeTest, NothingHeldHasNoList) {
  auto empty = zp::RosterChain::open(zs::testing::open_test_store(dir_.path() / "empty"), ids()[2]).value();
  EXPECT_EQ(empty->append_versions(chain_->signed_versions()).error().message(), "malformed roster: no list here");
  EXPECT_EQ(empty->apply_moved_notice(fp(0), zp::sign_moved_notice(kGroup, ids()[0]).value()).error().message(),
            "roster of another group");
}

TEST_F(RosterExchangeTest, MovedNoticesAndTheMovedSetRule) {
  const auto group = chain_->head()->group;
  struct Case {
    const char* name;
    int sender;
    zp::MovedNotice notice;
    std::string want;
  };
  // In the second row the notice is properly signed, but by device 0 while the session belongs to
  // device 1, so one device cannot report another as moved. Device 2 in the third row left the
  // list in version 4.
  const std::vector<Case> cases = {
      {"another group", 1, zp::sign_moved_notice(kGroup, ids()[1]).value(), "roster of another group"},
      {"another device", 1, zp::sign_moved_notice(group, ids()[0]).value(), "malformed roster: notice of another device"},
      {"not a member", 2, zp::sign_moved_notice(group, ids()[2]).value(), "malformed roster: not a member"},
  };
  for (const Case& c : cases) {
    auto r = chain_->apply_moved_notice(fp(c.sender), c.notice);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(chain_->moved().empty()) << c.name;
  }
  ASSERT_TRUE(chain_->apply_moved_notice(fp(1), zp::sign_moved_notice(group, ids()[1]).value()));
  // The latest version still lists device 1; the moved set alone turns the answer to false.
  EXPECT_FALSE(chain_->is_member(fp(1)));
  EXPECT_TRUE(chain_->has_moved(fp(1)));
  EXPECT_TRUE(chain_->others_moved());
  EXPECT_EQ(text("SELECT moved FROM peer_group"), "[\"" + hex(1) + "\"]");
  // A repeated notice whose write fails leaves the device in the set.
  chain_->gate()->set_paused(true);
  EXPECT_FALSE(chain_->apply_moved_notice(fp(1), zp::sign_moved_notice(group, ids()[1]).value()));
  EXPECT_TRUE(chain_->has_moved(fp(1)));
  chain_->gate()->set_paused(false);
  // Removing and re-adding takes the device out of the set in the same write.
  ASSERT_TRUE(chain_->remove_member(hex(1)));
  // Removal keeps the mark. It is the later add that clears it, otherwise the returning device
  // would be listed and still not count as a member.
  EXPECT_TRUE(chain_->has_moved(fp(1)));
  add(1);
  EXPECT_FALSE(chain_->has_moved(fp(1)));
  EXPECT_EQ(text("SELECT moved FROM peer_group"), "[]");
}

TEST_F(RosterExchangeTest, ReplaceFromTakesOnlyALongerBranch) {
  // The member holds 1..4; the host forks at 3 (it was host of version 2).
  ASSERT_TRUE(chain_->make_host(hex(1)));  // 5, hand-over pending
  // Builds n versions from version 3 on, following held version 2 (index 1). Device 0 may sign
  // them all because it is host there and stays host in the branch. The changed name makes each
  // text differ from the held one, and `prev` moves on after signing because the next digest
  // covers the signed text.
  auto branch_from = [&](std::size_t n) {
    std::vector<zp::SignedRoster> out;
    zp::SignedRoster prev = chain_->signed_versions()[1];
    zp::Roster prev_r = zp::check_roster_members(prev).value();
    for (std::size_t i = 0; i < n; ++i) {
      zp::Roster r = next_of(prev, prev_r);
      r.members[0].name = "branch" + std::to_string(i);
      prev = sign(r, ids()[0]);
      prev_r = r;
      out.push_back(prev);
    }
    return out;
  };
  // Three versions from 3 on end at 5, level with the held head. Equal length is not enough.
  EXPECT_EQ(chain_->replace_from(3, branch_from(3)).error().message(), "roster does not follow the version held");
  // A branch from 1 would need a host of version 0 to sign it.
  EXPECT_EQ(chain_->check_branch(1, {}, branch_from(1)).error().message(), "roster does not follow the version held");
  // The member holds the same version 2, but device 1 was not its host and so has no branch to
  // accept there.
  EXPECT_EQ(member_->check_branch(3, {}, branch_from(1)).error().message(), "roster does not follow the version held");
  const auto longer = branch_from(4);
  // Versions 3 and 4 count as checked already; 5 and 6 must follow on from them, as when a branch
  // arrives in several parts.
  EXPECT_TRUE(chain_->check_branch(3, {longer[0], longer[1]}, {longer[2], longer[3]}));
  ASSERT_TRUE(chain_->replace_from(3, longer));
  EXPECT_EQ(chain_->head()->version, 6u);
  // The hand-over belonged to the old version 5, which the branch has replaced.
  EXPECT_FALSE(chain_->handover_pending());
  EXPECT_EQ(chain_->roster()->members[0].name, "branch3");
  // Versions 1 and 2 stay and four new ones follow. The longer branch replaces the old rows 3 to 5
  // instead of adding to them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peer_roster"), 6);
  EXPECT_EQ(open_chain(ids()[0])->head(), chain_->head());
}

TEST_F(RosterChainTest, VersionsFromCountsSizes) {
  ASSERT_TRUE(chain_->create());
  // Adds and removes in turn so that each edit is allowed, ending with 21 versions.
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      add(1);
    } else {
      ASSERT_TRUE(chain_->remove_member(hex(1)));
    }
  }
  // 21 versions are held and are small, so the count limit of a frame applies, not its byte
  // budget.
  EXPECT_EQ(chain_->versions_from(1, 100).size(), 16u);
  EXPECT_EQ(chain_->versions_from(20, 100).size(), 2u);
  EXPECT_EQ(chain_->versions_from(2, 2).size(), 1u);
  // Numbering starts at 1, so a range from 0 gives nothing instead of being moved up to 1.
  EXPECT_TRUE(chain_->versions_from(0, 5).empty());
  // Large versions: two of about 400,000 bytes fit, a third does not.
  auto big = zp::RosterChain::open(zs::testing::open_test_store(dir_.path() / "big"), ids()[2]).value();
  ASSERT_TRUE(big->create());
  ASSERT_TRUE(big->add_member(ids()[0].cert, std::string(400000, 'x'), "linux"));
  ASSERT_TRUE(big->add_member(ids()[1].cert, std::string(400000, 'y'), "linux"));
  // Version 2 holds one 400,000-byte name, version 3 two.
  const auto all = big->signed_versions();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(big->versions_from(2, 3).size(), 1u);  // 800,000 + 400,000 > 1 MiB
  // Version 1 is small and version 2 has about 400,000 bytes; the 800,000 of version 3 would go
  // past the budget of 1,048,576.
  EXPECT_EQ(big->versions_from(1, 3).size(), 2u);
}

TEST_F(RosterChainTest, ATooLargeListIsRefused) {
  ASSERT_TRUE(chain_->create());
  add(1);
  // The name alone has as many bytes as the whole body may have, so the rest of the JSON takes it
  // over the limit.
  auto r = chain_->add_member(ids()[2].cert, std::string(zp::kMaxRosterBody, 'n'), "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument: the list would be too large to send");
  EXPECT_EQ(chain_->head()->version, 2u);
}

// A database failure at each step of a write leaves tables and memory as they were.
TEST_F(RosterExchangeTest, FailureSweepLeavesNothingHalfWritten) {
  struct Op {
    const char* name;
    std::function<bool()> run;
  };
  // The order matters: make host ends this device's right to edit, so the add has to come before
  // it. The notice needs no host role.
  const std::vector<Op> ops = {
      {"add member", [&] { return chain_->add_member(ids()[2].cert, "c", "linux").has_value(); }},
      {"make host", [&] { return chain_->make_host(hex(1)).has_value(); }},
      {"moved notice",
       [&] {
         return chain_->apply_moved_notice(fp(1), zp::sign_moved_notice(chain_->head()->group, ids()[1]).value())
             .has_value();
       }},
  };
  for (const Op& op : ops) {
    // Fails the first database step, then the second, and so on, until the operation succeeds
    // because it ends before step n. The bound of 50 stops the loop if it never does.
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 50u) << op.name;
      const auto before = snapshot();
      zorvane::store::StoreAccess::writer(*store_)->fail_nth_operation(n);
      const bool ok = op.run();
      // Takes the fault off again before anything else uses the store, including after a success
      // that never reached step n.
      zorvane::store::StoreAccess::writer(*store_)->fail_nth_operation(0);
      if (ok) break;
      EXPECT_EQ(snapshot(), before) << op.name << " failing step " << n;
    }
  }
  // Appending on the member: every step.
  const auto all = chain_->signed_versions();
  // The host is at version 6 by now, so the member skips its four held versions and writes 5 and
  // 6. A failure between the two must not leave version 5 behind.
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 50u);
    const auto before = member_->head();
    zorvane::store::StoreAccess::writer(*other_store_)->fail_nth_operation(n);
    auto r = member_->append_versions(all);
    zorvane::store::StoreAccess::writer(*other_store_)->fail_nth_operation(0);
    if (r) break;
    EXPECT_EQ(r.error().message().rfind("malformed roster: store: ", 0), 0u) << r.error().message();
    EXPECT_EQ(member_->head(), before);
    // A freshly opened chain reads the tables, so this compares the stored versions with the head
    // kept in memory.
    EXPECT_EQ(zp::RosterChain::open(other_store_, ids()[1]).value()->head(), before);
  }
  EXPECT_EQ(member_->head(), chain_->head());
}

}  // namespace
