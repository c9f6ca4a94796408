/*
 * Turns each sync call into one HTTP request and a typed result. Ids that go into a path are
 * checked first; the request is then built from the client and passed to send_judged, which sends
 * it and has send_api_request turn the outcome into a response or an ApiError. Calls that want a
 * record parse the body through read_record, while those that need only the status go through
 * status_only. pull_ops and fetch_media_server_info send and judge in separate steps, because one
 * status has a meaning of its own for them. Cancellable calls wrap their result in an optional.
 */
#include "core/sync/endpoints.hpp"

#include "base/encoding.hpp"
#include "crypto/primitives.hpp"
#include "proto/ids.hpp"

namespace zorvane::sync {
namespace {

using tl::unexpected;

ApiError builder_error() { return ApiError::network(std::string(kBuilderError)); }

// Sixteen bytes are 128 bits, which take 22 base64url characters of 6 bits (132 bits, 4 of them
// spare). The length test is needed beside the decoding, since shorter and longer texts can decode
// too.
bool is_session_id_text(std::string_view id) {
  return id.size() == 22 && base::base64url_decode(id).has_value();
}

// Any 2xx ends the call; the answer's body is not read.
Task<tl::expected<void, ApiError>> status_only(const ApiClient& client, ApiRequest request) {
  auto response = co_await send_judged(client, std::move(request));
  if (!response) co_return unexpected(response.error());
  co_return tl::expected<void, ApiError>();
}

// Writes the body for a device-token request and reports through `ok` whether that worked. A
// failure returns an empty string, so the caller must test `ok` before using the text.
std::string secret_body(const crypto::DeviceTokenRequest& r, bool& ok) {
  auto body = crypto::secret_request_body(r);
  ok = body.has_value();
  return ok ? std::move(*body) : std::string();
}

}  // namespace

Task<tl::expected<ApiResponse, ApiError>> send_judged(const ApiClient& client, ApiRequest request) {
  // Taken before the send, so that the judging step gets the moment the request began and not the
  // moment its answer arrived.
  const Instant started = now_instant();
  auto outcome = co_await send_request(client, std::move(request));
  // The outcome goes on untested: a send that failed outright is also turned into an ApiError by
  // send_api_request.
  co_return co_await send_api_request(client, started, std::move(outcome));
}

Task<tl::expected<PostOpsResponse, ApiError>> push_ops(const ApiClient& client, std::string token,
                                                      std::vector<OpWire> ops) {
  auto req = client.request(Verb::post, "/v0/ops", token);
  auto body = write_post_ops_request(ops);
  // If the operations cannot be written as JSON, the call ends here with nothing sent, and the
  // writer's own error is replaced by the builder error.
  if (!body) co_return unexpected(builder_error());
  req.raw_json_body(std::move(*body));
  auto response = co_await send_judged(client, std::move(req));
  if (!response) co_return unexpected(response.error());
  co_return co_await read_record<PostOpsResponse>(*response, kSmallAnswerCeiling);
}

Task<tl::expected<PullOutcome, ApiError>> pull_ops(const ApiClient& client, std::string token, std::uint64_t after,
                                                  std::optional<std::uint32_t> limit, PullHistory history) {
  auto req = client.request(Verb::get, "/v0/ops", token);
  req.query("after", std::to_string(after));
  if (limit) req.query("limit", std::to_string(*limit));
  // An upper bound implies history mode, so `through` alone is enough: {history = false, through =
  // 120} sends history=true&through=120.
  if (history.history || history.through) req.query("history", "true");
  if (history.through) req.query("through", std::to_string(*history.through));
  const Instant started = now_instant();
  auto outcome = co_await send_request(client, std::move(req));
  // A 409 has to be caught before send_api_request, which would report it as an ordinary error and
  // lose the expired-cursor case. A failed send has no status to look at, so it skips this branch
  // and is judged below.
  if (outcome && outcome->status() == 409) {
    auto body = co_await read_api_body(*outcome, kErrorBodyCap);
    if (!body) co_return unexpected(body.error());
    // The body is absent when it exceeds kErrorBodyCap; it then counts as empty text, and the call
    // still reports on the 409 instead of a size error.
    const std::string text = body->value_or(std::string());
    // An expired cursor is returned as a value, not an error. Callers must therefore look at which
    // alternative a successful PullOutcome holds before they use it as a page.
    if (read_error_code_text(text) == std::optional<std::string>("cursor_expired")) co_return CursorExpired{};
    co_return unexpected(api_error_from_status(started, 409, std::nullopt, text));
  }
  auto response = co_await send_api_request(client, started, std::move(outcome));
  if (!response) co_return unexpected(response.error());
  // The ceiling leaves room for the largest page: 500 items of 1.5 MiB are 750 MiB, base64url
  // makes that about 1000 MiB, and the ceiling is 1280 MiB.
  auto page = co_await read_record<GetOpsResponseWire>(*response, kOpsPageCeiling);
  if (!page) co_return unexpected(page.error());
  co_return std::move(*page);
}

Task<tl::expected<void, ApiError>> put_blob(const ApiClient& client, std::string token, std::string blob_id,
                                            std::string sealed) {
  if (!proto::is_valid_id(blob_id)) co_return unexpected(builder_error());
  auto req = client.request(Verb::put, blob_path(blob_id), token);
  req.bytes_body(std::move(sealed));
  co_return co_await status_only(client, std::move(req));
}

Task<tl::expected<std::optional<std::uint64_t>, ApiError>> head_blob(const ApiClient& client, std::string token,
                                                                      std::string blob_id) {
  if (!proto::is_valid_id(blob_id)) co_return unexpected(builder_error());
  auto response = co_await send_judged(client, client.request(Verb::head, blob_path(blob_id), token));
  if (!response) co_return unexpected(response.error());
  // Stays empty when the header is missing or parse_content_length does not accept its value. The
  // call still succeeds, so an empty size means "unknown", not "no such blob".
  std::optional<std::uint64_t> size;
  if (auto v = response->header("content-length")) size = parse_content_length(*v);
  co_return size;
}

Task<tl::expected<std::optional<MediaServerInfo>, ApiError>> fetch_media_server_info(const ApiClient& client) {
  const Instant started = now_instant();
  auto outcome = co_await send_request(client, client.request(Verb::get, "/v0/info"));
  // Tested before the judging step, which would make an error of it. Callers can thus tell a
  // server without this endpoint (success, empty) from a request that failed (error).
  if (outcome && outcome->status() == 404) co_return std::optional<MediaServerInfo>();
  auto response = co_await send_api_request(client, started, std::move(outcome));
  if (!response) co_return unexpected(response.error());
  auto info = co_await read_record<MediaServerInfo>(*response, kSmallAnswerCeiling);
  if (!info) co_return unexpected(info.error());
  if (info->info.protocol != "v0" || !info->info.has_feature("media-v1")) co_return std::optional<MediaServerInfo>();
  co_return std::optional<MediaServerInfo>(std::move(*info));
}

Task<tl::expected<DeviceTokenResponse, ApiError>> request_device_token(const ApiClient& client,
                                                                      crypto::DeviceTokenRequest request) {
  auto req = client.request(Verb::post, "/v0/auth/device-token");
  bool ok = false;
  std::string body = secret_body(request, ok);
  if (!ok) co_return unexpected(builder_error());
  req.raw_json_body(std::move(body));
  auto response = co_await send_judged(client, std::move(req));
  if (!response) co_return unexpected(response.error());
  co_return co_await read_record<DeviceTokenResponse>(*response, kAccountAnswerCap);
}

Task<tl::expected<void, ApiError>> delete_device(const ApiClient& client, std::string token, std::string device_id) {
  if (!proto::is_valid_id(device_id)) co_return unexpected(builder_error());
  co_return co_await status_only(client, client.request(Verb::delete_, device_path(device_id), token));
}

Task<tl::expected<AccountUsageResponse, ApiError>> fetch_usage(const ApiClient& client, std::string token) {
  auto response = co_await send_judged(client, client.request(Verb::get, "/v0/usage", token));
  if (!response) co_return unexpected(response.error());
  co_return co_await read_record<AccountUsageResponse>(*response, kSmallAnswerCeiling);
}

namespace {

// Shared by the anonymous and the authorised way to create a session, which differ only in the
// token. It is a plain function that finishes the request before returning, so the references it
// takes need to last only for the call.
ApiRequest create_session_request(const ApiClient& client, const crypto::CreatePairSessionRequest& body,
                                  std::optional<std::string_view> token) {
  auto req = client.request(Verb::post, "/v0/pair/sessions", token);
  req.json_body(body);
  return req;
}

}  // namespace

Task<std::optional<tl::expected<void, ApiError>>> create_pair_session(const ApiClient& client,
                                                                       crypto::CreatePairSessionRequest request,
                                                                       base::CancelToken cancel) {
  // Two layers of result: the outer optional is empty after cancellation, the inner expected tells
  // how a finished request went. An empty result leaves open whether the server made the session.
  co_return co_await base::until_cancelled(
      std::move(cancel), status_only(client, create_session_request(client, request, std::nullopt)));
}

Task<tl::expected<void, ApiError>> pair_session_create_authorised(const ApiClient& client, std::string token,
                                                                  crypto::CreatePairSessionRequest request) {
  co_return co_await status_only(client, create_session_request(client, request, token));
}

Task<std::optional<tl::expected<void, ApiError>>> post_pair_claim(const ApiClient& client, std::string session_id,
                                                                   crypto::PairClaimRequest request,
                                                                   base::CancelToken cancel) {
  // The bad id is reported inside a filled optional, because an empty one would tell the caller
  // that the claim was cancelled.
  if (!is_session_id_text(session_id)) co_return tl::expected<void, ApiError>(unexpected(builder_error()));
  auto req = client.request(Verb::post, pair_session_action_path(session_id, PairSessionAction::Claim));
  req.json_body(request);
  co_return co_await base::until_cancelled(std::move(cancel), status_only(client, std::move(req)));
}

Task<tl::expected<void, ApiError>> pair_session_action(const ApiClient& client, std::string session_id,
                                                       PairSessionAction action, std::optional<std::string> token,
                                                       std::optional<std::string> json_body) {
  if (!is_session_id_text(session_id)) co_return unexpected(builder_error());
  auto req = client.request(Verb::post, pair_session_action_path(session_id, action), token);
  // Without a body the request goes out with none set, which differs from sending an empty JSON
  // object.
  if (json_body) req.raw_json_body(std::move(*json_body));
  co_return co_await status_only(client, std::move(req));
}

Task<tl::expected<PairSessionResponse, ApiError>> poll_pair_session(const ApiClient& client, std::string session_id,
                                                                     std::optional<std::string> token) {
  if (!is_session_id_text(session_id)) co_return unexpected(builder_error());
  auto response = co_await send_judged(client, client.request(Verb::get, pair_session_path(session_id), token));
  if (!response) co_return unexpected(response.error());
  auto read = co_await read_record<PairSessionResponse>(*response, kPairSessionCap);
  // `read` already has the function's return type, so the same object carries the parse error here
  // and the checked record at the end.
  if (!read) co_return read;
  // Every message present must be a sealed envelope a pairing can open; the first that is not
  // makes the whole answer malformed.
  if (auto checked = crypto::check_pairing_message(read->claim, read->answer, read->reveal, read->delivery); !checked) {
    co_return unexpected(ApiError::malformed(checked.error().message()));
  }
  co_return read;
}

Task<tl::expected<void, ApiError>> delete_pair_session(const ApiClient& client, std::string session_id,
                                                       std::optional<std::string> token) {
  if (!is_session_id_text(session_id)) co_return unexpected(builder_error());
  co_return co_await status_only(client, client.request(Verb::delete_, pair_session_path(session_id), token));
}

}  // namespace zorvane::sync
