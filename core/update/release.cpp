/*
 * Builds the manifest's address from the update base, reads a manifest into the release for one
 * target, and checks that a package URL lies under the base. The functions keep no state and open
 * no connection. parse_manifest copies the package URL and signature without judging either, so a
 * caller has to pass the URL to check_download_origin before fetching it.
 */
#include "core/update/release.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace zorvane::update {
namespace {

struct Origin {
  std::string host;  // lower case
  std::uint16_t port = 443;
};

// An absolute https URL with a host; its effective port.
std::optional<Origin> https_origin(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (base::to_ascii_lower(u.scheme()) != "https" || !u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) {
    return std::nullopt;
  }
  Origin o;
  o.host = base::to_ascii_lower(u.encoded_host());
  if (u.has_port()) {
    // port_number() is 0 for a port too large to represent, so this refuses "host:99999" as well
    // as "host:" and "host:0".
    if (u.port().empty() || u.port_number() == 0) return std::nullopt;
    o.port = u.port_number();
  }
  return o;
}

// A trailing "/" is refused because the callers add their own; a query would swallow the path
// appended after it.
bool base_well_formed(std::string_view base) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  return parsed && https_origin(base) && !base.ends_with('/') && !parsed->has_query() && !parsed->has_fragment();
}

// Gives nullptr both for an absent key and for a value that is not text, so callers report the two
// alike.
const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f ? f->as_string() : nullptr;
}

}  // namespace

std::string target_key(std::string_view installer) { return "linux-x86_64-" + std::string(installer); }

tl::expected<std::string, UpdateError> manifest_url(std::string_view base, UpdateChannel channel) {
  if (!base_well_formed(base)) return tl::unexpected(UpdateError::InvalidUrl);
  return std::string(base) + "/" + std::string(channel_word(channel)) + "/latest.json";
}

std::string ManifestError::message() const {
  std::string m(update_error_message(code));
  if (!detail.empty()) m += ": " + detail;
  return m;
}

tl::expected<std::optional<Release>, ManifestError> parse_manifest(std::string_view text, std::string_view target,
                                                                    const std::function<bool(const Version&)>& offered) {
  auto bad = [](std::string detail) { return tl::unexpected(ManifestError{UpdateError::ManifestInvalid, std::move(detail)}); };
  if (text.size() > kMaxManifestBytes) return tl::unexpected(ManifestError{UpdateError::ManifestTooLarge, {}});
  auto root = json::parse(text);
  if (!root) return bad(root.error().message);
  if (!root->as_object()) return bad("not an object");
  Release r;
  const std::string* version = string_at(*root, "version");
  if (!version) return bad("missing text `version`");
  auto parsed = parse_version(*version);
  if (!parsed) return bad("`version` is not a semantic version");
  // An older release need not carry a package for this platform, or any notes this copy reads.
  if (!offered(*parsed)) return std::optional<Release>();
  r.version = *parsed;
  r.version_text = *version;
  // Absent and null notes both leave r.notes empty; a value of another type refuses the whole
  // manifest.
  if (const json::Value* notes = root->find("notes"); notes && !notes->is_null()) {
    if (!notes->as_string()) return bad("`notes` is not text");
    r.notes = *notes->as_string();
  }
  const json::Value* platforms = root->find("platforms");
  if (!platforms || !platforms->as_object()) return bad("missing object `platforms`");
  const json::Value* entry = platforms->find(target);
  // Has its own code, since the manifest is well formed and merely lacks this target, which is
  // passed on as the detail.
  if (!entry) return tl::unexpected(ManifestError{UpdateError::NoPlatform, std::string(target)});
  const std::string* url = string_at(*entry, "url");
  const std::string* signature = string_at(*entry, "signature");
  if (!url || !signature) return bad("the package needs text `url` and `signature`");
  if (signature->size() > kMaxSignatureBytes) {
    return tl::unexpected(ManifestError{UpdateError::SignatureTooLarge, {}});
  }
  r.url = *url;
  r.signature = *signature;
  return std::optional<Release>(std::move(r));
}

tl::expected<void, UpdateError> check_download_origin(std::string_view base, std::string_view url) {
  if (!base_well_formed(base)) return tl::unexpected(UpdateError::InvalidUrl);
  // `want` can be dereferenced unchecked, because base_well_formed has already required an origin
  // for the base.
  auto want = https_origin(base);
  auto got = https_origin(url);
  if (!got || got->host != want->host || got->port != want->port) return tl::unexpected(UpdateError::OutsideOrigin);
  if (url.size() <= base.size() + 1 || !url.starts_with(base) || url[base.size()] != '/') {
    return tl::unexpected(UpdateError::OutsideOrigin);
  }
  return {};
}

}  // namespace zorvane::update
