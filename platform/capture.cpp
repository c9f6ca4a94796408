#include "platform/capture.hpp"

#include <algorithm>


#include "base/text.hpp"
#include "platform/unicode.hpp"

namespace zorvane::platform {
namespace {

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string_view capture_word(CaptureSkip skip) noexcept {
  switch (skip) {
    case CaptureSkip::Paused: return "paused";
    case CaptureSkip::ExcludedApp: return "excluded_app";
    case CaptureSkip::BlacklistedApp: return "blacklisted_app";
    case CaptureSkip::KindDisabled: return "kind_disabled";
    case CaptureSkip::ExcludeFromMonitor: return "exclude_from_monitor";
    case CaptureSkip::HistoryDenied: return "history_denied";
    case CaptureSkip::ViewerIgnore: return "viewer_ignore";
    case CaptureSkip::Superseded: return "superseded";
    case CaptureSkip::TransferIncomplete: return "transfer_incomplete";
  }
  return "";
}

std::string_view capture_word(CaptureFailure failure) noexcept {
  switch (failure) {
    case CaptureFailure::ClipboardBusy: return "clipboard_busy";
    case CaptureFailure::SettingsBusy: return "settings_busy";
    case CaptureFailure::TextUnavailable: return "text_unavailable";
    case CaptureFailure::DataUnavailable: return "data_unavailable";
  }
  return "";
}

std::optional<CaptureSkip> capture_skip_reason(const CaptureFilter& filter, CaptureKind kind,
                                               const std::optional<std::string>& source_app) {
  if (filter.paused) return CaptureSkip::Paused;
  if (source_app) {
    const std::string name = base::normalize_app_name(*source_app);
    if (listed(filter.builtin_excluded, name)) return CaptureSkip::ExcludedApp;
    if (listed(filter.blacklist, name)) return CaptureSkip::BlacklistedApp;
  }
  if ((kind == CaptureKind::Image && !filter.record_images) ||
      (kind == CaptureKind::Files && !filter.record_files)) {
    return CaptureSkip::KindDisabled;
  }
  return std::nullopt;
}

bool capture_allowed(const CaptureFilter& filter, CaptureKind kind,
                     const std::optional<std::string>& source_app) {
  return !capture_skip_reason(filter, kind, source_app).has_value();
}

}  // namespace zorvane::platform
