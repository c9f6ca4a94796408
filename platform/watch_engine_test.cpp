/*
 * Drives the engine on the test thread against an in-memory clipboard and a hand-moved clock, so
 * the expected times are exact to the millisecond. In the fixture, `copy` replaces the clipboard
 * contents and then delivers the notice, and `run_until` moves the clock from one due time to the
 * next, firing the timer by hand. Captures come back through the callback into a vector, while
 * skips are seen as log lines, which `log.take()` hands out and clears. `start` has to run before
 * `copy` or `run_until`, since both use the engine it creates. A helper thread appears just where
 * a settings update must hold the filter's lock during a capture.
 */
#include "platform/watch_engine.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "platform/formats.hpp"
#include "platform/memory/log_capture.hpp"
#include "platform/memory/manual_clock.hpp"
#include "platform/memory/memory_clipboard.hpp"

namespace zorvane::platform {
namespace {

using Entry = MemoryClipboard::Entry;
using Lines = std::vector<std::string>;

// Window id 0 is kept free, because the tests pass it as the owner to mean that the clipboard has
// none.
constexpr WindowId kAppA = 1;
constexpr WindowId kAppB = 2;

class Engine : public ::testing::Test {
 protected:
  // The engine registers these same names for itself when it is created. The tests rely on a name
  // giving the same id both times; otherwise an entry stored here under `internal_id` would not be
  // seen as marked.
  Engine() {
    clipboard.add_window(kAppA, {100, "/usr/bin/appa", "A", true});
    clipboard.add_window(kAppB, {200, "/opt/b/appb", "B", true});
    png_id = clipboard.register_format("PNG");
    html_id = clipboard.register_format("HTML Format");
    rtf_id = clipboard.register_format("Rich Text Format");
    internal_id = clipboard.register_format("Zorvane.Internal");
    remote_id = clipboard.register_format("dyn.com.rustdesk.owner");
    exclude_id = clipboard.register_format("ExcludeClipboardContentFromMonitorProcessing");
    viewer_ignore_id = clipboard.register_format("Clipboard Viewer Ignore");
    can_include_id = clipboard.register_format("CanIncludeInClipboardHistory");
    can_upload_id = clipboard.register_format("CanUploadToCloudClipboard");
    drop_effect_id = clipboard.register_format("Preferred DropEffect");
  }

  // Kept apart from the constructor so that a test can fill the clipboard or set hooks first: the
  // engine takes the sequence number it finds here as dealt with. The name lookup knows just
  // "appa", so a capture from "appb" shows what happens when no display name is found.
  void start() {
    engine = std::make_unique<WatchEngine>(
        clipboard, clock, filter, [this](ClipboardCapture c) { captures.push_back(std::move(c)); },
        [](std::string_view app) -> std::optional<std::string> {
          if (app == "appa") return "App A";
          return std::nullopt;
        });
  }

  // A program writes the clipboard; the notice arrives as the listener would deliver it.
  void copy(std::vector<Entry> entries, WindowId owner = kAppA) {
    // The contents must change before the notice goes out. A notice that finds the sequence number
    // already dealt with starts nothing, so the other order would lose the copy.
    clipboard.set_contents(std::move(entries), owner);
    engine->on_clipboard_message(false);
  }
  void copy_text(std::string_view text, WindowId owner = kAppA) {
    copy({{kFormatUnicodeText, MemoryClipboard::unicode_text_block(text)}}, owner);
  }

  // Moves the clock to watcher millisecond `t`, firing the timer each time it falls due.
  void run_until(std::uint64_t t) {
    // The due time is read afresh on each round because a failed attempt arms the timer again.
    // With five failed opens, one call up to 1,400 fires at 100, 150, 250, 450, 800 and 1,400. The
    // clock is put exactly on each due time, and the unsigned subtraction requires that time not
    // to lie in the past.
    while (const auto due = engine->timer_due_ms()) {
      if (*due > t) break;
      clock.advance_ms(*due - engine->now_ms());
      engine->capture_clipboard();
    }
    // Covers the stretch after the last firing. The test guards the unsigned subtraction, so a `t`
    // that has already passed leaves the clock alone instead of wrapping into a huge step.
    if (t > engine->now_ms()) clock.advance_ms(t - engine->now_ms());
  }

  // Image and file captures are passed over, so the length of this list is the number of text
  // captures, not of all captures.
  [[nodiscard]] std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : captures) {
      if (const auto* t = std::get_if<CapturePayload::Text>(&c.payload.value)) out.push_back(t->text);
    }
    return out;
  }

  // The engine keeps references to the clipboard and the clock, so both are declared before it and
  // are destroyed after it.
  MemoryClipboard clipboard;
  ManualClock clock;
  // Shared with the engine, so a `replace` in a test takes effect on the running engine without
  // creating it again.
  std::shared_ptr<SharedCaptureFilter> filter = std::make_shared<SharedCaptureFilter>();
  LogCapture log;
  std::vector<ClipboardCapture> captures;
  std::unique_ptr<WatchEngine> engine;
  FormatId png_id, html_id, rtf_id, internal_id, remote_id, exclude_id, viewer_ignore_id,
      can_include_id, can_upload_id, drop_effect_id;
};

Bytes png_1x1() {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
             0,    0,   0,   1,   0,    0,    0,    1};
  // Zero padding brings the block to 40 bytes, with no image data behind the header. That is
  // enough here, because the engine hands the bytes over as they are and a test compares them
  // whole.
  b.resize(40, 0);
  return b;
}

TEST_F(Engine, ContentPresentAtStartIsNeverCaptured) {
  clipboard.set_contents({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("old")}}, kAppA);
  start();
  engine->on_clipboard_message(false);
  engine->on_clipboard_message(true);
  run_until(2'000);
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(engine->pending(), WatchEngine::Pending::Idle);
  EXPECT_EQ(engine->timer_due_ms(), std::nullopt);
  // The unchanged sequence number is enough to turn away both the plain notice and the flush, so
  // the clipboard is not even opened.
  EXPECT_EQ(clipboard.open_calls(), 0u);
}

TEST_F(Engine, TextCaptureCarriesSourceTimeAndName) {
  start();
  copy_text("hello\n");
  // The notice came at 0 and a change settles for 100 ms, so nothing may be captured at 99 and the
  // capture must be there at 100.
  EXPECT_EQ(engine->timer_due_ms(), 100u);
  run_until(99);
  EXPECT_TRUE(captures.empty());
  run_until(100);
  ASSERT_EQ(captures.size(), 1u);
  const ClipboardCapture& c = captures[0];
  EXPECT_EQ(std::get<CapturePayload::Text>(c.payload.value).text, "hello\n");
  EXPECT_EQ(c.source_app, "appa");
  EXPECT_EQ(c.source_app_name, "App A");
  // The trailing 100 is the settling time: the stamp is taken when the capture is made, not when
  // the notice arrives.
  EXPECT_EQ(c.captured_at, 1'700'000'000'100u);
  EXPECT_TRUE(c.can_upload);
  EXPECT_EQ(c.rich, std::nullopt);
  EXPECT_EQ(engine->pending(), WatchEngine::Pending::Idle);
  EXPECT_EQ(engine->last_seq(), clipboard.sequence_number());
  EXPECT_EQ(engine->timer_due_ms(), std::nullopt);
  EXPECT_FALSE(clipboard.is_open());
  EXPECT_TRUE(log.take().empty());
}

TEST_F(Engine, SourceFallsBackToTheForegroundWindow) {
  start();
  clipboard.set_foreground(kAppB);
  copy_text("x", 0);
  copy_text("y", 77);  // an owner whose process is unknown
  run_until(1'000);
  // Neither owner can be resolved, so both copies take "appb" from the foreground window. Having
  // the same source, they merge into one pending change instead of the second superseding the
  // first.
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].source_app, "appb");
  EXPECT_EQ(captures[0].source_app_name, std::nullopt);
}

// The application is the owner's, else the foreground window's; this program is the source only
// as the owner (a copy made in its windows), never as the window in front of another's copy, so
// with no other the source stays unknown. The title is that of the foreground
// window, shown, of the source's own process: toolkits own the clipboard with a hidden helper
// window named after the program, whose title is never taken.
TEST_F(Engine, SourceAndTitleComeFromTheShownWindowOfTheSourcesProcessNeverFromOurOwn) {
  // `kGone` is deliberately not added to the clipboard below, so no process can be found for it.
  // `kUntitled` does have a process and lacks just the title.
  constexpr WindowId kOwn = 3, kUntitled = 4, kBadTitle = 5, kHelperA = 6, kHiddenA = 7, kGone = 77;
  clipboard.add_window(kOwn, {MemoryClipboard::kOwnProcessId, "/usr/bin/zorvane", "Zorvane Settings", true});
  clipboard.add_window(kUntitled, {400, "/usr/bin/appc", std::nullopt, true});
  // The byte 0xFF cannot occur in UTF-8. Such a title is dropped on its own, and the capture still
  // carries the application.
  clipboard.add_window(kBadTitle, {500, "/usr/bin/appd", "bad \xff title", true});
  // Both extra windows share process 100 with `kAppA`, so they resolve to the same application.
  // The last field says whether a window is shown, and it is what keeps their titles from being
  // taken.
  clipboard.add_window(kHelperA, {100, "/usr/bin/appa", "appa.py", false});
  clipboard.add_window(kHiddenA, {100, "/usr/bin/appa", "A, hidden", false});
  struct Case {
    const char* name;
    WindowId owner, foreground;
    std::optional<std::string> app, title;
  };
  const Case cases[] = {
      {"the owner's window in front", kAppA, kAppA, "appa", "A"},
      {"a hidden helper owns, its program's window in front", kHelperA, kAppA, "appa", "A"},
      {"a hidden helper owns, another program in front", kHelperA, kAppB, "appa", std::nullopt},
      {"the owner's window, another program in front", kAppA, kAppB, "appa", std::nullopt},
      {"a hidden helper owns, its program's hidden window active", kHelperA, kHiddenA, "appa", std::nullopt},
      {"owner's process gone", kGone, kAppB, "appb", "B"},
      {"owner's process gone, a hidden window active", kGone, kHiddenA, "appa", std::nullopt},
      {"owner's process gone, our window in front", kGone, kOwn, std::nullopt, std::nullopt},
      {"no owner, our window in front", 0, kOwn, std::nullopt, std::nullopt},
      {"our own window owns (a copy made in it)", kOwn, kOwn, "zorvane", "Zorvane Settings"},
      {"our own window owns, another program in front", kOwn, kAppB, "zorvane", std::nullopt},
      {"untitled window", kUntitled, kUntitled, "appc", std::nullopt},
      {"title not UTF-8", kBadTitle, kBadTitle, "appd", std::nullopt},
  };
  start();
  std::uint64_t t = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard.set_foreground(c.foreground);
    copy_text("source " + std::to_string(++n), c.owner);
    run_until(t += 1'000);
    // An assertion that stops the test, because `back()` on an empty vector would be undefined.
    ASSERT_EQ(captures.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(captures.back().source_app, c.app);
    EXPECT_EQ(captures.back().source_title, c.title);
  }
}

// Our own write (the auto clipboard, a paste) names no application, and the copy that follows it at
// once is never merged into it and taken as silent with it: neither one whose owner names no
// application either (its process gone, the window in front being another's) nor one the user
// makes in our own window, which names this program.
TEST_F(Engine, ACopyRightAfterOurOwnWriteIsRecorded) {
  constexpr WindowId kOwn = 3, kGone = 77;
  clipboard.add_window(kOwn, {MemoryClipboard::kOwnProcessId, "/usr/bin/zorvane", std::nullopt});
  clipboard.set_foreground(kAppB);
  struct Case {
    const char* name;
    WindowId next_owner;
    std::optional<std::string> app;
  };
  const Case cases[] = {
      {"an owner whose process is gone", kGone, "appb"},
      {"a copy in our own window", kOwn, "zorvane"},
  };
  start();
  std::uint64_t t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captures.clear();
    // The empty entry under `internal_id` marks this as the program's own write; its presence
    // counts, not its contents.
    copy({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("synced")}, {internal_id, Bytes{}}}, kOwn);
    // 20 ms is well inside the 100 ms of settling, so the own write is still pending when the next
    // copy arrives. Merging the two would make the user's copy silent and lose it.
    run_until(t += 20);
    copy_text(std::string("next, ") + c.name, c.next_owner);
    run_until(t += 1'000);
    EXPECT_EQ(texts(), (std::vector<std::string>{std::string("next, ") + c.name}));
    if (!captures.empty()) {
      EXPECT_EQ(captures[0].source_app, c.app);
    }
  }
}

// Each notice restarts the 100 ms: the due time goes from 100 to 160 and then to 220. The contents
// are read at the capture, not at the notice, which is why just "abc" comes out.
TEST_F(Engine, BurstFromOneSourceGivesOneCaptureOfTheFinalContent) {
  start();
  copy_text("a");
  run_until(60);
  copy_text("ab");
  run_until(120);
  copy_text("abc");
  run_until(219);
  EXPECT_TRUE(captures.empty());
  run_until(220);
  EXPECT_EQ(texts(), (std::vector<std::string>{"abc"}));
}

// Notices every 50 ms would push the settling time ahead without end, so a second limit counts 450
// ms from the first one. After the notice at 400, settling alone would give 500, and the earlier
// time of 450 wins.
TEST_F(Engine, ContinuousChangesAreCapturedAt450ms) {
  start();
  for (std::uint64_t t = 0; t <= 400; t += 50) {
    run_until(t);
    copy_text("v" + std::to_string(t));
  }
  run_until(449);
  EXPECT_TRUE(captures.empty());
  run_until(450);
  EXPECT_EQ(texts(), (std::vector<std::string>{"v400"}));
}

// A's text has already been overwritten when B's notice comes, so it cannot be captured any more.
// Merging the changes would risk giving B's text A's source, so the old change is closed with a
// log line and a new one begins.
TEST_F(Engine, ChangeFromAnotherSourceSupersedesThePendingOne) {
  start();
  copy_text("from A", kAppA);
  run_until(50);
  copy_text("from B", kAppB);
  EXPECT_EQ(log.take(), (Lines{"capture skipped (superseded)"}));
  run_until(1'000);
  ASSERT_EQ(texts(), (std::vector<std::string>{"from B"}));
  EXPECT_EQ(captures[0].source_app, "appb");
}

TEST_F(Engine, SupersededChangeLogsItsOwnReasonOrNothingWhenSilent) {
  start();
  copy({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("p")}, {exclude_id, Bytes{}}});
  copy_text("b", kAppB);
  // The first change already had a reason to be skipped, and that reason is logged in place of
  // "superseded". A change leaves one line at most.
  EXPECT_EQ(log.take(), (Lines{"capture skipped (exclude_from_monitor)"}));
  // Lets "b" be captured, so that the own write below starts with nothing pending and the copy
  // after it supersedes that write alone.
  run_until(1'000);
  copy({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("own")}, {internal_id, Bytes{}}});
  copy_text("c", kAppB);
  EXPECT_TRUE(log.take().empty());
  run_until(2'000);
  EXPECT_EQ(texts(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(Engine, MarkedAndPausedChangesAreDroppedSilently) {
  start();
  const Bytes text = MemoryClipboard::unicode_text_block("secret");
  copy({{kFormatUnicodeText, text}, {internal_id, Bytes{}}});
  run_until(1'000);
  copy({{kFormatUnicodeText, text}, {remote_id, Bytes{}}});
  run_until(2'000);
  // Noted while paused, resumed before it settles: still dropped.
  filter->replace(CaptureFilter{.paused = true});
  copy_text("while paused");
  filter->replace(CaptureFilter{});
  run_until(3'000);
  EXPECT_TRUE(captures.empty());
  EXPECT_TRUE(log.take().empty());
  // Neither the two marked copies nor the paused one led to an open: a silent change is settled
  // from what was learned at the notice, before any contents are read.
  EXPECT_EQ(clipboard.open_calls(), 0u);
  // Paused between the notice and the capture: dropped before the clipboard is opened.
  copy_text("later");
  filter->replace(CaptureFilter{.paused = true});
  run_until(4'000);
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(clipboard.open_calls(), 0u);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(Engine, PrivacyFormatsAndTheFilterGiveTheirWords) {
  const Bytes text = MemoryClipboard::unicode_text_block("t");
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    CaptureFilter filter;
    std::optional<std::string> line;  // none: captured
  };
  // A history permission that cannot be read counts as a refusal: the two bytes in "history
  // unreadable" are too short for a four-byte DWORD and are not taken as 1. The kind switches look
  // at what would be captured, so with images off a text copy still goes through.
  const std::vector<Case> cases = {
      {"exclude marker", {{kFormatUnicodeText, text}, {exclude_id, Bytes{}}}, {}, "exclude_from_monitor"},
      {"viewer ignore", {{kFormatUnicodeText, text}, {viewer_ignore_id, Bytes{}}}, {}, "viewer_ignore"},
      {"history 0", {{kFormatUnicodeText, text}, {can_include_id, MemoryClipboard::dword_block(0)}}, {},
       "history_denied"},
      {"history unreadable", {{kFormatUnicodeText, text}, {can_include_id, Bytes{1, 0}}}, {}, "history_denied"},
      {"history 1", {{kFormatUnicodeText, text}, {can_include_id, MemoryClipboard::dword_block(1)}}, {},
       std::nullopt},
      {"blacklisted", {{kFormatUnicodeText, text}}, {.blacklist = {"appa"}}, "blacklisted_app"},
      {"built-in excluded", {{kFormatUnicodeText, text}}, {.builtin_excluded = {"appa"}}, "excluded_app"},
      {"images off, image copy", {{png_id, png_1x1()}}, {.record_images = false}, "kind_disabled"},
      {"images off, text copy", {{kFormatUnicodeText, text}}, {.record_images = false}, std::nullopt},
      {"files off", {{kFormatHdrop, *build_hdrop(std::vector<std::string>{"/a"})}}, {.record_files = false},
       "kind_disabled"},
  };
  start();
  std::uint64_t t = 0;
  for (const auto& c : cases) {
    // The filter is set before the copy, so the notice and the later capture both work with it.
    filter->replace(c.filter);
    const std::size_t before = captures.size();
    copy(c.entries);
    // Two of the cases capture the same text "t". Cases lie 1,000 ms apart, beyond the 500 ms of
    // the duplicate-text guard, which would otherwise drop the second one.
    run_until(t += 1'000);
    if (c.line) {
      EXPECT_EQ(log.take(), (Lines{"capture skipped (" + *c.line + ")"})) << c.name;
      EXPECT_EQ(captures.size(), before) << c.name;
    } else {
      EXPECT_TRUE(log.take().empty()) << c.name;
      EXPECT_EQ(captures.size(), before + 1) << c.name;
    }
    EXPECT_FALSE(clipboard.is_open()) << c.name;
  }
}

// The merged change remembers that a history permission was offered. When it is gone at the
// capture, its value can no longer be checked, so the answer is no, although "t2" alone would have
// been captured and the value 1 would have allowed the first copy.
TEST_F(Engine, HistoryFormatSeenAtNoticeAndGoneSinceIsDenied) {
  start();
  copy({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("t")},
        {can_include_id, MemoryClipboard::dword_block(1)}});
  run_until(50);
  copy_text("t2");  // same source, merged; the format is no longer offered
  run_until(1'000);
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(log.take(), (Lines{"capture skipped (history_denied)"}));
}

TEST_F(Engine, SixFailedOpensGiveOneClipboardBusyLineAfter1300ms) {
  start();
  clipboard.fail_next_opens(6);
  copy_text("x");
  // By now the attempts at 100, 150, 250, 450 and 800 have failed. A failure stays unlogged while
  // another try is to come, so one busy spell gives one line.
  run_until(1'399);
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(clipboard.open_calls(), 5u);
  EXPECT_EQ(engine->pending(), WatchEngine::Pending::Retry);
  run_until(1'400);  // first attempt at 100, then 50, 100, 200, 350 and 600 ms later
  EXPECT_EQ(log.take(), (Lines{"capture skipped (clipboard_busy)"}));
  EXPECT_EQ(clipboard.open_calls(), 6u);
  EXPECT_EQ(engine->pending(), WatchEngine::Pending::Idle);
  // Giving up clears the pending change. Without that, a seventh open would show in the count
  // below.
  run_until(5'000);
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(clipboard.open_calls(), 6u);
}

// Five failures are the most a capture survives: the sixth attempt, at 1,400, succeeds. Failures
// that end in a capture leave no line in the log.
TEST_F(Engine, RetrySchedule) {
  start();
  clipboard.fail_next_opens(5);
  copy_text("x");
  std::vector<std::uint64_t> attempts;
  while (captures.empty()) {
    const auto due = engine->timer_due_ms();
    // If the engine gave up, no timer would be armed. The assertion then ends the test instead of
    // reading an empty optional.
    ASSERT_TRUE(due);
    attempts.push_back(*due);
    run_until(*due);
  }
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{100, 150, 250, 450, 800, 1'400}));
  EXPECT_TRUE(log.take().empty());
}

TEST_F(Engine, NoticeDuringRetriesRestartsSettling) {
  start();
  // Fails the attempts at 100 and 150 and no more, so the first attempt after the new notice
  // succeeds.
  clipboard.fail_next_opens(2);
  copy_text("x");
  run_until(150);  // failed at 100 and at 150; next retry at 250
  copy_text("y");  // same source: settling counts from now again
  EXPECT_EQ(engine->timer_due_ms(), 250u);
  run_until(250);
  EXPECT_EQ(texts(), (std::vector<std::string>{"y"}));
}

TEST_F(Engine, ReadFailuresAreRetriedAndLogged) {
  Bytes bitmap(40, 0);
  // Stored low byte first: 0x1F40 is 8,000 and 0x1389 is 5,001, together 40,008,000 pixels. The
  // block itself is just 40 bytes long, so the refusal rests on the size the header declares.
  bitmap[4] = 0x40, bitmap[5] = 0x1F;  // width 8,000
  bitmap[8] = 0x89, bitmap[9] = 0x13;  // height 5,001
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* word;
  };
  // The oversized text is four bytes past 16 MiB, an entry holding `std::nullopt` is a format
  // offered without data, and 19 bytes are one short of the 20-byte DROPFILES header.
  const std::vector<Case> cases = {
      {"text too large", {{kFormatUnicodeText, Bytes(16'777'220, 'a')}}, "text_unavailable"},
      {"text without data", {{kFormatUnicodeText, std::nullopt}}, "text_unavailable"},
      {"bitmap too large", {{kFormatDibV5, bitmap}}, "data_unavailable"},
      {"broken file list", {{kFormatHdrop, Bytes(19, 0)}}, "data_unavailable"},
  };
  start();
  std::uint64_t t = 0;
  for (const auto& c : cases) {
    copy(c.entries);
    // Failed reads follow the same schedule as failed opens: 100 ms of settling, then retries over
    // 1,300 ms. One millisecond before the last attempt the log must still be empty.
    run_until(t + 100 + 1'299);
    EXPECT_TRUE(log.take().empty()) << c.name;
    run_until(t += 100 + 1'300);
    EXPECT_EQ(log.take(), (Lines{std::string("capture skipped (") + c.word + ")"})) << c.name;
    run_until(t += 1'000);
  }
  EXPECT_TRUE(captures.empty());
}

// A payload whose transfer broke off is skipped at once with its word, never retried, and nothing
// of it is handed over; a rich form that broke off only leaves the text without it.
TEST_F(Engine, BrokenTransfersAreSkippedWithoutRetry) {
  const auto text = MemoryClipboard::unicode_text_block("whole text");
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"text", {{kFormatUnicodeText, text, true}}},
      {"image", {{png_id, png_1x1(), true}}},
      {"file list", {{kFormatHdrop, Bytes(64, 0), true}}},
  };
  start();
  std::uint64_t t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned opens = clipboard.open_calls();
    copy(c.entries);
    // 2,000 ms would be enough for the whole retry schedule, so exactly one more open below shows
    // that no retry was made.
    run_until(t += 2'000);
    EXPECT_EQ(log.take(), (Lines{"capture skipped (transfer_incomplete)"}));
    EXPECT_EQ(clipboard.open_calls(), opens + 1);
    EXPECT_EQ(engine->pending(), WatchEngine::Pending::Idle);
  }
  EXPECT_TRUE(captures.empty());

  // The `true` marks the transfer of the HTML alone as broken off. The text arrived whole and is
  // worth keeping, so it is captured without a rich form.
  copy({{kFormatUnicodeText, text}, {html_id, Bytes{'x'}, true}});
  run_until(t += 2'000);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(std::get<CapturePayload::Text>(captures[0].payload.value).text, "whole text");
  EXPECT_EQ(captures[0].rich, std::nullopt);
  EXPECT_TRUE(log.take().empty());
}

// Holds the capture filter's write lock on another thread while the clipboard is open, as a
// settings update racing the capture would.
class FilterWriter {
 public:
  // The thread acts as the other side of a handshake: it takes the filter's lock when `want_`
  // turns true and gives it back when it turns false, reporting through `holding_`. The lock is
  // taken and released on this same thread, as a mutex requires.
  explicit FilterWriter(std::shared_ptr<SharedCaptureFilter> filter)
      : thread_([this, filter] {
          std::unique_lock lock(mutex_);
          for (;;) {
            cv_.wait(lock, [&] { return want_ || quit_; });
            if (quit_) return;
            auto guard = filter->lock_for_write();
            // Set after the lock has been obtained, so `hold` does not return before the filter is
            // really locked.
            holding_ = true;
            cv_.notify_all();
            // This wait ends on `release` and does not look at `quit_`, so a held lock has to be
            // released before the writer is destroyed.
            cv_.wait(lock, [&] { return !want_; });
            // The lock is given up before `holding_` is cleared. In the other order the flag would
            // no longer mean what `release` waits for, a filter that is free again.
            guard.unlock();
            holding_ = false;
            cv_.notify_all();
          }
        }) {}
  ~FilterWriter() {
    {
      // Changing `quit_` under the mutex keeps the thread from testing it, finding it false and
      // then missing the notification as it goes to sleep.
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void hold() { set(true); }
  void release() { set(false); }

 private:
  void set(bool want) {
    std::unique_lock lock(mutex_);
    // Allows a `release` with nothing held. The settings test needs this, since its close hook
    // releases on every close, also after an open that took no hold.
    if (want_ == want) return;
    want_ = want;
    cv_.notify_all();
    // Both sides share one condition variable, so each wait checks its own condition and a wake-up
    // meant for the other side does no harm.
    cv_.wait(lock, [&] { return holding_ == want; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool want_ = false, holding_ = false, quit_ = false;
  // Declared last because members are initialised in this order: the thread starts running at once
  // and uses the mutex, the condition variable and the flags above.
  std::thread thread_;
};

// The writer lets go when the clipboard closes, so an engine that waited for the filter while
// holding the clipboard open would hang here. It has to treat the busy lock as a failed attempt,
// close and retry.
TEST_F(Engine, SettingsWrittenWhileTheClipboardIsOpenGiveSettingsBusy) {
  FilterWriter writer(filter);
  clipboard.on_open([&] { writer.hold(); });
  clipboard.on_close([&] { writer.release(); });
  start();
  copy_text("x");
  run_until(1'400);
  EXPECT_EQ(log.take(), (Lines{"capture skipped (settings_busy)"}));
  EXPECT_TRUE(captures.empty());
  // A writer that lets go before the retry: captured on the next attempt.
  int opens = 0;
  clipboard.on_open([&] {
    if (++opens == 1) writer.hold();
  });
  // Copied at 1,400: the attempt at 1,500 meets the held lock and the retry at 1,550 succeeds,
  // which makes the two opens counted below.
  copy_text("y");
  run_until(2'000);
  EXPECT_EQ(texts(), (std::vector<std::string>{"y"}));
  EXPECT_EQ(opens, 2);
}

TEST_F(Engine, ChangeWhileOpenIsNotedAndCapturedLater) {
  start();
  bool changed = false;
  clipboard.on_open([&] {
    // Changes the contents on the first open alone. A change on every open would have the engine
    // note a new one each time and never reach a capture.
    if (std::exchange(changed, true)) return;
    clipboard.set_contents({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("newer")}}, kAppA);
  });
  copy_text("older");
  // No notice is sent for "newer"; the engine sees the changed sequence number itself once the
  // clipboard is open. It notes the change at 100 and lets it settle anew, hence the due time of
  // 200.
  run_until(100);
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(engine->timer_due_ms(), 200u);
  run_until(200);
  EXPECT_EQ(texts(), (std::vector<std::string>{"newer"}));
  EXPECT_TRUE(log.take().empty());
}

// A clipboard that is not locked while open (an X11 selection) can change between the reads of
// one attempt; the capture must not mix the two copies' forms.
TEST_F(Engine, ChangeDuringTheReadsIsNotedInsteadOfCaptured) {
  struct Case {
    const char* name;
    WindowId newer_owner;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"same source", kAppA, {}},
      {"other source", kAppB, {"capture skipped (superseded)"}},
  };
  start();
  std::uint64_t t = 0;
  for (const auto& c : cases) {
    captures.clear();
    bool changed = false;
    // The close hook runs after the attempt has read the older forms, so the engine must compare
    // the sequence number once more before the hand-over. A check made just on opening would let
    // "older" through.
    clipboard.on_close([&] {
      if (std::exchange(changed, true)) return;
      clipboard.set_contents({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("newer")},
                              {html_id, build_cf_html("<b>newer</b>")}},
                             c.newer_owner);
    });
    copy({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("older")},
          {html_id, build_cf_html("<i>older</i>")}});
    run_until(t += 1'000);
    // The hook refers to `changed`, which ends with this round of the loop, so it is removed
    // before then.
    clipboard.on_close({});
    ASSERT_EQ(texts(), (std::vector<std::string>{"newer"})) << c.name;
    ASSERT_TRUE(captures[0].rich) << c.name;
    EXPECT_EQ(captures[0].rich->html, "<b>newer</b>") << c.name;
    EXPECT_EQ(log.take(), c.lines) << c.name;
  }
}

// The guard works on capture times, 100 ms after each copy, and lets a repeat through from exactly
// 500 ms on. If a dropped repeat renewed the stored time, the drop at 400 would leave the capture
// at 600 just 200 ms behind it, and that one would be dropped too.
TEST_F(Engine, DuplicateTextGuard) {
  start();
  const auto capture_at = [&](std::uint64_t t, std::vector<Entry> entries) {
    run_until(t);
    copy(std::move(entries));
    run_until(t + 100);
  };
  const auto text = [](std::string_view s) {
    return std::vector<Entry>{{kFormatUnicodeText, MemoryClipboard::unicode_text_block(s)}};
  };
  capture_at(0, text("same"));      // stored at 100
  capture_at(300, text("same"));    // 300 ms after: dropped, the guard keeps its time
  capture_at(500, text("same"));    // 500 ms after the stored one: captured, stored at 600
  capture_at(999, text("same"));    // 499 ms after: dropped
  auto no_upload = text("same");
  no_upload.push_back({can_upload_id, MemoryClipboard::dword_block(0)});
  capture_at(1'200, no_upload);     // another upload permission is another key
  auto with_html = no_upload;
  with_html.push_back({html_id, build_cf_html("<b>same</b>")});
  capture_at(1'400, with_html);     // and so is a rich form
  // The four captures are those made at 100, 600, 1,300 and 1,500.
  EXPECT_EQ(captures.size(), 4u);
  EXPECT_FALSE(captures[2].can_upload);
  EXPECT_TRUE(captures[3].rich);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(Engine, BlankTextAndWhatWinsOverWhat) {
  // The last three bytes are U+3000, the ideographic space, so blank text is not limited to ASCII
  // white space.
  const Bytes blank = MemoryClipboard::unicode_text_block(" \t\r\n\xE3\x80\x80");
  const Bytes text = MemoryClipboard::unicode_text_block("words");
  const Bytes list = *build_hdrop(std::vector<std::string>{"/home/u/f.txt"});
  const Bytes html = build_cf_html("<i>words</i>");
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Index 0 is text, 1 an image and 2 a file list.
    std::optional<std::size_t> payload;  // variant index; none: nothing captured
    bool rich = false;
  };
  // Files win over everything; text with a rich form wins over an image; an image wins over plain
  // text. Blank text counts as no text, so it neither hides an image nor gives a capture of its
  // own. Finding nothing usable is no failure and leaves no log line.
  const std::vector<Case> cases = {
      {"blank text alone", {{kFormatUnicodeText, blank}}, std::nullopt},
      {"nothing usable", {{can_upload_id, MemoryClipboard::dword_block(1)}}, std::nullopt},
      {"blank text with an image", {{kFormatUnicodeText, blank}, {png_id, png_1x1()}}, 1},
      {"image with plain text", {{kFormatUnicodeText, text}, {png_id, png_1x1()}}, 1},
      {"image with html text", {{kFormatUnicodeText, text}, {png_id, png_1x1()}, {html_id, html}}, 0, true},
      {"files over everything",
       {{kFormatUnicodeText, text}, {png_id, png_1x1()}, {html_id, html}, {kFormatHdrop, list}}, 2},
      {"image without text", {{kFormatDib, Bytes{}}, {png_id, png_1x1()}}, 1},
  };
  start();
  std::uint64_t t = 0;
  for (const auto& c : cases) {
    const std::size_t before = captures.size();
    copy(c.entries);
    run_until(t += 1'000);
    EXPECT_TRUE(log.take().empty()) << c.name;
    if (!c.payload) {
      EXPECT_EQ(captures.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(captures.size(), before + 1) << c.name;
    EXPECT_EQ(captures.back().payload.value.index(), *c.payload) << c.name;
    EXPECT_EQ(captures.back().rich.has_value(), c.rich) << c.name;
  }
  // The first two cases capture nothing, so `captures` runs two behind the table: index 0 is the
  // blank text with an image, 2 the HTML text and 3 the file list.
  const auto& image = std::get<CapturePayload::Image>(captures[0].payload.value);
  EXPECT_EQ(image.kind, ClipboardImageKind::Png);
  EXPECT_EQ(image.bytes, png_1x1());
  EXPECT_EQ(captures[2].rich, (CapturedRich{"<i>words</i>", std::nullopt}));
  EXPECT_EQ(std::get<CapturePayload::Files>(captures[3].payload.value).paths,
            (std::vector<std::string>{"/home/u/f.txt"}));
}

TEST_F(Engine, CutFilesAreCapturedAsAPlainList) {
  start();
  const Bytes list = *build_hdrop(std::vector<std::string>{"/a", "/b"});
  ::testing::internal::CaptureStderr();
  // A drop effect of 2 means move, which is how cut files are marked, and 1 means copy. Both give
  // the same payload; the cut one also writes a note to standard error.
  copy({{kFormatHdrop, list}, {drop_effect_id, MemoryClipboard::dword_block(2)}});
  run_until(1'000);
  copy({{kFormatHdrop, list}, {drop_effect_id, MemoryClipboard::dword_block(1)}}, kAppB);
  run_until(2'000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorvane: captured cut files as copy references\n");
  ASSERT_EQ(captures.size(), 2u);
  for (const auto& c : captures) {
    EXPECT_EQ(std::get<CapturePayload::Files>(c.payload.value).paths,
              (std::vector<std::string>{"/a", "/b"}));
  }
}

TEST_F(Engine, FlushCapturesAtOnce) {
  start();
  copy_text("pending");
  // The clock has not moved since the copy, so the capture is made inside this call, without
  // waiting for the timer.
  engine->on_clipboard_message(true);
  EXPECT_EQ(texts(), (std::vector<std::string>{"pending"}));
  // A change whose notice has not arrived yet is noted by the flush itself.
  clipboard.set_contents({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("unnoticed")}}, kAppB);
  engine->on_clipboard_message(true);
  EXPECT_EQ(texts(), (std::vector<std::string>{"pending", "unnoticed"}));
  // With nothing pending a flush does nothing.
  engine->on_clipboard_message(true);
  EXPECT_EQ(captures.size(), 2u);
  EXPECT_EQ(engine->timer_due_ms(), std::nullopt);
}

TEST_F(Engine, FailedFormatRegistrationIsNeverAvailable) {
  // A fresh clipboard is needed because the fixture has already registered every name on its own.
  // The failure must be set up before the engine is created, as that is when it registers.
  MemoryClipboard fresh;
  fresh.fail_registration("Zorvane.Internal");
  const FormatId zero_marked = 0;
  fresh.add_window(kAppA, {100, "/usr/bin/appa", std::nullopt});
  std::vector<ClipboardCapture> got;
  WatchEngine e(fresh, clock, filter, [&](ClipboardCapture c) { got.push_back(std::move(c)); });
  // A format that could not be registered has id 0, and this entry offers exactly that id. Asking
  // the clipboard for it would find a match and take "x" for the program's own write, so id 0 has
  // to count as not available.
  fresh.set_contents({{kFormatUnicodeText, MemoryClipboard::unicode_text_block("x")}, {zero_marked, Bytes{}}},
                     kAppA);
  e.on_clipboard_message(true);
  EXPECT_EQ(got.size(), 1u);
}

TEST(TextCaptureDigest, Layout) {
  const auto expect = [](std::vector<std::uint8_t> message) {
    base::Sha256 h;
    h.update(message);
    return h.finish();
  };
  // Thirteen bytes: a 1, the length 2 in eight bytes, "ab", then a single 0 each for the absent
  // HTML and RTF.
  EXPECT_EQ(text_capture_digest("ab", std::nullopt, std::nullopt),
            expect({1, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0, 0}));
  EXPECT_EQ(text_capture_digest("", std::string("h"), Bytes{'r'}),
            expect({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 'h', 1, 1, 0, 0, 0, 0, 0, 0, 0, 'r'}));
  // Absent HTML is written as one 0, empty HTML as a 1 and eight zero bytes, so the two give
  // different keys.
  EXPECT_NE(text_capture_digest("a", std::nullopt, std::nullopt),
            text_capture_digest("a", std::string(), std::nullopt));
}

}  // namespace
}  // namespace zorvane::platform
