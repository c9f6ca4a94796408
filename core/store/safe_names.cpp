/*
 * Builds file names in a fixed order: sanitize_file_name composes the text and replaces forbidden
 * characters, then truncate_file_name fits it into 255 bytes. unique_file_names runs both for each
 * entry, compares the result by its clash key with the names already given in that folder, and
 * tries numbered suffixes until one is free. Its two maps live for one call, so numbering starts
 * afresh for each file set.
 */
#include "core/store/safe_names.hpp"
#include "core/store/internal/connections.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>
#include <set>

#include "base/text.hpp"

namespace zorvane::store {
namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// When ICU has no normalizer or fails, the input comes back unchanged, so callers need no error
// path.
std::string normalized(std::string_view s, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) return std::string(s);
  icu::UnicodeString out = n->normalize(from_utf8(s), status);
  if (U_FAILURE(status)) return std::string(s);
  return to_utf8(out);
}

void trim_dots_and_blanks(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // By now n has moved back while s[n], the first byte left out, was a UTF-8 continuation byte.
  // With 254 letters, a two-byte character and n = 255, s[255] is its second byte, so n becomes
  // 254.
  return s.substr(0, n);
}

// Upper case first, then lower, brings together letters that lower case alone keeps apart: "ß"
// becomes "SS" and then "ss". The root locale keeps the result the same under every user language.
std::string clash_key(std::string_view name) {
  icu::UnicodeString u = from_utf8(normalized(name, false));
  u.toUpper(icu::Locale::getRoot());
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

}  // namespace

bool is_reserved_file_name(std::string_view name) {
  std::string stem = base::to_ascii_upper(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem.size() < 3) return false;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return true;
  }
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    const std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

std::string sanitize_file_name(std::string_view name) {
  const icu::UnicodeString u = from_utf8(normalized(name, true));
  icu::UnicodeString cleaned;
  for (std::int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool forbidden = c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*' ||
                           c == '\\' || c == '/';
    cleaned.append(control || forbidden ? UChar32('_') : c);
  }
  std::string out = to_utf8(cleaned);
  // Trimming comes before the empty test, so a name of only dots and blanks ends as "_".
  trim_dots_and_blanks(out);
  if (out.empty() || is_reserved_file_name(out)) return "_" + out;
  return out;
}

std::string truncate_file_name(std::string_view name, std::string_view suffix) {
  if (suffix.empty() && name.size() <= kMaxFileNameBytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  // One byte is kept back for the stem: with " (2)" the extension gets at most 254 - 4 = 250
  // bytes.
  const std::size_t room_ext = kMaxFileNameBytes - 1 > suffix.size() ? kMaxFileNameBytes - 1 - suffix.size() : 0;
  const std::string_view ext = has_ext ? cut(name.substr(dot), room_ext) : std::string_view();
  const std::string_view whole_stem = has_ext ? name.substr(0, dot) : name;
  const std::size_t used = suffix.size() + ext.size();
  std::string stem(cut(whole_stem, used < kMaxFileNameBytes ? kMaxFileNameBytes - used : 0));
  trim_dots_and_blanks(stem);
  if (stem.empty()) stem = "_";
  std::string out = stem + std::string(suffix) + std::string(ext);
  trim_dots_and_blanks(out);
  // Cutting and trimming can leave a device name, as when "CON", 252 blanks and "x" shrink to
  // "CON". With "_" in front the second call cannot meet one again.
  if (is_reserved_file_name(out)) return truncate_file_name("_" + std::string(name), suffix);
  return out;
}

std::string safe_file_name(std::string_view name) { return truncate_file_name(sanitize_file_name(name), ""); }

std::optional<std::vector<std::string>> unique_file_names(const std::vector<proto::MediaFileEntry>& entries) {
  std::map<std::string, std::set<std::string>> taken;  // folder's new path -> clash keys given
  std::map<std::string, std::string> renamed;           // entry path -> new path
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const std::size_t slash = e.path.rfind('/');
    const bool nested = slash != std::string::npos;
    std::string folder;
    if (nested) {
      const auto it = renamed.find(e.path.substr(0, slash));
      if (it == renamed.end()) return std::nullopt;
      folder = it->second;
    }
    const std::string base = truncate_file_name(sanitize_file_name(nested ? e.path.substr(slash + 1) : e.path), "");
    auto& keys = taken[folder];
    std::string name = base;
    for (std::uint64_t n = 2; keys.contains(clash_key(name)); ++n) {
      // Each try starts from base, not from the last try, so the suffixes do not pile up.
      name = truncate_file_name(base, " (" + std::to_string(n) + ")");
    }
    keys.insert(clash_key(name));
    std::string path = nested ? folder + "/" + name : name;
    renamed[e.path] = path;
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace zorvane::store
