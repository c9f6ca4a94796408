// `media_limits`: the largest image or file set that cloud sync with the signed-in server carries,
// asked of the server's /v0/info each time (nothing is cached) with one 6-second request.
#include <boost/beast/http/status.hpp>

#include "base/expected_macros.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/media_limits.hpp"
#include "desktop/ipc/frame.hpp"
#include "desktop/cloud/sync_runtime.hpp"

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
base::Task<tl::expected<MediaLimitsDto, Failure>> ask_server(std::string server_url) {
  ZV_CO_ASSIGN_OR_RETURN(auto url, sync::normalize_server_url(server_url), failure("invalid_server_url", error));
  ZV_CO_ASSIGN_OR_RETURN(auto client, sync::ApiClient::create(url, std::nullopt, kRequestTimeout),
      failure("network", error.text));
  // Redirects are never followed: their status comes back here as it is.
  ZV_CO_ASSIGN_OR_RETURN(auto outcome, co_await sync::send_request(client, client.request(sync::Verb::get, "/v0/info")),
      failure("network", sync::map_request_error(client, error).text));
  const std::uint16_t status = outcome.status();
  if (status == 404) co_return MediaLimitsDto{};
  if (status < 200 || status > 299) co_return tl::unexpected(failure("server", status_text(status)));
  ZV_CO_ASSIGN_OR_RETURN(auto body, co_await sync::read_api_body(outcome, sync::kSmallAnswerCeiling),
      failure("network", error.text));
  if (!body) co_return tl::unexpected(failure("network", std::string(sync::kBodyTooLarge)));
  ZV_CO_ASSIGN_OR_RETURN(auto info, sync::MediaServerInfo::from_json(*body), failure("network", error.message));
  co_return MediaLimitsDto{sync::media_limits_from_info(info)};
}

base::Task<BodyResult> media_limits(AsyncCall call) {
  auto store = call.inject.sync->core;
  // A named closure: GCC 12 destroys a temporary one twice across the co_await.
  auto read_row = [store]() -> tl::expected<std::optional<std::string>, Failure> {
    if (!store) return tl::unexpected(failure("account_read", "the sync runtime has no store"));
    ZV_ASSIGN_OR_RETURN(auto state, store->get_sync_state(), failure("account_read", error.message()));
    if (!state) return std::optional<std::string>();
    return std::optional<std::string>(state->server_url);
  };
  ZV_CO_ASSIGN_OR_RETURN(auto row, co_await run_blocking(call, std::move(read_row)));
  if (!row) co_return json_value(MediaLimitsDto{});
  ZV_CO_ASSIGN_OR_RETURN(auto limits, co_await ask_server(std::move(*row)));
  co_return json_value(limits);
}

}  // namespace

void install_media_limits_command() { register_async_body("media_limits", media_limits); }

}  // namespace zorvane::desktop::ipc
