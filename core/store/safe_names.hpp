#pragma once
// Safe file names: any name (from another device, or for a copy leaving the history) made into a
// valid, harmless file name on every desktop system, unique in its folder and at most 255 bytes of
// UTF-8; a cut never splits a character. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/media_manifest.hpp"

namespace zorvane::store {

inline constexpr std::size_t kMaxFileNameBytes = 255;

// NFC; control characters (below U+0020, U+007F to U+009F) and < > : " | ? * \ / become "_";
// trailing dots and blanks go; an empty or reserved result gets a leading "_".
[[nodiscard]] std::string sanitize_file_name(std::string_view name);
// A device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, COM and LPT with ¹ ² ³),
// judged on the part before the first dot without trailing blanks, ASCII letters in any case.
[[nodiscard]] bool is_reserved_file_name(std::string_view name);
// At most 255 bytes, with `suffix` (such as " (2)") between stem and extension.
[[nodiscard]] std::string truncate_file_name(std::string_view name, std::string_view suffix);
[[nodiscard]] std::string safe_file_name(std::string_view name);
// A safe, unique relative path for every entry of a file set ("/" between folders, folders before
// their contents), in entry order; names that differ only in letter case or in canonically
// equivalent forms clash and get " (2)", " (3)", …. None when an entry's folder did not come
// earlier in the list.
[[nodiscard]] std::optional<std::vector<std::string>> unique_file_names(const std::vector<proto::MediaFileEntry>& entries);

}  // namespace zorvane::store
