/*
 * Brings the suffix lists of the settings into one canonical form and judges file names against
 * them by exact string comparison. validate_file_sync_settings runs when settings are saved and
 * passes both lists through normalize_file_suffix. file_extension_filter lower-cases only the
 * path's own suffix, so it relies on lists that have already been normalised.
 */
#include "core/store/file_filter.hpp"
#include "core/store/internal/connections.hpp"


#include <algorithm>
#include <filesystem>

#include "base/expected_macros.hpp"
#include "core/store/classify.hpp"
#include "base/utf8.hpp"
#include "base/text.hpp"

namespace zorvane::store {

namespace {

bool refused_suffix_char(char32_t c) {
  if (base::is_unicode_white_space(c)) return true;
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

}  // namespace

StoreResult<std::string> normalize_file_suffix(std::string_view raw) {
  std::string_view s = base::trim_white_space(raw);
  while (!s.empty() && (s.front() == '.' || s.front() == '*')) s.remove_prefix(1);
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = base::next_utf8(s, pos);
    // Checks the whole remaining text before the cut at the last dot, so "a b.txt" is refused
    // although its suffix would be "txt".
    if (!c || refused_suffix_char(*c)) return fail(StoreError::invalid_argument("invalid file suffix character"));
  }
  // "*.tar.gz" arrives here as "tar.gz" and leaves as "gz".
  if (const auto dot = s.rfind('.'); dot != std::string_view::npos) s.remove_prefix(dot + 1);
  std::string lower = unicode_lower(s);
  // Counted after lower-casing, in characters rather than bytes.
  if (base::utf8_scalar_count(lower).value_or(0) > kMaxFileSuffixChars)
    return fail(StoreError::invalid_argument("file suffix exceeds 32 characters"));
  return lower;
}

namespace {

StoreResult<void> normalize_list(std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& raw : list) {
    ZV_ASSIGN_OR_RETURN(auto n, normalize_file_suffix(raw));
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  // The limit applies to distinct entries, and the caller's list is replaced only once it has
  // passed.
  if (out.size() > kMaxFileSuffixes) return fail(StoreError::invalid_argument("file suffix list exceeds 200 entries"));
  list = std::move(out);
  return {};
}

}  // namespace

StoreResult<void> validate_file_sync_settings(Settings& settings) {
  if (std::find(std::begin(kSyncFileSizeTiers), std::end(kSyncFileSizeTiers), settings.sync_files_max_mb) ==
      std::end(kSyncFileSizeTiers)) {
    return fail(StoreError::invalid_argument("invalid file sync size tier"));
  }
  ZV_TRY(normalize_list(settings.sync_file_exclude));
  return normalize_list(settings.sync_file_include);
}

std::optional<FileFilterRefusal> file_extension_filter(const Settings& settings, std::string_view path, bool is_dir) {
  const std::string ext = std::filesystem::path(std::string(path)).extension().string();
  std::string suffix;
  // extension() keeps the dot, so "name." gives "." and an empty suffix. An extension that is not
  // valid UTF-8 is treated as empty too.
  if (ext.size() > 1 && base::is_valid_utf8(ext)) suffix = unicode_lower(std::string_view(ext).substr(1));
  if (is_dir && suffix.empty()) return std::nullopt;
  const auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), suffix) != list.end();
  };
  if (settings.sync_file_filter == FileSyncFilter::Include) {
    // An empty allowed list refuses everything that reaches this point; folders without a suffix
    // have already passed.
    if (settings.sync_file_include.empty() || !listed(settings.sync_file_include))
      return FileFilterRefusal{std::move(suffix), FileSyncFilter::Include};
    return std::nullopt;
  }
  if (listed(settings.sync_file_exclude)) return FileFilterRefusal{std::move(suffix), FileSyncFilter::Exclude};
  return std::nullopt;
}

}  // namespace zorvane::store
