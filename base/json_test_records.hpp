// Records that exercise every descriptor kind of the JSON core; shared by its tests and its fuzzer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace zj = zorvane::json;

namespace fixture {

enum class MediaKind { Image, File };
enum class ItemKind { Text, Image, File, Unknown };
enum class Channel { Stable, Beta, Nightly };

}  // namespace fixture

// Sits between the two halves of namespace fixture because a template can be specialised only in a
// namespace that encloses it, and before the first record that uses MediaKind. Both enumerators
// have a word here, so unlike ItemKind's table there is no catch_all.
template <>
struct zorvane::json::EnumWords<fixture::MediaKind> {
  // The array's type is deduced from its entries, so they must all be the same pair type. Writing
  // a bare "file" in place of std::string_view("file") in one entry would make it a different pair
  // and stop the deduction.
  static constexpr std::array words{std::pair{fixture::MediaKind::Image, std::string_view("image")},
                                    std::pair{fixture::MediaKind::File, std::string_view("file")}};
};
template <>
struct zorvane::json::EnumWords<fixture::ItemKind> {
  using K = fixture::ItemKind;
  // ItemKind::Unknown has no row of its own; it appears below as catch_all instead.
  static constexpr std::array words{std::pair{K::Text, std::string_view("text")},
                                    std::pair{K::Image, std::string_view("image")},
                                    std::pair{K::File, std::string_view("file")}};
  static constexpr K catch_all = K::Unknown;
};
template <>
struct zorvane::json::EnumWords<fixture::Channel> {
  using K = fixture::Channel;
  // All three enumerators have a row. A new Channel value needs one as well, since there is no
  // catch_all here.
  static constexpr std::array words{std::pair{K::Stable, std::string_view("stable")},
                                    std::pair{K::Beta, std::string_view("beta")},
                                    std::pair{K::Nightly, std::string_view("nightly")}};
};

namespace fixture {

using Digest = std::array<std::uint8_t, 32>;

struct SyncItem {
  std::string id;
  std::uint64_t size = 0;
  std::optional<std::string> blob_id;
  std::vector<std::uint8_t> hash;
  Digest head{};
  std::vector<std::string> blob_ids;
  MediaKind kind = MediaKind::Image;
  // The initialiser repeats the default that json_fields passes for "created_at"; change the two
  // together.
  std::int64_t created_at = 0;
  bool operator==(const SyncItem&) const = default;
};
// The SelfOf constraint is what tells this overload from the other json_fields templates in the
// namespace, which would otherwise have the same signature. Self is deduced, so v can be a const
// or a mutable record as far as the constraint admits it.
template <zj::SelfOf<SyncItem> Self>
auto json_fields(Self& v) {
  // The two byte members are described differently: hash is passed as it is, while head goes
  // through zj::hex.
  return zj::fields(zj::field("id", v.id), zj::field("size", v.size), zj::field("blob_id", v.blob_id),
                    zj::field("hash", v.hash), zj::field("head", zj::hex(v.head)),
                    zj::omit_empty("blob_ids", v.blob_ids), zj::field("kind", v.kind),
                    zj::with_default("created_at", v.created_at, std::int64_t{0}));
}

// Strict, like the roster record.
struct Moved {
  std::string group;
  std::string device;
  std::int64_t at = 0;
  bool operator==(const Moved&) const = default;
};
template <zj::SelfOf<Moved> Self>
auto json_fields(Self& v) {
  return zj::strict_fields(zj::field("group", v.group), zj::field("device", v.device), zj::field("at", v.at));
}

// With no members to compare, two Nothing values are always equal.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
template <zj::SelfOf<Nothing> Self>
auto json_fields(Self&) {
  return zj::strict_fields();
}

// Equality follows floating-point rules for w: 0.0 equals -0.0, and a record whose w is NaN does
// not equal even itself, so a round trip of NaN cannot be checked with ==.
struct Numbers {
  std::uint16_t port = 0;
  std::uint32_t max_items = 0;
  std::uint64_t seq = 0;
  std::int64_t ts = 0;
  std::optional<std::uint32_t> max_age;
  double w = 0;
  bool operator==(const Numbers&) const = default;
};
template <zj::SelfOf<Numbers> Self>
auto json_fields(Self& v) {
  // The defaults given here match the member initialisers, so a default-constructed Numbers has
  // port, max_items, seq, ts and w at their defaults and max_age empty. Changing an initialiser
  // means changing its default here too.
  return zj::fields(zj::omit_default("port", v.port, std::uint16_t{0}),
                    zj::omit_default("max_items", v.max_items, 0u), zj::omit_default("seq", v.seq, 0u),
                    zj::omit_default("ts", v.ts, 0), zj::omit("max_age", v.max_age),
                    zj::omit_default("w", v.w, 0.0));
}

struct Bin {
  // An absent value and an empty vector are different states and compare unequal, so a test can
  // tell the two apart.
  std::optional<std::vector<std::uint8_t>> data;
  std::array<std::uint8_t, 4> key{};
  Digest bare{};
  std::optional<Digest> digest;
  std::vector<Digest> checks;
  bool operator==(const Bin&) const = default;
};
template <zj::SelfOf<Bin> Self>
auto json_fields(Self& v) {
  // Covers byte containers with and without a wrapper: key through zj::bytes, digest through
  // zj::hex around an optional, and data, bare and checks passed directly.
  return zj::fields(zj::omit("data", v.data), zj::with_default("key", zj::bytes(v.key), std::array<std::uint8_t, 4>{}),
                    zj::with_default("bare", v.bare, Digest{}), zj::omit("digest", zj::hex(v.digest)),
                    zj::omit_empty("checks", v.checks));
}

struct Words {
  MediaKind media = MediaKind::Image;
  // Starts as Text, not as the catch_all value Unknown; the default in json_fields agrees.
  ItemKind item = ItemKind::Text;
  Channel channel = Channel::Stable;
  bool operator==(const Words&) const = default;
};
template <zj::SelfOf<Words> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::with_default("media", v.media, MediaKind::Image),
                    zj::with_default("item", v.item, ItemKind::Text),
                    zj::with_default("channel", v.channel, Channel::Stable));
}

// A record embedding another's keys at its own level.
struct Onboarding {
  std::optional<std::string> resume;
  std::optional<std::string> granted;
  bool operator==(const Onboarding&) const = default;
};
template <zj::SelfOf<Onboarding> Self>
auto json_fields(Self& v) {
  // The JSON keys differ from the member names, so renaming a member leaves the format alone while
  // editing a string here changes it. Both members are optional strings, yet one is described with
  // field and the other with omit.
  return zj::fields(zj::field("resumeTarget", v.resume), zj::omit("axGrantedIdentity", v.granted));
}
struct Settings {
  std::uint32_t max_items = 0;
  Onboarding onboarding;
  bool paused = false;
  bool operator==(const Settings&) const = default;
};
template <zj::SelfOf<Settings> Self>
auto json_fields(Self& v) {
  // The flattened record is given no key of its own. Its "resumeTarget" and "axGrantedIdentity"
  // share a level with "maxItems" and "paused", so the four names must stay distinct.
  return zj::fields(zj::field("maxItems", v.max_items), zj::flatten(v.onboarding),
                    zj::with_default("paused", v.paused, false));
}

// Has a json_word but no json_fields overload, unlike Hello, which has both. The word is static,
// so it takes no part in ==.
struct Ping {
  static constexpr std::string_view json_word = "ping";
  bool operator==(const Ping&) const = default;
};
struct Hello {
  static constexpr std::string_view json_word = "hello";
  std::uint16_t port = 0;
  std::optional<std::string> name;
  bool operator==(const Hello&) const = default;
};
template <zj::SelfOf<Hello> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("port", v.port), zj::field("name", v.name));
}
// A default-constructed Frame holds Ping, the variant's first alternative; reordering the
// alternatives would change that.
struct Frame {
  std::variant<Ping, Hello> msg;
  bool operator==(const Frame&) const = default;
};
template <zj::SelfOf<Frame> Self>
auto json_tagged(Self& v) {
  return zj::tagged("t", v.msg);
}
// Unknown comes last, so Ping stays the default and Ping and Hello keep the same variant indexes
// as in Frame.
struct OpenFrame {
  std::variant<Ping, Hello, zj::Unknown> msg;
  bool operator==(const OpenFrame&) const = default;
};
template <zj::SelfOf<OpenFrame> Self>
auto json_tagged(Self& v) {
  return zj::tagged("t", v.msg);
}

struct Geometry {
  // A std::map iterates in key order, not insertion order, and holds one value per key.
  std::map<std::string, double> positions;
  std::optional<double> size;
  bool operator==(const Geometry&) const = default;
};
template <zj::SelfOf<Geometry> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("positions", v.positions), zj::field("size", v.size));
}

struct Holder {
  std::string id;
  zj::Value extra;
  bool operator==(const Holder&) const = default;
};
template <zj::SelfOf<Holder> Self>
auto json_fields(Self& v) {
  return zj::fields(zj::field("id", v.id), zj::with_default("extra", v.extra, nullptr));
}

}  // namespace fixture
