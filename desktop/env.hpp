// The process environment as the desktop reads it. Every variable the program reads goes through
// an Environment, so tests give each case its own variables instead of changing the process's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zorvane::desktop
