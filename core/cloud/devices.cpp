/*
 * Sends the account's device and recovery requests through the sync client. A request that can't
 * be built ends as a network error with the builder's text before anything is sent. Otherwise
 * `send_judged` or `delete_device` decides whether the call succeeded, and only the device list
 * goes on to read and parse a body.
 */
#include "core/cloud/devices.hpp"

#include "base/expected_macros.hpp"
#include "core/sync/endpoints.hpp"
#include "core/sync/server_url.hpp"
#include "base/json.hpp"
#include "proto/ids.hpp"
#include "proto/secret.hpp"

namespace zorvane::cloud {
namespace {

// Only ever written, so it needs no record name for read errors.
struct RenameDeviceRequest {
  std::string name;
};
template <json::SelfOf<RenameDeviceRequest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("name", v.name));
}

ApiError builder_error() { return ApiError::network(std::string(sync::kBuilderError)); }

// Only the verdict counts: the body of an accepted response is dropped unread.
base::Task<tl::expected<void, ApiError>> status_only(const sync::ApiClient& client, sync::ApiRequest request) {
  auto response = co_await sync::send_judged(client, std::move(request));
  if (!response) co_return tl::unexpected(response.error());
  co_return tl::expected<void, ApiError>();
}

}  // namespace

// The token is taken by value and so lives in the coroutine's frame; the client is a reference and
// must outlive the task.
base::Task<tl::expected<sync::DeviceListResponse, ApiError>> fetch_device_list(const sync::ApiClient& client,
                                                                               std::string token) {
  ZV_CO_ASSIGN_OR_RETURN(auto response,
      co_await sync::send_judged(client, client.request(sync::Verb::get, "/v0/devices", token)));
  ZV_CO_ASSIGN_OR_RETURN(auto body, co_await sync::read_api_body(response, kDeviceListBodyLimit));
  // A failed read has already returned above. An empty optional means the body went over
  // `kDeviceListBodyLimit`, which is reported as malformed, not as a network error.
  if (!body) co_return tl::unexpected(ApiError::malformed("device list too large"));
  ZV_CO_ASSIGN_OR_RETURN(auto list, sync::DeviceListResponse::from_json(*body),
      ApiError::malformed(sync::malformed_json_message(error)));
  co_return std::move(list);
}

base::Task<tl::expected<void, ApiError>> remove_device_on_server(const sync::ApiClient& client, std::string token,
                                                                std::string device_id) {
  co_return co_await sync::delete_device(client, std::move(token), std::move(device_id));
}

base::Task<tl::expected<void, ApiError>> rename_device_on_server(const sync::ApiClient& client, std::string token,
                                                                std::string device_id, std::string name) {
  // The id becomes part of the request path, so an invalid one is refused before the path is
  // built.
  if (!proto::is_valid_id(device_id)) co_return tl::unexpected(builder_error());
  auto req = client.request(sync::Verb::patch, sync::device_path(device_id), token);
  req.json_body(RenameDeviceRequest{std::move(name)});
  co_return co_await status_only(client, std::move(req));
}

base::Task<tl::expected<void, ApiError>> set_recovery(const sync::ApiClient& client, std::string token,
                                                     crypto::RecoverySetRequest request) {
  auto body = crypto::secret_request_body(request);
  // No body means it could not be produced, so nothing is sent.
  if (!body) co_return tl::unexpected(builder_error());
  auto req = client.request(sync::Verb::put, "/v0/recovery", token);
  // The body is already JSON text and goes in as it stands; moving it avoids another copy of the
  // secret.
  req.raw_json_body(std::move(*body));
  auto sent = co_await status_only(client, std::move(req));
  co_return sent;
}

}  // namespace zorvane::cloud
