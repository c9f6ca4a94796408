/*
 * Pins the exact JSON text of the history, app and device records, and the values or error texts
 * that query filters are read into. Row cases go from a store item through row_from_history_item
 * and fill_row_device to the JSON writer, so a changed value, key order or omission in either step
 * shows as a string mismatch. Filter cases run the other way, from JSON text through json::parse
 * to read_query_filters. The tests share helpers but no state.
 */
#include "desktop/bridge/history_records.hpp"

#include <gtest/gtest.h>

#include "desktop/ipc/query_filters.hpp"

namespace zorvane::desktop::ipc {
namespace {

// value() throws when the record cannot be written, so a failed write ends the test instead of
// being compared as text.
template <class T>
std::string js(const T& v) {
  return json::to_json(v).value();
}

// The base that the row cases vary. The two times differ (20 and 10), so swapped lastUsedAt and
// createdAt keys would be noticed, and char_count 9 is the length of "first.txt".
store::HistoryItem item(store::ItemKindCode kind, store::CategoryCode category) {
  store::HistoryItem it;
  it.id = "01J";
  it.kind = kind;
  it.category = category;
  it.preview = "first.txt";
  it.char_count = 9;
  it.last_used_at = 20;
  it.created_at = 10;
  it.device_id = "dev";
  return it;
}

TEST(HistoryRowDto, KindKeysAndOmissions) {
  // The id equals the items' device_id. Rows that stay local take deviceName and devicePlatform
  // from here.
  const store::LocalDevice local{"dev", "Desk", "linux"};
  // Kind and category are separate keys: this row is written with kind "text" and category "link".
  auto text = item(store::ItemKindCode::Text, store::CategoryCode::Link);
  text.source_app = "code.exe";
  // An image row drops the item's preview and count: "first.txt" and 9 come out as "" and 0. Its
  // unset height and byte size are written as 0, not left out.
  auto image = item(store::ItemKindCode::Image, store::CategoryCode::Image);
  image.width = 3;
  image.has_rich = true;
  // A files row keeps the preview and repeats it as firstName, but its charCount becomes 0. Being
  // remote, with a lookup that finds nothing, it has no deviceName or devicePlatform key.
  auto files = item(store::ItemKindCode::Files, store::CategoryCode::Files);
  files.file_count = 2;
  files.byte_size_partial = true;
  files.byte_size = 42;
  files.is_local = false;
  // Without a size the byteSize key is left out, unlike the image row's 0, and byteSizePartial is
  // left out when false.
  auto unsized = files;
  unsized.byte_size.reset();
  unsized.byte_size_partial = false;
  // Category code 9 is forced in by a cast; the row is still written, with the word "text".
  auto odd = item(store::ItemKindCode::Text, static_cast<store::CategoryCode>(9));
  const char* head = R"({"id":"01J",)";
  struct Case {
    store::HistoryItem it;
    std::string json;
  };
  const Case cases[] = {
      {text, std::string(head) + R"("category":"link","preview":"first.txt","charCount":9,"sourceApp":"code.exe",)"
                                 R"("pinned":false,"lastUsedAt":20,"createdAt":10,"deviceId":"dev","isLocal":true,)"
                                 R"("deviceName":"Desk","devicePlatform":"linux","kind":"text"})"},
      {image, std::string(head) + R"("category":"image","preview":"","charCount":0,"sourceApp":null,)"
                                  R"("pinned":false,"lastUsedAt":20,"createdAt":10,"deviceId":"dev","isLocal":true,)"
                                  R"("deviceName":"Desk","devicePlatform":"linux","hasRich":true,"kind":"image",)"
                                  R"("width":3,"height":0,"byteSize":0})"},
      {files, std::string(head) + R"("category":"file","preview":"first.txt","charCount":0,"sourceApp":null,)"
                                  R"("pinned":false,"lastUsedAt":20,"createdAt":10,"deviceId":"dev","isLocal":false,)"
                                  R"("kind":"file","fileCount":2,"firstName":"first.txt","firstIsDir":false,)"
                                  R"("byteSize":42,"byteSizePartial":true})"},
      {unsized, std::string(head) + R"("category":"file","preview":"first.txt","charCount":0,"sourceApp":null,)"
                                    R"("pinned":false,"lastUsedAt":20,"createdAt":10,"deviceId":"dev","isLocal":false,)"
                                    R"("kind":"file","fileCount":2,"firstName":"first.txt","firstIsDir":false})"},
      {odd, std::string(head) + R"("category":"text","preview":"first.txt","charCount":9,"sourceApp":null,)"
                                R"("pinned":false,"lastUsedAt":20,"createdAt":10,"deviceId":"dev","isLocal":true,)"
                                R"("deviceName":"Desk","devicePlatform":"linux","kind":"text"})"},
  };
  for (const auto& c : cases) {
    auto row = row_from_history_item(c.it);
    fill_row_device(row, local, [](std::string_view) { return std::nullopt; });
    EXPECT_EQ(js(row), c.json);
  }
}

TEST(HistoryRowDto, IconHintOnlyWithIdAndNameAndAFoundApp) {
  // The hint needs three things, and each check lacks one or has them all: first no app name, then
  // everything, then no lookup.
  auto it = item(store::ItemKindCode::Text, store::CategoryCode::Text);
  it.source_app = "gedit";
  // Builds the path from the id it is given, so "/usr/bin/gedit" proves that the lookup is asked
  // for source_app and not for the name "Text Editor".
  const AppPathLookup found = [](std::string_view id) { return std::optional<std::string>("/usr/bin/" + std::string(id)); };
  EXPECT_FALSE(row_from_history_item(it, found).source_app_icon_hint);
  it.source_app_name = "Text Editor";
  EXPECT_EQ(row_from_history_item(it, found).source_app_icon_hint, "/usr/bin/gedit");
  EXPECT_FALSE(row_from_history_item(it).source_app_icon_hint);
}

TEST(HistoryRecords, ListsAndEntries) {
  // An empty list is written as [], and total is independent of it: 12 with no items.
  EXPECT_EQ(js(QueryResultDto{{}, 12}), R"({"items":[],"total":12})");
  EXPECT_EQ(js(PastePayloadDto{PayloadText{"a", ""}}), R"({"kind":"text","id":"a","text":""})");
  EXPECT_EQ(js(PastePayloadDto{PayloadImage{"a", "", 2, 3, 4}}),
            R"({"kind":"image","id":"a","text":"","width":2,"height":3,"byteSize":4})");
  // The text names two paths while files holds one: both are written as given, with no
  // cross-check. The line break comes out as the escape \r\n.
  EXPECT_EQ(js(PastePayloadDto{PayloadFiles{"a", "/x\r\n/y", {{"/x", "x", false, false}}}}),
            R"({"kind":"file","id":"a","text":"/x\r\n/y","files":[{"path":"/x","name":"x","isDir":false,"exists":false}]})");
  EXPECT_EQ(js(SourceAppDto{"gedit", "Gedit", std::nullopt, 3, true}),
            R"({"id":"gedit","displayName":"Gedit","count":3,"ignored":true})");
  EXPECT_EQ(js(ExcludedAppDto{"keepassxc", "KeePassXC", "/usr/bin/keepassxc"}),
            R"({"id":"keepassxc","displayName":"KeePassXC","iconHint":"/usr/bin/keepassxc"})");
  EXPECT_EQ(js(ResolvedAppDto{"gimp", "GIMP"}), R"({"id":"gimp","displayName":"GIMP"})");
  EXPECT_EQ(js(FilterAppDto{"a", "A", 1}), R"({"id":"a","displayName":"A","count":1})");
  // An empty device id is a value and is written as "", while the absent name and platform of the
  // next case lose their keys.
  EXPECT_EQ(js(FilterDeviceDto{"", true, "Desk", "linux", 5}),
            R"({"deviceId":"","isLocal":true,"deviceName":"Desk","devicePlatform":"linux","count":5})");
  EXPECT_EQ(js(FilterDeviceDto{"p", false, std::nullopt, std::nullopt, 1}), R"({"deviceId":"p","isLocal":false,"count":1})");
  // Outer spaces go, then one ".exe" in either case: "a.exe.exe" keeps its first suffix, ".exe"
  // leaves nothing, and "exe" has no dot and stays whole.
  for (auto [in, out] : {std::pair{" Code.EXE ", "Code"}, {"a.exe.exe", "a.exe"}, {".exe", ""}, {"exe", "exe"}})
    EXPECT_EQ(fallback_app_name(in), out) << in;
}

TEST(QueryFilters, BothFormsAndTheirTexts) {
  struct Case {
    const char* json;
    tl::expected<QueryFilters, std::string> expected;
  };
  // An object may leave out keys, hold null or carry unknown keys, but the array form needs
  // exactly four elements, in the order app, device, since, until. An empty deviceId stays "" and
  // is not the same as null. 9223372036854775808 is one above the largest i64, so it is refused as
  // a value and not as a type.
  const Case cases[] = {
      {R"({})", QueryFilters{}},
      {R"({"deviceId":null,"other":[1]})", QueryFilters{}},
      {R"({"sourceApp":"gedit","deviceId":"","sinceMs":-5,"untilMs":9})", QueryFilters{"gedit", "", -5, 9}},
      {R"(["app",null,0,null])", QueryFilters{"app", std::nullopt, 0, std::nullopt}},
      {R"(["app"])", tl::unexpected(std::string("invalid length 1, expected struct QueryFilters with 4 elements"))},
      {R"([null,null,null,null,null])", tl::unexpected(std::string("invalid length 5, expected fewer elements in array"))},
      {R"({"sinceMs":1,"sinceMs":2})", tl::unexpected(std::string("duplicate field `sinceMs`"))},
      {R"({"sinceMs":1.5})", tl::unexpected(std::string("invalid type: floating point `1.5`, expected i64"))},
      {R"({"untilMs":9223372036854775808})",
       tl::unexpected(std::string("invalid value: integer `9223372036854775808`, expected i64"))},
      {R"({"sourceApp":3})", tl::unexpected(std::string("invalid type: integer `3`, expected a string"))},
      {R"("x")", tl::unexpected(std::string("invalid type: string \"x\", expected struct QueryFilters"))},
  };
  // value() requires the parse itself to succeed, so the errors expected here come from
  // read_query_filters. That includes the repeated sinceMs, which the parser has to let through.
  for (const auto& c : cases) EXPECT_EQ(read_query_filters(json::parse(c.json).value()), c.expected) << c.json;
}

}  // namespace
}  // namespace zorvane::desktop::ipc
