// What the watcher hands to the desktop (`ClipboardCapture`), the capture settings it reads
// (`CaptureFilter`, shared with the desktop behind a reader-writer lock), and the skip and
// failure words of its log lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "platform/clipboard.hpp"

namespace zorvane::platform {

struct CaptureFilter {
  std::vector<std::string> blacklist;         // trimmed, lower-cased, no empty entries
  std::vector<std::string> builtin_excluded;  // the built-in excluded applications
  bool paused = false;
  bool record_images = true;
  bool record_files = true;

  friend bool operator==(const CaptureFilter&, const CaptureFilter&) = default;
};

// The one `CaptureFilter` of the process: the desktop replaces it whenever the settings change,
// the watcher only reads it.
class SharedCaptureFilter {
 public:
  explicit SharedCaptureFilter(CaptureFilter initial = {}) : value_(std::move(initial)) {}

  void replace(CaptureFilter next) {
    base::WriterLock lock(mutex_);
    value_ = std::move(next);
  }
  // Waits while a writer holds the lock.
  [[nodiscard]] CaptureFilter snapshot() const {
    base::ReaderLock lock(mutex_);
    return value_;
  }
  [[nodiscard]] bool paused() const {
    base::ReaderLock lock(mutex_);
    return value_.paused;
  }
  // None, without waiting, while a writer holds the lock.
  [[nodiscard]] std::optional<CaptureFilter> try_snapshot() const {
    if (!mutex_.try_lock_shared()) return std::nullopt;
    base::ReaderLock lock(mutex_, std::adopt_lock);
    return value_;
  }
  // Holds the write lock for as long as the returned guard lives (an update in several steps).
  [[nodiscard]] std::unique_lock<base::SharedMutex> lock_for_write() {
    return std::unique_lock(mutex_);
  }

 private:
  mutable base::SharedMutex mutex_;
  CaptureFilter value_ GUARDED_BY(mutex_);
};

enum class ClipboardImageKind : std::uint8_t { Png = 0, DibV5 = 1, Dib = 2 };

// The rich forms of a text capture; at least one is present.
struct CapturedRich {
  std::optional<std::string> html;  // the CF_HTML fragment
  std::optional<Bytes> rtf;         // the RTF document without its NUL

  friend bool operator==(const CapturedRich&, const CapturedRich&) = default;
};

struct CapturePayload {
  // The whole text, untrimmed.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The raw clipboard data: a PNG file or a packed bitmap starting with its header.
  struct Image {
    Bytes bytes;
    ClipboardImageKind kind = ClipboardImageKind::Png;
    friend bool operator==(const Image&, const Image&) = default;
  };
  // Full paths in list order.
  struct Files {
    std::vector<std::string> paths;
    friend bool operator==(const Files&, const Files&) = default;
  };
  std::variant<Text, Image, Files> value;

  friend bool operator==(const CapturePayload&, const CapturePayload&) = default;
};

// The longest source window title a capture carries, in bytes; a longer one is cut at a
// character boundary.
inline constexpr std::size_t kMaxSourceTitleBytes = 1024;

struct ClipboardCapture {
  std::optional<std::string> source_app;       // executable file name, as spelled by the system
  std::optional<std::string> source_app_name;  // display name, when one is known
  // The title of the window `source_app` was found by: valid UTF-8 of at most
  // kMaxSourceTitleBytes, absent with `source_app` and for a window without one.
  std::optional<std::string> source_title;
  std::optional<CapturedRich> rich;            // text captures only
  CapturePayload payload;
  std::uint64_t captured_at = 0;  // wall-clock ms since the Unix epoch, when reading began
  bool can_upload = true;         // the cloud-upload permission of the content

  friend bool operator==(const ClipboardCapture&, const ClipboardCapture&) = default;
};

// What a capture is tested as: 0 any or text, 1 image, 2 files.
enum class CaptureKind : std::uint8_t { Text = 0, Image = 1, Files = 2 };

enum class CaptureSkip : std::uint8_t {
  Paused,
  ExcludedApp,
  BlacklistedApp,
  KindDisabled,
  ExcludeFromMonitor,
  HistoryDenied,
  ViewerIgnore,
  Superseded,
  TransferIncomplete,  // the owner began sending the content and did not finish within the bounds
};

enum class CaptureFailure : std::uint8_t {
  ClipboardBusy,
  SettingsBusy,
  TextUnavailable,
  DataUnavailable,
};

// The word logged in "capture skipped ({reason})", e.g. "blacklisted_app", "clipboard_busy".
[[nodiscard]] std::string_view capture_word(CaptureSkip skip) noexcept;
[[nodiscard]] std::string_view capture_word(CaptureFailure failure) noexcept;

// Tests, in this order: paused, the built-in excluded applications, the user's blacklist, the
// kind switches. The source name is trimmed and lower-cased before it is compared; an absent
// name matches no entry.
[[nodiscard]] std::optional<CaptureSkip> capture_skip_reason(
    const CaptureFilter& filter, CaptureKind kind, const std::optional<std::string>& source_app);
[[nodiscard]] bool capture_allowed(const CaptureFilter& filter, CaptureKind kind,
                                   const std::optional<std::string>& source_app);

}  // namespace zorvane::platform
