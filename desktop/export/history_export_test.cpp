/*
 * Exports a temporary store to a real ZIP file, then has a separate Python process list and test
 * its entries, so the archive is judged by a reader that shares no code with the writer. A shared
 * fixture fills the store, builds the export input and owns the cancel flag; most tests then call
 * the writer and compare entry names, counts or the exact text of the document. The damage tests
 * close the store, overwrite one page of its file and reopen it before exporting. The last tests
 * call the naming, base64 and size helpers directly, with no store. Running the archive tests
 * needs a `python3` on the path.
 */
#include "desktop/export/history_export.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "core/media/image_test_support.hpp"
#include "core/store/history/history_testing.hpp"
#include "core/store/test_support.hpp"
#include "core/store/testing/raw_db.hpp"
#include "core/store/history/capture.hpp"
#include "base/json.hpp"
#include "desktop/shell/test_support.hpp"

namespace zorvane::desktop {
namespace {
namespace fs = std::filesystem;

// What an independent reader (Python's zipfile) finds in the archive: per entry its name,
// compression, date and size, and the text of "history.json".
constexpr const char* kReader = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"entries": [[i.filename, i.compress_type, list(i.date_time), i.file_size] for i in z.infolist()],
       "history": z.read("history.json").decode() if "history.json" in z.namelist() else None,
       "bad": z.testzip()}
print(json.dumps(out))
)";

// Runs the reader script on the archive and parses the one JSON line it prints. Both paths stand
// in single quotes in the shell command, so neither may hold a single quote itself. When the
// script fails, for example on a broken archive, there is no JSON to parse: the failure is
// recorded and a null value is returned.
json::Value read_back(const fs::path& archive, const fs::path& dir) {
  const fs::path script = dir / "reader.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kReader;
  const std::string cmd = "python3 '" + script.string() + "' '" + archive.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  // A null `p` ends the loop before `fread` is reached; otherwise it ends at the first read of
  // zero bytes.
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (p) ::pclose(p);
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A missing key gives a shared null value instead of a crash. The result may point into `v`, so
// `v` must outlive it: keep the value of `read_back` in a variable before looking into it.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* f = v.find(key);
  return f ? *f : null;
}
// A value that is not a text turns into a marker that matches no expected text, so the comparison
// fails with something readable.
std::string str(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("<not a text>"); }
// Anything but an array counts as empty, so a loop over it runs zero times. Indexing the result
// still needs an array known to have that element.
const json::Value::Array& arr(const json::Value& v) {
  static const json::Value::Array none;
  return v.as_array() ? *v.as_array() : none;
}
// Element 0 of each row printed by the script is the entry's name. The rows keep the order of the
// archive's directory, so callers can check the order of entries as well as their names.
std::vector<std::string> entry_names(const json::Value& back) {
  std::vector<std::string> names;
  for (const auto& e : arr(at(back, "entries"))) names.push_back(str(arr(e)[0]));
  return names;
}

// Gives each test its own folder with three siblings: `data` for the store, `stage` for the
// archive and the JSON file, and `src` for the files that file items point to.
class HistoryExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::testing::open_test_store(dir_.path() / "data");
    stage_ = dir_.path() / "stage";
    src_ = dir_.path() / "src";
    fs::create_directories(stage_);
    fs::create_directories(src_);
  }
  void TearDown() override { store_.reset(); }
  // Returns the new item's id, or an empty text after recording a failure. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value. The message is the reason when the
  // store answered without an id, and the error when the call itself failed.
  std::string ingest(store::ClipCapture c) {
    auto got = store_->ingest_clip(c, 0, true, store_->settings());
    EXPECT_TRUE(got && got->item_id) << (got ? got->reason.value_or("") : got.error().message());
    return got && got->item_id ? *got->item_id : std::string();
  }
  std::string files_item(const std::vector<fs::path>& paths, std::int64_t at) {
    return ingest(store::testing::files_capture(paths, at));
  }
  // Stores a 2 by 2 picture, its encoded bytes carried in the capture's `text`. Callers that need
  // two pictures pass different shades so that their contents differ.
  std::string image_item(std::int64_t at, std::uint8_t shade) {
    store::ClipCapture c;
    c.kind = 2;
    c.text = media::testing::encode(media::testing::solid(2, 2, shade, 10, 10, 255), 2, 2);
    c.captured_at = at;
    return ingest(std::move(c));
  }
  // Runs one statement on the store's own writer with `id` bound to ?1. A failing ASSERT leaves
  // only this helper, and the calling test goes on with the failure recorded.
  void exec(const std::string& sql, const std::string& id) {
    auto w = zorvane::store::StoreAccess::writer(*store_);
    ASSERT_TRUE(w.conn().execute(sql, id).has_value()) << sql;
  }
  // The input keeps a pointer to `cancel_`, so the fixture must outlive the export. `progress` is
  // left empty and `total` zero; a test that watches progress sets them itself.
  HistoryExportInput input(bool include_files) {
    HistoryExportInput in;
    in.store = store_;
    in.local = store_->local_device();
    in.remote_name = [](std::string_view id) -> std::optional<std::string> {
      if (id == "01J0000000000000000000OTHR") return "Laptop";
      return std::nullopt;
    };
    in.archive = stage_ / "export.zip";
    in.json = stage_ / "history.json";
    in.include_files = include_files;
    in.exported_at = 1'234;
    in.cancel = &cancel_;
    return in;
  }

  // Declared before `store_`, so it is destroyed after it: the database lies inside this folder.
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  fs::path stage_, src_;
  // Atomic because the cancel test sets it while the writer reads it on another thread.
  std::atomic<bool> cancel_{false};
};

TEST_F(HistoryExportTest, EmptyHistoryHoldsOnlyTheDocument) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto in = input(true);
  in.progress = [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); };
  auto n = write_history_export(std::move(in));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, (ExportWritten{0, 0}));
  const auto back = read_back(stage_ / "export.zip", dir_.path());
  // Method 8 is deflate, and 69 is the length in bytes of the document expected on the next line.
  // No folder or file entry appears although files are included.
  EXPECT_EQ(json::to_json(at(back, "entries")).value(), R"([["history.json",8,[1980,1,1,0,0,0],69]])");
  EXPECT_EQ(str(at(back, "history")), R"({"format":"zorvane-history","version":1,"exportedAt":1234,"items":[]})");
  EXPECT_TRUE(seen.empty());
}

TEST_F(HistoryExportTest, EntriesNamesAndDocumentOfAMixedHistory) {
  store::ClipCapture rich = store::testing::text_capture("<b>bold</b>", 1'000, "editor");
  rich.html = "<b>bold</b>";
  rich.rtf = std::vector<std::uint8_t>{'{', '\\', 'r', 't', 'f', '1', '}'};
  const std::string text = ingest(rich);
  const std::string pinned = store::testing::captured_id(*store_, "pinned one", 2'000);
  // The pin sets "favorite" to true, but its time of 2500 must not leak into "lastUsedAt", which
  // stays 2000.
  ASSERT_TRUE(store_->set_pinned(pinned, true, 2'500));
  const std::string image = image_item(3'000, 1);
  fs::create_directories(src_ / "one");
  fs::create_directories(src_ / "two" / "inner");
  std::ofstream(src_ / "one" / "a.txt") << "lower";
  std::ofstream(src_ / "two" / "A.txt") << "upper";
  std::ofstream(src_ / "two" / "inner" / "x.txt") << "x";
  // No `link` entry is in the expected names below: a symbolic link in a copied folder is neither
  // followed nor stored.
  fs::create_symlink("/etc/hostname", src_ / "two" / "link");
  // `a.txt` and `A.txt` come from different folders but land in the same one, so the second is
  // expected as `A 2.txt`. The copy inside `two` keeps its name, as nothing clashes with it there.
  const std::string files = files_item({src_ / "one" / "a.txt", src_ / "two" / "A.txt", src_ / "two"}, 4'000);
  const std::string other = store::testing::captured_id(*store_, "from the laptop", 5'000);
  // Makes a locally captured item look received from the device that `remote_name` knows, so its
  // "deviceName" is "Laptop".
  exec("UPDATE items SET origin = 1, device_id = '01J0000000000000000000OTHR' WHERE id = ?1", other);
  const std::string elsewhere = image_item(6'000, 2);
  // With no `blob_path` there is no picture to copy: the item stays in the document, but without
  // an "image" key and without an entry under `images/`. Its device id is unknown, so "deviceName"
  // is null.
  exec("UPDATE items SET origin = 1, blob_path = NULL, device_id = '01J0000000000000000000NONE' WHERE id = ?1",
       elsewhere);

  for (const bool include : {true, false}) {
    SCOPED_TRACE(include);
    // Each pass can then only read an archive it wrote itself. On the first pass there is nothing
    // to remove, which is not an error.
    fs::remove(stage_ / "export.zip");
    auto n = write_history_export(input(include));
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, (ExportWritten{6, 0}));
    const auto back = read_back(stage_ / "export.zip", dir_.path());
    EXPECT_TRUE(at(back, "bad").is_null());
    const std::vector<std::string> names = entry_names(back);
    for (const auto& e : arr(at(back, "entries"))) {
      EXPECT_EQ(arr(e)[1].as_u64(), 8u) << str(arr(e)[0]);
      EXPECT_EQ(json::to_json(arr(e)[2]).value(), "[1980,1,1,0,0,0]");
    }
    std::vector<std::string> want{"images/" + image + ".png"};
    if (include) {
      // The names are compared in order: the item's own folder, then its paths as captured, each
      // folder before its contents. `A.txt` must precede `inner/`, although directory iteration
      // promises no order.
      for (std::string s : {"/", "/a.txt", "/A 2.txt", "/two/", "/two/A.txt", "/two/inner/", "/two/inner/x.txt"}) {
        want.push_back("files/" + files + s);
      }
    }
    want.push_back("history.json");
    EXPECT_EQ(names, want);

    // The "path" key exists only when the files were copied; without them the file item still
    // lists its names.
    const std::string dir_path = include ? R"(,"path":"files/)" + files + R"(/a.txt")" : "";
    const std::string doc = str(at(back, "history"));
    const std::string local = "\"deviceId\":\"" + store_->local_device().id + "\",\"deviceName\":\"" +
                              store_->local_device().name + "\",\"thisDevice\":true";
    // The whole document is compared as one text, so key order counts. An unknown source app is
    // written as null, while absent html, rtf, image and path keys are left out.
    const std::string items[] = {
        R"({"id":")" + text + R"(","kind":"text","category":"text","createdAt":1000,"lastUsedAt":1000,)"
            R"("sourceApp":"editor","sourceAppName":null,)" + local +
            R"(,"favorite":false,"text":"<b>bold</b>","html":"<b>bold</b>","rtf":"e1xydGYxfQ=="})",
        R"({"id":")" + pinned + R"(","kind":"text","category":"text","createdAt":2000,"lastUsedAt":2000,)"
            R"("sourceApp":null,"sourceAppName":null,)" + local + R"(,"favorite":true,"text":"pinned one"})",
        R"({"id":")" + image + R"(","kind":"image","category":"image","createdAt":3000,"lastUsedAt":3000,)"
            R"("sourceApp":null,"sourceAppName":null,)" + local + R"(,"favorite":false,"image":"images/)" + image +
            R"(.png"})",
        R"({"id":")" + files + R"(","kind":"file","category":"file","createdAt":4000,"lastUsedAt":4000,)"
            R"("sourceApp":null,"sourceAppName":null,)" + local + R"(,"favorite":false,"files":[{"name":"a.txt",)"
            R"("isDir":false)" + dir_path + "},{\"name\":\"A.txt\",\"isDir\":false" +
            (include ? R"(,"path":"files/)" + files + R"(/A 2.txt")" : std::string()) +
            "},{\"name\":\"two\",\"isDir\":true" +
            (include ? R"(,"path":"files/)" + files + R"(/two")" : std::string()) + "}]}",
        R"({"id":")" + other + R"(","kind":"text","category":"text","createdAt":5000,"lastUsedAt":5000,)"
            R"("sourceApp":null,"sourceAppName":null,"deviceId":"01J0000000000000000000OTHR","deviceName":"Laptop",)"
            R"("thisDevice":false,"favorite":false,"text":"from the laptop"})",
        R"({"id":")" + elsewhere + R"(","kind":"image","category":"image","createdAt":6000,"lastUsedAt":6000,)"
            R"("sourceApp":null,"sourceAppName":null,"deviceId":"01J0000000000000000000NONE","deviceName":null,)"
            R"("thisDevice":false,"favorite":false})",
    };
    std::string want_doc = R"({"format":"zorvane-history","version":1,"exportedAt":1234,"items":[)";
    for (std::size_t i = 0; i < std::size(items); ++i) want_doc += (i ? "," : "") + items[i];
    want_doc += "]}";
    EXPECT_EQ(doc, want_doc);
  }
}

// One page of the history overwritten: the export steps over what it held and writes every item
// whose text reads from either place: its body row, or its preview when that holds the whole text
// (also when the item's row of `items` cannot be read, its text then read from its body alone). The
// result says how many items could not be read.
class DamagedHistoryExportTest : public HistoryExportTest,
                                 public ::testing::WithParamInterface<store::testing::DamagedPage> {};

TEST_P(DamagedHistoryExportTest, EveryItemWhoseTextReadsIsExportedAndTheRestCounted) {
  constexpr int kItems = 600;
  std::map<std::string, std::string> texts;  // by id
  for (int k = 1; k <= kItems; ++k) {
    // Every tenth text is longer than its preview.
    const std::string text = "item number " + std::to_string(k) + (k % 10 == 0 ? ": " + std::string(300, 'x') : "");
    texts[store::testing::captured_id(*store_, text, 1000 + k)] = text;
  }
  const auto page = store::testing::page_to_damage(*store_, GetParam());
  ASSERT_TRUE(page.has_value());
  // The store must be closed before its file is overwritten, and reopened afterwards so that it
  // reads the damaged page from disk.
  store_.reset();  // closed, its log checkpointed into the file
  ASSERT_TRUE(store::testing::overwrite_page(dir_.path() / "data" / std::string(store::kDatabaseFileName), *page));
  store_ = store::testing::open_test_store(dir_.path() / "data");
  ASSERT_NE(store_, nullptr);

  // Which texts read, row by row: from the body, else from a whole preview.
  std::vector<std::string> expected;
  {
    auto conn = zorvane::store::StoreAccess::read(*store_);
    // A failed query and a query without a text both give none, so damage is treated like a
    // missing row.
    const auto text_of = [&](std::string_view sql, int rowid) -> std::optional<std::string> {
      auto t = conn->query_row(sql, [](const store::sql::Statement& r) { return r.get_text(0); }, rowid);
      return t && *t ? std::optional<std::string>(**t) : std::nullopt;
    };
    for (int rowid = 1; rowid <= kItems; ++rowid) {
      auto text = text_of("SELECT text FROM item_bodies WHERE item_rowid = ?1", rowid);
      if (!text) {
        auto preview = text_of("SELECT preview FROM items WHERE rowid = ?1", rowid);
        // A preview of 200 bytes or more is taken as cut. "item number 7" has 13 bytes and can
        // stand in for its body; item 10 has 316 and is lost once its body cannot be read.
        if (preview && preview->size() < 200) text = preview;
      }
      if (text) expected.push_back(*text);
    }
  }
  ASSERT_FALSE(expected.empty());

  auto n = write_history_export(input(false));
  ASSERT_TRUE(n) << n.error().text;
  // The two counts must add up to 600: with 590 readable texts the result is {590, 10}.
  EXPECT_EQ(*n, (ExportWritten{expected.size(), kItems - expected.size()}));
  const auto back = read_back(stage_ / "export.zip", dir_.path());
  auto doc = json::parse(str(at(back, "history")));
  ASSERT_TRUE(doc);
  std::vector<std::string> exported;
  std::vector<std::string> wrong_ids;
  for (const auto& item : arr(at(*doc, "items"))) {
    exported.push_back(str(at(item, "text")));
    // An item read from its body alone has the id the index of ids holds for it.
    if (texts[str(at(item, "id"))] != exported.back()) wrong_ids.push_back(str(at(item, "id")));
  }
  // Only the set of texts is compared here; the pairing of id and text was checked in the loop.
  std::sort(exported.begin(), exported.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exported, expected);
  EXPECT_TRUE(wrong_ids.empty()) << json::to_json(wrong_ids).value_or("");
}

// The name function gives each instance its suffix, which must be unique and a valid part of a
// test name.
INSTANTIATE_TEST_SUITE_P(EachDamagedPage, DamagedHistoryExportTest, ::testing::ValuesIn(store::testing::kDamagedPages),
                         [](const auto& info) { return std::string(store::testing::damaged_page_name(info.param)); });

TEST_F(HistoryExportTest, TheStageFolderIsNeverCopied) {
  // The stage inside the copied folder, as when the user exports a file item of the Downloads folder.
  const fs::path downloads = src_ / "Downloads";
  // Set before `input` is called, since that derives both output paths from `stage_`.
  stage_ = downloads / ".stage";
  fs::create_directories(stage_);
  std::ofstream(downloads / "keep.txt") << "k";
  const std::string files = files_item({downloads}, 1'000);
  auto n = write_history_export(input(true));
  ASSERT_TRUE(n) << n.error().text;
  const std::vector<std::string> names = entry_names(read_back(stage_ / "export.zip", dir_.path()));
  // Without the exclusion `.stage` would show up here, and the export would be copying its own
  // growing archive into itself.
  EXPECT_EQ(names, (std::vector<std::string>{"files/" + files + "/", "files/" + files + "/Downloads/",
                                             "files/" + files + "/Downloads/keep.txt", "history.json"}));
}

TEST_F(HistoryExportTest, ProgressIsThrottledAndNeverAboveItsTotal) {
  for (int i = 0; i < 450; ++i) (void)store::testing::captured_id(*store_, "item " + std::to_string(i), 1'000 + i);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto in = input(false);
  in.total = 10;  // a count taken before more items arrived
  // One second in the past makes the first report due at once, so it is {1, 10} at the first item.
  // Later reports depend on timing, so only their relation is checked: past item 10 the total has
  // to grow with `done`.
  in.last_progress = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  in.progress = [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); };
  auto n = write_history_export(std::move(in));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->items, 450u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>{1, 10}));
  for (const auto& [d, t] : seen) EXPECT_LE(d, t);
}

TEST_F(HistoryExportTest, CancelInALargeFileStopsBeforeTheNextChunk) {
  const fs::path big = src_ / "big.bin";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, 1ull << 30);  // sparse: no disk is used
  (void)files_item({big}, 1'000);
  std::optional<tl::expected<ExportWritten, ExportStop>> got;
  // No ASSERT may return between this line and the join, because destroying a thread that was not
  // joined ends the process. `got` is read only after the join.
  std::thread writer([&] { got = write_history_export(input(true)); });
  // Wait until the copy is under way, then cancel.
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    // The archive may not exist yet. `file_size` then sets `ec` and returns the largest possible
    // value, so the size test alone would end the wait too early. The wait gives up after 2000
    // rounds of 5 ms, about 10 seconds.
    if (fs::file_size(stage_ / "export.zip", ec) > 4096 && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel_ = true;
  writer.join();
  ASSERT_TRUE(got);
  // A success here would mean that the whole file was copied without the flag being noticed.
  ASSERT_FALSE(*got);
  EXPECT_TRUE((*got).error().cancelled);
}

// Whether the archive ends with the ZIP64 end record and its locator, and how many entries an
// independent reader finds (reading each one back).
constexpr const char* kZip64Reader = R"(
import sys, zipfile
data = open(sys.argv[1], "rb").read()
z = zipfile.ZipFile(sys.argv[1])
print(len(z.infolist()), b"PK\x06\x06" in data[-200:] and b"PK\x06\x07" in data[-100:], z.testzip())
)";

// Returns the script's line: the entry count, whether both ZIP64 signatures stand near the end of
// the file, and the first corrupt entry or None. If the script fails, its partial or empty output
// simply does not match.
std::string zip64_summary(const fs::path& archive, const fs::path& dir) {
  const fs::path script = dir / "zip64.py";
  std::ofstream(script) << kZip64Reader;
  const std::string cmd = "python3 '" + script.string() + "' '" + archive.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[256];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (p) ::pclose(p);
  return text;
}

// One file item whose folder holds `files` files gives files + 3 entries: its two folder entries,
// the files and "history.json".
class HistoryExportEntryCount : public HistoryExportTest {
 protected:
  // `entries` must be at least 3; 65,536 entries need 65,533 files.
  std::string export_entries(int entries) {
    const fs::path folder = src_ / "many";
    fs::create_directories(folder);
    // Each stream closes at the end of its statement, so thousands of files never use up the open
    // file limit.
    for (int i = 0; i < entries - 3; ++i) std::ofstream(folder / std::to_string(i)) << i;
    (void)files_item({folder}, 1'000);
    auto n = write_history_export(input(true));
    EXPECT_TRUE(n) << n.error().text;
    return zip64_summary(stage_ / "export.zip", dir_.path());
  }
};

// The ZIP library alone leaves the classic end record's counts at 65,535 here, and readers that
// trust them lose entries.
TEST_F(HistoryExportEntryCount, MoreThan65535EntriesGetTheZip64EndRecord) {
  // 65,536 is the first count that a 16-bit field cannot hold.
  EXPECT_EQ(export_entries(65'536), "65536 True None\n");
}

TEST(ExportZip64, AnEntryNeedsItOnceItsSizeNoLongerFitsThirtyTwoBits) {
  // The limit is tested on both sides: 0xFFFFFFFE still fits, while 0xFFFFFFFF fits in 32 bits but
  // is reserved as the marker.
  const std::pair<std::uint64_t, bool> cases[] = {
      {0, false}, {0xFFFFFFFEull, false}, {0xFFFFFFFFull, true}, {5ull << 30, true}};
  for (const auto& [size, want] : cases) EXPECT_EQ(entry_needs_zip64(size), want) << size;
}

TEST(ExportNames, UniqueInSetComparesLowerCase) {
  std::set<std::string> used;
  const char* in[] = {"a.txt", "A.txt", "a 2.TXT", "Ärger", "ärger", ".env", ".ENV"};
  // `used` grows from name to name, so order matters. "A 2.txt" is taken by the second name, so "a
  // 2.TXT" clashes with it and gets a suffix of its own, "a 2 2.TXT". Lower case covers letters
  // beyond ASCII, as "ärger" shows. A leading dot starts no extension, so ".ENV" gets its number
  // at the end.
  const char* want[] = {"a.txt", "A 2.txt", "a 2 2.TXT", "Ärger", "ärger 2", ".env", ".ENV 2"};
  for (std::size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(unique_name_in_set(used, in[i]), want[i]) << in[i];
  // One byte fills two of the four characters, so two padding signs follow.
  EXPECT_EQ(rtf_to_base64(std::vector<std::uint8_t>{'a'}), "YQ==");
}

}  // namespace
}  // namespace zorvane::desktop
