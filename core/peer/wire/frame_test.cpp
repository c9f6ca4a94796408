/*
 * Pins down the JSON text of frames, what the reader accepts and refuses, the length prefix with
 * its 64 MiB limit, and how a batch of ops is cut into parts. Frames go through body_of, which
 * encodes one, checks the prefix against the body and returns the JSON, and the round-trip tests
 * hand that text to Frame::from_json. The reader tests are tables of hand-written bodies, where a
 * refusal is matched by a part of its message. The size tests build ops or texts of an exact byte
 * count, so that a case lands right on a limit or one byte past it.
 */
#include "core/peer/wire/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zj = zorvane::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A fill byte with two equal hex digits gives a digest that is easy to write by hand: 0xaa is 64
// times the letter a in JSON.
zp::Digest digest_of(std::uint8_t b) {
  zp::Digest d{};
  d.fill(b);
  return d;
}

// The body after the length prefix, checked to be the JSON writer's text byte for byte.
std::string body_of(const zp::Frame& f) {
  // EXPECT with an early return, because gtest's ASSERT macros need a function that returns void.
  // The caller then goes on with an empty body, and its own checks fail as well.
  auto bytes = zp::encode_frame(f);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  const std::string body = bytes->substr(4);
  EXPECT_EQ(zp::frame_length(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(bytes->data()), 4)),
            body.size());
  // A failed to_json becomes an empty string, which differs from a real body and so shows up as a
  // mismatch.
  EXPECT_EQ(body, zj::to_json(f).value_or(std::string()));
  return body;
}

// The ids and numbers are fixed, so two ops made here differ only in their text. That lets
// op_of_size steer the size through the text alone.
zs::PeerOp op_with_text(std::string text) {
  zs::PeerOp op;
  op.origin = std::string(64, 'a');
  op.epoch = 1;
  op.seq = 1;
  op.op_id = "op";
  op.item_id = "item";
  op.content = zs::AddContent{std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return op;
}

// An op whose JSON is exactly `size` bytes.
zs::PeerOp op_of_size(std::uint64_t size) {
  zs::PeerOp op = op_with_text("");
  // The size with an empty text is the fixed cost, and each x adds exactly one byte since it needs
  // no escape. `size` must not be below that cost, or the unsigned subtraction wraps around to a
  // huge count; the smallest size used here is 400.
  const std::uint64_t base = zs::serialize_counted(op);
  op.content->text.assign(size - base, 'x');
  EXPECT_EQ(zs::serialize_counted(op), size);
  return op;
}

}  // namespace

TEST(Frame, EveryVariantWritesAndReadsBackEqual) {
  zs::OpBatch batch;
  // A quote, a line feed and a control character, which JSON must all write as escapes.
  batch.ops.push_back(op_with_text("hi\"there\"\n\x01"));
  batch.more = true;
  zs::StreamState st;
  st.origin = "o";
  st.digest = digest_of(7);
  st.gaps.push_back({2, 5});
  const zp::Frame frames[] = {
      zp::Frame::Hello{3, "dev", "grp", 9, digest_of(0xab)},
      zp::Frame::RosterWant{4},
      zp::Frame::Roster{{zp::SignedRoster{"{\"a\":1}", {1, 2, 3}}}},
      zp::Frame::RosterAck{5, digest_of(1)},
      zp::Frame::Moved{zp::MovedNotice{"body", {9}}},
      zp::Frame::Leave{},
      zp::Frame::HostRequest{},
      zp::Frame::Reconcile{zs::ReconcileMsg{{st}}},
      zp::Frame::Ops{batch},
      zp::Frame::Ack{zs::ReconcileMsg{}},
      zp::Frame::Ping{},
      zp::Frame::Listening{65535},
      zp::Frame::PairHello{"s"},
      zp::Frame::PairWaiting{},
      zp::Frame::PairClaim{{1}},
      zp::Frame::PairAnswer{{}},
      zp::Frame::PairReveal{{1, 2}, {3}},
      zp::Frame::PairDeliver{{4, 5, 6}},
      zp::Frame::PairDone{},
      zp::Frame::JoinRequest{"name", "linux", digest_of(2)},
      zp::Frame::JoinNonce{digest_of(3)},
      zp::Frame::JoinReveal{digest_of(4)},
      zp::Frame::JoinApproved{"ABCD"},
      zp::Frame::JoinCancel{digest_of(5)},
      zp::Frame::BlobOpen{},
      zp::Frame::BlobGet{"item", digest_of(6), 18446744073709551615ull},
      zp::Frame::BlobHave{12},
      zp::Frame::BlobNone{},
      zp::Frame::BlobChunk{{0, 255}},
      zp::Frame::Close{zp::CloseReason::JoinExpired},
  };
  // A variant added to Frame without a sample here stops the build. Only the number is compared,
  // so a sample listed twice could hide one that is absent.
  static_assert(std::size(frames) == std::variant_size_v<zp::Frame::Variant>);
  for (const auto& f : frames) {
    const std::string body = body_of(f);
    SCOPED_TRACE(body);
    // The writer puts the tag first, although the reader also takes it after the fields.
    EXPECT_THAT(body, StartsWith("{\"t\":\"" + std::string(f.tag()) + "\""));
    // Works because no sample text holds a blank or a tab: the line feed in the op's text has to
    // appear as an escape, and the writer may put no space between tokens.
    EXPECT_EQ(body.find_first_of(" \t\n\r"), std::string::npos);
    auto back = zp::Frame::from_json(body);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, f);
  }
}

// The round trip would still pass if the writer changed its member order, so the exact texts are
// spelled out here. An empty byte string is written as "" and not left out.
TEST(Frame, MemberOrderOfWrittenFrames) {
  EXPECT_EQ(body_of(zp::Frame::Ping{}), R"({"t":"ping"})");
  EXPECT_EQ(body_of(zp::Frame::Hello{3, "d", "g", 1, digest_of(0)}),
            R"({"t":"hello","v":3,"device":"d","group":"g","version":1,"head":")" + std::string(64, '0') + "\"}");
  EXPECT_EQ(body_of(zp::Frame::Ops{zs::OpBatch{{}, false}}), R"({"t":"ops","ops":[],"more":false})");
  EXPECT_EQ(body_of(zp::Frame::Moved{zp::MovedNotice{"b", {}}}), R"({"t":"moved","body":"b","sig":""})");
  EXPECT_EQ(body_of(zp::Frame::Close{zp::CloseReason::NotMember}), R"({"t":"close","reason":"not_member"})");
}

TEST(Frame, ReaderAccepts) {
  const std::string hex64(64, 'a');
  // The object around the arrays counts as a level too, so 126 arrays make 127 levels, the deepest
  // nesting that is accepted.
  const std::string nested = std::string(126, '[') + std::string(126, ']');
  struct Case {
    const char* name;
    std::string body;
    zp::Frame want;
  } cases[] = {
      {"ping with a further member", R"({"t":"ping","x":1})", zp::Frame::Ping{}},
      {"tag after the fields", R"({"port":80,"t":"listening"})", zp::Frame::Listening{80}},
      {"largest u16", R"({"t":"listening","port":65535})", zp::Frame::Listening{65535}},
      {"largest u64", R"({"t":"blob_have","size":18446744073709551615})", zp::Frame::BlobHave{18446744073709551615ull}},
      {"trailing line feed and blanks", "{\"t\":\"ping\"}\n  ", zp::Frame::Ping{}},
      {"escaped tag", R"({"t":"p\u0069ng"})", zp::Frame::Ping{}},
      {"join request with an extra key",
       R"({"t":"join_request","name":"n","platform":"p","commit":")" + hex64 + R"(","x":[1]})",
       zp::Frame::JoinRequest{"n", "p", digest_of(0xaa)}},
      {"digest written with an escape", R"({"t":"join_nonce","nonce":"\u0061)" + std::string(63, 'a') + "\"}",
       zp::Frame::JoinNonce{digest_of(0xaa)}},
      {"126 nested arrays", R"({"t":"ping","x":)" + nested + "}", zp::Frame::Ping{}},
      {"empty byte string", R"({"t":"blob_chunk","data":""})", zp::Frame::BlobChunk{}},
      {"escaped chunk data", R"({"t":"blob_chunk","data":"A\u0051"})", zp::Frame::BlobChunk{{1}}},
      {"chunk data before a further string", R"({"t":"blob_chunk","data":"AP8","x":"\"AQ"})",
       zp::Frame::BlobChunk{{0, 255}}},
  };
  for (const auto& c : cases) {
    auto f = zp::Frame::from_json(c.body);
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message;
    EXPECT_EQ(*f, c.want) << c.name;
  }
}

TEST(Frame, ReaderRefuses) {
  const std::string hex64(64, 'a');
  // One array more than the accepted case, which makes 128 levels with the outer object.
  const std::string nested = std::string(127, '[') + std::string(127, ']');
  // The two tag cases look for the start and the end of the list of expected tags in the message.
  struct Case {
    const char* name;
    std::string body;
    const char* message;  // a part of the error text
  } cases[] = {
      {"unknown tag", R"({"t":"pong"})", "unknown variant `pong`, expected one of `hello`, `roster_want`"},
      {"tag case matters", R"({"t":"Hello"})", "`blob_chunk`, `close`"},
      {"no tag", R"({"port":1})", "missing field `t`"},
      {"two tags", R"({"t":"ping","t":"ping"})", "duplicate field `t`"},
      {"tag not a string", R"({"t":1})", "invalid type"},
      {"two ports", R"({"t":"listening","port":1,"port":2})", "duplicate field `port`"},
      {"no port", R"({"t":"listening"})", "missing field `port`"},
      {"null port", R"({"t":"listening","port":null})", "invalid type"},
      {"port above u16", R"({"t":"listening","port":65536})", "invalid value"},
      {"negative port", R"({"t":"listening","port":-1})", "invalid value"},
      {"fraction", R"({"t":"listening","port":80.0})", "invalid type"},
      {"exponent", R"({"t":"hello","v":3e0,"device":"","group":"","version":0,"head":")" + hex64 + "\"}",
       "invalid type"},
      {"minus zero", R"({"t":"hello","v":-0,"device":"","group":"","version":0,"head":")" + hex64 + "\"}",
       "invalid"},
      {"u64 overflow", R"({"t":"blob_have","size":18446744073709551616})", "invalid"},
      {"upper-case hex", R"({"t":"join_nonce","nonce":")" + std::string(63, 'a') + "A\"}",
       "digest is not lowercase hex"},
      {"63 characters", R"({"t":"join_nonce","nonce":")" + std::string(63, 'z') + "\"}",
       "digest is not 64 hex digits"},
      {"65 characters", R"({"t":"join_nonce","nonce":")" + std::string(65, 'a') + "\"}",
       "digest is not 64 hex digits"},
      {"escaped upper-case digit", R"({"t":"join_nonce","nonce":"\u0041)" + std::string(63, 'a') + "\"}",
       "digest is not lowercase hex"},
      {"64 characters that decode to 59", R"({"t":"blob_get","item":"i","digest":"\u0061)" + std::string(58, 'a') +
                                               R"(","offset":0})",
       "digest is not 64 hex digits"},
      {"escaped digest of a carried stream state",
       R"({"t":"ack","streams":[{"origin":"o","epoch":0,"recv":0,"digest":"\u0061)" + std::string(63, 'a') +
           R"(","forked":false,"gaps":[]}]})",
       "expected a borrowed string"},
      {"media description of two values",
       R"({"t":"ops","more":false,"ops":[{"origin":"o","epoch":1,"seq":1,"op_id":"o","kind":"Add","item_id":"i",)"
       R"("ts":0,"ids":[],"forked":false,"content":{"text":"","source_app":null,"source_title":null,)"
       R"("media":["image",5]}}]})",
       "invalid length 2, expected struct MediaDesc with 8 elements"},
      {"padded base64url", R"({"t":"blob_chunk","data":"AA=="})", "invalid base64url"},
      {"unused bits set", R"({"t":"blob_chunk","data":"AB"})", "invalid base64url"},
      {"control character in chunk data", "{\"t\":\"blob_chunk\",\"data\":\"A\x01Q\"}", "control character"},
      {"unterminated chunk data", R"({"t":"blob_chunk","data":"AQ)", "EOF while parsing a string"},
      {"bad escape in chunk data", R"({"t":"blob_chunk","data":"A\q"})", "invalid escape"},
      {"unknown reason", R"({"t":"close","reason":"teapot"})", "`join_rejected`, `join_expired`"},
      {"reason as its log name", R"({"t":"close","reason":"NotMember"})", "unknown variant `NotMember`"},
      {"trailing character", R"({"t":"ping"}x)", "trailing characters"},
      {"string body", R"("ping")", "invalid type"},
      {"number body", "1", "invalid type"},
      {"true body", "true", "invalid type"},
      {"null body", "null", "invalid type"},
      {"empty body", "", "EOF"},
      {"blanks only", "   ", "EOF"},
      {"127 nested arrays", R"({"t":"ping","x":)" + nested + "}", "recursion limit exceeded"},
      {"bad op in a batch", R"({"t":"ops","ops":[1],"more":false})", "invalid type"},
      {"a versions that is not an array", R"({"t":"roster","versions":{}})", "invalid type"},
      {"forked as 0", R"({"t":"ack","streams":[{"origin":"o","epoch":0,"recv":0,"digest":")" + hex64 +
                           R"(","forked":0,"gaps":[]}]})",
       "invalid type"},
  };
  for (const auto& c : cases) {
    auto f = zp::Frame::from_json(c.body);
    ASSERT_FALSE(f.has_value()) << c.name;
    // Compares a part only, so the position or other detail in the message may change without
    // breaking a case.
    EXPECT_THAT(f.error().message, HasSubstr(c.message)) << c.name;
  }
}

TEST(CloseReason, WireTextsAndLogNames) {
  EXPECT_EQ(zp::close_reason_wire(zp::CloseReason::NotMember), "not_member");
  EXPECT_EQ(zp::close_reason_name(zp::CloseReason::NotMember), "NotMember");
  EXPECT_EQ(zp::close_reason_wire(zp::CloseReason::Inactive), "inactive");
  EXPECT_EQ(zp::close_reason_name(zp::CloseReason::RosterMismatch), "RosterMismatch");
  // Ties the enumerator to its number, so a reason inserted before it is noticed here.
  EXPECT_EQ(static_cast<int>(zp::CloseReason::JoinRejected), 21);
  EXPECT_EQ(zp::close_reason_wire(zp::CloseReason::JoinExpired), "join_expired");
  // The cast relies on the reasons being numbered from 0 without gaps. Each one must survive the
  // trip through its wire text, so two reasons sharing a text would fail.
  for (std::size_t i = 0; i < zp::kCloseReasonCount; ++i) {
    const auto r = static_cast<zp::CloseReason>(i);
    auto f = zp::Frame::from_json(body_of(zp::Frame::Close{r}));
    ASSERT_TRUE(f.has_value());
    ASSERT_NE(f->get_if<zp::Frame::Close>(), nullptr);
    EXPECT_EQ(f->get_if<zp::Frame::Close>()->reason, r);
  }
}

TEST(EncodeFrame, LengthPrefixAndLimit) {
  auto ping = zp::encode_frame(zp::Frame::Ping{});
  ASSERT_TRUE(ping.has_value());
  // The explicit length 4 is needed because the prefix starts with NUL bytes, where a plain C
  // string would end. 0x0c is the 12 bytes of the ping.
  EXPECT_EQ(*ping, std::string("\x00\x00\x00\x0c", 4) + R"({"t":"ping"})");
  // {"t":"pair_hello","session":"…"} is 31 bytes around the text.
  zp::Frame::PairHello at_limit{std::string(zp::kMaxFrameBody - 31, 's')};
  auto ok = zp::encode_frame(at_limit);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), zp::kMaxFrameBody + 4);
  EXPECT_EQ(zp::frame_length(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(ok->data()), 4)),
            zp::kMaxFrameBody);
  // One more letter takes the body from 67108864 to 67108865 bytes, the number in the error text.
  at_limit.session.push_back('s');
  auto over = zp::encode_frame(at_limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (zp::IoError{zp::IoError::Kind::InvalidData, "frame of 67108865 bytes"}));
  auto bad_text = zp::encode_frame(zp::Frame::PairHello{std::string("\xff")});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().kind, zp::IoError::Kind::Other);
  // A text that is not UTF-8 is the reason given for a frame that is too large as well.
  at_limit.session.push_back('\xff');
  // The body is now both too long and not valid UTF-8. Other, not InvalidData, shows which of the
  // two reasons wins.
  auto over_and_bad = zp::encode_frame(at_limit);
  ASSERT_FALSE(over_and_bad.has_value());
  EXPECT_EQ(over_and_bad.error().kind, zp::IoError::Kind::Other);
  // A large text item, with escapes every few bytes and multi-byte characters, written into the
  // frame's own buffer as the writer writes it.
  std::string code;
  while (code.size() < 100'000) code += "  let v = \"\xe6\xbc\xa2 line\"; // \\ and\ta comment\n";
  zs::OpBatch batch;
  batch.ops.push_back(op_with_text(code));
  // body_of has already compared the text itself; this adds that json_size agrees with the length
  // actually written, escapes and multi-byte characters included.
  EXPECT_EQ(body_of(zp::Frame::Ops{batch}).size(), zj::json_size(zp::Frame(zp::Frame::Ops{batch})));
}

// A part holds up to 4 MiB, where an op is charged its JSON size plus one byte. Order is kept,
// parts before the last say that more follows, and the last one takes over the flag of the whole
// batch.
TEST(SplitOpBatch, Parts) {
  auto ops_of = [](std::initializer_list<std::uint64_t> sizes) {
    zs::OpBatch b;
    for (auto s : sizes) b.ops.push_back(op_of_size(s));
    return b;
  };
  // Reduces the parts to pairs of op count and `more`, which keeps the expected values short.
  auto shape = [](const std::vector<zs::OpBatch>& parts) {
    std::vector<std::pair<std::size_t, bool>> out;
    for (const auto& p : parts) out.emplace_back(p.ops.size(), p.more);
    return out;
  };
  using Shape = std::vector<std::pair<std::size_t, bool>>;
  constexpr std::uint64_t MiB = 1048576;
  // Without ops there are no parts at all, so the batch's `more` flag is not carried anywhere.
  EXPECT_EQ(shape(zp::split_op_batch(zs::OpBatch{{}, true})), Shape{});
  {
    // Each op is charged 2 MiB - 1 + 1, so two of them fill a part to the last byte and still fit.
    auto b = ops_of({2 * MiB - 1, 2 * MiB - 1});  // charges add up to exactly 4 MiB
    b.more = false;
    EXPECT_EQ(shape(zp::split_op_batch(b)), (Shape{{2, false}}));
  }
  {
    auto b = ops_of({2 * MiB - 1, 2 * MiB});  // one byte over
    EXPECT_EQ(shape(zp::split_op_batch(b)), (Shape{{1, true}, {1, false}}));
  }
  {
    // Each op is charged exactly 1 MiB, so four fill a part and ten split into 4, 4 and 2.
    auto b = ops_of({MiB - 1, MiB - 1, MiB - 1, MiB - 1, MiB - 1, MiB - 1, MiB - 1, MiB - 1, MiB - 1, MiB - 1});
    b.more = true;
    EXPECT_EQ(shape(zp::split_op_batch(b)), (Shape{{4, true}, {4, true}, {2, true}}));
    // The same batch is split a second time, which needs the first call to have left its ops in
    // place. Only the last part's flag changes.
    b.more = false;
    EXPECT_EQ(shape(zp::split_op_batch(b)), (Shape{{4, true}, {4, true}, {2, false}}));
  }
  {
    // An op above the limit is not refused but gets a part of its own. The two small ones cannot
    // share a part, since that would move one of them past the large op.
    auto b = ops_of({400, 5 * MiB, 400});
    const auto original = b.ops;
    auto parts = zp::split_op_batch(b);
    EXPECT_EQ(shape(parts), (Shape{{1, true}, {1, true}, {1, false}}));
    std::vector<zs::PeerOp> joined;
    for (auto& p : parts) joined.insert(joined.end(), p.ops.begin(), p.ops.end());
    // Joining the parts gives back the original ops, so none is lost, doubled or reordered.
    EXPECT_EQ(joined, original);
  }
  {
    // Everything fits one part, which is then the last and keeps the batch's true.
    auto b = ops_of({400, 400});
    b.more = true;
    EXPECT_EQ(shape(zp::split_op_batch(b)), (Shape{{2, true}}));
  }
}
