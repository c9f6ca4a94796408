/*
 * Looks variables up in the process or a fixed map, and turns a raw value into clean text for
 * settings.
 */
#include "desktop/env.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zorvane::desktop {

std::optional<std::string> ProcessEnvironment::raw(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied, since a later setenv may invalidate getenv's pointer.
  return std::string(v);
}

std::optional<std::string> MapEnvironment::raw(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> env_text(const Environment& env, std::string_view name) {
  auto value = env.raw(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  auto trimmed = util::trim_white_space(*value);
  // A value of three spaces ends here as none, though raw() returns it.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zorvane::desktop
