/*
 * Gives the roster readers their bodies: each hands the whole text to json::from_json, which
 * returns the record or a json::Error, with the record codecs declared in the header.
 */
#include "core/peer/wire/roster_records.hpp"

namespace zorvane::peer {

namespace detail {

// For example, "struct Roster" and 5 give "struct Roster with 5 elements".
std::string positional_expectation(std::string_view name, std::size_t count) {
  return std::string(name) + " with " + std::to_string(count) + " elements";
}

}  // namespace detail

tl::expected<SignedRoster, json::Error> SignedRoster::deserialize(std::string_view text) {
  return json::from_json<SignedRoster>(text);
}

tl::expected<std::vector<SignedRoster>, json::Error> parse_signed_roster(std::string_view text) {
  return json::from_json<std::vector<SignedRoster>>(text);
}

tl::expected<Roster, json::Error> parse_roster(std::string_view text) { return json::from_json<Roster>(text); }

tl::expected<MovedBody, json::Error> parse_group_device(std::string_view text) {
  return json::from_json<MovedBody>(text);
}

}  // namespace zorvane::peer
