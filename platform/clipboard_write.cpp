#include "platform/clipboard_write.hpp"

#include <thread>

#include "base/expected_macros.hpp"
#include "platform/formats.hpp"
#include "platform/readers.hpp"
#include "base/overloaded.hpp"

namespace zorvane::platform {
namespace {

Bytes dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

PlatformError invalid_format() { return PlatformError::clipboard("invalid clipboard format"); }

}  // namespace

tl::expected<void, PlatformError> write_clipboard_formats(ClipboardSink& sink, std::span<const ClipboardEntry> entries,
                                                          const WriteOptions& options) {
  for (const auto& e : entries) {
    if (e.format == 0 || e.data.empty()) return tl::unexpected(invalid_format());
  }
  const auto sleep = [&](std::chrono::milliseconds ms) {
    if (options.sleep) {
      options.sleep(ms);
    } else {
      std::this_thread::sleep_for(ms);
    }
  };
  for (std::size_t attempt = 0;; ++attempt) {
    ZV_ASSIGN_OR_RETURN(auto written, sink.try_write(entries, options.selections));
    if (written) return {};
    if (attempt == kOpenRetryDelays.size()) break;
    sleep(kOpenRetryDelays[attempt]);
  }
  return tl::unexpected(PlatformError::clipboard("OpenClipboard failed after 5 retries"));
}

tl::expected<void, PlatformError> write_clipboard(ClipboardSink& sink, std::string_view text, bool exclude,
                                                  const std::optional<CapturedRich>& rich,
                                                  const WriteOptions& options) {
  std::vector<ClipboardEntry> entries;
  entries.push_back({sink.register_format("Zorvane.Internal"), {0x01}});
  if (exclude) {
    entries.push_back({sink.register_format("ExcludeClipboardContentFromMonitorProcessing"), {0x00}});
    entries.push_back({sink.register_format("CanIncludeInClipboardHistory"), dword(0)});
    entries.push_back({sink.register_format("CanUploadToCloudClipboard"), dword(0)});
  }
  entries.push_back({kFormatUnicodeText, encode_clipboard_text(text)});
  if (rich) {
    if (rich->html && !rich->html->empty()) {
      entries.push_back({sink.register_format("HTML Format"), build_cf_html(*rich->html)});
    }
    if (rich->rtf && !rich->rtf->empty()) {
      entries.push_back({sink.register_format("Rich Text Format"), nul_terminated_copy(*rich->rtf)});
    }
  }
  return write_clipboard_formats(sink, entries, options);
}

tl::expected<void, PlatformError> write_media_clipboard(ClipboardSink& sink, const ClipboardPayload& payload,
                                                        const WriteOptions& options) {
  if (std::holds_alternative<TextPayload>(payload)) return tl::unexpected(invalid_format());
  std::vector<ClipboardEntry> entries;
  entries.push_back({sink.register_format("Zorvane.Internal"), {0x01}});
  entries.push_back({sink.register_format("CanUploadToCloudClipboard"), dword(0)});
  if (const auto* image = std::get_if<ImagePayload>(&payload)) {
    entries.push_back({sink.register_format("PNG"), image->png});
    if (image->dibv5) entries.push_back({kFormatDibV5, *image->dibv5});
    if (image->dib) entries.push_back({kFormatDib, *image->dib});
  } else {
    ZV_ASSIGN_OR_RETURN(auto drop,
        build_hdrop(base::remaining_alternative<FilesPayload, TextPayload, ImagePayload>(payload).paths));
    entries.push_back({sink.register_format("Preferred DropEffect"), dword(1)});
    entries.push_back({kFormatHdrop, std::move(drop)});
  }
  return write_clipboard_formats(sink, entries, options);
}

tl::expected<void, PlatformError> write_clipboard_payload(ClipboardSink& sink, const ClipboardPayload& payload,
                                                          const WriteOptions& options) {
  if (const auto* text = std::get_if<TextPayload>(&payload)) {
    return write_clipboard(sink, text->text, false, text->plain ? std::nullopt : text->rich, options);
  }
  return write_media_clipboard(sink, payload, options);
}

}  // namespace zorvane::platform
