#pragma once
// The LAN operation log's records as they travel between peers: `PeerOp` with its content
// `AddContent` and rich part `WireRich`, `OpBatch`, `StreamState` and `ReconcileMsg`, and the media
// description `MediaDesc` that an added image or file set carries. Each record's JSON form is its
// descriptor list below; readers ignore unknown keys and refuse repeated ones. They sit below both
// the store that logs them (core/store/journal/peer_log.hpp) and the LAN layer that sends them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace zorvane::store {

// Stored in peer_op.kind and written in the operation's digest as one byte.
enum class PeerOpKind : std::uint8_t { Add = 1, Delete = 2, Pin = 3, Unpin = 4, Format = 5 };

// ---- media description (the peer_media row and the "media" of an added item) ----

enum class MediaKind : std::uint8_t { Image, File };

// One entry of a file set.
struct MediaFileEntry {
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;
  bool exec = false;
  friend bool operator==(const MediaFileEntry&, const MediaFileEntry&) = default;
};

struct MediaDesc {
  // Named in reading failures; the array form takes the 8 values in key order, the last 5 of which
  // may be left off.
  static constexpr std::string_view json_name = "MediaDesc";
  MediaKind kind = MediaKind::Image;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> hash{};
  std::optional<std::vector<std::uint8_t>> digest;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::vector<std::uint8_t>> thumb;
  std::vector<MediaFileEntry> entries;
  friend bool operator==(const MediaDesc&, const MediaDesc&) = default;
};

// ---- LAN log records ----

// An item's rich forms with the (ts, op) stamp of the operation that produced them. `rtf` is the
// RTF bytes as base64url text with "=" padding.
struct WireRich {
  std::optional<std::string> html;
  std::optional<std::string> rtf;
  std::int64_t ts = 0;
  std::string op;
  friend bool operator==(const WireRich&, const WireRich&) = default;
};

// The content of an added item: its text, or (text "") its media description.
struct AddContent {
  std::string text;
  std::optional<std::string> source_app;
  std::optional<std::string> source_app_name;
  std::optional<std::string> source_title;
  std::optional<MediaDesc> media;
  friend bool operator==(const AddContent&, const AddContent&) = default;
};

struct PeerOp {
  std::string origin;
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  std::string op_id;
  PeerOpKind kind = PeerOpKind::Add;
  std::string item_id;
  std::int64_t ts = 0;
  std::vector<std::string> ids;
  std::optional<AddContent> content;  // written as null when absent
  bool forked = false;
  std::optional<WireRich> rich;  // left out when absent
  friend bool operator==(const PeerOp&, const PeerOp&) = default;
};

struct OpBatch {
  std::vector<PeerOp> ops;
  bool more = false;
  friend bool operator==(const OpBatch&, const OpBatch&) = default;
};

// A gap as the wire carries it: [lo, hi].
struct WireGap {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  friend bool operator==(const WireGap&, const WireGap&) = default;
};

// How far the sender holds one stream.
struct StreamState {
  std::string origin;
  std::uint64_t epoch = 0;
  std::uint64_t recv = 0;
  std::array<std::uint8_t, 32> digest{};
  bool forked = false;
  std::optional<std::vector<std::string>> op_ids;  // written as null when absent
  std::vector<WireGap> gaps;
  friend bool operator==(const StreamState&, const StreamState&) = default;
};

struct ReconcileMsg {
  std::vector<StreamState> streams;
  friend bool operator==(const ReconcileMsg&, const ReconcileMsg&) = default;
};

// The exact byte length of the op's compact JSON as a batch carries it (braces included).
[[nodiscard]] std::uint64_t serialize_counted(const PeerOp& op);

// ---- descriptor lists ----

template <json::SelfOf<MediaFileEntry> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("path", v.path), json::field("size", v.size), json::field("dir", v.dir),
                      json::field("exec", v.exec));
}

template <json::SelfOf<MediaDesc> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("kind", v.kind), json::field("size", v.size), json::field("hash", json::hex(v.hash)),
                      json::omit("digest", v.digest), json::omit("width", v.width), json::omit("height", v.height),
                      json::omit("thumb", v.thumb), json::omit_empty("entries", v.entries));
}

template <json::SelfOf<WireRich> Self>
auto json_fields(Self& v) {
  return json::fields(json::omit("html", v.html), json::omit("rtf", v.rtf),
                      json::with_default("ts", v.ts, std::int64_t{0}), json::with_default("op", v.op, std::string()));
}

template <json::SelfOf<AddContent> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("text", v.text), json::field("source_app", v.source_app),
                      json::omit("source_app_name", v.source_app_name), json::field("source_title", v.source_title),
                      json::omit("media", v.media));
}

template <json::SelfOf<PeerOp> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("origin", v.origin), json::field("epoch", v.epoch), json::field("seq", v.seq),
                      json::field("op_id", v.op_id), json::field("kind", v.kind), json::field("item_id", v.item_id),
                      json::field("ts", v.ts), json::field("ids", v.ids), json::field("content", v.content),
                      json::field("forked", v.forked), json::omit("rich", v.rich));
}

template <json::SelfOf<OpBatch> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("ops", v.ops), json::field("more", v.more));
}

template <json::SelfOf<StreamState> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("origin", v.origin), json::field("epoch", v.epoch), json::field("recv", v.recv),
                      json::field("digest", json::hex(v.digest)), json::field("forked", v.forked),
                      json::field("op_ids", v.op_ids), json::field("gaps", v.gaps));
}

template <json::SelfOf<ReconcileMsg> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("streams", v.streams));
}

}  // namespace zorvane::store

template <>
struct zorvane::json::EnumWords<zorvane::store::PeerOpKind> {
  using K = zorvane::store::PeerOpKind;
  static constexpr std::array words{std::pair{K::Add, std::string_view("Add")},
                                    std::pair{K::Delete, std::string_view("Delete")},
                                    std::pair{K::Pin, std::string_view("Pin")},
                                    std::pair{K::Unpin, std::string_view("Unpin")},
                                    std::pair{K::Format, std::string_view("Format")}};
};

template <>
struct zorvane::json::EnumWords<zorvane::store::MediaKind> {
  using K = zorvane::store::MediaKind;
  static constexpr std::array words{std::pair{K::Image, std::string_view("image")},
                                    std::pair{K::File, std::string_view("file")}};
};

// A gap is a two-number array: fewer numbers are "a tuple of size 2", more "fewer elements in
// array" (the wording peers expect in their logs).
template <class F>
struct zorvane::json::detail::Codec<zorvane::store::WireGap, F> {
  static void write(Out& o, const zorvane::store::WireGap& g) {
    o.raw('[');
    o.u64(g.lo);
    o.raw(',');
    o.u64(g.hi);
    o.raw(']');
  }
  static bool read(Reader& r, zorvane::store::WireGap& g) {
    constexpr std::string_view kPair = "a tuple of size 2";
    if (r.peek() != '[') return r.invalid_type(kPair);
    if (!r.begin_array()) return false;
    bool first = true;
    std::uint64_t* slots[2] = {&g.lo, &g.hi};
    for (std::size_t i = 0; i < 2; ++i) {
      const int n = r.next_element(first);
      if (n < 0) return false;
      if (n == 0) return fail_length(r, i, kPair, r.close_at());
      if (!read_unsigned(r, UINT64_MAX, "u64", *slots[i])) return false;
    }
    const int n = r.next_element(first);
    if (n < 0) return false;
    if (n == 1) return fail_length(r, 3, "fewer elements in array", r.pos());
    r.leave();
    return true;
  }
};
