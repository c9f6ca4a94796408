// The clipboard readers: each takes one format from the open clipboard, bounds its size before
// anything is copied, validates what it copied, and yields nothing rather than an error when the
// data is missing or unusable. Also the capture sources: cloud-upload permission, format
// registration and availability, and the executable behind a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture.hpp"
#include "platform/clipboard.hpp"

namespace zorvane::platform {

// Accepted block sizes in bytes.
inline constexpr std::size_t kMaxTextBlock = 16'777'218;
inline constexpr std::size_t kMaxPngBlock = 67'108'864;
inline constexpr std::size_t kMaxBitmapBlock = 164'198'400;
inline constexpr std::size_t kMaxFilesBlock = 8'388'608;
inline constexpr std::size_t kMaxHtmlBlock = 2'162'688;
inline constexpr std::size_t kMaxRtfBlock = 1'114'112;

// Image dimensions accepted from the clipboard.
inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

[[nodiscard]] FormatId register_clipboard_format(Clipboard& clipboard, std::string_view name);
[[nodiscard]] bool format_available(Clipboard& clipboard, FormatId format);

// The clipboard must be open for these.
[[nodiscard]] std::optional<std::string> read_clipboard_text(Clipboard& clipboard);
[[nodiscard]] std::optional<Bytes> read_clipboard_image(Clipboard& clipboard, FormatId format,
                                                        ClipboardImageKind kind);
[[nodiscard]] std::optional<std::vector<std::string>> read_clipboard_files(Clipboard& clipboard);
[[nodiscard]] std::optional<CapturedRich> read_clipboard_rich(Clipboard& clipboard, FormatId rtf,
                                                              FormatId html);
[[nodiscard]] std::optional<std::uint32_t> read_clipboard_dword(Clipboard& clipboard,
                                                                FormatId format);
[[nodiscard]] bool cloud_upload_allowed(Clipboard& clipboard, FormatId can_upload_format);

// The application a copy is attributed to: its executable file name as UTF-8, and the title
// (`source_window_title`) of the window the user copied from.
struct CaptureSource {
  std::string app;
  std::optional<std::string> title;
  friend bool operator==(const CaptureSource&, const CaptureSource&) = default;
};

// The source behind the window; none for window 0, for a window of this process (a copy is never
// attributed to this program's own windows) and when its executable is unknown. The title is the
// window's own, and only while the window is shown.
[[nodiscard]] std::optional<CaptureSource> capture_source_from_window(Clipboard& clipboard,
                                                                      WindowId window);
// The same for a window whose process was already looked up.
[[nodiscard]] std::optional<CaptureSource> capture_source_of_process(Clipboard& clipboard,
                                                                     const WindowProcess& process);
// The source of the clipboard's content, given the owner window's process and the active window's:
// the owner's application, titled by the active window only when that window is shown and belongs
// to the owner's process (the owner window itself is often a hidden helper, whose title names the
// program); when the owner gives no application (none, its process unknown or gone, or this
// program's own write), the active window's source. An owner of this process is this program's
// application when the user copied in its windows; `own_write` says that the content is what the
// program wrote itself (a paste, the auto clipboard), which names no application. The active
// window is never taken for the source when it is this program's: the content is another's.
[[nodiscard]] std::optional<CaptureSource> capture_source_of_owner(Clipboard& clipboard,
                                                                   const WindowProcess& owner,
                                                                   const WindowProcess& active,
                                                                   bool own_write);
// The executable file name of `capture_source_from_window`.
[[nodiscard]] std::optional<std::string> source_app_from_window(Clipboard& clipboard,
                                                                WindowId window);
// A title as a capture carries it: none when absent, empty or not valid UTF-8; cut at a character
// boundary to at most kMaxSourceTitleBytes.
[[nodiscard]] std::optional<std::string> source_window_title(const std::optional<std::string>& title);

// The checks behind the readers, on blocks already bounded by size.
// CF_UNICODETEXT: units up to the first 0 unit, invalid units replaced by U+FFFD.
[[nodiscard]] std::string decode_clipboard_text(std::span<const std::uint8_t> block);
// The CF_UNICODETEXT block of a text: UTF-16LE with a 0 unit; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] Bytes encode_clipboard_text(std::string_view text);
// The packed bitmap inside a BMP file (what X11 programs offer as "image/bmp"): checks "BM" and
// that the file header's pixel offset is the one its bitmap header implies (header, masks, colour
// table), then drops the 14-byte file header. None for anything else.
inline constexpr std::size_t kBmpFileHeaderBytes = 14;
[[nodiscard]] std::optional<Bytes> bmp_file_to_dib(std::span<const std::uint8_t> file);

[[nodiscard]] bool valid_image_block(std::span<const std::uint8_t> block, ClipboardImageKind kind);
// A DROPFILES block with a wide or a narrow list; narrow names are read as UTF-8. Problems are
// written to standard error as the file-list reader's lines.
[[nodiscard]] std::optional<std::vector<std::string>> file_list_from_block(
    std::span<const std::uint8_t> block);
// The last component of an executable's path as UTF-8 (the whole path when it has none).
[[nodiscard]] std::string image_file_name(std::string_view image_path);

}  // namespace zorvane::platform
