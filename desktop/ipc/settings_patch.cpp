#include "desktop/ipc/settings_patch.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "base/expected_macros.hpp"
#include "desktop/ipc/args.hpp"

namespace zorvane::desktop::ipc {

namespace {

constexpr std::size_t kPatchKeys = 23;
constexpr std::array<std::string_view, kPatchKeys> kKeys{
    "hotkey",         "maxItems",         "blacklist",      "launchAtLogin",   "collapseAfterPaste", "collapseOnBlur",
    "paused",         "recordImages",     "recordFiles",    "syncImages",      "syncFiles",          "syncFilesMaxMb",
    "syncFileFilter", "syncFileExclude",  "syncFileInclude", "autoDownloadMb", "updateChannel",      "autoCheckUpdates",
    "onboardingStatus", "onboardingVersion", "autoClipboard", "deleteScope",  "recordUnknownSource"};

using Err = tl::expected<void, std::string>;

Err type_error(const json::Value& v, std::string_view expected) {
  return tl::unexpected("invalid type: " + describe_json(v) + ", expected " + std::string(expected));
}

Err read_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  const auto* s = v.as_string();
  if (!s) return type_error(v, "a string");
  out = *s;
  return {};
}

Err read_bool(const json::Value& v, std::optional<bool>& out) {
  if (v.is_null()) return {};
  auto b = v.as_bool();
  if (!b) return type_error(v, "a boolean");
  out = *b;
  return {};
}

tl::expected<std::uint32_t, std::string> u32_of(const json::Value& v) {
  using K = json::Value::Kind;
  if (v.kind() != K::U64 && v.kind() != K::I64) return tl::unexpected(type_error(v, "u32").error());
  auto n = v.as_u64();
  if (!n || *n > 0xFFFFFFFFu) return tl::unexpected("invalid value: " + describe_json(v) + ", expected u32");
  return static_cast<std::uint32_t>(*n);
}

Err read_u32(const json::Value& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return {};
  ZV_ASSIGN_OR_RETURN(auto n, u32_of(v));
  out = n;
  return {};
}

Err read_texts(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  const auto* a = v.as_array();
  if (!a) return type_error(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(a->size());
  for (const auto& x : *a) {
    const auto* s = x.as_string();
    if (!s) return type_error(x, "a string");
    list.push_back(*s);
  }
  out = std::move(list);
  return {};
}

// An enumeration word: the position in `words`, none for null.
tl::expected<std::optional<std::size_t>, std::string> word_of(const json::Value& v,
                                                              std::initializer_list<std::string_view> words) {
  if (v.is_null()) return std::nullopt;
  const auto* s = v.as_string();
  if (!s) return tl::unexpected(type_error(v, "a string").error());
  std::size_t i = 0;
  for (auto w : words) {
    if (w == *s) return i;
    ++i;
  }
  std::string list;
  for (auto w : words) list.append(list.empty() ? "" : ", ").append("`").append(w).append("`");
  return tl::unexpected("unknown variant `" + *s + "`, expected one of " + list);
}

Err read_key(std::size_t key, const json::Value& v, SettingsPatchDto& p) {
  auto& s = p.store;
  switch (key) {
    case 0: return read_text(v, s.hotkey);
    case 1: return read_u32(v, s.max_items);
    case 2: return read_texts(v, s.blacklist);
    case 3: return read_bool(v, s.launch_at_login);
    case 4: return read_bool(v, s.collapse_after_paste);
    case 5: return read_bool(v, s.collapse_on_blur);
    case 6: return read_bool(v, s.paused);
    case 7: return read_bool(v, s.record_images);
    case 8: return read_bool(v, s.record_files);
    case 9: return read_bool(v, s.sync_images);
    case 10: return read_bool(v, s.sync_files);
    case 11: return read_u32(v, s.sync_files_max_mb);
    case 12: {
      ZV_ASSIGN_OR_RETURN(auto w, word_of(v, {"exclude", "include"}));
      if (w) s.sync_file_filter = *w == 0 ? store::FileSyncFilter::Exclude : store::FileSyncFilter::Include;
      return {};
    }
    case 13: return read_texts(v, s.sync_file_exclude);
    case 14: return read_texts(v, s.sync_file_include);
    case 15: {
      if (v.is_null()) {
        s.auto_download_mb = std::optional<std::uint32_t>();
        return {};
      }
      ZV_ASSIGN_OR_RETURN(auto n, u32_of(v));
      s.auto_download_mb = std::optional<std::uint32_t>(n);
      return {};
    }
    case 16: {
      ZV_ASSIGN_OR_RETURN(auto w, word_of(v, {"stable", "beta"}));
      s.update_channel = w ? std::optional(*w == 0 ? store::UpdateChannel::Stable : store::UpdateChannel::Beta)
                            : std::optional<store::UpdateChannel>();
      return {};
    }
    case 17: return read_bool(v, s.auto_check_updates);
    case 18: {
      ZV_ASSIGN_OR_RETURN(auto w, word_of(v, {"completed", "skipped"}));
      s.onboarding_status = w ? std::optional(*w == 0 ? store::OnboardingStatus::Completed
                                                        : store::OnboardingStatus::Skipped)
                               : std::optional<store::OnboardingStatus>();
      return {};
    }
    case 19: return read_u32(v, s.onboarding_version);
    case 20: return read_bool(v, p.auto_clipboard);
    case 21: {
      ZV_ASSIGN_OR_RETURN(auto w, word_of(v, {"everywhere", "this_device"}));
      if (w) p.delete_scope_this_device = *w == 1;
      return {};
    }
    case 22: return read_bool(v, p.record_unknown_source);
  }
  return {};
}

}  // namespace

tl::expected<SettingsPatchDto, std::string> read_settings_patch(const json::Value& v) {
  SettingsPatchDto p;
  if (const auto* o = v.as_object()) {
    std::array<bool, kPatchKeys> seen{};
    for (const auto& [key, x] : *o) {
      for (std::size_t i = 0; i < kPatchKeys; ++i) {
        if (key != kKeys[i]) continue;
        if (seen[i]) return tl::unexpected("duplicate field `" + key + "`");
        seen[i] = true;
        ZV_TRY(read_key(i, x, p));
      }
    }
    return p;
  }
  if (const auto* a = v.as_array()) {
    if (a->size() != kPatchKeys) {
      return tl::unexpected("invalid length " + std::to_string(a->size()) +
                            ", expected struct SettingsPatchDto with 23 elements");
    }
    for (std::size_t i = 0; i < kPatchKeys; ++i) {
      // In the array form a null is the value of a three-state key, and absent for the others.
      ZV_TRY(read_key(i, (*a)[i], p));
    }
    return p;
  }
  return tl::unexpected("invalid type: " + describe_json(v) + ", expected struct SettingsPatchDto");
}

}  // namespace zorvane::desktop::ipc
