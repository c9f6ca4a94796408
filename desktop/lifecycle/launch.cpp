/*
 * Turns the command line, the environment and the data directory into start-up choices, keeping no
 * state between calls. data_dir asks data_dir_override first and the shell second, then makes the
 * answer absolute. One path hash feeds both the credential-store name and the application
 * identifier, so both get the same suffix for the same directory. The directory functions only
 * compute paths; the one thing stored is a new id, by ensure_device_id.
 */
#include "desktop/lifecycle/launch.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/expected_macros.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "desktop/devices/device_name.hpp"
#include "desktop/common/file_write.hpp"
#include "desktop/shell/paths.hpp"
#include "proto/ids.hpp"

namespace zorvane::desktop {

LaunchMode launch_mode_from_args(const std::vector<std::string>& args) {
  bool toggle = false;
  for (const auto& a : args) {
    if (a == "--silent" || a == "--autostart") return LaunchMode::Quiet;
    // Only remembered, since a quiet argument may still follow: "--toggle --silent" sets this and
    // then returns Quiet.
    if (a == "--toggle") toggle = true;
  }
  return toggle ? LaunchMode::Toggle : LaunchMode::Show;
}

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Read as unsigned char: a signed byte of 0x80 or more would be sign-extended and change the
  // upper bits of h as well. The product wraps modulo 2^64, as the hash requires.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string data_dir_hash(const std::filesystem::path& dir) {
  std::string text = dir.string();
  // realpath allocates the result, hence the free. It fails while the directory does not exist, so
  // a relative or linked spelling can hash differently before and after the directory is created.
  if (char* resolved = ::realpath(dir.c_str(), nullptr); resolved != nullptr) {
    text = resolved;
    std::free(resolved);
  }
  // Sixteen digits and the terminator; the zero padding keeps the suffix the same length for small
  // hashes.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(fnv1a64(text)));
  return std::string(out, 16);
}

std::optional<std::filesystem::path> data_dir_override(const Environment& env) {
  if (auto v = env_text(env, "ZORVANE_DATA_DIR")) return std::filesystem::path(*v);
  if (auto v = env_text(env, "CLIP_DATA_DIR")) {
    base::log_warn("CLIP_DATA_DIR is deprecated; use ZORVANE_DATA_DIR");
    return std::filesystem::path(*v);
  }
  return std::nullopt;
}

std::string keychain_service_name(const std::optional<std::filesystem::path>& override_dir) {
  std::string name(kKeychainService);
  if (override_dir) name += "." + data_dir_hash(*override_dir);
  return name;
}

std::string overridden_app_identifier(const std::filesystem::path& resolved_dir) {
  return std::string(kAppIdentifier) + "." + data_dir_hash(resolved_dir);
}

tl::expected<std::filesystem::path, std::string> make_absolute(const std::filesystem::path& p) {
  if (p.empty()) return tl::unexpected(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  // Works from the working directory without needing the path to exist, so links stay unresolved
  // here; data_dir_hash resolves them itself.
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return tl::unexpected(ec.message());
  return abs;
}

tl::expected<std::filesystem::path, std::string> data_dir(const Environment& env, std::string_view identifier) {
  if (auto o = data_dir_override(env)) return make_absolute(*o);
  ZV_ASSIGN_OR_RETURN(auto dir, shell::app_data_dir(env, identifier), "app_data_dir failed: " + error);
  return make_absolute(dir);
}

tl::expected<std::filesystem::path, std::string> log_dir(const Environment& env, std::string_view identifier) {
  // Returned as given: unlike the data directory, a relative value stays relative.
  if (auto v = env_text(env, "ZORVANE_LOG_DIR")) return std::filesystem::path(*v);
  ZV_ASSIGN_OR_RETURN(auto dir, shell::app_log_dir(env, identifier), "app_log_dir failed: " + error);
  return dir;
}

bool debug_show_requested(const Environment& env) {
  // Read raw, because env_text would trim " 1" into a match.
  auto v = env.raw("ZORVANE_DEBUG_SHOW");
  if (!v) return false;
  if (*v == "1") return true;
  return base::iequals_ascii(*v, "true");
}

LocalDeviceRecord ensure_device_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "device-id";
  // Stays empty when the file is missing or is not UTF-8, and an empty id is not valid, so both
  // cases end in a new id. The inner block closes the file before it is replaced.
  std::string id;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      auto text = ss.str();
      if (base::is_valid_utf8(text)) id = std::string(base::trim_white_space(text));
    }
  }
  if (!proto::is_valid_id(id)) {
    id = base::new_ulid(base::now_ms());
    // A failed write still leaves this run a usable id; the next start makes another.
    if (auto written = replace_file(path, id); !written) {
      base::log_warn("could not write " + path.string() + ": " + written.error());
    }
  }
  auto name = read_device_name(data_dir);
  return LocalDeviceRecord{std::move(id), name ? std::move(*name) : default_device_name(),
                           std::string(kDevicePlatform)};
}

}  // namespace zorvane::desktop
