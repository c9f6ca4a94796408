/*
 * Turns clipboard blocks into text, images, file lists, rich forms and small integers, and names
 * the application behind a window. The text, image, file and rich readers go through read_block,
 * which hands the size limit to the clipboard, and then pass the copy to checks that work on plain
 * byte spans. Data that fails a check ends as std::nullopt, and some refused file lists also write
 * a line to standard error. Sources are resolved through source_app_of_process, which decides
 * whether a process may be named.
 */
#include "platform/readers.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/formats.hpp"
#include "platform/platform_log.hpp"
#include "platform/unicode.hpp"

namespace zorvane::platform {
namespace {

// The block of the format when its size lies in [min_bytes, max_bytes].
std::optional<Bytes> read_block(Clipboard& clipboard, FormatId format, std::size_t min_bytes,
                                std::size_t max_bytes) {
  auto block = clipboard.read_data(format, max_bytes);
  if (!block || block->size() < min_bytes) return std::nullopt;
  return block;
}

// Needs at + 4 <= d.size(), which the caller checks. The casts keep the shift of the top byte in
// unsigned arithmetic.
std::uint32_t load_u32be(std::span<const std::uint8_t> d, std::size_t at) {
  return (static_cast<std::uint32_t>(d[at]) << 24) | (static_cast<std::uint32_t>(d[at + 1]) << 16) |
         (static_cast<std::uint32_t>(d[at + 2]) << 8) | static_cast<std::uint32_t>(d[at + 3]);
}

// Works in 64 bits, so the product cannot wrap. The area limit is separate from the side limit:
// 16384 x 2442 has legal sides but 40,009,728 pixels and is refused.
bool valid_dimensions(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && width <= kMaxImageSide && height >= 1 && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

bool valid_png(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::uint8_t, 16> kHead = {0x89, 'P', 'N',  'G',  0x0D, 0x0A,
                                                         0x1A, 0x0A, 0,   0,    0,    13,
                                                         'I',  'H',  'D', 'R'};
  // The first 24 bytes hold the 16 fixed ones and the two dimensions, so the size test must come
  // before the comparison and the loads.
  return b.size() >= 24 && std::equal(kHead.begin(), kHead.end(), b.begin()) &&
         valid_dimensions(load_u32be(b, 16), load_u32be(b, 20));
}

bool valid_bitmap(std::span<const std::uint8_t> b) {
  if (b.size() < 40) return false;
  const auto width = static_cast<std::int32_t>(load_u32le(b, 4));
  const auto height = static_cast<std::int32_t>(load_u32le(b, 8));
  if (width < 1) return false;
  // A negative height marks a top-down bitmap and is accepted by its magnitude. Widening comes
  // first because the minimum int32 has no positive counterpart; it becomes 2,147,483,648 and
  // fails the side limit.
  const std::int64_t abs_height = std::llabs(static_cast<std::int64_t>(height));
  return valid_dimensions(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(abs_height));
}

// A narrow (8-bit) DROPFILES list, its names in the system's multi-byte encoding (UTF-8 here).
std::optional<std::vector<std::string>> narrow_file_list(std::span<const std::uint8_t> block) {
  constexpr std::size_t kNameBudget = 4'194'304;  // characters of all names, each with its 0
  const std::size_t size = block.size();
  const std::size_t p_files = load_u32le(block, 0);
  // p_files comes from the block itself. Testing it against size before subtracting keeps the
  // unsigned difference from wrapping, and two bytes are the least that can hold the closing
  // double zero.
  if (p_files < kDropFilesHeaderBytes || p_files > size || size - p_files < 2) return std::nullopt;
  const std::string_view list(reinterpret_cast<const char*>(block.data()) + p_files,
                              size - p_files);
  if (!(list[0] == '\0' && list[1] == '\0') &&
      list.find(std::string_view("\0\0", 2)) == std::string_view::npos) {
    return std::nullopt;
  }
  // Views into the block, split at each 0 until an empty name: "/a\0/b\0\0" gives names at 0 and 3
  // and stops at 6.
  std::vector<std::string_view> raw;
  for (std::size_t pos = 0; pos < list.size() && list[pos] != '\0';) {
    const std::size_t end = list.find('\0', pos);  // found: the list has a double zero
    // Tested before the push, so a list with one name too many is refused as a whole, not cut
    // short.
    if (raw.size() >= kMaxDropFilesPaths) return std::nullopt;
    raw.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  if (raw.empty()) return std::nullopt;
  std::vector<std::string> names;
  std::size_t budget = kNameBudget;
  std::u16string units;
  for (const std::string_view name : raw) {
    units.clear();
    // The UTF-16 form serves to validate the name and count its units; the result keeps the
    // original bytes. One invalid name discards the whole list.
    if (!append_utf16(name, units)) {
      write_stderr_line("non_unicode_path");
      return std::nullopt;
    }
    // A name costs its units plus one for its 0, hence >= and not >. With 2 left, "b" still fits;
    // with 1 left it does not.
    if (units.empty() || units.size() >= budget) return std::nullopt;
    budget -= units.size() + 1;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

FormatId register_clipboard_format(Clipboard& clipboard, std::string_view name) {
  return clipboard.register_format(name);
}

bool format_available(Clipboard& clipboard, FormatId format) {
  // Id 0 is what a failed registration yields, so it counts as unavailable without asking the
  // clipboard.
  return format != 0 && clipboard.format_available(format);
}

std::string decode_clipboard_text(std::span<const std::uint8_t> block) {
  const std::u16string units = utf16le_units(block);
  // Without a 0 unit find returns npos, and min turns that into the full length, so an
  // unterminated block is decoded to its end.
  const std::size_t end = std::min(units.find(u'\0'), units.size());
  return utf16_to_utf8_lossy(std::span(units).first(end));
}

Bytes encode_clipboard_text(std::string_view text) {
  std::u16string units;
  (void)append_utf16(base::utf8_lossy(text), units);  // valid after utf8_lossy
  // Added even for an empty text, whose block is then a single 0 unit rather than no bytes.
  units.push_back(u'\0');
  return utf16le_bytes(units);
}

std::optional<std::string> read_clipboard_text(Clipboard& clipboard) {
  if (!format_available(clipboard, kFormatUnicodeText)) return std::nullopt;
  // The minimum is 0 here, unlike the other readers: an empty block is an empty text, not a
  // missing one.
  const auto block = read_block(clipboard, kFormatUnicodeText, 0, kMaxTextBlock);
  if (!block) return std::nullopt;
  return decode_clipboard_text(*block);
}

bool valid_image_block(std::span<const std::uint8_t> block, ClipboardImageKind kind) {
  // Dib and DibV5 share one check, since it reads only the width and height at offsets 4 and 8.
  return kind == ClipboardImageKind::Png ? valid_png(block) : valid_bitmap(block);
}

std::optional<Bytes> read_clipboard_image(Clipboard& clipboard, FormatId format,
                                          ClipboardImageKind kind) {
  const std::size_t limit = kind == ClipboardImageKind::Png ? kMaxPngBlock : kMaxBitmapBlock;
  auto block = read_block(clipboard, format, 1, limit);
  if (!block || !valid_image_block(*block, kind)) return std::nullopt;
  return block;
}

std::optional<std::vector<std::string>> file_list_from_block(std::span<const std::uint8_t> block) {
  if (block.size() < kDropFilesHeaderBytes || block.size() > kMaxFilesBlock) return std::nullopt;
  // The flag at offset 16 is nonzero for a wide list. The size check above must come first,
  // because this load needs the whole header.
  if (load_u32le(block, 16) == 0) return narrow_file_list(block);
  auto paths = parse_hdrop(block);
  if (!paths) {
    write_stderr_line("file capture skipped: " + paths.error().message());
    return std::nullopt;
  }
  return std::move(*paths);
}

std::optional<std::vector<std::string>> read_clipboard_files(Clipboard& clipboard) {
  const auto block = read_block(clipboard, kFormatHdrop, 1, kMaxFilesBlock);
  if (!block) return std::nullopt;
  return file_list_from_block(*block);
}

std::optional<CapturedRich> read_clipboard_rich(Clipboard& clipboard, FormatId rtf,
                                                FormatId html) {
  // The two forms are read independently, so an oversized or malformed HTML block does not cost
  // the RTF one.
  CapturedRich rich;
  if (format_available(clipboard, html)) {
    if (const auto block = read_block(clipboard, html, 1, kMaxHtmlBlock)) {
      rich.html = parse_cf_html(*block);
    }
  }
  if (format_available(clipboard, rtf)) {
    if (const auto block = read_block(clipboard, rtf, 1, kMaxRtfBlock)) {
      rich.rtf = check_rtf_payload(*block);
    }
  }
  if (!rich.html && !rich.rtf) return std::nullopt;
  return rich;
}

std::optional<std::uint32_t> read_clipboard_dword(Clipboard& clipboard, FormatId format) {
  // Asks for 4 bytes whatever the block's length, so a longer block is judged by its start and a
  // shorter one yields nothing.
  const auto prefix = clipboard.read_prefix(format, 4);
  if (!prefix || prefix->size() < 4) return std::nullopt;
  return load_u32le(*prefix, 0);
}

bool cloud_upload_allowed(Clipboard& clipboard, FormatId can_upload_format) {
  // With id 0 the marker cannot be looked up, so permission is refused. An absent marker permits
  // the upload. A present marker must read as exactly 1; one without data or shorter than 4 bytes
  // compares as std::nullopt and refuses.
  if (can_upload_format == 0) return false;
  if (!clipboard.format_available(can_upload_format)) return true;
  return read_clipboard_dword(clipboard, can_upload_format) == 1u;
}

// Drops trailing slashes, then takes what follows the last one: "/usr/bin/xclip" gives "xclip" and
// "/opt/app/" gives "app". The loop leaves a lone "/" in place; its last component is empty, so
// the whole path is returned.
std::string image_file_name(std::string_view image_path) {
  std::string_view path = image_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return base::utf8_lossy(image_path);
  return base::utf8_lossy(last);
}

std::optional<CaptureSource> capture_source_from_window(Clipboard& clipboard, WindowId window) {
  if (window == 0) return std::nullopt;
  return capture_source_of_process(clipboard, clipboard.window_process(window));
}

namespace {

// The executable of the process; one of this process only when `own_allowed`.
std::optional<std::string> source_app_of_process(Clipboard& clipboard, const WindowProcess& process,
                                                 bool own_allowed) {
  // Process id 0 means that no process is known. The path is tested for presence before it is
  // read.
  if (process.process_id == 0 || (!own_allowed && process.process_id == clipboard.own_process_id()) ||
      !process.image_path || process.image_path->empty()) {
    return std::nullopt;
  }
  return image_file_name(*process.image_path);
}

std::optional<std::string> shown_title(const WindowProcess& process) {
  return process.shown ? source_window_title(process.title) : std::nullopt;
}

}  // namespace

std::optional<CaptureSource> capture_source_of_process(Clipboard& clipboard, const WindowProcess& process) {
  auto app = source_app_of_process(clipboard, process, false);
  if (!app) return std::nullopt;
  return CaptureSource{std::move(*app), shown_title(process)};
}

std::optional<CaptureSource> capture_source_of_owner(Clipboard& clipboard, const WindowProcess& owner,
                                                     const WindowProcess& active, bool own_write) {
  // When the program did not write the content itself, an owner in this process is a real copy
  // from its windows and may be named.
  auto app = source_app_of_process(clipboard, owner, !own_write);
  if (!app) return capture_source_of_process(clipboard, active);
  // An app was found, so the owner's id is not 0 and two unknown processes cannot match here.
  const bool same_process = active.process_id == owner.process_id;
  return CaptureSource{std::move(*app), same_process ? shown_title(active) : std::nullopt};
}

std::optional<std::string> source_app_from_window(Clipboard& clipboard, WindowId window) {
  auto source = capture_source_from_window(clipboard, window);
  if (!source) return std::nullopt;
  return std::move(source->app);
}

std::optional<std::string> source_window_title(const std::optional<std::string>& title) {
  if (!title || title->empty() || !base::is_valid_utf8(*title)) return std::nullopt;
  // Validity is checked on the whole title, so a bad byte beyond the cut still drops it.
  return std::string(base::utf8_prefix_within(*title, kMaxSourceTitleBytes));
}

std::optional<Bytes> bmp_file_to_dib(std::span<const std::uint8_t> b) {
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)); };
  const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  // 54 bytes cover every field read below, up to the colour count at offset 46, before the header
  // size is known.
  if (b.size() < kBmpFileHeaderBytes + 40 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const std::uint32_t header = u32(kBmpFileHeaderBytes);
  if (header != 40 && header != 108 && header != 124) return std::nullopt;
  if (b.size() < kBmpFileHeaderBytes + header) return std::nullopt;
  const std::uint32_t bits = u16(kBmpFileHeaderBytes + 14);
  const std::uint32_t compression = u32(kBmpFileHeaderBytes + 16);
  const std::uint32_t used = u32(kBmpFileHeaderBytes + 32);
  // With a 40-byte header the colour masks follow it and take 12 or 16 bytes; for the longer
  // headers nothing is added.
  std::uint64_t masks = 0;
  if (header == 40 && compression == 3) masks = 12;
  if (header == 40 && compression == 6) masks = 16;
  // A count of 0 at 8 bits or fewer means a full table: 8 bits gives 256 entries and an offset of
  // 14 + 40 + 1024 = 1078, while 24 bits gives 54. The 64-bit type keeps a huge count from
  // wrapping in the sum.
  const std::uint64_t entries = (used == 0 && bits <= 8) ? (std::uint64_t{1} << bits) : used;
  const std::uint64_t expected = kBmpFileHeaderBytes + std::uint64_t{header} + masks + 4 * entries;
  // The stored offset goes away with the file header, so a gap before the pixels could no longer
  // be found by whoever reads the result. Only an exact match is accepted.
  if (u32(10) != expected) return std::nullopt;
  return Bytes(b.begin() + kBmpFileHeaderBytes, b.end());
}

}  // namespace zorvane::platform
