// The system clipboard as the watcher and the readers see it: numbered and registered formats, a
// sequence number that moves on with every change, a change listener, an open/close pair that can
// fail while another program holds the clipboard, and size-bounded reads. Backends: memory/ (tests)
// and x11/ (this machine). Logic above this interface never asks which backend runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/platform_error.hpp"

namespace zorvane::platform {

using FormatId = std::uint32_t;
using Bytes = std::vector<std::uint8_t>;

// Standard formats, numbered as on every platform the clipboard layer speaks for.
inline constexpr FormatId kFormatDib = 8;           // packed device-independent bitmap
inline constexpr FormatId kFormatUnicodeText = 13;  // UTF-16LE text, NUL-terminated
inline constexpr FormatId kFormatHdrop = 15;        // DROPFILES file list
inline constexpr FormatId kFormatDibV5 = 17;        // packed bitmap with a V5 header

// An opaque window handle of the backend; 0 is no window.
using WindowId = std::uint64_t;

// What the backend knows of the process behind a window. `image_path` is the executable's full path
// as the system spells it (not necessarily UTF-8).
struct WindowProcess {
  std::uint32_t process_id = 0;  // 0 when unknown
  std::optional<std::string> image_path;
  std::optional<std::string> title;  // as the window names itself, UTF-8 where the backend can tell
  // Whether the window is on screen (mapped and viewable). Toolkits own the clipboard with a hidden
  // helper window named after the program: its title is never the window the user copied from.
  bool shown = false;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The identifier of a registered format name: the same name always gives the same identifier
  // (not 0); 0 when the registration fails.
  [[nodiscard]] virtual FormatId register_format(std::string_view name) = 0;

  // Moves on with every change of the clipboard's content.
  [[nodiscard]] virtual std::uint32_t sequence_number() = 0;

  // Told once, with a watcher error saying why, when the backend can no longer notice changes
  // (its connection to the clipboard broke); no change notice follows it.
  using LostCallback = std::function<void(PlatformError)>;

  // Starts calling `on_change` after every change, and `on_lost` if the clipboard is lost. Both
  // are called from a thread of the backend and must return quickly. Errors use the watcher
  // variant; a backend that has already lost the clipboard fails with that error.
  [[nodiscard]] virtual tl::expected<void, PlatformError> start_listening(
      std::function<void()> on_change, LostCallback on_lost) = 0;
  // Stops the calls; when it returns, neither callback is running or will be called.
  virtual void stop_listening() = 0;

  // Whether the format is offered now; false for 0. Needs no open clipboard.
  [[nodiscard]] virtual bool format_available(FormatId format) = 0;

  // False while another program holds the clipboard (busy).
  [[nodiscard]] virtual bool open() = 0;
  virtual void close() = 0;

  // The whole data block of the format from the open clipboard; none when there is no data, when
  // it cannot be read, or when it is longer than `max_bytes`, in which case no more than a bounded
  // part of it was ever copied.
  [[nodiscard]] virtual std::optional<Bytes> read_data(FormatId format, std::size_t max_bytes) = 0;
  // At most the first `count` bytes of the format's block from the open clipboard; none when there
  // is no data or it cannot be read.
  [[nodiscard]] virtual std::optional<Bytes> read_prefix(FormatId format, std::size_t count) = 0;
  // Whether the owner of the current content began sending a format and did not finish it within
  // the backend's bounds (it stalled, ran out of time, or ended short of what it announced). Such a
  // read yields none, and the content is not asked for it again: what arrived is never used.
  [[nodiscard]] virtual bool incomplete_transfer() = 0;

  // The window that owns the clipboard's content (often a hidden helper window of the owner's
  // process), and the window the user works in (the active top-level window).
  [[nodiscard]] virtual WindowId owner_window() = 0;
  [[nodiscard]] virtual WindowId foreground_window() = 0;
  [[nodiscard]] virtual WindowProcess window_process(WindowId window) = 0;
  // The id of this process as `window_process` reports owners' processes.
  [[nodiscard]] virtual std::uint32_t own_process_id() = 0;
};

}  // namespace zorvane::platform
