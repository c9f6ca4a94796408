// The process environment as the desktop reads it. Every variable the program reads goes through
// an Environment, so tests give each case its own variables instead of changing the process's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::desktop {

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw value (any bytes), none when unset.
  [[nodiscard]] virtual std::optional<std::string> raw(std::string_view name) const = 0;
};

// The process's own environment (getenv).
class ProcessEnvironment final : public Environment {
 public:
  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const override;
};

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// A variable as the program's settings read it: none when it is unset, not valid UTF-8, or empty
// after trimming white space; otherwise the trimmed text.
[[nodiscard]] std::optional<std::string> env_text(const Environment& env, std::string_view name);

// Sets `name` to `value` in this process's environment for the web engine, whose processes inherit
// it as they start, unless the user has set it already (their value stands). Programs started for
// the user get their environment from environment_for_programs, without what this set. Call only
// before any thread starts.
void set_for_web_engine(const char* name, const char* value);

// This process's environment for a program started for the user: less what set_for_web_engine
// set, null-terminated. The strings are the environment's own, valid until it next changes.
[[nodiscard]] std::vector<char*> environment_for_programs();

}  // namespace zorvane::desktop
