// The shell's per-application folders, derived from the application identifier as the desktop's
// base directories say: data in $XDG_DATA_HOME/<identifier> (default ~/.local/share), logs in
// its "logs" folder, caches in $XDG_CACHE_HOME/<identifier> (default ~/.cache).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/common/env.hpp"

namespace zorvane::desktop::shell {

// The user's data home: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the
// home from the password database when HOME is unset). Fails when no home is known.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> data_home(const Environment& env);

[[nodiscard]] tl::expected<std::filesystem::path, std::string> app_data_dir(const Environment& env,
                                                                          std::string_view identifier);
// The user's cache home: $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> cache_home(const Environment& env);
[[nodiscard]] tl::expected<std::filesystem::path, std::string> app_cache_dir(const Environment& env,
                                                                           std::string_view identifier);
[[nodiscard]] tl::expected<std::filesystem::path, std::string> app_log_dir(const Environment& env,
                                                                         std::string_view identifier);

}  // namespace zorvane::desktop::shell
