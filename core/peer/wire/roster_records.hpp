#pragma once
// The group roster's records as they travel: a signed roster version, the roster body it signs,
// its members, and the signed notice that a device moved away. These readers only take the JSON
// forms apart; checking fingerprints, versions and signatures is the roster chain's work.
//
// Every record also reads from its positional form (a JSON array of its values in key order); a
// short or long array fails with "invalid length N, expected struct <Name> with K elements".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace zorvane::peer {

// One signed roster version: the roster's JSON text exactly as signed, and the signature.
struct SignedRoster {
  std::string body;
  std::vector<std::uint8_t> sig;
  friend bool operator==(const SignedRoster&, const SignedRoster&) = default;

  // One record from a whole text (object or positional form).
  [[nodiscard]] static tl::expected<SignedRoster, json::Error> deserialize(std::string_view text);
};

// The signed notice that a device has moved away from the group; the same form as SignedRoster.
struct MovedNotice {
  std::string body;
  std::vector<std::uint8_t> sig;
  friend bool operator==(const MovedNotice&, const MovedNotice&) = default;
};

struct Member {
  std::string id;
  std::vector<std::uint8_t> cert;
  std::string name;
  std::string platform;
  friend bool operator==(const Member&, const Member&) = default;
};

// A roster body; unknown keys are refused, as the body is what the host signed.
struct Roster {
  std::string group;
  std::uint64_t version = 0;
  std::string host;
  std::string prev;
  std::vector<Member> members;
  friend bool operator==(const Roster&, const Roster&) = default;
};

// The body of a moved notice; unknown keys are refused.
struct MovedBody {
  std::string group;
  std::string device;
  std::int64_t at = 0;
  friend bool operator==(const MovedBody&, const MovedBody&) = default;
};

// The list of signed versions that a pairing run delivers; the first failing element ends the read.
[[nodiscard]] tl::expected<std::vector<SignedRoster>, json::Error> parse_signed_roster(std::string_view text);
[[nodiscard]] tl::expected<Roster, json::Error> parse_roster(std::string_view text);
[[nodiscard]] tl::expected<MovedBody, json::Error> parse_group_device(std::string_view text);

template <json::SelfOf<SignedRoster> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("body", v.body), json::field("sig", v.sig));
}
template <json::SelfOf<MovedNotice> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("body", v.body), json::field("sig", v.sig));
}
template <json::SelfOf<Member> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("cert", v.cert), json::field("name", v.name),
                      json::field("platform", v.platform));
}
template <json::SelfOf<Roster> Self>
auto json_fields(Self& v) {
  return json::strict_fields(json::field("group", v.group), json::field("version", v.version),
                             json::field("host", v.host), json::field("prev", v.prev),
                             json::field("members", v.members));
}
template <json::SelfOf<MovedBody> Self>
auto json_fields(Self& v) {
  return json::strict_fields(json::field("group", v.group), json::field("device", v.device),
                             json::field("at", v.at));
}

namespace detail {

// A record whose positional form names the record in its errors.
template <class T>
struct NamedRecord;
template <>
struct NamedRecord<SignedRoster> {
  static constexpr std::string_view name = "struct SignedRoster";
};
template <>
struct NamedRecord<MovedNotice> {
  static constexpr std::string_view name = "struct MovedNotice";
};
template <>
struct NamedRecord<Member> {
  static constexpr std::string_view name = "struct Member";
};
template <>
struct NamedRecord<Roster> {
  static constexpr std::string_view name = "struct Roster";
};
template <>
struct NamedRecord<MovedBody> {
  static constexpr std::string_view name = "struct MovedBody";
};

std::string positional_expectation(std::string_view name, std::size_t count);

template <class T>
bool read_named_record(json::detail::Reader& r, T& v) {
  namespace jd = json::detail;
  auto fs = json_fields(v);
  const int c = r.peek();
  if (c == '{') return jd::read_fields(r, fs);
  if (c != '[') return r.invalid_type(NamedRecord<T>::name);
  if (!r.begin_array()) return false;
  constexpr std::size_t n = jd::FieldsTraits<decltype(fs)>::size;
  const std::string expected = positional_expectation(NamedRecord<T>::name, n);
  bool first = true;
  std::size_t count = 0;
  bool ok = std::apply(
      [&](auto&... d) {
        return ([&] {
          const int k = r.next_element(first);
          if (k < 0) return false;
          if (k == 0) return jd::fail_length(r, count, expected, r.close_at());
          ++count;
          return jd::read_member(r, d);
        }() && ...);
      },
      fs.d);
  if (!ok) return false;
  const int k = r.next_element(first);
  if (k < 0) return false;
  if (k == 1) return jd::fail_length(r, n + 1, expected, r.pos());
  r.leave();
  return true;
}

}  // namespace detail

}  // namespace zorvane::peer

#define ZORVANE_PEER_NAMED_CODEC(T)                                                                  \
  template <>                                                                                       \
  struct zorvane::json::detail::Codec<T, zorvane::json::detail::FormDefault> {                      \
    static void write(Out& o, const T& v) {                                                         \
      o.raw('{');                                                                                   \
      bool first = true;                                                                            \
      write_members(o, first, json_fields(v));                                                      \
      o.raw('}');                                                                                   \
    }                                                                                               \
    static bool read(Reader& r, T& v) { return zorvane::peer::detail::read_named_record(r, v); }   \
  };

ZORVANE_PEER_NAMED_CODEC(zorvane::peer::SignedRoster)
ZORVANE_PEER_NAMED_CODEC(zorvane::peer::MovedNotice)
ZORVANE_PEER_NAMED_CODEC(zorvane::peer::Member)
ZORVANE_PEER_NAMED_CODEC(zorvane::peer::Roster)
ZORVANE_PEER_NAMED_CODEC(zorvane::peer::MovedBody)
#undef ZORVANE_PEER_NAMED_CODEC
