// The release manifest that the update server answers at "{base}/{channel}/latest.json", and the
// rule that a package may only come from under the update base.
//
// Manifest: {"version": "<semver>", "notes": text or null, "pub_date": text,
//            "platforms": {"<target key>": {"url": "...", "signature": "<base64>"}}}
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/update/update_error.hpp"
#include "core/update/version.hpp"

namespace zorvane::update {

// "linux-x86_64-{installer}".
[[nodiscard]] std::string target_key(std::string_view installer);

// "{base}/{channel}/latest.json"; InvalidUrl unless the base is an absolute https URL with a host,
// no trailing "/", no query and no fragment.
[[nodiscard]] tl::expected<std::string, UpdateError> manifest_url(std::string_view base, UpdateChannel channel);

struct Release {
  Version version;
  std::string version_text;  // as announced
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Reads a manifest of at most kMaxManifestBytes and picks the package of `target`. The version is
// read first: when `offered` refuses it the answer is none, and nothing else of the release is read
// (an older release may well have no package for this platform). The error text of a malformed
// manifest says what is wrong.
struct ManifestError {
  UpdateError code;
  std::string detail;  // "" or what is wrong, for the log
  [[nodiscard]] std::string message() const;
};
[[nodiscard]] tl::expected<std::optional<Release>, ManifestError> parse_manifest(
    std::string_view text, std::string_view target, const std::function<bool(const Version&)>& offered);

// The origin rule: the URL's scheme is https, its scheme, host and port equal the base's, and its
// text begins with the base followed by "/" and goes on beyond it. OutsideOrigin otherwise
// (InvalidUrl when the base itself does not parse).
[[nodiscard]] tl::expected<void, UpdateError> check_download_origin(std::string_view base, std::string_view url);

}  // namespace zorvane::update
