/*
 * Chains manifest fetch, parsing, origin check, package fetch and signature check into one
 * coroutine, where the first step to fail ends the run with a CheckFailure. Finding nothing newer,
 * or a release already held, is a normal outcome and not a failure. The config is taken by
 * reference and read again after each fetch, so it must outlive the awaited call.
 */
#include "core/update/check.hpp"

#include "core/update/fetch.hpp"

namespace zorvane::update {
namespace {

tl::unexpected<CheckFailure> fail(std::string text, bool signature = false) {
  return tl::unexpected(CheckFailure{std::move(text), signature});
}

}  // namespace

boost::asio::awaitable<tl::expected<CheckOutcome, CheckFailure>> download_update(const CheckConfig& config,
                                                                                 BeforeDownload before_download) {
  auto url = manifest_url(config.base, config.channel);
  if (!url) co_return fail(std::string(update_error_message(url.error())));
  auto body = co_await https_get(*config.tls, *url, kMaxManifestBytes, config.check_timeout,
                                 std::string(update_error_message(UpdateError::ManifestTooLarge)), config.lookup);
  if (!body) {
    if (body.error().kind == FetchFailure::Kind::TimedOut) co_return fail("Update check timed out");
    co_return fail(body.error().message);
  }
  auto offered = parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                                target_key(config.installer), [&config](const Version& v) {
                                  return release_accepted(config.running, v, config.channel);
                                });
  if (!offered) co_return fail(offered.error().message(), is_signature_failure(offered.error().code));
  // Two layers: the expected carries a bad manifest, while an empty value inside a good one is the
  // ordinary answer that there is nothing to install.
  if (!*offered) co_return CheckOutcome{NoNewerRelease{}};
  auto& release = *offered;
  if (auto origin = check_download_origin(config.base, release->url); !origin) {
    co_return fail(std::string(update_error_message(UpdateError::OutsideOrigin)));
  }
  // Runs between the two fetches, so a release already held or a cancelled check costs no package
  // download.
  auto held = before_download(*release);
  if (!held) co_return fail(held.error());
  if (*held) co_return CheckOutcome{ReleaseAlreadyHeld{}};

  auto package = co_await https_get(*config.tls, release->url, kMaxPackageBytes, config.download_timeout,
                                    std::string(update_error_message(UpdateError::PackageTooLarge)), config.lookup);
  if (!package) {
    if (package.error().kind == FetchFailure::Kind::TimedOut) co_return fail("Update download timed out");
    co_return fail(package.error().message);
  }
  // Must come before the bytes are moved into the outcome: a NewDownload only ever carries a
  // package that passed this check.
  if (auto ok = verify_release_bytes(config.key, release->signature, *package, release->version_text); !ok) {
    co_return fail(std::string(update_error_message(ok.error())), is_signature_failure(ok.error()));
  }
  // Built in place on the heap-held frame: GCC 12 warns falsely about a variant temporary here.
  tl::expected<CheckOutcome, CheckFailure> out;
  // A default-made `out` is a success holding NoNewerRelease, the variant's first alternative,
  // until emplace replaces it.
  auto& download = out->emplace<NewDownload>();
  download.release = std::move(*release);
  download.bytes = std::move(*package);
  co_return out;
}

}  // namespace zorvane::update
