/*
 * Works out which session bus address the process should use and writes it into its environment.
 * The decision takes its environment, user id and path check as parameters, so it touches no real
 * system state; the start-up function supplies the real ones and applies the result.
 */
#include "desktop/app/session_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zorvane::desktop {
namespace {

// A D-Bus address value: bytes outside the optionally-escaped set are written as %XX.
std::string escape_address_value(const std::string& value) {
  std::string out;
  for (const char c : value) {
    // Where char is signed, a byte from 0x80 up would be negative and print as more than two hex
    // digits.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-' ||
                       u == '_' || u == '/' || u == '.' || u == '\\' || u == '*';
    if (plain) {
      out += c;
    } else {
      // Room for '%', two digits and the terminating zero: a space becomes "%20".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> session_bus_fallback(const Environment& env, unsigned uid,
                                                const std::function<bool(const std::string&)>& exists) {
  if (auto named = env.raw("DBUS_SESSION_BUS_ADDRESS"); named && !named->empty()) return std::nullopt;
  std::string runtime_dir;
  if (auto dir = env.raw("XDG_RUNTIME_DIR"); dir && !dir->empty()) {
    runtime_dir = *dir;
  } else {
    runtime_dir = "/run/user/" + std::to_string(uid);
  }
  const std::string socket = runtime_dir + "/bus";
  // The check takes the raw path; only the returned address is escaped. With XDG_RUNTIME_DIR
  // unset, the address is returned even if the socket exists.
  if (env.raw("XDG_RUNTIME_DIR") && exists(socket)) return std::nullopt;
  return "unix:path=" + escape_address_value(socket);
}

void keep_session_bus_from_autolaunching() {
  const ProcessEnvironment env;
  const auto address = session_bus_fallback(env, static_cast<unsigned>(::getuid()), [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  });
  // Overwriting matters: the variable may be present but empty, and a 0 here would keep that empty
  // value.
  if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
}

}  // namespace zorvane::desktop
