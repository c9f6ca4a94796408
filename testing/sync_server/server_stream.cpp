// The test sync server: the live stream's checks and messages.
#include "testing/sync_server/server_impl.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::testing::server_impl {

tl::expected<Caller, Response> Server::stream_caller(const Request& req) {
  ZV_ASSIGN_OR_RETURN(auto c, auth(req), error_response(error, req));
  // auth lets a paused device through, so the stream has to refuse it itself.
  if (c.paused)
    return tl::unexpected(error_response(refuse(403, ApiErrorCode::DevicePaused, "this device is paused"), req));
  return c;
}

// Text that does not parse and messages other than a ping give no reply, and the stream goes on.
std::optional<std::string> Server::stream_reply(std::string_view text) {
  auto msg = json::from_json<sync::ClientMsg>(text);
  if (msg && std::holds_alternative<sync::ClientMsg::Ping>(msg->msg)) {
    return json::to_json(sync::ServerMsg{sync::ServerMsg::Pong{}}).value_or("{\"t\":\"pong\"}");
  }
  return std::nullopt;
}

// The text is built once and queued on the account's streams, including that of the device that
// pushed.
void Server::announce_head(const std::string& account_id, std::uint64_t head) {
  const std::string text =
      json::to_json(sync::ServerMsg{sync::ServerMsg::Head{head}}).value_or(std::string{});
  for_streams([&](WsSession& s) {
    if (s.account_id == account_id) s.send(text);
  });
}

}  // namespace zorvane::testing::server_impl
