// The automatic copy of synced items: when an item copied on another of the user's devices arrives
// in the history, the thread "zorvane-auto-clipboard" puts it on this machine's clipboard, so that
// it can be pasted here at once. It looks only at the newest unpinned remote item, handles each item
// at most once (one "auto clipboard: {id} {outcome}" line), never writes what was in the history
// before the start or before this device began to sync, never overrides a newer local copy, and
// writes text and images only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/store.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/sync_state.hpp"
#include "base/log.hpp"
#include "desktop/capture/clip_capture.hpp"
#include "desktop/shell/wait_clock.hpp"
#include "desktop/paste/wake_channel.hpp"
#include "platform/clipboard_write.hpp"

namespace zorvane::desktop {

// The newest local clipboard capture; the capture handler stamps it before storing each capture.
using LastLocalCopy = LastCapture;

// Items at most this far from the local clock (either way) are written.
inline constexpr std::int64_t kAutoClipboardFreshMs = 120'000;
// A remote image this soon after a local image copy is taken for the same picture coming back.
inline constexpr std::int64_t kAutoClipboardImageEchoMs = 1'000;
inline constexpr std::uint64_t kAutoClipboardMaxImageBytes = 20'971'520;

// What the automatic copy reads of the history. The program's is the store itself; tests fake it.
class AutoClipboardStore {
 public:
  virtual ~AutoClipboardStore() = default;
  // The newest unpinned item from another device (by created_at, then id, both descending).
  [[nodiscard]] virtual store::StoreResult<std::optional<store::HistoryItem>> latest_remote_item() = 0;
  [[nodiscard]] virtual store::StoreResult<std::optional<store::SyncState>> get_sync_state() = 0;
  [[nodiscard]] virtual store::StoreResult<store::ItemContent> item_content(std::string_view id) = 0;
  [[nodiscard]] virtual store::StoreResult<std::optional<store::CapturedRich>> item_rich(std::string_view id) = 0;
  [[nodiscard]] virtual store::StoreResult<std::optional<std::vector<std::uint8_t>>> read_item_blob(
      std::string_view id) = 0;
};
[[nodiscard]] std::shared_ptr<AutoClipboardStore> auto_clipboard_store(std::shared_ptr<store::Store> store);

// An item already handled: its creation time and id, compared in that order (the id bytewise).
using AutoClipboardMark = std::pair<std::int64_t, std::string>;

struct AutoClipboardWorker {
  std::optional<AutoClipboardMark> last_done;
  std::shared_ptr<AutoClipboardStore> store;
  // The time this device joined its current LAN group, if it is in one.
  std::function<std::optional<std::int64_t>()> lan_join_time;
  // Shared with the paste command: whoever sets it from false to true may write the clipboard.
  std::shared_ptr<std::atomic<bool>> write_gate;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<LastLocalCopy> last_local;
  // Has the clipboard watcher take in a pending local change now (at most 2 s); may do nothing.
  std::function<void()> flush;
  std::function<std::int64_t()> now_ms;
  // Where the writes go; null when the clipboard could not be opened for writing.
  std::shared_ptr<platform::ClipboardSink> clipboard;
  platform::WriteOptions write_options;
  // The log; the process's log file when empty.
  std::function<void(base::LogLevel, std::string_view)> log;
};

struct AutoClipboardContext {
  bool syncing = false;
  std::int64_t since_ms = 0;  // meaningful only while syncing
  std::int64_t last_local_ms = 0;
  bool last_local_was_image = false;
  std::int64_t now_ms = 0;
  bool enabled = false;
};

enum class AutoClipboardAction : std::uint8_t { Skip, Write, Wait };
struct AutoClipboardDecision {
  AutoClipboardAction action = AutoClipboardAction::Skip;
  std::string_view reason;  // the skip's reason
  friend bool operator==(const AutoClipboardDecision&, const AutoClipboardDecision&) = default;
};
// Which rules a decision applies: all of them, or the checks repeated just before a text or an
// image is written (the image's media is loaded by then, so it never waits).
enum class AutoClipboardCheck : std::uint8_t { Full, BeforeTextWrite, BeforeImageWrite };
[[nodiscard]] AutoClipboardDecision decide_auto_clipboard(const store::HistoryItem& item,
                                                          const AutoClipboardContext& context,
                                                          AutoClipboardCheck check = AutoClipboardCheck::Full);

// The newest remote item; none when there is none or the read failed (logged as a warning).
[[nodiscard]] std::optional<store::HistoryItem> read_auto_clipboard_state(
    AutoClipboardStore& store, const std::function<void(base::LogLevel, std::string_view)>& log = {});
[[nodiscard]] AutoClipboardContext read_auto_clipboard_context(AutoClipboardWorker& worker);
// At start-up: the newest remote item counts as handled, so nothing already in the history is
// written.
void mark_present_items_handled(AutoClipboardWorker& worker);
// Handles the newest remote item once; true when it must be tried again soon (the clipboard was
// held by a paste).
[[nodiscard]] bool auto_clipboard_step(AutoClipboardWorker& worker);
// Writes an image item from its stored PNG: "written", a skip, or the error text.
[[nodiscard]] tl::expected<std::string, std::string> write_auto_clipboard(AutoClipboardWorker& worker,
                                                                          const std::vector<std::uint8_t>& png,
                                                                          const store::HistoryItem& item);
// Logs "auto clipboard: {id} {message}" and marks the item handled.
void finish_auto_clipboard_item(AutoClipboardWorker& worker, AutoClipboardMark mark, std::string_view message);

// The thread's body: one step per burst of wake-ups, again within 300 ms while the clipboard is
// busy; ends when every sender of the channel is gone.
void run_auto_clipboard_thread(AutoClipboardWorker& worker, WakeChannel& wake, shell::WaitClock& clock);

}  // namespace zorvane::desktop
