/*
 * Runs the clipboard writers against an in-memory clipboard and compares what it recorded: the
 * entries and their order, the refusals, and the pauses of a busy clipboard. Each table row gets a
 * fresh MemoryClipboard, so registered formats, injected failures and recorded writes do not carry
 * over to the next row. Recorded entries hold numeric format identifiers, which are turned back
 * into names before the comparison, so a mismatch shows a format name and a size.
 */
#include "platform/clipboard_write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/formats.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/readers.hpp"

namespace zorvane::platform {
namespace {

using namespace std::chrono_literals;

Bytes dword(std::uint32_t v) { return MemoryClipboard::dword_block(v); }

// The entries a write is expected to leave, by format name ("#13" for a numbered format).
struct Expected {
  std::string format;
  Bytes data;
};

// Finds each name by registering it again on the same clipboard and comparing identifiers, which
// works because one name always gives the same identifier. An entry that matches no name keeps its
// number, so format 13 comes out as "#13". A newly written registered format must be added to this
// list, or it shows up as a number.
std::vector<Expected> named(MemoryClipboard& cb, const std::vector<ClipboardEntry>& entries) {
  std::vector<Expected> out;
  const std::vector<std::string> names = {"Zorvane.Internal", "ExcludeClipboardContentFromMonitorProcessing",
                                          "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard",
                                          "HTML Format", "Rich Text Format", "PNG", "Preferred DropEffect"};
  for (const auto& e : entries) {
    std::string name = "#" + std::to_string(e.format);
    for (const auto& n : names) {
      if (cb.register_format(n) == e.format) name = n;
    }
    out.push_back({name, e.data});
  }
  return out;
}

// The vector comparison in EXPECT_EQ needs this operator, and GoogleTest finds PrintTo by
// argument-dependent lookup, so both must stay in the namespace of Expected.
bool operator==(const Expected& a, const Expected& b) { return a.format == b.format && a.data == b.data; }
void PrintTo(const Expected& e, std::ostream* os) { *os << e.format << "(" << e.data.size() << " bytes)"; }

struct WriteCase {
  const char* name;
  ClipboardPayload payload;
  // True sends the row through write_clipboard, which takes the flag; the payload must then be a
  // TextPayload, or std::get throws.
  bool exclude;
  std::vector<Expected> expected;
};

TEST(WriteClipboard, WritesTheEntriesInOrder) {
  const Bytes png = {0x89, 'P', 'N', 'G'};
  const Bytes rtf = {'{', '\\', 'r', 't', 'f', '}'};
  // The RTF entry is expected one byte longer than the input, with its terminating NUL.
  const Bytes rtf_nul = {'{', '\\', 'r', 't', 'f', '}', 0};
  // Image and file rows expect the zero CanUploadToCloudClipboard entry although `exclude` is
  // false; text rows expect it only when `exclude` is true.
  const std::vector<WriteCase> cases = {
      {"text with both rich forms",
       TextPayload{"hi", false, CapturedRich{"<b>hi</b>", rtf}},
       false,
       {{"Zorvane.Internal", {1}},
        {"#13", encode_clipboard_text("hi")},
        {"HTML Format", build_cf_html("<b>hi</b>")},
        {"Rich Text Format", rtf_nul}}},
      {"plain drops the rich forms", TextPayload{"hi", true, CapturedRich{"<b>hi</b>", rtf}}, false,
       {{"Zorvane.Internal", {1}}, {"#13", encode_clipboard_text("hi")}}},
      {"empty text keeps its 0 unit, empty rich forms are not written",
       TextPayload{"", false, CapturedRich{"", Bytes{}}},
       false,
       {{"Zorvane.Internal", {1}}, {"#13", {0, 0}}}},
      {"exclusion formats for a secret",
       TextPayload{"code", false, std::nullopt},
       true,
       {{"Zorvane.Internal", {1}},
        {"ExcludeClipboardContentFromMonitorProcessing", {0}},
        {"CanIncludeInClipboardHistory", dword(0)},
        {"CanUploadToCloudClipboard", dword(0)},
        {"#13", encode_clipboard_text("code")}}},
      {"opaque image: no 24-bit bitmap",
       ImagePayload{png, Bytes{5}, std::nullopt},
       false,
       {{"Zorvane.Internal", {1}}, {"CanUploadToCloudClipboard", dword(0)}, {"PNG", png}, {"#17", {5}}}},
      {"translucent image: the 24-bit bitmap follows",
       ImagePayload{png, Bytes{5}, Bytes{8}},
       false,
       {{"Zorvane.Internal", {1}},
        {"CanUploadToCloudClipboard", dword(0)},
        {"PNG", png},
        {"#17", {5}},
        {"#8", {8}}}},
      {"file list: drop effect before the list",
       FilesPayload{{"/tmp/a.txt"}},
       false,
       {{"Zorvane.Internal", {1}},
        {"CanUploadToCloudClipboard", dword(0)},
        {"Preferred DropEffect", dword(1)},
        {"#15", *build_hdrop(std::vector<std::string>{"/tmp/a.txt"})}}},
  };
  for (const auto& c : cases) {
    MemoryClipboard cb;
    tl::expected<void, PlatformError> r;
    if (c.exclude) {
      const auto& t = std::get<TextPayload>(c.payload);
      r = write_clipboard(cb, t.text, true, t.rich);
    } else {
      r = write_clipboard_payload(cb, c.payload);
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const auto writes = cb.writes();
    // All formats must arrive in one write, because a second write would replace the content of
    // the first.
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(named(cb, writes[0].entries), c.expected) << c.name;
  }
}

TEST(WriteClipboard, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<tl::expected<void, PlatformError>(MemoryClipboard&)> write;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty file list", [](MemoryClipboard& cb) { return write_media_clipboard(cb, FilesPayload{}); },
       "clipboard error: invalid DROPFILES"},
      {"text through the media writer",
       [](MemoryClipboard& cb) { return write_media_clipboard(cb, TextPayload{"x"}); },
       "clipboard error: invalid clipboard format"},
      {"marker registration failed",
       [](MemoryClipboard& cb) {
         // A failed registration yields format 0, which the writer refuses before it touches the
         // content.
         cb.fail_registration("Zorvane.Internal");
         return write_clipboard(cb, "x", false, std::nullopt);
       },
       "clipboard error: invalid clipboard format"},
      {"empty PNG", [](MemoryClipboard& cb) { return write_media_clipboard(cb, ImagePayload{}); },
       "clipboard error: invalid clipboard format"},
      {"the write itself fails",
       [](MemoryClipboard& cb) {
         cb.fail_next_write(PlatformError::clipboard("BadAlloc"));
         return write_clipboard(cb, "x", false, std::nullopt);
       },
       "clipboard error: BadAlloc"},
  };
  for (const auto& c : cases) {
    MemoryClipboard cb;
    const auto r = c.write(cb);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(cb.writes().empty()) << c.name;
  }
}

// With 3 busy attempts the pauses are 10, 20 and 40 ms and the fourth attempt writes. With 6 the
// last failure ends the call without another pause, so five pauses go with six attempts.
TEST(WriteClipboard, BusyClipboardIsRetriedWithGrowingPauses) {
  struct Case {
    unsigned busy;
    bool ok;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {0, true, {}},
      {3, true, {10ms, 20ms, 40ms}},
      {5, true, {10ms, 20ms, 40ms, 80ms, 160ms}},
      {6, false, {10ms, 20ms, 40ms, 80ms, 160ms}},
  };
  for (const auto& c : cases) {
    MemoryClipboard cb;
    cb.fail_next_opens(c.busy);
    std::vector<std::chrono::milliseconds> sleeps;
    WriteOptions options;
    // Recording the pauses instead of sleeping keeps the test fast; the full series would take 310
    // ms.
    options.sleep = [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
    const auto r = write_clipboard(cb, "x", false, std::nullopt, options);
    EXPECT_EQ(r.has_value(), c.ok) << c.busy;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "clipboard error: OpenClipboard failed after 5 retries");
    }
    EXPECT_EQ(sleeps, c.sleeps) << c.busy;
    // The attempts are the busy ones plus the successful one, capped at six: 3 busy give 4, 6 busy
    // give 6 and not 7.
    EXPECT_EQ(cb.open_calls(), std::min(c.busy + 1, 6u)) << c.busy;
    EXPECT_EQ(cb.writes().size(), c.ok ? 1u : 0u) << c.busy;
  }
}

}  // namespace
}  // namespace zorvane::platform
