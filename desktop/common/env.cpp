/*
 * Reads environment variables, raw or cleaned up for settings, and keeps those meant for the web
 * engine away from other programs. set_for_web_engine records each name it sets in a process-wide
 * list, and environment_for_programs leaves the listed names out of the array it builds.
 */
#include "desktop/common/env.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace zorvane::desktop {

namespace {

// Written only before any thread starts, read after.
std::vector<std::string>& set_for_engine_only() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

std::optional<std::string> ProcessEnvironment::raw(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> MapEnvironment::raw(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> env_text(const Environment& env, std::string_view name) {
  auto value = env.raw(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  auto trimmed = base::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void set_for_web_engine(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  // A name is listed only when this call set it, so a variable the user had set still reaches the
  // programs.
  if (::setenv(name, value, 1) == 0) set_for_engine_only().emplace_back(name);
}

std::vector<char*> environment_for_programs() {
  const auto& skip = set_for_engine_only();
  std::vector<char*> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool engine_only = std::any_of(skip.begin(), skip.end(), [&](const std::string& name) {
      // The '=' must follow the name directly: a listed FOO drops "FOO=1" but keeps "FOOBAR=1".
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!engine_only) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace zorvane::desktop
