// One update check: fetch the channel's manifest, pick this platform's package, apply the version
// rule and the origin rule, then download and verify the package. The caller's `before_download`
// runs between the check and the download (under the caller's lock it decides whether the release
// is the one already held, or that the check was cancelled).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/update/fetch.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release.hpp"
#include "base/tls.hpp"

namespace zorvane::update {

struct CheckConfig {
  std::string base;       // the update base, https, no trailing "/"
  std::string installer;  // "tar"
  PublicKey key;
  Version running;
  UpdateChannel channel = UpdateChannel::Stable;
  const base::TlsClientConfig* tls = nullptr;  // outlives the check
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{600};
  NameLookup lookup;  // empty: the system's resolver
};

struct NoNewerRelease {};
struct ReleaseAlreadyHeld {};
struct NewDownload {
  Release release;
  std::vector<std::uint8_t> bytes;
};
using CheckOutcome = std::variant<NoNewerRelease, ReleaseAlreadyHeld, NewDownload>;

struct CheckFailure {
  std::string text;
  bool signature = false;  // sets the signature latch
};

// true: the release is the one already held; false: download it; a text: fail with it.
using BeforeDownload = std::function<tl::expected<bool, std::string>(const Release&)>;

[[nodiscard]] boost::asio::awaitable<tl::expected<CheckOutcome, CheckFailure>> download_update(
    const CheckConfig& config, BeforeDownload before_download);

}  // namespace zorvane::update
