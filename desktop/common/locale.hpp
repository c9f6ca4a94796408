// The UI language: English or Simplified Chinese. Asked afresh whenever a text is chosen; the
// pages get it once per process through the script every page runs first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/common/env.hpp"

namespace zorvane::desktop {

// ZORVANE_LOCALE decides when it is set, valid UTF-8, not empty after trimming and not "C",
// "POSIX" or "C.*" (ASCII case ignored): Chinese for a value beginning with "zh" (any case),
// English for anything else. Otherwise the session's language decides: Chinese when its primary
// language is Chinese (any variant), English otherwise.
[[nodiscard]] bool ui_locale_is_english(const Environment& env);
[[nodiscard]] bool ui_locale_is_english();

// The answer for one ZORVANE_LOCALE value (trimmed); none when the value is to be ignored.
[[nodiscard]] std::optional<bool> locale_value_is_english(std::string_view value);

// The session's language as the messages locale of the environment gives it: the first of
// LC_ALL, LC_MESSAGES and LANG that is set; when that is not "C"/"POSIX", the first entry of
// LANGUAGE takes precedence. Chinese when the language part ("zh" of "zh_TW.UTF-8") is "zh".
[[nodiscard]] bool session_language_is_english(const Environment& env);

// "en" or "zh-CN".
[[nodiscard]] std::string_view locale_tag(bool english) noexcept;

// The script each page runs before its own: sets window.__ZORVANE_LOCALE__ and the root element's
// lang attribute (at once, or at DOMContentLoaded when there is no root element yet).
[[nodiscard]] std::string locale_init_script(bool english);

}  // namespace zorvane::desktop
