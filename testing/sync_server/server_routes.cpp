// The test sync server: routing of the API's endpoints (accounts, devices, ops, blobs, pairing).
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

// The answer, or (a blob's PUT or GET that passed its checks) `work` to finish outside the lock.
Response Server::handle(const Request& req, std::uint64_t body_len, std::optional<BlobWork>& work) {
  // The path alone picks the route, while the query is parsed just for GET on ops, which is why
  // `target` is kept beside `path`. The order of the tests below matters: the test controls,
  // health, info, the calls that hand out a first token and the pair routes stand above the bearer
  // check, the rest below it.
  const std::string_view target = req.target();
  const std::string_view path = path_of(target);
  const auto seg = split_path(path);
  const http::verb m = req.method();
  const auto not_found = [&] { return error_response(refuse(404, ApiErrorCode::NotFound, "no such endpoint"), req); };
  const auto bad_method = [&] {
    return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
  };
  const InfoSettings info = state_.info();

  // The controls are matched ahead of the version prefix and the bearer check, so "/_test/x" is
  // handed on without either, whatever the method.
  if (seg.size() >= 2 && seg[0] == "_test") return control(req, seg[1]);
  if (path == "/healthz") {
    if (m != http::verb::get) return bad_method();
    // In "foreign" mode both this path and /v0/info answer a plain text 404, as a server that does
    // not speak this API would.
    if (info.mode == "foreign") return body_response(404, req, "404 page not found\n", "text/plain");
    return body_response(200, req, "ok", "text/plain");
  }
  if (seg.empty() || seg[0] != "v0") return not_found();
  if (path == "/v0/info") {
    if (m != http::verb::get) return bad_method();
    if (info.mode == "foreign") return body_response(404, req, "404 page not found\n", "text/plain");
    // A "legacy" server does not know this endpoint but still answers in the API's own error form,
    // unlike the plain text of "foreign" mode.
    if (info.mode == "legacy") return error_response(refuse(404, ApiErrorCode::NotFound, "no such endpoint"), req);
    sync::MediaServerInfo mi;
    mi.max_chunk_bytes = info.max_chunk_bytes;
    mi.max_item_media_bytes = info.max_item_media_bytes;
    mi.info = sync::ServerInfo{info.server_version, info.protocol, info.allow_register, info.features};
    return record_response(req, mi);
  }
  if (path == "/v0/auth/device-token") {
    if (m != http::verb::post) return bad_method();
    auto r = read_record<crypto::DeviceTokenRequest>(req);
    if (!r) return error_response(r.error(), req);
    return answer(req, state_.device_token(*r));
  }
  if (path == "/v0/accounts") {
    if (m != http::verb::post) return bad_method();
    auto r = read_record<crypto::CreateAccountRequest>(req);
    if (!r) return error_response(r.error(), req);
    return answer(req, state_.create_account(*r), 201);
  }
  if (path == "/v0/recovery/join") {
    if (m != http::verb::post) return bad_method();
    auto r = read_record<crypto::RecoveryJoinRequest>(req);
    if (!r) return error_response(r.error(), req);
    return answer(req, state_.recovery_join(*r));
  }
  // Pairing branches off before the bearer check because a new device has no token until it has
  // enrolled. pair_route looks at a bearer itself if one is sent.
  if (seg.size() >= 2 && seg[1] == "pair") return pair_route(req, seg);

  // Everything below needs the bearer.
  auto caller = auth(req);
  // From here on `c` is a known device, though it may be paused: authentication reports that flag
  // and leaves the refusal to the calls that care.
  if (!caller) return error_response(caller.error(), req);
  const Caller& c = *caller;

  if (path == "/v0/recovery") {
    if (m != http::verb::put) return bad_method();
    auto r = read_record<crypto::RecoverySetRequest>(req);
    if (!r) return error_response(r.error(), req);
    return answer(req, state_.set_recovery(c, *r));
  }
  if (path == "/v0/devices") {
    if (m != http::verb::get) return bad_method();
    return answer(req, state_.list_devices(c));
  }
  if (seg.size() == 3 && seg[1] == "devices") {
    auto id = percent_decode(seg[2]);
    if (!id) return error_response(refuse(400, ApiErrorCode::BadRequest, "bad device id"), req);
    if (m == http::verb::patch) {
      auto body = json::parse(req.body());
      // A body that is not JSON, one without "name" and one whose name is no string all end in the
      // same 400.
      const json::Value* name = body ? body->find("name") : nullptr;
      if (name == nullptr || name->as_string() == nullptr)
        return error_response(refuse(400, ApiErrorCode::BadRequest, "name is required"), req);
      return answer(req, state_.rename_device(c, *id, *name->as_string()));
    }
    if (m == http::verb::delete_) {
      auto r = state_.delete_device(c, *id);
      // A stream is authenticated once, at its start, so removing the tokens does not end it; it
      // has to be closed here. This happens after a successful delete and before `r` is moved into
      // the answer.
      if (r) close_streams([&](const WsSession& s) { return s.device_id == *id; }, 4401);
      return answer(req, std::move(r));
    }
    return bad_method();
  }
  if (path == "/v0/usage") {
    if (m != http::verb::get) return bad_method();
    return answer(req, state_.usage(c));
  }
  if (path == "/v0/ops") {
    if (m == http::verb::post) {
      auto r = read_record<sync::PostOpsRequest>(req);
      if (!r) return error_response(r.error(), req);
      auto pushed = state_.push_ops(c, *r);
      // Streams hear of the new head once push_ops has committed, so a client that pulls at once
      // finds the operations. A push made up of known operations announces the unchanged head
      // again.
      if (pushed) announce_head(c.account_id, pushed->head_seq);
      return answer(req, std::move(pushed));
    }
    if (m == http::verb::get) {
      auto q = pull_query(query_of(target));
      if (!q) return error_response(q.error(), req);
      return answer(req, state_.pull_ops(c, *q));
    }
    return bad_method();
  }
  if (seg.size() == 3 && seg[1] == "blobs") {
    const std::string_view id = seg[2];
    if (!valid_blob_id(id)) return error_response(refuse(400, ApiErrorCode::BadRequest, "bad blob id"), req);
    switch (m) {
      case http::verb::put: {
        // The length comes from `body_len`, since a body spooled to a file is not in the request's
        // string. put_blob runs the same check again once the lock is retaken, as the usage may
        // have changed by then.
        if (auto ok = state_.check_put(c, id, body_len); !ok) return error_response(ok.error(), req);
        work = BlobWork{true, c, std::string(id), {}};
        // This empty response is not meant to be sent: a filled `work` tells the caller to finish
        // the request itself.
        return Response{};
      }
      case http::verb::head: {
        auto b = state_.blob_state(c, id);
        if (!b) return error_response(b.error(), req);
        // A missing and an expired blob look alike here: a 404 with length 0 and no body.
        if (!b->present || b->expired) {
          Response res = make(404, req.version(), req.keep_alive());
          res.content_length(0);
          return res;
        }
        Response res = make(200, req.version(), req.keep_alive());
        // The answer to a HEAD names the size a GET would send, without a body: a stored blob of 5
        // bytes gives "5".
        res.set(http::field::content_length, std::to_string(b->size));
        return res;
      }
      case http::verb::get: {
        auto file = state_.blob_file(c, id);
        if (!file) return error_response(file.error(), req);
        work = BlobWork{false, c, std::string(id), std::move(*file)};
        return Response{};
      }
      case http::verb::delete_: return answer(req, state_.delete_blob(c, id));
      default: return bad_method();
    }
  }
  if (path == "/v0/stream") {
    return error_response(refuse(400, ApiErrorCode::BadRequest, "the stream needs a WebSocket upgrade"), req);
  }
  return not_found();
}

// Segments count from the version, so "/v0/pair/sessions/X/claim" has five: the id is seg[3] and
// the action seg[4].
Response Server::pair_route(const Request& req, const std::vector<std::string_view>& seg) {
  // /v0/pair/sessions[/{id}[/{action}]]; the bearer is optional, but one given must be known.
  if (seg.size() < 3 || seg[2] != "sessions" || seg.size() > 5)
    return error_response(refuse(404, ApiErrorCode::NotFound, "no such endpoint"), req);
  std::optional<Caller> caller;
  // A bearer that is sent but unknown fails the request; it is not treated as if none had been
  // given.
  if (bearer(req)) {
    auto c = auth(req);
    if (!c) return error_response(c.error(), req);
    caller = std::move(*c);
  }
  // Null stands for a caller without a bearer. The pointer looks into `caller`, which has to
  // outlive the calls below.
  const Caller* c = caller ? &*caller : nullptr;
  const http::verb m = req.method();
  if (seg.size() == 3) {
    if (m != http::verb::post) return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
    auto r = read_record<crypto::CreatePairSessionRequest>(req);
    if (!r) return error_response(r.error(), req);
    return answer(req, state_.create_pair_session(c, *r));
  }
  const std::string_view id = seg[3];
  if (seg.size() == 4) {
    if (m == http::verb::get) return answer(req, state_.poll_pair_session(c, id));
    if (m == http::verb::delete_) return answer(req, state_.delete_pair_session(c, id));
    return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
  }
  if (m != http::verb::post) return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
  // The result has two layers: a refusal, or success with or without a record. Enrolling returns a
  // record; the other actions end in an answer without content.
  auto r = state_.pair_action(c, id, seg[4], req.body());
  if (!r) return error_response(r.error(), req);
  if (*r) return record_response(req, **r);
  return no_content(req);
}

}  // namespace zorvane::testing::server_impl
