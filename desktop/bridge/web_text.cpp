/*
 * Turns image bytes into a data URL and a program path into a shell command, by plain string work
 * without shared state. system_shortcut_command picks the program and has shell_quoted make it one
 * shell word before the flag is added.
 */
#include "desktop/bridge/web_text.hpp"

#include "base/encoding.hpp"

namespace zorvane::desktop::ipc {

std::string make_data_url(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  // The standard alphabet differs from base64url in two characters and in its padding.
  std::string b64 = base::base64url_encode(bytes);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // One byte encodes to 2 characters and gets two "="; three bytes give 4, where the outer % 4
  // turns 4 into 0, so nothing is added.
  b64.append((4 - b64.size() % 4) % 4, '=');
  std::string s = "data:";
  s.append(media_type).append(";base64,").append(b64);
  return s;
}

std::string shell_quoted(std::string_view program) {
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
  };
  // An empty program counts as not plain and becomes '', since a bare empty word would vanish from
  // the command.
  bool plain = !program.empty();
  for (char c : program) plain = plain && bare(c);
  if (plain) return std::string(program);
  std::string s = "'";
  for (char c : program) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quotes, adds an escaped
      // quote and opens them again.
      s += "'\\''";
    } else {
      s += c;
    }
  }
  s += "'";
  return s;
}

std::string system_shortcut_command(const std::optional<std::string>& appimage,
                                    const std::optional<std::string>& executable) {
  // Only an unset `appimage` falls through to the executable; a set but empty one is still chosen.
  const std::string program = appimage ? *appimage : executable ? *executable : std::string("zorvane");
  return shell_quoted(program) + " --toggle";
}

}  // namespace zorvane::desktop::ipc
