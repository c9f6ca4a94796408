/*
 * Keeps the login item as one desktop entry file whose path is fixed at construction. Enabling
 * builds the whole text and replaces the file, disabling removes it, and the state is read back
 * from the file's presence alone. An empty path stands for no known configuration folder: enabling
 * then fails, while disabling succeeds with nothing to do.
 */
#include "desktop/shell/autostart.hpp"

#include <system_error>

#include "desktop/common/file_write.hpp"

namespace zorvane::desktop::shell {
namespace {

std::filesystem::path config_home(const Environment& env) {
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG rules ask: with "conf" there and
  // HOME=/home/u the result is /home/u/.config.
  if (auto xdg = env_text(env, "XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
  if (auto home = env_text(env, "HOME"); home && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".config";
  }
  return {};
}

// The Exec key's own quoting rules.
std::string quote_exec_arg(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument must be quoted too, or it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    // A single percent sign would start a field code such as %f, so it is doubled whether or not
    // the argument is quoted.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The general string-value escapes of a desktop entry.
std::string escape_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Quoting comes first, per argument, then the value escape over the whole line. The backslash in
// /opt/a\b is doubled by the first and again by the second, so the file holds four.
std::string exec_key_value(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += quote_exec_arg(a);
  }
  return escape_value(line);
}

Autostart::Autostart(const Environment& env, std::string identifier, std::string product_name,
                     std::vector<std::string> args)
    : product_name_(std::move(product_name)), args_(std::move(args)) {
  auto home = config_home(env);
  if (!home.empty()) entry_path_ = home / "autostart" / (identifier + ".desktop");
}

tl::expected<void, std::string> Autostart::enable(const std::filesystem::path& executable) const {
  if (entry_path_.empty()) return tl::unexpected(std::string("no configuration folder is known"));
  std::error_code ec;
  std::filesystem::create_directories(entry_path_.parent_path(), ec);
  if (ec) return tl::unexpected(ec.message());
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.0\n";
  entry += "Name=" + escape_value(product_name_) + "\n";
  entry += "Exec=" + exec_key_value(argv) + "\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  return replace_file(entry_path_, entry);
}

tl::expected<void, std::string> Autostart::disable() const {
  if (entry_path_.empty()) return {};
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path_, ec);
  if (ec) return tl::unexpected(ec.message());
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return !entry_path_.empty() && std::filesystem::is_regular_file(entry_path_, ec);
}

}  // namespace zorvane::desktop::shell
