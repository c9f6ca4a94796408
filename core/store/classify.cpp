/*
 * Sorts history items into categories and matches application names against built-in or given
 * lists, working only from its arguments and constant tables. classify_item tries its tests in a
 * fixed order, and the first that applies decides: stored kind, link, source application, symbol
 * density. The text tests walk UTF-8 through one decoder that turns bad bytes into a harmless
 * character, so ill-formed text needs no special handling. Application names are compared in two
 * ways: the editor list expects entries that are already lower case, while the blacklists
 * normalize both sides.
 */
#include "core/store/classify.hpp"
#include "core/store/internal/connections.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zorvane::store {
namespace {

// Decodes the scalar value at `i` and moves `i` past it; one byte of an ill-formed sequence reads
// as U+FFFD, so that it is neither white space nor a letter.
char32_t next_char(std::string_view s, std::size_t& i) {
  // Decoding works on a copy, so a failed attempt leaves `i` where it was and exactly one byte is
  // skipped. Each call thus moves forward, which the loops without an increment rely on to end.
  std::size_t next = i;
  const auto c = base::next_utf8(s, next);
  if (!c) {
    ++i;
    return char32_t{0xFFFD};
  }
  i = next;
  return *c;
}

bool is_white_space(char32_t c) { return base::is_unicode_white_space(c); }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_white_space(next_char(s, i))) return true;
  }
  return false;
}

// An empty string is refused explicitly because all_of is true for an empty range; without that,
// "localhost:" would pass as having a port.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


bool host_chars_ok(std::string_view host) {
  for (std::size_t i = 0; i < host.size();) {
    char32_t c = next_char(host, i);
    // These three are neither letters nor digits and would fail the next test. Dots are let
    // through here because the caller has already checked where they stand.
    if (c == '-' || c == '.' || c == '_') continue;
    if (u_iscntrl(static_cast<UChar32>(c)) || !is_unicode_letter_or_digit(c)) return false;
  }
  return true;
}

// is_code_app lower-cases the name and looks for an equal entry, so an entry with a capital letter
// would never match.
constexpr std::array<std::string_view, 50> kCodeApps{
    "com.microsoft.vscode", "com.microsoft.vscodeinsiders", "com.vscodium", "com.todesktop.230313mzl4w4u92",
    "dev.zed.zed", "com.apple.dt.xcode", "com.apple.terminal", "com.googlecode.iterm2", "dev.warp.warp-stable",
    "net.kovidgoyal.kitty", "org.alacritty", "com.github.wez.wezterm", "com.mitchellh.ghostty", "org.vim.macvim",
    "com.neovide.neovide", "com.exafunction.windsurf", "co.zeit.hyper", "org.tabby", "code.exe",
    "code - insiders.exe", "vscodium.exe", "cursor.exe", "zed.exe", "devenv.exe", "windowsterminal.exe", "wt.exe",
    "powershell.exe", "pwsh.exe", "cmd.exe", "wezterm-gui.exe", "alacritty.exe", "kitty.exe", "mintty.exe",
    "idea64.exe", "pycharm64.exe", "webstorm64.exe", "clion64.exe", "goland64.exe", "rustrover64.exe",
    "rider64.exe", "phpstorm64.exe", "datagrip64.exe", "sublime_text.exe", "nvim.exe", "vim.exe", "gvim.exe",
    "emacs.exe", "hyper.exe", "tabby.exe", "windsurf.exe"};
// The final dot is part of the match: "com.jetbrains.intellij" passes and "com.jetbrains" does
// not. Keep the array size equal to the number of entries, since an entry left empty would be a
// prefix of every name.
constexpr std::array<std::string_view, 3> kCodeAppPrefixes{"com.jetbrains.", "com.sublimetext.", "com.trae."};

// Entries may keep their usual capitals, as is_default_blacklisted normalizes them before
// comparing.
constexpr std::array<std::string_view, 11> kMacosBlacklist{
    "com.apple.Passwords",     "com.apple.Passwords.MenuBarExtra", "com.apple.keychainaccess",
    "com.1password.1password", "com.agilebits.onepassword7",       "com.bitwarden.desktop",
    "org.keepassxc.keepassxc", "com.lastpass.LastPass",            "com.dashlane.dashlanephonefinal",
    "me.proton.pass.electron", "in.sinew.Enpass-Desktop"};
constexpr std::array<std::string_view, 8> kWindowsBlacklist{"1password.exe", "bitwarden.exe", "keepassxc.exe",
                                                            "keepass.exe",   "lastpass.exe",  "dashlane.exe",
                                                            "protonpass.exe", "enpass.exe"};
// Names are compared whole, so an application known under both a short name and a dotted
// identifier needs an entry for each.
constexpr std::array<std::string_view, 6> kLinuxBlacklist{"1password", "bitwarden", "keepassxc",
                                                          "org.keepassxc.KeePassXC", "enpass", "proton-pass"};

// At least one of these must occur before text can count as code.
bool is_strong_symbol(char32_t c) {
  switch (c) {
    case '#': case '$': case '&': case '(': case ')': case ';': case '<': case '=': case '>':
    case '[': case ']': case '{': case '|': case '}': case '`':
      return true;
    default:
      return false;
  }
}

// These add to the symbol density but are also common in paths, times and plain text, so alone
// they never make text code.
bool is_weak_symbol(char32_t c) {
  switch (c) {
    case '*': case '+': case '/': case ':': case '\\': case '^': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace


bool is_unicode_letter_or_digit(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // The Alphabetic property also covers combining vowel signs, which the letter categories leave
  // out and which many scripts need inside a word.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool looks_like_link(std::string_view text) {
  const std::string_view t = base::trim_white_space(text);
  if (t.empty() || has_white_space(t)) return false;

  std::string_view rest;
  if (t.size() >= 8 && base::iequals_ascii(t.substr(0, 8), "https://")) {
    rest = t.substr(8);
  } else if (t.size() >= 7 && base::iequals_ascii(t.substr(0, 7), "http://")) {
    rest = t.substr(7);
  } else {
    return false;
  }

  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  const auto at = authority.rfind('@');
  const std::string_view h = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (h.empty()) return false;

  // A bracketed address contains colons itself, so it must be dealt with before the port is split
  // off at the last colon.
  if (h.front() == '[') {
    const auto close = h.find(']', 1);
    if (close == std::string_view::npos) return false;
    // For "[::1]:443" the bracket closes at index 4, which gives the literal "::1" and leaves
    // ":443" to be checked as a port.
    const std::string_view literal = h.substr(1, close - 1);
    if (literal.empty() || literal.find(':') == std::string_view::npos) return false;
    const std::string_view after = h.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && all_ascii_digits(after.substr(1));
  }

  std::string_view host = h;
  if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    if (!all_ascii_digits(h.substr(colon + 1))) return false;
    host = h.substr(0, colon);
  }
  if (base::iequals_ascii(host, "localhost")) return true;
  // The search for a dot has to come first: it is true for an empty host, as ":80" leaves, and so
  // keeps front() and back() from being called on one.
  if (host.find('.') == std::string_view::npos || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos) {
    return false;
  }
  return host_chars_ok(host);
}

bool is_code_app(std::string_view app) {
  const std::string id = base::to_ascii_lower(base::trim_white_space(app));
  if (id.empty()) return false;
  if (std::find(kCodeApps.begin(), kCodeApps.end(), id) != kCodeApps.end()) return true;
  return std::any_of(kCodeAppPrefixes.begin(), kCodeAppPrefixes.end(),
                     [&](std::string_view p) { return id.starts_with(p); });
}

bool looks_like_code(std::string_view text) {
  std::vector<std::string_view> lines;
  // The bound includes text.size() so that a last line without a newline is still handled; `start`
  // then becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() < 2) return false;
  // A plain list of links is full of slashes and colons but is not code.
  if (std::all_of(lines.begin(), lines.end(), [](std::string_view l) { return looks_like_link(l); })) return false;

  std::uint64_t chars = 0;
  std::uint64_t symbols = 0;
  bool strong = false;
  for (std::string_view line : lines) {
    const bool link = looks_like_link(line);
    for (std::size_t i = 0; i < line.size();) {
      const char32_t c = next_char(line, i);
      if (is_white_space(c)) continue;
      ++chars;
      // A link's characters have been counted by now but its symbols are not, so links among other
      // lines lower the density.
      if (link) continue;
      if (is_strong_symbol(c)) {
        ++symbols;
        strong = true;
      } else if (is_weak_symbol(c)) {
        ++symbols;
      }
    }
  }
  // "xx = f(a, b);" and "yy = g(b, c);" have 20 characters without spaces, 8 of them symbols,
  // which gives 0.4. The length test comes first, so the division never sees zero characters.
  return chars >= 16 && strong && static_cast<double>(symbols) / static_cast<double>(chars) >= 0.12;
}

CategoryCode classify_item(std::uint8_t kind, std::optional<std::string_view> text,
                           std::optional<std::string_view> source_app) {
  if (kind == db_kind(ItemKindCode::Image)) return CategoryCode::Image;
  // Any stored kind other than text or image ends up here, including values outside the
  // enumeration.
  if (kind != db_kind(ItemKindCode::Text)) return CategoryCode::Files;
  if (!text) return CategoryCode::Text;
  // The link test comes before the application test, so an address copied from an editor is still
  // a link.
  if (looks_like_link(*text)) return CategoryCode::Link;
  if (source_app && is_code_app(*source_app)) return CategoryCode::Code;
  if (looks_like_code(*text)) return CategoryCode::Code;
  return CategoryCode::Text;
}

// The span points into constant arrays that live as long as the program, so callers may keep it.
std::span<const std::string_view> default_blacklist(std::uint8_t platform_index) {
  switch (platform_index) {
    case kPlatformMacos: return kMacosBlacklist;
    case kPlatformWindows: return kWindowsBlacklist;
    case kPlatformLinux: return kLinuxBlacklist;
    default: return {};
  }
}

std::vector<std::string> default_blacklist_strings(std::uint8_t platform_index) {
  const auto list = default_blacklist(platform_index);
  return {list.begin(), list.end()};
}

bool is_default_blacklisted(std::uint8_t platform_index, std::optional<std::string_view> app) {
  if (!app) return false;
  const auto list = default_blacklist(platform_index);
  if (list.empty()) return false;
  const std::string a = normalize_app_name(*app);
  // A name that is blank after normalizing belongs to no application and is turned away before the
  // comparison.
  if (a.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](std::string_view e) { return normalize_app_name(e) == a; });
}

bool app_in_list(std::span<const std::string> apps, std::optional<std::string_view> app) {
  if (!app) return false;
  // The name is normalized once, ahead of the loop, and each entry as it is compared; an empty
  // list gives false.
  const std::string a = normalize_app_name(*app);
  return std::any_of(apps.begin(), apps.end(), [&](const std::string& e) { return normalize_app_name(e) == a; });
}

}  // namespace zorvane::store
