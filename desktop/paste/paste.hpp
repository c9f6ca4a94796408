// The paste worker's side: what an item puts on the clipboard (`build_paste_payload`), the
// conversion of images into the bitmap forms, and `perform_paste`, which hides the panel, pastes
// through the platform layer, marks the item used, tells the user when the keystroke could not
// be delivered and brings a panel that stays open back.
//
// Everything here blocks: it runs on the blocking pool of the paste command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/store.hpp"
#include "core/store/history/items.hpp"
#include "core/store/history/rich.hpp"
#include "desktop/bridge/paste_records.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/paste.hpp"

namespace zorvane::desktop {

class AppState;
class OnboardingPhase;
class Panel;

struct PasteText {
  std::string text;
  std::optional<store::CapturedRich> rich;
  friend bool operator==(const PasteText&, const PasteText&) = default;
};
struct PasteImage {
  std::vector<std::uint8_t> png;
  friend bool operator==(const PasteImage&, const PasteImage&) = default;
};
struct PasteFileEntry {
  std::string path;
  bool is_dir = false;
  friend bool operator==(const PasteFileEntry&, const PasteFileEntry&) = default;
};
struct PasteFiles {
  std::vector<PasteFileEntry> entries;
  friend bool operator==(const PasteFiles&, const PasteFiles&) = default;
};
using PastePayload = std::variant<PasteText, PasteImage, PasteFiles>;

// One stored file of an item as the paste sees it now.
struct PasteFileStatus {
  std::string path;
  std::string name;
  bool is_dir = false;
  bool present = false;
};

// Whether each path is there now and is a folder, in the order given. The default
// (`check_paths_now`) asks the pool of the store's file checks, waits at most one second and counts
// a path it did not reach as present.
struct PathStatus {
  bool present = false;
  bool is_dir = false;
};
using FileStatusCheck = std::function<std::vector<PathStatus>(const std::vector<std::string>& paths)>;
[[nodiscard]] std::vector<PathStatus> check_paths_now(store::FileChecks& checks, const std::vector<std::string>& paths);

// The file entries of a file item, in their stored order, each a folder when stored so or found so.
// Without `check`, the paths are checked by `checks`.
[[nodiscard]] std::vector<PasteFileStatus> paste_payload_from_item(store::FileChecks& checks,
                                                                   const store::ItemContent& content,
                                                                   const FileStatusCheck& check = {});

// At most this many names of missing files are reported (all are counted).
inline constexpr std::size_t kMaxMissingNames = 20;

[[nodiscard]] tl::expected<PastePayload, ipc::PasteFailure> build_paste_payload(
    store::Store& store, const std::string& item_id, bool plain, const FileStatusCheck& check = {});

// The payload as the platform writes it: an image decoded and given its V5 bitmap, and its 24-bit
// bitmap on white when some pixel is not opaque; `Failed` with the image error's code when that
// fails (nothing is written then).
[[nodiscard]] tl::expected<platform::ClipboardPayload, std::string> clipboard_payload_for(const PastePayload& payload,
                                                                                         bool plain);

// Whether a paste that ended so is the onboarding's paste practice: its target, the practice
// field, is in this program's own window, which is never a paste target (the paste copies only),
// and the page puts the item into the field itself and shows it pasted. Such a paste gets no
// notice to paste by hand.
[[nodiscard]] bool practice_paste(const std::optional<std::string>& onboarding_phase,
                                  const std::optional<platform::PasteTarget>& target, const platform::PasteOutcome& outcome);

// Refusals a page reports as results ("rejected"); none for the failures it reports as errors.
[[nodiscard]] std::optional<ipc::PasteResult> rejected_paste_status(const ipc::PasteFailure& failure,
                                                                    std::uint64_t epoch);

// The body of the notification for a paste that did not complete; none for Pasted.
[[nodiscard]] std::optional<std::string> paste_failed_notification_text(const platform::PasteOutcome& outcome,
                                                                        bool english);
// In the language of `state`'s environment (the process's when there is no state).
void show_paste_failed_notification(const shell::AppHandle& app, const AppState* state,
                                    const platform::PasteOutcome& outcome);

struct PasteRequest {
  std::string item_id;
  std::optional<std::string> edited_text;  // pasted instead of the item, as plain text
  bool plain = false;
  std::uint64_t epoch = 0;  // the panel show the paste belongs to
  std::optional<platform::PasteTarget> target;
  bool mark_used = true;
  bool reshow = false;  // the panel stays open: it comes back after the paste
  // Receives the panel's epoch after the hide, and after the re-show when there is one.
  std::shared_ptr<std::atomic<std::uint64_t>> latest_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The paste job, on the application's `state` (none: an internal failure), its onboarding phase
// (none: no onboarding under way) and its `panel` (one with no parts where the application has
// none). A payload failure comes back before the panel is touched; a cancelled or failed hide
// before anything is written.
[[nodiscard]] tl::expected<platform::PasteOutcome, ipc::PasteFailure> perform_paste(const shell::AppHandle& app,
                                                                                   AppState* state,
                                                                                   const OnboardingPhase* onboarding,
                                                                                   Panel& panel,
                                                                                   const PasteRequest& request);

}  // namespace zorvane::desktop
