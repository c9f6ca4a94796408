/*
 * Fixes the JSON of the history-change notice, the paste result and failure, and the onboarding
 * detail with its script. Records are written by the js helper or by paste_finished_detail and
 * compared as whole strings, so key order, null against omitted keys and escaping all count.
 */
#include "desktop/bridge/paste_records.hpp"

#include <gtest/gtest.h>

namespace zorvane::desktop::ipc {
namespace {

template <class T>
std::string js(const T& v) {
  return json::to_json(v).value();
}

TEST(ItemsChangedPayload, TopIdAlwaysOptionalKeysOmitted) {
  EXPECT_EQ(js(ItemsChangedPayload{}), R"({"topId":null})");
  EXPECT_EQ(js(ItemsChangedPayload{"a", std::nullopt, std::nullopt}), R"({"topId":"a"})");
  // With no head item topId is still there as null, while the other two keys appear only because
  // they have values.
  EXPECT_EQ(js(ItemsChangedPayload{std::nullopt, "b", "c"}), R"({"topId":null,"insertedId":"b","touchedId":"c"})");
}

TEST(PasteResult, KeysInOrderAndOmitted) {
  struct Case {
    PasteResult r;
    const char* json;
  };
  // Absent optionals lose their keys, but names is written even when empty, as []. The refusal's
  // code stands in the same object as its further keys, not around them.
  const Case cases[] = {
      {{PasteStatus::Ok, std::nullopt, std::nullopt, 7}, R"({"status":"ok","epoch":7})"},
      {{PasteStatus::CopiedOnly, std::nullopt, "no target", std::nullopt},
       R"({"status":"copied_only","message":"no target"})"},
      {{PasteStatus::Rejected, PasteReject{FileMissing{{"a.txt", "b"}, 2}}, std::nullopt, std::nullopt},
       R"({"status":"rejected","reject":{"code":"file_missing","names":["a.txt","b"],"count":2}})"},
      {{PasteStatus::Rejected, PasteReject{FileMissing{{}, std::nullopt}}, std::nullopt, std::nullopt},
       R"({"status":"rejected","reject":{"code":"file_missing","names":[]}})"},
      {{PasteStatus::Rejected, PasteReject{PlainUnsupported{}}, std::nullopt, std::nullopt},
       R"({"status":"rejected","reject":{"code":"plain_unsupported"}})"},
      {{PasteStatus::Failed, std::nullopt, std::nullopt, std::nullopt}, R"({"status":"failed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(c.r), c.json);
}

TEST(PasteFailure, TaggedByKind) {
  struct Case {
    PasteFailure f;
    const char* json;
  };
  // Alternatives without data are written as the tag alone; FileMissing has the same keys as in a
  // refusal, but under "kind" instead of "code".
  const Case cases[] = {
      {{ItemMissing{}}, R"({"kind":"item_missing"})"},
      {{FailPayloadUnreadable{"io error: x"}}, R"({"kind":"payload_unreadable","message":"io error: x"})"},
      {{FileMissing{{"a"}, std::nullopt}}, R"({"kind":"file_missing","names":["a"]})"},
      {{FailBusy{}}, R"({"kind":"busy"})"},
      {{FailCancelled{}}, R"({"kind":"cancelled"})"},
      {{FailInternal{"boom"}}, R"({"kind":"internal","message":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(c.f), c.json);
  EXPECT_EQ(js(HideResult::Cancelled), R"("cancelled")");
  EXPECT_EQ(js(HideResult::Hidden), R"("hidden")");
}

TEST(PasteFinished, DetailCarriesWordsOnly) {
  // Everything is filled in so that the drop can be seen: the name "a", the count 1 and the
  // message "why" are gone from the detail, while epoch 3 stays.
  const tl::expected<PasteResult, PasteFailure> rejected =
      PasteResult{PasteStatus::Rejected, PasteReject{FileMissing{{"a"}, 1}}, "why", 3};
  EXPECT_EQ(paste_finished_detail("id1", std::nullopt, rejected),
            R"({"itemId":"id1","requestedEpoch":null,"result":{"status":"rejected","reject":{"code":"file_missing"},"epoch":3}})");
  // The failure's message must not reach the page; only its kind is expected.
  const tl::expected<PasteResult, PasteFailure> failed = tl::unexpected(PasteFailure{FailInternal{"secret detail"}});
  EXPECT_EQ(paste_finished_detail("id1", 5, failed),
            R"({"itemId":"id1","requestedEpoch":5,"error":{"kind":"internal"}})");
  // A page-chosen id cannot break out of the script: it arrives escaped by the writer.
  const std::string detail = paste_finished_detail("'}));alert(1);//\"", 1, failed);
  // The id tries to close the string and the call. Its double quote arrives as \", so the rest
  // stays inside the JSON string, where the single quote and brackets have no effect.
  EXPECT_EQ(paste_finished_script(detail),
            "window.dispatchEvent(new CustomEvent('paste_finished', {detail: "
            R"({"itemId":"'}));alert(1);//\"","requestedEpoch":1,"error":{"kind":"internal"}})"
            "}));");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
