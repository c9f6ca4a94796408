#include "desktop/env.hpp"

#include <cstdlib>

#include "core/util/utf8.hpp"

namespace zorvane::desktop {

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

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = util::next_utf8(text, pos);
    if (!c) {  // not expected for checked text; keep the byte as text
      ++pos;
    } else if (util::is_unicode_white_space(*c)) {
      continue;
    }
    if (!seen) begin = at;
    seen = true;
    end = pos;
  }
  if (!seen) return {};
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> env_text(const Environment& env, std::string_view name) {
  auto value = env.raw(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  auto trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace zorvane::desktop
