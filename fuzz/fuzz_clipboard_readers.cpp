// Puts arbitrary blocks on the in-memory clipboard and runs every reader over them, then lets the
// watcher capture the content: no input may crash a reader, and what they return must respect
// their size limits. The first input byte picks which formats are offered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/utf8.hpp"
#include "platform/memory/manual_clock.hpp"
#include "platform/platform_log.hpp"
#include "platform/memory/memory_clipboard.hpp"
#include "platform/readers.hpp"
#include "platform/watch_engine.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_clipboard_readers: %s\n", what);
  std::abort();
}

bool quiet_hook() {
  return zorvane::platform::install_platform_log_hook([](std::string_view) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zp = zorvane::platform;
  static const bool hooked = quiet_hook();
  (void)hooked;  // the installation is the work; the flag only makes it run once
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const zp::Bytes block(data + 1, data + size);

  zp::MemoryClipboard clipboard;
  clipboard.add_window(1, {7, "/usr/bin/fuzz", std::nullopt});
  const zp::FormatId png = clipboard.register_format("PNG");
  const zp::FormatId html = clipboard.register_format("HTML Format");
  const zp::FormatId rtf = clipboard.register_format("Rich Text Format");
  const zp::FormatId upload = clipboard.register_format("CanUploadToCloudClipboard");
  const zp::FormatId include = clipboard.register_format("CanIncludeInClipboardHistory");
  std::vector<zp::MemoryClipboard::Entry> entries;
  const zp::FormatId formats[] = {zp::kFormatUnicodeText, zp::kFormatHdrop, png, zp::kFormatDib,
                                  zp::kFormatDibV5, html, rtf, upload};
  for (int i = 0; i < 8; ++i) {
    if ((pick >> i) & 1) entries.push_back({formats[i], block});
  }
  if (pick == 0) entries.push_back({include, block});

  clipboard.set_contents(entries, 1);
  if (!clipboard.open()) die("open failed");
  if (const auto text = zp::read_clipboard_text(clipboard)) {
    if (!zorvane::base::is_valid_utf8(*text)) die("text is not UTF-8");
  }
  // Run for crashes and sanitizer reports only; the result has nothing to check against.
  (void)zp::read_clipboard_files(clipboard);
  for (const auto& [format, kind] : {std::pair{png, zp::ClipboardImageKind::Png},
                                     std::pair{zp::kFormatDib, zp::ClipboardImageKind::Dib},
                                     std::pair{zp::kFormatDibV5, zp::ClipboardImageKind::DibV5}}) {
    if (const auto image = zp::read_clipboard_image(clipboard, format, kind)) {
      if (!zp::valid_image_block(*image, kind)) die("invalid image accepted");
    }
  }
  if (const auto rich = zp::read_clipboard_rich(clipboard, rtf, html)) {
    if (!rich->html && !rich->rtf) die("empty rich forms");
  }
  (void)zp::cloud_upload_allowed(clipboard, upload);  // crashes only, as above
  clipboard.close();

  // The whole capture path over the same content.
  zp::ManualClock clock;
  auto filter = std::make_shared<zp::SharedCaptureFilter>();
  std::size_t captures = 0;
  zp::WatchEngine engine(clipboard, clock, filter, [&](zp::ClipboardCapture) { ++captures; });
  clipboard.touch();
  engine.on_clipboard_message(true);
  if (captures > 1) die("more than one capture of one change");
  return 0;
}
