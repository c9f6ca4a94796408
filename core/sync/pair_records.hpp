// The bodies of the pair-session requests and the session state the server answers with. The
// message bytes are the pairing protocol's sealed messages, carried without looking inside; their
// checks are crypto::check_pairing_message.
//
// All functions are pure; any task may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "crypto/account_requests.hpp"

namespace zorvane::sync {

// One-key bodies of the four pair-session actions, {"claim":"<base64url>"} and so on. The claim
// body is the crypto layer's request record.
using PairClaimBody = crypto::PairClaimRequest;
struct PairAnswerBody {
  static constexpr std::string_view json_name = "PairAnswerBody";
  std::vector<std::uint8_t> answer;
  friend bool operator==(const PairAnswerBody&, const PairAnswerBody&) = default;
};
struct PairRevealBody {
  static constexpr std::string_view json_name = "PairRevealBody";
  std::vector<std::uint8_t> reveal;
  friend bool operator==(const PairRevealBody&, const PairRevealBody&) = default;
};
struct PairDeliveryBody {
  static constexpr std::string_view json_name = "PairDeliveryBody";
  std::vector<std::uint8_t> delivery;
  friend bool operator==(const PairDeliveryBody&, const PairDeliveryBody&) = default;
};

// The state of a pair session: each message once posted. Every key is optional.
struct PairSessionResponse {
  static constexpr std::string_view json_name = "PairSessionResponse";
  std::optional<std::vector<std::uint8_t>> claim;
  std::optional<std::vector<std::uint8_t>> answer;
  std::optional<std::vector<std::uint8_t>> reveal;
  std::optional<std::vector<std::uint8_t>> delivery;

  [[nodiscard]] static tl::expected<PairSessionResponse, json::Error> from_json(std::string_view body);
  friend bool operator==(const PairSessionResponse&, const PairSessionResponse&) = default;
};

// A device's description posted by the device already in the account.
struct DeviceInfo {
  static constexpr std::string_view json_name = "DeviceInfo";
  std::string name;
  std::string platform;
  std::vector<std::uint8_t> credential_digest;

  [[nodiscard]] static tl::expected<DeviceInfo, json::Error> from_json(std::string_view body);
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

template <json::SelfOf<PairAnswerBody> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("answer", v.answer));
}
template <json::SelfOf<PairRevealBody> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("reveal", v.reveal));
}
template <json::SelfOf<PairDeliveryBody> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("delivery", v.delivery));
}
template <json::SelfOf<PairSessionResponse> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("claim", v.claim), json::field("answer", v.answer), json::field("reveal", v.reveal),
                      json::field("delivery", v.delivery));
}
template <json::SelfOf<DeviceInfo> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("name", v.name), json::field("platform", v.platform),
                      json::field("credential_digest", v.credential_digest));
}

}  // namespace zorvane::sync
