// The history-change notice and the paste command's records: `items_changed`'s payload, the
// success value `PasteResult`, the failure value `PasteFailure`, the onboarding page's
// `paste_finished` detail and the word of `hide_panel`. Keys in the listed order; pure values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace zorvane::desktop::ipc {

// `topId` is always written (null when the sender names no head item); the other two keys are
// left out when absent, never written as null.
struct ItemsChangedPayload {
  std::optional<std::string> top_id;
  std::optional<std::string> inserted_id;
  std::optional<std::string> touched_id;
  friend bool operator==(const ItemsChangedPayload&, const ItemsChangedPayload&) = default;
};

template <json::SelfOf<ItemsChangedPayload> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("topId", v.top_id), json::omit("insertedId", v.inserted_id),
                      json::omit("touchedId", v.touched_id));
}

enum class PasteStatus : std::uint8_t { Ok, CopiedOnly, Failed, Rejected };

// The words that a refusal (`PasteReject`, tagged by "code") and a failure (`PasteFailure`,
// tagged by "kind") share, with the same further keys.
struct ItemMissing {
  static constexpr std::string_view json_word = "item_missing";
  friend bool operator==(const ItemMissing&, const ItemMissing&) = default;
};
struct MediaMissing {
  static constexpr std::string_view json_word = "media_missing";
  friend bool operator==(const MediaMissing&, const MediaMissing&) = default;
};
struct PlainUnsupported {
  static constexpr std::string_view json_word = "plain_unsupported";
  friend bool operator==(const PlainUnsupported&, const PlainUnsupported&) = default;
};
struct FileMissing {
  static constexpr std::string_view json_word = "file_missing";
  std::vector<std::string> names;  // display names of the missing files; always written
  std::optional<std::uint64_t> count;
  friend bool operator==(const FileMissing&, const FileMissing&) = default;
};
template <json::SelfOf<FileMissing> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("names", v.names), json::omit("count", v.count));
}

struct PasteReject {
  std::variant<ItemMissing, MediaMissing, PlainUnsupported, FileMissing> v;
  friend bool operator==(const PasteReject&, const PasteReject&) = default;
};
template <json::SelfOf<PasteReject> Self>
auto json_tagged(Self& r) {
  return json::tagged("code", r.v);
}

struct PasteResult {
  PasteStatus status = PasteStatus::Ok;
  std::optional<PasteReject> reject;
  std::optional<std::string> message;
  // The epoch of the passive re-show that followed the paste.
  std::optional<std::uint64_t> epoch;
  friend bool operator==(const PasteResult&, const PasteResult&) = default;
};
template <json::SelfOf<PasteResult> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("status", v.status), json::omit("reject", v.reject),
                      json::omit("message", v.message), json::omit("epoch", v.epoch));
}

// The failure value of `paste`, tagged by "kind".
struct FailPayloadUnreadable {
  static constexpr std::string_view json_word = "payload_unreadable";
  std::string message;
  friend bool operator==(const FailPayloadUnreadable&, const FailPayloadUnreadable&) = default;
};
struct FailBusy {
  static constexpr std::string_view json_word = "busy";
  friend bool operator==(const FailBusy&, const FailBusy&) = default;
};
struct FailCancelled {
  static constexpr std::string_view json_word = "cancelled";
  friend bool operator==(const FailCancelled&, const FailCancelled&) = default;
};
struct FailInternal {
  static constexpr std::string_view json_word = "internal";
  std::string message;
  friend bool operator==(const FailInternal&, const FailInternal&) = default;
};
template <json::SelfOf<FailPayloadUnreadable> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("message", v.message));
}
template <json::SelfOf<FailInternal> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("message", v.message));
}

struct PasteFailure {
  std::variant<ItemMissing, FailPayloadUnreadable, MediaMissing, FileMissing, PlainUnsupported,
               FailBusy, FailCancelled, FailInternal>
      v;
  friend bool operator==(const PasteFailure&, const PasteFailure&) = default;
};
template <json::SelfOf<PasteFailure> Self>
auto json_tagged(Self& f) {
  return json::tagged("kind", f.v);
}

// "hidden" when the hide was carried out, else "cancelled".
enum class HideResult : std::uint8_t { Hidden, Cancelled };

// The onboarding page's detail of `paste_finished`: the result's status, reject code and epoch,
// or the failure's kind alone (names, counts and messages are not carried).
[[nodiscard]] std::string paste_finished_detail(std::string_view item_id, std::optional<std::uint64_t> requested_epoch,
                                                const tl::expected<PasteResult, PasteFailure>& outcome);
// The script the onboarding window runs for `paste_finished`: only the writer's output is placed
// into it, so no page-supplied text can end the string or the object.
[[nodiscard]] std::string paste_finished_script(std::string_view detail_json);

}  // namespace zorvane::desktop::ipc

template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::PasteStatus> {
  using S = zorvane::desktop::ipc::PasteStatus;
  static constexpr std::array words{std::pair{S::Ok, std::string_view("ok")},
                                    std::pair{S::CopiedOnly, std::string_view("copied_only")},
                                    std::pair{S::Failed, std::string_view("failed")},
                                    std::pair{S::Rejected, std::string_view("rejected")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::HideResult> {
  using H = zorvane::desktop::ipc::HideResult;
  static constexpr std::array words{std::pair{H::Hidden, std::string_view("hidden")},
                                    std::pair{H::Cancelled, std::string_view("cancelled")}};
};
