/*
 * Chooses between English and Chinese and writes the page script that carries the choice.
 * ui_locale_is_english asks ZORVANE_LOCALE first and falls back on session_language_is_english
 * when that variable gives no answer. The environment is read on each call and nothing is cached.
 */
#include "desktop/common/locale.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zorvane::desktop {
namespace {

using base::iequals_ascii;

bool begins_with_zh(std::string_view v) { return base::istarts_with_ascii(v, "zh"); }

bool is_c_locale(std::string_view v) {
  return iequals_ascii(v, "C") || iequals_ascii(v, "POSIX") || (v.size() >= 2 && base::ascii_lower(v[0]) == 'c' && v[1] == '.');
}

// "zh_TW.UTF-8@x" -> "zh".
std::string_view language_part(std::string_view locale) {
  return locale.substr(0, locale.find_first_of("_.@-"));
}

}  // namespace

std::optional<bool> locale_value_is_english(std::string_view value) {
  if (value.empty() || is_c_locale(value)) return std::nullopt;
  // A prefix is enough here, so "zhx" counts as Chinese; the session's language must be exactly
  // "zh" up to its first separator.
  return !begins_with_zh(value);
}

bool session_language_is_english(const Environment& env) {
  std::optional<std::string> locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if ((locale = env_text(env, name))) break;
  }
  // Returns before LANGUAGE is read, so LANGUAGE has no effect in the C locale or without a
  // locale.
  if (!locale || is_c_locale(*locale)) return true;
  std::string_view chosen = *locale;
  auto language = env_text(env, "LANGUAGE");
  if (language) {
    std::string_view list = *language;
    while (!list.empty()) {
      auto entry = list.substr(0, list.find(':'));
      if (!entry.empty()) {
        chosen = entry;
        break;
      }
      // Reached only for an empty entry, so it drops one colon: ":zh_CN:en" becomes "zh_CN:en",
      // whose first entry is then taken. A list of colons alone leaves the locale as chosen.
      list.remove_prefix(std::min(list.size(), entry.size() + 1));
    }
  }
  return !iequals_ascii(language_part(chosen), "zh");
}

bool ui_locale_is_english(const Environment& env) {
  if (auto v = env_text(env, "ZORVANE_LOCALE")) {
    if (auto english = locale_value_is_english(*v)) return *english;
  }
  return session_language_is_english(env);
}

bool ui_locale_is_english() { return ui_locale_is_english(ProcessEnvironment()); }

std::string_view locale_tag(bool english) noexcept { return english ? "en" : "zh-CN"; }

std::string locale_init_script(bool english) {
  const std::string tag = "\"" + std::string(locale_tag(english)) + "\"";
  std::string s;
  s += "\n";
  s += ";(function(){window.__ZORVANE_LOCALE__=";
  s += tag;
  s += ";var d=document.documentElement;if(d){d.lang=";
  s += tag;
  s += ";}else{document.addEventListener(";
  s += "\"DOMContentLoaded\"";
  s += ",function(){document.documentElement.lang=";
  s += tag;
  s += ";});}})();";
  s += "\n";
  return s;
}

}  // namespace zorvane::desktop
