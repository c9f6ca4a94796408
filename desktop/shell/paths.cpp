/*
 * Builds each folder by joining fixed names onto a base: app_log_dir extends app_data_dir, which
 * extends data_home, and app_cache_dir extends cache_home. An error from a base passes through map
 * unchanged, so callers see the same text at every level. The code only computes paths; it neither
 * creates folders nor checks that they exist.
 */
#include "desktop/shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace zorvane::desktop::shell {
namespace {

std::optional<std::filesystem::path> home_dir(const Environment& env) {
  if (auto home = env_text(env, "HOME"); home && std::filesystem::path(*home).is_absolute()) return *home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry matches, leaving found null, so both are tested.
  // pw_dir points into buf, which is why a path is built from it before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

tl::expected<std::filesystem::path, std::string> data_home(const Environment& env) {
  // A relative value counts as unset: with XDG_DATA_HOME=data and HOME=/home/u the result is
  // /home/u/.local/share.
  if (auto xdg = env_text(env, "XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
  auto home = home_dir(env);
  if (!home) return tl::unexpected(std::string("the home directory is unknown"));
  return *home / ".local" / "share";
}

tl::expected<std::filesystem::path, std::string> app_data_dir(const Environment& env, std::string_view identifier) {
  return data_home(env).map([&](std::filesystem::path p) { return p / std::string(identifier); });
}

tl::expected<std::filesystem::path, std::string> cache_home(const Environment& env) {
  if (auto xdg = env_text(env, "XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
  auto home = home_dir(env);
  if (!home) return tl::unexpected(std::string("the home directory is unknown"));
  return *home / ".cache";
}

tl::expected<std::filesystem::path, std::string> app_cache_dir(const Environment& env, std::string_view identifier) {
  return cache_home(env).map([&](std::filesystem::path p) { return p / std::string(identifier); });
}

tl::expected<std::filesystem::path, std::string> app_log_dir(const Environment& env, std::string_view identifier) {
  return app_data_dir(env, identifier).map([](std::filesystem::path p) { return p / "logs"; });
}

}  // namespace zorvane::desktop::shell
