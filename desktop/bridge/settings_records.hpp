// Result records of the settings and onboarding windows' commands, and the panel snapshot.
// Keys are written in the listed order; pure values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/settings.hpp"
#include "base/json.hpp"
#include "desktop/panel/panel_status.hpp"

namespace zorvane::desktop {

// The answer of `get_panel_state`: {epoch, visible, hiding, pinned}.
template <json::SelfOf<PanelSnapshot> Self>
auto json_fields(Self& v) {
  // All four keys are plain fields, so a false flag or a zero epoch is still written.
  return json::fields(json::field("epoch", v.epoch), json::field("visible", v.visible),
                      json::field("hiding", v.hiding), json::field("pinned", v.pinned));
}

}  // namespace zorvane::desktop

namespace zorvane::desktop::ipc {

// The summon hotkey in force, whether it is registered, and the last registration failure
// (always written, null when the last registration did not fail).
struct HotkeyStatusDto {
  std::string hotkey;
  bool registered = false;
  // Empty means null in the JSON; the key itself stays, so a page can read it without testing for
  // its presence.
  std::optional<std::string> error;
  friend bool operator==(const HotkeyStatusDto&, const HotkeyStatusDto&) = default;
};

// These field lists are the link between a record and the JSON writer: a member added to a struct
// is not written until it is named here, and the order here is the order of the keys.
template <json::SelfOf<HotkeyStatusDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("hotkey", v.hotkey), json::field("registered", v.registered),
                      json::field("error", v.error));
}


// The written words are in the EnumWords tables at the end; a new value needs a pair there too.
enum class PermissionState : std::uint8_t { Granted, Denied, RestartRequired, Stale, Unknown };
// The finer reason that may go with a permission's state. It is optional in the row, so
// "notRestricted" as a value is different from no detail at all.
enum class PermissionRestriction : std::uint8_t {
  NotRestricted,
  Ask,
  AlwaysDeny,
  RequiresApproval,
  Eperm,
  HostUnreachable
};

// One row of `permissions_status`; `id` is the `PermissionId` word.
struct PermissionRowDto {
  std::string id;
  // A row whose state was never set reads "unknown", not granted or denied.
  PermissionState state = PermissionState::Unknown;
  bool required = false;
  std::optional<PermissionRestriction> detail;
  bool is_new = false;
  bool stale_hint = false;
  friend bool operator==(const PermissionRowDto&, const PermissionRowDto&) = default;
};
template <json::SelfOf<PermissionRowDto> Self>
auto json_fields(Self& v) {
  // Two keys can be missing: detail when it has no value, and staleHint when it is false. isNew
  // and required are written even when false, so a page must treat only a missing staleHint as
  // false.
  return json::fields(json::field("id", v.id), json::field("state", v.state), json::field("required", v.required),
                      json::omit("detail", v.detail), json::field("isNew", v.is_new),
                      json::omit_default("staleHint", v.stale_hint, false));
}

// All five keys are written whatever the flags say; with nothing registered, "registered" is null
// and the rest keep their values.
struct SystemShortcutStatusDto {
  bool wayland = false;
  bool available = false;
  std::optional<std::string> registered;  // always written
  bool matches_hotkey = false;
  std::string command;
  friend bool operator==(const SystemShortcutStatusDto&, const SystemShortcutStatusDto&) = default;
};
template <json::SelfOf<SystemShortcutStatusDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("wayland", v.wayland), json::field("available", v.available),
                      json::field("registered", v.registered), json::field("matchesHotkey", v.matches_hotkey),
                      json::field("command", v.command));
}

// Decides which optional keys of UpdateStatusDto are filled; each value has its own constructor
// there.
enum class UpdateState : std::uint8_t { Idle, Checking, Downloading, Ready, Error, Unsupported };
// The reason carried by the "unsupported" state, and by no other.
enum class InstallKind : std::uint8_t { DevelopmentBuild, PortableWindows, MoveToApplications, UnsupportedPlatform };
using UpdateChannel = store::UpdateChannel;

// The updater's status: `state` and the keys of that state, then channel, currentVersion and
// lastCheckedAt whatever the state. Made only by the constructors below, so that each state
// carries exactly its own keys.
struct UpdateStatusDto {
  UpdateState state = UpdateState::Idle;
  // Set in "downloading" and "ready"; in the other states it has no value and the key is left out.
  std::optional<std::string> version;
  // Written (possibly null) in "downloading" and "ready" only.
  std::optional<std::optional<std::string>> notes;
  // Always present in "error", present in "ready" only when the caller gives one, and left out
  // elsewhere.
  std::optional<std::string> message;
  std::optional<InstallKind> reason;
  UpdateChannel channel = UpdateChannel::Stable;
  std::string current_version;
  std::optional<std::int64_t> last_checked_at;  // always written

  // The three values every state carries, grouped so that each constructor takes them as one last
  // argument and none can forget them.
  struct Common {
    UpdateChannel channel = UpdateChannel::Stable;
    std::string current_version;
    std::optional<std::int64_t> last_checked_at;
  };
  [[nodiscard]] static UpdateStatusDto idle(Common c) { return with(UpdateState::Idle, std::move(c)); }
  [[nodiscard]] static UpdateStatusDto checking(Common c) { return with(UpdateState::Checking, std::move(c)); }
  // Starts from the common part and adds version and notes; ready() builds on it, so a key added
  // here appears in both states.
  [[nodiscard]] static UpdateStatusDto downloading(std::string version, std::optional<std::string> notes, Common c) {
    auto s = with(UpdateState::Downloading, std::move(c));
    s.version = std::move(version);
    // Assigning the inner optional fills the outer one even when the argument is empty. So notes
    // without text are written as null, while states that never reach this line have no notes key.
    // Passing a literal nullopt here instead would clear the outer level and drop the key.
    s.notes = std::move(notes);
    return s;
  }
  [[nodiscard]] static UpdateStatusDto ready(std::string version, std::optional<std::string> notes,
                                             std::optional<std::string> message, Common c) {
    // Takes version, notes and common values from downloading(), so the state must be overwritten
    // afterwards or the record would still say "downloading".
    auto s = downloading(std::move(version), std::move(notes), std::move(c));
    s.state = UpdateState::Ready;
    s.message = std::move(message);
    return s;
  }
  // The message is a plain string, not an optional, so the key is written even when the text is
  // empty.
  [[nodiscard]] static UpdateStatusDto error(std::string message, Common c) {
    auto s = with(UpdateState::Error, std::move(c));
    s.message = std::move(message);
    return s;
  }
  [[nodiscard]] static UpdateStatusDto unsupported(InstallKind reason, Common c) {
    auto s = with(UpdateState::Unsupported, std::move(c));
    s.reason = reason;
    return s;
  }
  // Compares both levels of notes, so a record without notes differs from one whose notes are
  // null.
  friend bool operator==(const UpdateStatusDto&, const UpdateStatusDto&) = default;

 private:
  // The common start of every constructor. It leaves version, notes, message and reason without a
  // value, and a constructor then fills just those its state needs.
  static UpdateStatusDto with(UpdateState state, Common c) {
    UpdateStatusDto s;
    s.state = state;
    s.channel = c.channel;
    s.current_version = std::move(c.current_version);
    s.last_checked_at = c.last_checked_at;
    return s;
  }
};
template <json::SelfOf<UpdateStatusDto> Self>
auto json_fields(Self& v) {
  // The optional keys use omit and the rest use field. For example, downloading("1.2.0", nullopt,
  // c) writes state, version, notes as null, channel, currentVersion and lastCheckedAt, with no
  // message or reason. An empty last_checked_at is null, not a missing key.
  return json::fields(json::field("state", v.state), json::omit("version", v.version), json::omit("notes", v.notes),
                      json::omit("message", v.message), json::omit("reason", v.reason),
                      json::field("channel", v.channel), json::field("currentVersion", v.current_version),
                      json::field("lastCheckedAt", v.last_checked_at));
}

struct ExportResultDto {
  std::string file_name;
  std::uint64_t items = 0;
  // Items of a damaged history that could not be read and are not in the archive.
  std::uint64_t unreadable = 0;
  friend bool operator==(const ExportResultDto&, const ExportResultDto&) = default;
};
template <json::SelfOf<ExportResultDto> Self>
auto json_fields(Self& v) {
  // unreadable is written even when it is 0, so a complete export says so explicitly.
  return json::fields(json::field("fileName", v.file_name), json::field("items", v.items),
                      json::field("unreadable", v.unreadable));
}

// Two plain counts, both 0 by default, so code that computes a fraction from them must allow for a
// total of 0.
struct ExportProgressDto {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ExportProgressDto&, const ExportProgressDto&) = default;
};
template <json::SelfOf<ExportProgressDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("done", v.done), json::field("total", v.total));
}

struct StorageUsageDto {
  std::uint64_t used_bytes = 0;
  // Null means there is no quota figure; a quota of 0 would be written as the number 0.
  std::optional<std::uint64_t> quota_bytes;  // always written
  friend bool operator==(const StorageUsageDto&, const StorageUsageDto&) = default;
};
template <json::SelfOf<StorageUsageDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("usedBytes", v.used_bytes), json::field("quotaBytes", v.quota_bytes));
}

struct MediaUsageDto {
  std::uint64_t blocked_images = 0;
  // A nested record with its own null inside: either "usage" itself is null, or it is an object
  // whose quotaBytes may be null. Readers have to check both levels.
  std::optional<StorageUsageDto> usage;  // always written
  friend bool operator==(const MediaUsageDto&, const MediaUsageDto&) = default;
};
template <json::SelfOf<MediaUsageDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("blockedImages", v.blocked_images), json::field("usage", v.usage));
}

struct MediaLimitsDto {
  // Without a value the page receives {"maxItemBytes":null}, which differs from a limit of 0.
  std::optional<std::uint64_t> max_item_bytes;  // always written
  friend bool operator==(const MediaLimitsDto&, const MediaLimitsDto&) = default;
};
template <json::SelfOf<MediaLimitsDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("maxItemBytes", v.max_item_bytes));
}

}  // namespace zorvane::desktop::ipc

// The tables stand outside the namespaces above because a specialization must be declared in a
// namespace that encloses its template. They also have to come before any code that makes the
// writer use these enums, so they belong in this header beside the records.
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::PermissionState> {
  using E = zorvane::desktop::ipc::PermissionState;
  static constexpr std::array words{std::pair{E::Granted, std::string_view("granted")},
                                    std::pair{E::Denied, std::string_view("denied")},
                                    std::pair{E::RestartRequired, std::string_view("restartRequired")},
                                    std::pair{E::Stale, std::string_view("stale")},
                                    std::pair{E::Unknown, std::string_view("unknown")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::PermissionRestriction> {
  using E = zorvane::desktop::ipc::PermissionRestriction;
  // The words are camel case and part of what the pages match on; renaming an enumerator is
  // harmless, changing its word is not.
  static constexpr std::array words{std::pair{E::NotRestricted, std::string_view("notRestricted")},
                                    std::pair{E::Ask, std::string_view("ask")},
                                    std::pair{E::AlwaysDeny, std::string_view("alwaysDeny")},
                                    std::pair{E::RequiresApproval, std::string_view("requiresApproval")},
                                    std::pair{E::Eperm, std::string_view("eperm")},
                                    std::pair{E::HostUnreachable, std::string_view("hostUnreachable")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::UpdateState> {
  using E = zorvane::desktop::ipc::UpdateState;
  // These words are the value of "state", which tells a page which of the optional keys to expect.
  static constexpr std::array words{std::pair{E::Idle, std::string_view("idle")},
                                    std::pair{E::Checking, std::string_view("checking")},
                                    std::pair{E::Downloading, std::string_view("downloading")},
                                    std::pair{E::Ready, std::string_view("ready")},
                                    std::pair{E::Error, std::string_view("error")},
                                    std::pair{E::Unsupported, std::string_view("unsupported")}};
};
template <>
struct zorvane::json::EnumWords<zorvane::desktop::ipc::InstallKind> {
  using E = zorvane::desktop::ipc::InstallKind;
  // Unlike the permission words, these are written with underscores, so a page can't use one
  // spelling rule for all the enums.
  static constexpr std::array words{std::pair{E::DevelopmentBuild, std::string_view("development_build")},
                                    std::pair{E::PortableWindows, std::string_view("portable_windows")},
                                    std::pair{E::MoveToApplications, std::string_view("move_to_applications")},
                                    std::pair{E::UnsupportedPlatform, std::string_view("unsupported_platform")}};
};
