#include "desktop/paste/paste.hpp"

#include <algorithm>

#include "base/expected_macros.hpp"
#include "base/text.hpp"
#include "core/media/image.hpp"
#include "core/store/media/file_status.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/rich.hpp"
#include "base/log.hpp"
#include "desktop/tray/notify.hpp"
#include "desktop/panel/panel.hpp"
#include "desktop/state/state.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/windows/window_requests.hpp"
#include "base/overloaded.hpp"

namespace zorvane::desktop {
namespace {

using ipc::PasteFailure;
// Failures are built in place in the result (tl::unexpect): passing them through a tl::unexpected
// temporary moved the failure's variant once more, and GCC took the inactive alternatives' strings
// and vectors in the moved-from temporary for uninitialised reads.
using Built = tl::expected<PastePayload, PasteFailure>;
using Performed = tl::expected<platform::PasteOutcome, PasteFailure>;

PasteFailure map_store_error(const store::StoreError& e) {
  if (e.kind == store::StoreErrorKind::NotFound) return PasteFailure{ipc::ItemMissing{}};
  return PasteFailure{ipc::FailPayloadUnreadable{e.message()}};
}

PasteFailure internal(std::string message) { return PasteFailure{ipc::FailInternal{std::move(message)}}; }

std::optional<platform::CapturedRich> platform_rich(const std::optional<store::CapturedRich>& rich) {
  if (!rich) return std::nullopt;
  return platform::CapturedRich{rich->html, rich->rtf};
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::vector<PathStatus> check_paths_now(store::FileChecks& checks, const std::vector<std::string>& paths) {
  // A hung mount must not hold the paste: the pool answers within its deadline and counts a path
  // it did not reach as present.
  const auto status = store::media_file_status(checks, paths);
  std::vector<PathStatus> out;
  out.reserve(status.size());
  for (const auto& [present, is_dir] : status) out.push_back({present, is_dir});
  return out;
}

std::vector<PasteFileStatus> paste_payload_from_item(store::FileChecks& checks, const store::ItemContent& content,
                                                     const FileStatusCheck& check) {
  std::vector<std::string> paths;
  paths.reserve(content.files.size());
  for (const auto& f : content.files) paths.push_back(f.path);
  std::vector<PathStatus> status = check ? check(paths) : check_paths_now(checks, paths);
  std::vector<PasteFileStatus> out;
  out.reserve(content.files.size());
  for (std::size_t i = 0; i < content.files.size(); ++i) {
    const auto& f = content.files[i];
    // A check that answered fewer paths than asked leaves the rest as present, as its deadline does.
    const PathStatus s = i < status.size() ? status[i] : PathStatus{true, false};
    out.push_back({f.path, f.name, f.is_dir || s.is_dir, s.present});
  }
  return out;
}

tl::expected<PastePayload, PasteFailure> build_paste_payload(store::Store& store, const std::string& item_id, bool plain,
                                                             const FileStatusCheck& check) {
  auto content = store.item_content(item_id);
  if (!content) return Built(tl::unexpect, map_store_error(content.error()));
  const std::string text = content->text.value_or("");
  switch (content->kind) {
    case store::ItemKindCode::Text: {
      if (plain) return PasteText{text, std::nullopt};
      auto rich = store.item_rich(item_id);
      if (!rich) return Built(tl::unexpect, map_store_error(rich.error()));
      return PasteText{text, std::move(*rich)};
    }
    case store::ItemKindCode::Image: {
      if (plain) return Built(tl::unexpect, PasteFailure{ipc::PlainUnsupported{}});
      auto blob = store.read_item_blob(item_id);
      if (!blob) return Built(tl::unexpect, map_store_error(blob.error()));
      if (!*blob || !media::is_png_within_limits(**blob)) return Built(tl::unexpect, PasteFailure{ipc::MediaMissing{}});
      return PasteImage{std::move(**blob)};
    }
    case store::ItemKindCode::Files: break;
  }
  if (!content->blob_path) {
    auto row = store.get_item(item_id);
    if (!row) return Built(tl::unexpect, map_store_error(row.error()));
    if (*row && (*row)->origin != 0) return Built(tl::unexpect, PasteFailure{ipc::MediaMissing{}});
  }
  if (plain) return PasteText{text, std::nullopt};
  const auto entries = paste_payload_from_item(store.file_checks(), *content, check);
  if (entries.empty()) return Built(tl::unexpect, PasteFailure{ipc::ItemMissing{}});
  ipc::FileMissing missing;
  std::uint64_t count = 0;
  for (const auto& e : entries) {
    if (e.present) continue;
    ++count;
    if (missing.names.size() < kMaxMissingNames) missing.names.push_back(e.name);
  }
  if (count > 0) {
    missing.count = count;
    return Built(tl::unexpect, PasteFailure{std::move(missing)});
  }
  PasteFiles files;
  for (const auto& e : entries) files.entries.push_back({e.path, e.is_dir});
  return files;
}

tl::expected<platform::ClipboardPayload, std::string> clipboard_payload_for(const PastePayload& payload, bool plain) {
  if (const auto* t = std::get_if<PasteText>(&payload)) {
    return platform::TextPayload{t->text, plain, plain ? std::nullopt : platform_rich(t->rich)};
  }
  if (const auto* f = std::get_if<PasteFiles>(&payload)) {
    platform::FilesPayload out;
    for (const auto& e : f->entries) out.paths.push_back(e.path);
    return out;
  }
  const auto& png = base::remaining_alternative<PasteImage, PasteText, PasteFiles>(payload).png;
  ZV_ASSIGN_OR_RETURN(auto image, media::decode_png_plain(png), error.message());
  ZV_ASSIGN_OR_RETURN(auto v5, media::encode_dib(image, media::DibForm::V5), error.message());
  platform::ImagePayload out{png, std::move(v5), std::nullopt};
  bool translucent = false;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) {
      translucent = true;
      break;
    }
  }
  if (translucent) {
    auto dib = media::encode_dib(image, media::DibForm::Rgb24);
    if (!dib) return tl::unexpected(dib.error().message());
    out.dib = std::move(*dib);
  }
  return out;
}

std::optional<ipc::PasteResult> rejected_paste_status(const PasteFailure& failure, std::uint64_t epoch) {
  const auto reject = [&](auto code) {
    return ipc::PasteResult{ipc::PasteStatus::Rejected, ipc::PasteReject{std::move(code)}, std::nullopt, epoch};
  };
  using Status = std::optional<ipc::PasteResult>;
  return std::visit(base::Overloaded{
                        [&](const ipc::ItemMissing&) -> Status { return reject(ipc::ItemMissing{}); },
                        [&](const ipc::MediaMissing&) -> Status { return reject(ipc::MediaMissing{}); },
                        [&](const ipc::PlainUnsupported&) -> Status { return reject(ipc::PlainUnsupported{}); },
                        [&](const ipc::FileMissing& f) -> Status { return reject(f); },
                        // Failures of the paste itself, not refusals of the item.
                        [](const ipc::FailPayloadUnreadable&) -> Status { return std::nullopt; },
                        [](const ipc::FailBusy&) -> Status { return std::nullopt; },
                        [](const ipc::FailCancelled&) -> Status { return std::nullopt; },
                        [](const ipc::FailInternal&) -> Status { return std::nullopt; },
                    },
                    failure.v);
}

std::optional<std::string> paste_failed_notification_text(const platform::PasteOutcome& outcome, bool english) {
  using Kind = platform::PasteOutcome::Kind;
  if (outcome.kind == Kind::Pasted) return std::nullopt;
  if (outcome.kind == Kind::Failed) return english ? "Paste failed, please try again" : "粘贴失败，请重试";
  const std::string m = base::to_ascii_lower(outcome.message);
  if (contains(m, "accessibility") || contains(m, "axisprocesstrusted")) {
    return english ? "Copied to clipboard. Grant Accessibility permission to enable auto-paste."
                   : "已复制到剪贴板。授予辅助功能权限后可自动粘贴";
  }
  if (contains(m, "secure event input") || contains(m, "secure_input")) {
    return english ? "Copied to clipboard. Secure Input is active — paste manually."
                   : "已复制到剪贴板。当前处于安全输入模式，请手动粘贴";
  }
  if (contains(m, "uipi") || contains(m, "elevated")) {
    return english ? "Copied to clipboard. Target window is elevated — paste manually."
                   : "已复制到剪贴板。目标窗口为管理员权限，请手动粘贴";
  }
  if (contains(m, "portal_denied")) {
    return english ? "Copied to clipboard. Auto-paste wasn't allowed — press Ctrl+V."
                   : "已复制到剪贴板。未允许自动粘贴，请按 Ctrl+V";
  }
  if (contains(m, "closed or invalid") || contains(m, "window_closed")) {
    return english ? "Copied to clipboard. Target window is no longer available — paste manually."
                   : "已复制到剪贴板。原目标窗口已关闭，请手动粘贴";
  }
  return english ? "Copied to clipboard — paste manually" : "已复制到剪贴板，请手动粘贴";
}

bool practice_paste(const std::optional<std::string>& onboarding_phase, const std::optional<platform::PasteTarget>& target,
                    const platform::PasteOutcome& outcome) {
  return outcome.kind == platform::PasteOutcome::Kind::CopiedOnly && !target && onboarding_phase == "paste";
}

void show_paste_failed_notification(const shell::AppHandle& app, const AppState* state,
                                    const platform::PasteOutcome& outcome) {
  const auto body = paste_failed_notification_text(outcome, app_is_english(state));
  if (!body) return;
  if (auto r = app->notify(kNotificationTitle, *body); !r) base::log_warn("failed to show paste notification: " + r.error());
}

tl::expected<platform::PasteOutcome, PasteFailure> perform_paste(const shell::AppHandle& app, AppState* state,
                                                                   const OnboardingPhase* onboarding, Panel& panel,
                                                                   const PasteRequest& request) {
  if (!state) return Performed(tl::unexpect, internal("the application state is not available"));
  PastePayload payload;
  if (request.edited_text) {
    payload = PasteText{*request.edited_text, std::nullopt};
  } else {
    auto built = build_paste_payload(*state->core(), request.item_id, request.plain);
    if (!built) return Performed(tl::unexpect, std::move(built).error());
    payload = std::move(*built);
  }
  const PasteServices services = state->paste_services();
  if (!services.clipboard || !services.input) return Performed(tl::unexpect, internal("no clipboard writer in this session"));

  const PasteHide hide = hide_panel_for_paste(app, panel, request.epoch, request.reshow);
  if (std::holds_alternative<PasteHide::NotPerformed>(hide.outcome)) return Performed(tl::unexpect, PasteFailure{ipc::FailCancelled{}});
  if (const auto* error = std::get_if<std::string>(&hide.outcome)) {
    return Performed(tl::unexpect, internal("the panel did not hide: " + *error));
  }
  const std::uint64_t expected = base::remaining_alternative<PasteHide::Hidden, PasteHide::NotPerformed, std::string>(hide.outcome).epoch;
  request.latest_epoch->store(expected);

  // The guard is called only within paste_to_target, while `panel` is held by the caller.
  const platform::PasteGuard guard = [&panel, expected, target = request.target]() {
    return check_paste_against_panel(panel, expected, target);
  };
  platform::PasteOutcome outcome;
  if (auto written = clipboard_payload_for(payload, request.plain || request.edited_text.has_value()); !written) {
    outcome = {platform::PasteOutcome::Kind::Failed, written.error()};
  } else {
    outcome = platform::paste_to_target(request.target, *written, guard, *services.clipboard, *services.input);
  }

  if (outcome.kind == platform::PasteOutcome::Kind::Pasted && request.mark_used && !request.edited_text) {
    if (auto touched = state->core()->touch_item_and_notify(request.item_id); !touched) {
      base::log_warn("mark_used(" + request.item_id + ") failed after paste: " + touched.error().message());
    }
  }
  if (practice_paste(onboarding ? onboarding->get() : std::nullopt, request.target, outcome)) {
    base::log_info("paste into the onboarding practice: copied only, the page shows it pasted; no notice");
  } else if (outcome.kind != platform::PasteOutcome::Kind::Pasted) {
    show_paste_failed_notification(app, state, outcome);
  }
  if (request.reshow) {
    if (const auto epoch = passive_reshow_panel(app, panel, expected)) request.latest_epoch->store(*epoch);
  }
  return outcome;
}

}  // namespace zorvane::desktop
