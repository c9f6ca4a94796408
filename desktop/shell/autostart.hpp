// The login item: an XDG autostart entry, "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"
// (default ~/.config), that the session starts at log-in with the program and fixed arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "desktop/common/env.hpp"

namespace zorvane::desktop::shell {

class Autostart {
 public:
  Autostart(const Environment& env, std::string identifier, std::string product_name, std::vector<std::string> args);

  // Writes (or rewrites) the entry so that it starts `executable` with the arguments. The I/O
  // error's text on failure.
  [[nodiscard]] tl::expected<void, std::string> enable(const std::filesystem::path& executable) const;
  [[nodiscard]] tl::expected<void, std::string> disable() const;
  [[nodiscard]] bool is_enabled() const;

  // Where the entry lives; empty when no configuration folder is known.
  [[nodiscard]] const std::filesystem::path& entry_path() const noexcept { return entry_path_; }

 private:
  std::filesystem::path entry_path_;
  std::string product_name_;
  std::vector<std::string> args_;
};

// One argument of a desktop entry's Exec key, quoted when it must be (and then with `"`, "`", "$"
// and "\" escaped), with "%" doubled; the result is then escaped once more as a string value.
[[nodiscard]] std::string exec_key_value(const std::vector<std::string>& argv);

}  // namespace zorvane::desktop::shell
