// Writing the clipboard: the entry lists and their order, the exclusion flag and the retries of a
// busy clipboard, written once over `ClipboardSink`. Backends: MemoryClipboard (records every
// write) and x11/x11_clipboard_owner.hpp. Everything written carries the "Zorvane.Internal"
// marker, so that this program's own watcher ignores it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/platform_error.hpp"

namespace zorvane::platform {

// One format and its data, as handed to the clipboard.
struct ClipboardEntry {
  FormatId format = 0;
  Bytes data;
  friend bool operator==(const ClipboardEntry&, const ClipboardEntry&) = default;
};

// Where a write goes beyond the clipboard: some terminals paste the PRIMARY selection.
enum class WriteSelections : std::uint8_t { Clipboard, ClipboardAndPrimary };

class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  // As Clipboard::register_format: the same name always gives the same identifier, 0 on failure.
  [[nodiscard]] virtual FormatId register_format(std::string_view name) = 0;
  // One attempt to replace the whole content by `entries`, in their order. False when the
  // clipboard could not be taken at this moment (another program holds it, or won the race), in
  // which case nothing changed; a clipboard error when the write itself failed.
  [[nodiscard]] virtual tl::expected<bool, PlatformError> try_write(std::span<const ClipboardEntry> entries,
                                                                    WriteSelections selections) = 0;
};

// What the platform writes.
struct TextPayload {
  std::string text;
  bool plain = false;
  std::optional<CapturedRich> rich;  // ignored when `plain` is set
};
struct ImagePayload {
  Bytes png;
  std::optional<Bytes> dibv5;
  std::optional<Bytes> dib;
};
struct FilesPayload {
  std::vector<std::string> paths;
};
using ClipboardPayload = std::variant<TextPayload, ImagePayload, FilesPayload>;

struct WriteOptions {
  // Sleeps between the attempts of a busy clipboard; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  WriteSelections selections = WriteSelections::Clipboard;
};

// The pauses after each failed attempt; six attempts in all.
inline constexpr std::array<std::chrono::milliseconds, 5> kOpenRetryDelays{
    std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(40),
    std::chrono::milliseconds(80), std::chrono::milliseconds(160)};

// Writes the entries, retrying a busy clipboard: "invalid clipboard format" for a format 0 or an
// empty block (nothing is written), "OpenClipboard failed after 5 retries" after six busy attempts,
// or the sink's error.
[[nodiscard]] tl::expected<void, PlatformError> write_clipboard_formats(ClipboardSink& sink,
                                                                        std::span<const ClipboardEntry> entries,
                                                                        const WriteOptions& options = {});

// A text with its rich forms (empty forms are not written); with `exclude` also the formats that
// keep clipboard monitors and history away from it.
[[nodiscard]] tl::expected<void, PlatformError> write_clipboard(ClipboardSink& sink, std::string_view text, bool exclude,
                                                                const std::optional<CapturedRich>& rich,
                                                                const WriteOptions& options = {});

// An image or a file list; a text payload is a programming error and fails "invalid clipboard
// format". An empty or unencodable file list fails "invalid DROPFILES" before anything is written.
[[nodiscard]] tl::expected<void, PlatformError> write_media_clipboard(ClipboardSink& sink,
                                                                      const ClipboardPayload& payload,
                                                                      const WriteOptions& options = {});

// Any payload, as the automatic copy writes it (never with the exclusion formats).
[[nodiscard]] tl::expected<void, PlatformError> write_clipboard_payload(ClipboardSink& sink,
                                                                        const ClipboardPayload& payload,
                                                                        const WriteOptions& options = {});

}  // namespace zorvane::platform
