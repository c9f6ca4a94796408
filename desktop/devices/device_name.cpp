/*
 * Turns raw text, from the chosen-name file or the host name, into a display name through one
 * shared cleaning function. The file reader answers none for content it cannot use, so its caller
 * can tell that apart from a name. The host name path always gives a name, since cleaning ends in
 * a fallback.
 */
#include "desktop/devices/device_name.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zorvane::desktop {

std::string clean_local_device_name(std::string_view text) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = base::next_utf8(text, pos);
    if (!c) {
      // A byte that does not decode is kept as it stands.
      ++pos;
      kept.append(text.substr(at, 1));
      continue;
    }
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) continue;
    kept.append(text.substr(at, pos - at));
  }
  // Trimmed after the controls are gone, so white space that stood behind one at either end goes
  // too.
  std::string name(base::trim_white_space(kept));
  constexpr std::string_view kLocal = ".local";
  // The size test keeps a bare ".local" whole; "studio.local" goes from 12 bytes to 6.
  if (name.size() > kLocal.size() && name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  std::string cut = base::take_chars(name, 128);
  if (base::trim_white_space(cut).empty()) return "Zorvane-" + std::string(kDevicePlatform);
  return cut;
}

std::optional<std::string> read_device_name(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "device-name", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto text = ss.str();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return clean_local_device_name(trimmed);
}

std::string default_device_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed buffer is held back, so a name cut short still ends in a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return clean_local_device_name(base::utf8_lossy(buf));
}

}  // namespace zorvane::desktop
