#pragma once
// The one message of every LAN link. A frame is a JSON object whose member "t" names its variant;
// the other members are the variant's fields in the order below, or, for the variants that carry
// a whole record (Moved, Reconcile, Ops, Ack), that record's members at the frame's own level.
// Writing is compact with "t" first; reading accepts "t" anywhere, skips unknown members, and
// refuses null, repeated members, wrong types and unknown tags.
//
// On the wire a frame is its body's length as 4 big-endian bytes followed by the body
// (encode_frame); frame_stream.hpp reads and writes frames on streams.

#include <array>
#include <limits>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/peer/wire/close_reason.hpp"
#include "core/peer/wire/roster_records.hpp"
#include "proto/peer_records.hpp"
#include "base/json.hpp"

namespace zorvane::peer {

using Digest = std::array<std::uint8_t, 32>;

// The limits of a frame body, inclusive.
inline constexpr std::size_t kMaxFrameBody = 67108864;      // written, and read by a session
inline constexpr std::size_t kMaxLinkFrameBody = 1048576;   // read by framed links
inline constexpr std::size_t kUngatedFrameBody = 1048576;   // read by a session without its gate

// Frame integers: as the JSON core's unsigned integers, except that -0 is refused too (a writer
// never produces it; the frame format allows only plain decimal without a sign).
struct FormWireUint {};
template <class T>
[[nodiscard]] constexpr auto wire_uint(T& v) noexcept {
  return json::detail::As<T, FormWireUint>{&v};
}
[[nodiscard]] bool read_wire_uint(json::detail::Reader& r, std::uint64_t max, std::string_view type_name,
                                  std::uint64_t& out);

// Frame digests: 64 lowercase hex digits, read after the string's escapes are decoded (the
// records a frame carries keep the JSON core's digest rule, which refuses an escaped digest).
struct FormWireDigest {};
template <class T>
[[nodiscard]] constexpr auto wire_digest(T& v) noexcept {
  return json::detail::As<T, FormWireDigest>{&v};
}

// The variants, one record each; Frame names them (Frame::Hello, ...).
namespace frames {

struct Hello {
  static constexpr std::string_view json_word = "hello";
  std::uint32_t v = 0;
  std::string device;
  std::string group;
  std::uint64_t version = 0;
  Digest head{};
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct RosterWant {
  static constexpr std::string_view json_word = "roster_want";
  std::uint64_t from = 0;
  friend bool operator==(const RosterWant&, const RosterWant&) = default;
};
struct Roster {
  static constexpr std::string_view json_word = "roster";
  std::vector<SignedRoster> versions;
  friend bool operator==(const Roster&, const Roster&) = default;
};
struct RosterAck {
  static constexpr std::string_view json_word = "roster_ack";
  std::uint64_t version = 0;
  Digest head{};
  friend bool operator==(const RosterAck&, const RosterAck&) = default;
};
struct Moved {
  static constexpr std::string_view json_word = "moved";
  MovedNotice notice;
  friend bool operator==(const Moved&, const Moved&) = default;
};
struct Leave {
  static constexpr std::string_view json_word = "leave";
  friend bool operator==(const Leave&, const Leave&) = default;
};
struct HostRequest {
  static constexpr std::string_view json_word = "host_request";
  friend bool operator==(const HostRequest&, const HostRequest&) = default;
};
struct Reconcile {
  static constexpr std::string_view json_word = "reconcile";
  store::ReconcileMsg msg;
  friend bool operator==(const Reconcile&, const Reconcile&) = default;
};
struct Ops {
  static constexpr std::string_view json_word = "ops";
  store::OpBatch batch;
  friend bool operator==(const Ops&, const Ops&) = default;
};
struct Ack {
  static constexpr std::string_view json_word = "ack";
  store::ReconcileMsg msg;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Ping {
  static constexpr std::string_view json_word = "ping";
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Listening {
  static constexpr std::string_view json_word = "listening";
  std::uint16_t port = 0;
  friend bool operator==(const Listening&, const Listening&) = default;
};
struct PairHello {
  static constexpr std::string_view json_word = "pair_hello";
  std::string session;
  friend bool operator==(const PairHello&, const PairHello&) = default;
};
struct PairWaiting {
  static constexpr std::string_view json_word = "pair_waiting";
  friend bool operator==(const PairWaiting&, const PairWaiting&) = default;
};
struct PairClaim {
  static constexpr std::string_view json_word = "pair_claim";
  std::vector<std::uint8_t> claim;
  friend bool operator==(const PairClaim&, const PairClaim&) = default;
};
struct PairAnswer {
  static constexpr std::string_view json_word = "pair_answer";
  std::vector<std::uint8_t> answer;
  friend bool operator==(const PairAnswer&, const PairAnswer&) = default;
};
struct PairReveal {
  static constexpr std::string_view json_word = "pair_reveal";
  std::vector<std::uint8_t> reveal;
  std::vector<std::uint8_t> cert;
  friend bool operator==(const PairReveal&, const PairReveal&) = default;
};
struct PairDeliver {
  static constexpr std::string_view json_word = "pair_deliver";
  std::vector<std::uint8_t> delivery;
  friend bool operator==(const PairDeliver&, const PairDeliver&) = default;
};
struct PairDone {
  static constexpr std::string_view json_word = "pair_done";
  friend bool operator==(const PairDone&, const PairDone&) = default;
};
struct JoinRequest {
  static constexpr std::string_view json_word = "join_request";
  std::string name;
  std::string platform;
  Digest commit{};
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};
struct JoinNonce {
  static constexpr std::string_view json_word = "join_nonce";
  Digest nonce{};
  friend bool operator==(const JoinNonce&, const JoinNonce&) = default;
};
struct JoinReveal {
  static constexpr std::string_view json_word = "join_reveal";
  Digest nonce{};
  friend bool operator==(const JoinReveal&, const JoinReveal&) = default;
};
struct JoinApproved {
  static constexpr std::string_view json_word = "join_approved";
  std::string code;
  friend bool operator==(const JoinApproved&, const JoinApproved&) = default;
};
struct JoinCancel {
  static constexpr std::string_view json_word = "join_cancel";
  Digest commit{};
  friend bool operator==(const JoinCancel&, const JoinCancel&) = default;
};
struct BlobOpen {
  static constexpr std::string_view json_word = "blob_open";
  friend bool operator==(const BlobOpen&, const BlobOpen&) = default;
};
struct BlobGet {
  static constexpr std::string_view json_word = "blob_get";
  std::string item;
  Digest digest{};
  std::uint64_t offset = 0;
  friend bool operator==(const BlobGet&, const BlobGet&) = default;
};
struct BlobHave {
  static constexpr std::string_view json_word = "blob_have";
  std::uint64_t size = 0;
  friend bool operator==(const BlobHave&, const BlobHave&) = default;
};
struct BlobNone {
  static constexpr std::string_view json_word = "blob_none";
  friend bool operator==(const BlobNone&, const BlobNone&) = default;
};
struct BlobChunk {
  static constexpr std::string_view json_word = "blob_chunk";
  std::vector<std::uint8_t> data;
  friend bool operator==(const BlobChunk&, const BlobChunk&) = default;
};
struct Close {
  static constexpr std::string_view json_word = "close";
  CloseReason reason = CloseReason::Protocol;
  friend bool operator==(const Close&, const Close&) = default;
};

}  // namespace frames

struct Frame {
  using Hello = frames::Hello;
  using RosterWant = frames::RosterWant;
  using Roster = frames::Roster;
  using RosterAck = frames::RosterAck;
  using Moved = frames::Moved;
  using Leave = frames::Leave;
  using HostRequest = frames::HostRequest;
  using Reconcile = frames::Reconcile;
  using Ops = frames::Ops;
  using Ack = frames::Ack;
  using Ping = frames::Ping;
  using Listening = frames::Listening;
  using PairHello = frames::PairHello;
  using PairWaiting = frames::PairWaiting;
  using PairClaim = frames::PairClaim;
  using PairAnswer = frames::PairAnswer;
  using PairReveal = frames::PairReveal;
  using PairDeliver = frames::PairDeliver;
  using PairDone = frames::PairDone;
  using JoinRequest = frames::JoinRequest;
  using JoinNonce = frames::JoinNonce;
  using JoinReveal = frames::JoinReveal;
  using JoinApproved = frames::JoinApproved;
  using JoinCancel = frames::JoinCancel;
  using BlobOpen = frames::BlobOpen;
  using BlobGet = frames::BlobGet;
  using BlobHave = frames::BlobHave;
  using BlobNone = frames::BlobNone;
  using BlobChunk = frames::BlobChunk;
  using Close = frames::Close;

  // In the order of the tag list that an unknown tag's error names.
  using Variant = std::variant<Hello, RosterWant, Roster, RosterAck, Moved, Leave, HostRequest, Reconcile, Ops, Ack,
                               Ping, Listening, PairHello, PairWaiting, PairClaim, PairAnswer, PairReveal,
                               PairDeliver, PairDone, JoinRequest, JoinNonce, JoinReveal, JoinApproved, JoinCancel,
                               BlobOpen, BlobGet, BlobHave, BlobNone, BlobChunk, Close>;
  Variant v;

  Frame() = default;
  template <class A>
    requires(!std::same_as<std::remove_cvref_t<A>, Frame> && std::is_constructible_v<Variant, A &&>)
  Frame(A&& alt) : v(std::forward<A>(alt)) {}  // NOLINT: a variant converts to the frame
  friend bool operator==(const Frame&, const Frame&) = default;

  template <class A>
  [[nodiscard]] const A* get_if() const noexcept {
    return std::get_if<A>(&v);
  }
  [[nodiscard]] std::string_view tag() const noexcept;

  // Reads exactly one frame body. Stateless; the error's message is the reader's display text.
  [[nodiscard]] static tl::expected<Frame, json::Error> from_json(std::span<const std::uint8_t> body);
  [[nodiscard]] static tl::expected<Frame, json::Error> from_json(std::string_view body);
};

template <json::SelfOf<Frame> Self>
auto json_tagged(Self& f) {
  return json::tagged("t", f.v);
}

namespace frames {

template <json::SelfOf<frames::Hello> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("v", wire_uint(f.v)), json::field("device", f.device), json::field("group", f.group),
                      json::field("version", wire_uint(f.version)), json::field("head", wire_digest(f.head)));
}
template <json::SelfOf<frames::RosterWant> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("from", wire_uint(f.from)));
}
template <json::SelfOf<frames::Roster> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("versions", f.versions));
}
template <json::SelfOf<frames::RosterAck> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("version", wire_uint(f.version)), json::field("head", wire_digest(f.head)));
}
template <json::SelfOf<frames::Moved> Self>
auto json_fields(Self& f) {
  return json::fields(json::flatten(f.notice));
}
template <json::SelfOf<frames::Reconcile> Self>
auto json_fields(Self& f) {
  return json::fields(json::flatten(f.msg));
}
template <json::SelfOf<frames::Ops> Self>
auto json_fields(Self& f) {
  return json::fields(json::flatten(f.batch));
}
template <json::SelfOf<frames::Ack> Self>
auto json_fields(Self& f) {
  return json::fields(json::flatten(f.msg));
}
template <json::SelfOf<frames::Listening> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("port", wire_uint(f.port)));
}
template <json::SelfOf<frames::PairHello> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("session", f.session));
}
template <json::SelfOf<frames::PairClaim> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("claim", f.claim));
}
template <json::SelfOf<frames::PairAnswer> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("answer", f.answer));
}
template <json::SelfOf<frames::PairReveal> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("reveal", f.reveal), json::field("cert", f.cert));
}
template <json::SelfOf<frames::PairDeliver> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("delivery", f.delivery));
}
template <json::SelfOf<frames::JoinRequest> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("name", f.name), json::field("platform", f.platform),
                      json::field("commit", wire_digest(f.commit)));
}
template <json::SelfOf<frames::JoinNonce> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("nonce", wire_digest(f.nonce)));
}
template <json::SelfOf<frames::JoinReveal> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("nonce", wire_digest(f.nonce)));
}
template <json::SelfOf<frames::JoinApproved> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("code", f.code));
}
template <json::SelfOf<frames::JoinCancel> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("commit", wire_digest(f.commit)));
}
template <json::SelfOf<frames::BlobGet> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("item", f.item), json::field("digest", wire_digest(f.digest)),
                      json::field("offset", wire_uint(f.offset)));
}
template <json::SelfOf<frames::BlobHave> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("size", wire_uint(f.size)));
}
template <json::SelfOf<frames::BlobChunk> Self>
auto json_fields(Self& f) {
  // File contents, no secret: the faster decoder.
  return json::fields(json::field("data", json::bulk(f.data)));
}
template <json::SelfOf<frames::Close> Self>
auto json_fields(Self& f) {
  return json::fields(json::field("reason", f.reason));
}

}  // namespace frames

}  // namespace zorvane::peer

template <>
struct zorvane::json::detail::Codec<zorvane::peer::Digest, zorvane::peer::FormWireDigest> {
  static void write(Out& o, const zorvane::peer::Digest& v) { o.hex(v); }
  static bool read(Reader& r, zorvane::peer::Digest& v) { return read_hex_digest(r, v, DigestText::Decoded); }
};

template <class T>
  requires(std::is_unsigned_v<T> && !std::same_as<T, bool>)
struct zorvane::json::detail::Codec<T, zorvane::peer::FormWireUint> {
  static void write(Out& o, T v) { o.u64(v); }
  static bool read(Reader& r, T& v) {
    std::uint64_t x = 0;
    if (!zorvane::peer::read_wire_uint(r, std::numeric_limits<T>::max(), int_name<T>(), x)) return false;
    v = static_cast<T>(x);
    return true;
  }
};

namespace zorvane::peer {

// ---- framing ----

// An input/output failure as the frame layer reports it.
struct IoError {
  enum class Kind : std::uint8_t { Other, InvalidData, UnexpectedEof, WriteZero };
  Kind kind = Kind::Other;
  std::string message;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The length prefix and the body in one buffer (bytes, held in a std::string). Fails with
// InvalidData "frame of N bytes" when the body is above kMaxFrameBody, and with Other when the JSON
// writer refuses the frame (a text that is not UTF-8).
[[nodiscard]] tl::expected<std::string, IoError> encode_frame(const Frame& frame);

// Why reading one frame failed.
struct FrameReadError {
  enum class Kind : std::uint8_t { Io, TooLarge, Malformed };
  Kind kind = Kind::Io;
  IoError io;                  // Io
  std::uint32_t length = 0;    // TooLarge: the announced body length
  std::string message;         // Malformed: the frame reader's message
  // "frame of N bytes" for TooLarge, the reader's message for Malformed, the stream's for Io.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const FrameReadError&, const FrameReadError&) = default;
};

// A read frame and its body length.
struct ReadFrame {
  Frame frame;
  std::uint32_t length = 0;
};

// The body length that a 4-byte prefix announces.
[[nodiscard]] std::uint32_t frame_length(std::span<const std::uint8_t, 4> prefix) noexcept;

// ---- operation batches ----

inline constexpr std::uint64_t kOpBatchPartLimit = 4194304;

// Cuts a batch into parts of at most kOpBatchPartLimit bytes of operations (each charged its JSON
// size plus one), in order, every part but the last with more = true; an operation too large for
// any part travels alone. An empty batch gives no part.
[[nodiscard]] std::vector<store::OpBatch> split_op_batch(store::OpBatch batch);

}  // namespace zorvane::peer
