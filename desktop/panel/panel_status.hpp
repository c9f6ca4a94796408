// The panel's visibility record and the small types every panel request carries.
//
// The panel epoch is a 64-bit counter that grows by one on every show and every hide; every panel
// event carries the epoch after the change and every request (hide, pin, paste, a trigger) names
// the epoch it was made for and is dropped when that epoch is no longer current.
//
// `PanelStatus` is one record per application (held by its `Panel`), all fields behind one
// mutex. Beside the mutex an atomic mirror of the epoch is written at the end of every critical
// section, whether the epoch changed or not, so lock-free readers (a trigger without an epoch, the
// outside-click hook, the window's close request) see the epoch of the last completed change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/paste_target.hpp"
#include "base/mutex.hpp"

namespace zorvane::desktop {

struct PanelStatusRecord {
  std::uint64_t epoch = 0;
  bool visible = false;
  // Shown without the keyboard focus: no focus-lost event will come, outside clicks are watched.
  bool unfocused = false;
  // The page asked to keep the panel open.
  bool pinned = false;
  // A fading hide is in progress for this epoch.
  std::optional<std::uint64_t> hiding;
  // The epoch that the last completed fading hide closed.
  std::optional<std::uint64_t> last_fade_hide;
  // Where a paste goes: captured when the panel was shown or when the user clicked into it.
  std::optional<platform::PasteTarget> paste_target;

  friend bool operator==(const PanelStatusRecord&, const PanelStatusRecord&) = default;
};

// What the `get_panel_state` command answers.
struct PanelSnapshot {
  std::uint64_t epoch = 0;
  bool visible = false;
  bool hiding = false;
  bool pinned = false;
  friend bool operator==(const PanelSnapshot&, const PanelSnapshot&) = default;
};

class PanelStatus {
 public:
  PanelStatus() = default;
  PanelStatus(const PanelStatus&) = delete;
  PanelStatus& operator=(const PanelStatus&) = delete;

  // Runs `change` on the record under the lock and writes the epoch mirror (sequentially
  // consistent) before the lock is released. `change` must not log, call a window or take
  // another lock: it is a short decision on the record.
  template <class F>
  decltype(auto) update(F&& change) {
    base::MutexLock g(mutex_);
    struct MirrorOnExit {
      PanelStatus& s;
      ~MirrorOnExit() { s.mirror_.store(s.record_.epoch, std::memory_order_seq_cst); }
    } mirror{*this};
    return std::forward<F>(change)(record_);
  }

  // The epoch as of the last completed critical section, read without the lock.
  [[nodiscard]] std::uint64_t epoch_mirror() const noexcept { return mirror_.load(std::memory_order_seq_cst); }

  [[nodiscard]] PanelStatusRecord copy() {
    return update([](PanelStatusRecord& r) { return r; });
  }
  [[nodiscard]] PanelSnapshot snapshot() {
    return update([](PanelStatusRecord& r) { return PanelSnapshot{r.epoch, r.visible, r.hiding.has_value(), r.pinned}; });
  }

 private:
  base::Mutex mutex_;
  PanelStatusRecord record_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> mirror_{0};
};

// Where a show places the panel: under the caret (its rectangle in screen pixels), at the mouse
// pointer, or centred. Log lines name them "caret", "mouse", "center".
struct PanelAnchor {
  enum class Kind : std::uint8_t { Caret, Mouse, Center };
  struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  Kind kind = Kind::Mouse;
  Rect caret;  // Caret only

  [[nodiscard]] std::string_view name() const noexcept {
    switch (kind) {
      case Kind::Caret: return "caret";
      case Kind::Mouse: return "mouse";
      case Kind::Center: return "center";
    }
    return "mouse";
  }
  friend bool operator==(const PanelAnchor&, const PanelAnchor&) = default;
};

// Why the panel was shown; `panel_shown` carries it as its word.
enum class PanelShowSource : std::uint8_t { Hotkey = 0, Tray = 1, Launch = 2, Paste = 3, Favorites = 4, Other = 5 };

// A trigger's source text to its show code (exact bytes; anything unknown is Other).
[[nodiscard]] constexpr PanelShowSource show_source_for(std::string_view source) noexcept {
  if (source == "hotkey") return PanelShowSource::Hotkey;
  if (source == "tray") return PanelShowSource::Tray;
  if (source == "launch" || source == "single_instance") return PanelShowSource::Launch;
  if (source == "favorites") return PanelShowSource::Favorites;
  return PanelShowSource::Other;
}

[[nodiscard]] constexpr std::string_view show_source_text(PanelShowSource source) noexcept {
  switch (source) {
    case PanelShowSource::Hotkey: return "hotkey";
    case PanelShowSource::Tray: return "tray";
    case PanelShowSource::Launch: return "launch";
    case PanelShowSource::Paste: return "paste";
    case PanelShowSource::Favorites: return "favorites";
    case PanelShowSource::Other: return "other";
  }
  return "other";
}

// Why the panel hides: escape, blur and hotkey fade out; paste and close hide at once.
enum class PanelHideReason : std::uint8_t { Escape = 0, Blur = 1, Hotkey = 2, Paste = 3, Close = 4 };

[[nodiscard]] constexpr std::string_view hide_reason_text(PanelHideReason reason) noexcept {
  switch (reason) {
    case PanelHideReason::Escape: return "escape";
    case PanelHideReason::Blur: return "blur";
    case PanelHideReason::Hotkey: return "hotkey";
    case PanelHideReason::Paste: return "paste";
    case PanelHideReason::Close: return "close";
  }
  return "close";
}

}  // namespace zorvane::desktop
