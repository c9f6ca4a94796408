// The watcher's state and rules, confined to the watcher thread: noting and merging clipboard
// changes, letting a burst settle, deciding what is skipped, reading the best representation,
// retrying failed reads, the duplicate-text guard, and handing each capture to the callback.
// It is driven by three events (a change notice, a flush request, its timer) and never sleeps:
// `timer_due_ms` says when it wants its timer to fire. ClipboardWatcher runs it on a thread; tests
// drive it directly with a manual clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/clock.hpp"
#include "platform/readers.hpp"

namespace zorvane::platform {

// Receives each completed capture on the watcher thread and owns it; must return quickly.
using CaptureCallback = std::function<void(ClipboardCapture)>;
// The display name of an application found by its executable name, when one is known.
using AppNameLookup = std::function<std::optional<std::string>(std::string_view source_app)>;

// The formats the watcher asks for besides the standard ones, registered once at thread start.
struct WatchFormats {
  FormatId exclude_from_monitor = 0;  // "ExcludeClipboardContentFromMonitorProcessing"
  FormatId can_include = 0;           // "CanIncludeInClipboardHistory"
  FormatId can_upload = 0;            // "CanUploadToCloudClipboard"
  FormatId viewer_ignore = 0;         // "Clipboard Viewer Ignore"
  FormatId internal = 0;              // "Zorvane.Internal", on everything this program writes
  FormatId remote_owner = 0;          // owner marker of a remote-desktop tool
  FormatId png = 0;                   // "PNG"
  FormatId rtf = 0;                   // "Rich Text Format"
  FormatId html = 0;                  // "HTML Format"
  FormatId drop_effect = 0;           // "Preferred DropEffect"

  [[nodiscard]] static WatchFormats register_all(Clipboard& clipboard);
};

// SHA-256 over the text, the HTML and the RTF, each written as 0 when absent or as 1, its
// length (u64 little-endian) and its bytes.
[[nodiscard]] std::array<std::uint8_t, 32> text_capture_digest(
    std::string_view text, const std::optional<std::string>& html,
    const std::optional<Bytes>& rtf);

class WatchEngine {
 public:
  enum class Pending : std::uint8_t { Idle, Pending, Retry };

  // Registers the formats and takes the current sequence number as dealt with, so content
  // present at start is never captured.
  WatchEngine(Clipboard& clipboard, WatchClock& clock, std::shared_ptr<SharedCaptureFilter> filter,
              CaptureCallback callback, AppNameLookup app_name = {});

  // A change notice; with `flush`, any pending change is made due at once.
  void on_clipboard_message(bool flush);
  // The timer fired.
  void capture_clipboard();

  // When the timer should fire, in watcher milliseconds; none while no change is pending.
  [[nodiscard]] std::optional<std::uint64_t> timer_due_ms() const noexcept { return timer_due_; }
  // Whole milliseconds since the engine was created, on the monotonic clock.
  [[nodiscard]] std::uint64_t now_ms() const;

  [[nodiscard]] Pending pending() const noexcept { return pending_; }
  [[nodiscard]] std::uint32_t last_seq() const noexcept { return last_seq_; }

 private:
  enum class Attempt : std::uint8_t { Finished, Renoted, Failed };

  void note_clipboard_change(std::uint32_t seq);
  void merge_pending_change(std::uint32_t seq, std::optional<CaptureSource> source, bool own,
                            std::optional<CaptureSkip> reason, bool silent, bool can_include);
  [[nodiscard]] std::optional<std::uint64_t> due_ms() const;
  void finish();
  void skip(CaptureSkip word);
  void fail(CaptureFailure word);
  void arm_timer();
  [[nodiscard]] bool available(FormatId format);
  [[nodiscard]] bool marked_private();
  // One whole capture attempt on the clipboard `capture_clipboard` has just opened: the checks,
  // the reads and the hand-over; it closes the clipboard on every way out.
  [[nodiscard]] Attempt attempt_capture(CaptureFailure& failure);
  [[nodiscard]] std::optional<CaptureSkip> history_exclusion();
  [[nodiscard]] bool is_recent_text(const ClipboardCapture& capture);

  Clipboard& clipboard_;
  WatchClock& clock_;
  std::shared_ptr<SharedCaptureFilter> filter_;
  CaptureCallback callback_;
  AppNameLookup app_name_;
  WatchFormats formats_;
  std::chrono::nanoseconds start_;

  Pending pending_ = Pending::Idle;
  std::uint64_t retry_due_ms_ = 0;
  std::optional<std::string> source_app_;
  bool own_ = false;  // the pending content is this program's own write (marked)
  std::optional<std::string> source_title_;  // of the window `source_app_` was found by
  std::uint64_t first_seen_ms_ = 0;
  std::uint64_t last_seen_ms_ = 0;
  std::optional<CaptureSkip> reason_;
  unsigned retry_count_ = 0;
  std::uint32_t pending_seq_ = 0;
  bool silent_ = false;
  bool can_include_seen_ = false;
  std::uint32_t last_seq_ = 0;
  std::optional<std::uint64_t> timer_due_;

  // The duplicate-text guard: the last text key and when it was stored.
  std::optional<std::array<std::uint8_t, 32>> recent_key_;
  std::chrono::nanoseconds recent_at_{0};
};

}  // namespace zorvane::platform
