/*
 * Builds the onboarding page's account of a finished paste and the script that delivers it. The
 * outcome is first copied into small private records that have room only for words and epochs, and
 * these are then written as JSON, so file names, counts and messages have no way into the text.
 */
#include "desktop/bridge/paste_records.hpp"

namespace zorvane::desktop::ipc {

namespace {

// Stands in for the whole refusal: a FileMissing with names and a count becomes just
// {"code":"file_missing"}.
struct CodeOnly {
  std::string code;
};
template <json::SelfOf<CodeOnly> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("code", v.code));
}

struct ResultSummary {
  PasteStatus status = PasteStatus::Ok;
  std::optional<CodeOnly> reject;
  std::optional<std::uint64_t> epoch;
};
template <json::SelfOf<ResultSummary> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("status", v.status), json::omit("reject", v.reject), json::omit("epoch", v.epoch));
}

struct KindOnly {
  std::string kind;
};
template <json::SelfOf<KindOnly> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("kind", v.kind));
}

// paste_finished_detail sets exactly one of result and error, and the other key is left out.
// requestedEpoch is always written, as null when there is none.
struct Detail {
  std::string item_id;
  std::optional<std::uint64_t> requested_epoch;
  std::optional<ResultSummary> result;
  std::optional<KindOnly> error;
};
template <json::SelfOf<Detail> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("itemId", v.item_id), json::field("requestedEpoch", v.requested_epoch),
                      json::omit("result", v.result), json::omit("error", v.error));
}

}  // namespace

std::string paste_finished_detail(std::string_view item_id, std::optional<std::uint64_t> requested_epoch,
                                  const tl::expected<PasteResult, PasteFailure>& outcome) {
  Detail d{std::string(item_id), requested_epoch, std::nullopt, std::nullopt};
  if (outcome) {
    ResultSummary s{outcome->status, std::nullopt, outcome->epoch};
    // Each alternative carries its own json_word, so a new one without it does not compile here.
    if (outcome->reject)
      s.reject = CodeOnly{std::string(std::visit([](const auto& r) { return r.json_word; }, outcome->reject->v))};
    d.result = std::move(s);
  } else {
    d.error = KindOnly{std::string(std::visit([](const auto& f) { return f.json_word; }, outcome.error().v))};
  }
  // An item id that is not UTF-8 cannot be written; the detail then names no item.
  if (auto text = json::to_json(d)) return std::move(*text);
  d.item_id.clear();
  return json::to_json(d).value_or("{}");
}

std::string paste_finished_script(std::string_view detail_json) {
  std::string s = "window.dispatchEvent(new CustomEvent('paste_finished', {detail: ";
  s.append(detail_json).append("}));");
  return s;
}

}  // namespace zorvane::desktop::ipc
