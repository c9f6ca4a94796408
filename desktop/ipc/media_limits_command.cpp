// `media_limits`: the largest image or file set that cloud sync with the signed-in server carries,
// asked of the server's /v0/info each time (nothing is cached) with one 6-second request.
#include <boost/beast/http/status.hpp>

#include "core/sync/endpoints.hpp"
#include "core/sync/media_limits.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/app/seams.hpp"

namespace zorvane::desktop::ipc {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(6);

struct MediaLimitsDto {
  static constexpr std::string_view json_name = "MediaLimitsDto";
  std::optional<std::uint64_t> max_item_bytes;
};
template <json::SelfOf<MediaLimitsDto> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("maxItemBytes", v.max_item_bytes));
}

Failure failure(std::string_view code, std::string message) { return CommandError::direct(code, std::move(message)); }

// "302 Found"; the number alone for a status without a standard phrase.
std::string status_text(std::uint16_t status) {
  namespace http = boost::beast::http;
  const auto phrase = http::obsolete_reason(http::int_to_status(status));
  if (http::int_to_status(status) == http::status::unknown) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

// The limits the server at `server_url` states.
util::Task<tl::expected<MediaLimitsDto, Failure>> ask_server(std::string server_url) {
  auto url = sync::normalize_server_url(server_url);
  if (!url) co_return tl::unexpected(failure("invalid_server_url", url.error()));
  auto client = sync::ApiClient::create(*url, std::nullopt, kRequestTimeout);
  if (!client) co_return tl::unexpected(failure("network", client.error().text));
  // Redirects are never followed: their status comes back here as it is.
  auto outcome = co_await sync::send_request(*client, client->request(sync::Verb::get, "/v0/info"));
  if (!outcome) co_return tl::unexpected(failure("network", sync::map_request_error(*client, outcome.error()).text));
  const std::uint16_t status = outcome->status();
  if (status == 404) co_return MediaLimitsDto{};
  if (status < 200 || status > 299) co_return tl::unexpected(failure("server", status_text(status)));
  auto body = co_await sync::read_api_body(*outcome, sync::kSmallAnswerCeiling);
  if (!body) co_return tl::unexpected(failure("network", body.error().text));
  if (!*body) co_return tl::unexpected(failure("network", std::string(sync::kBodyTooLarge)));
  auto info = sync::MediaServerInfo::from_json(**body);
  if (!info) co_return tl::unexpected(failure("network", info.error().message));
  co_return MediaLimitsDto{sync::media_limits_from_info(*info)};
}

util::Task<BodyResult> media_limits(AsyncCall call) {
  auto store = call.state<SyncRuntime>()->core;
  // A named closure: GCC 12 destroys a temporary one twice across the co_await.
  auto read_row = [store]() -> tl::expected<std::optional<std::string>, Failure> {
    if (!store) return tl::unexpected(failure("account_read", "the sync runtime has no store"));
    auto state = store->get_sync_state();
    if (!state) return tl::unexpected(failure("account_read", state.error().message()));
    if (!*state) return std::optional<std::string>();
    return std::optional<std::string>((*state)->server_url);
  };
  auto row = co_await run_blocking(call, std::move(read_row));
  if (!row) co_return tl::unexpected(std::move(row.error()));
  if (!*row) co_return json_value(MediaLimitsDto{});
  auto limits = co_await ask_server(std::move(**row));
  if (!limits) co_return tl::unexpected(std::move(limits.error()));
  co_return json_value(*limits);
}

}  // namespace

void install_media_limits_command() { register_async_body("media_limits", media_limits); }

}  // namespace zorvane::desktop::ipc
