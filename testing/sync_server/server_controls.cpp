// The test sync server: the test-only controls under /_test/.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

// Runs with mu_ held for the whole call, so a control takes effect between two requests' locked
// steps. Reading the log, clearing it or the faults, and counting streams come first because they
// need no body; everything after them is a POST with a JSON object.
Response Server::control(const Request& req, std::string_view what) {
  const http::verb m = req.method();
  const auto ok = [&](std::string body = "{}") { return json_response(req, std::move(body)); };
  const auto bad = [&](std::string message) {
    return error_response(refuse(400, ApiErrorCode::BadRequest, std::move(message)), req);
  };
  if (what == "log") {
    if (m == http::verb::delete_) {
      log_.requests.clear();
      return ok();
    }
    return record_response(req, log_);
  }
  if (what == "fault" && m == http::verb::delete_) {
    faults_.clear();
    return ok();
  }
  if (what == "stream" && m == http::verb::get) {
    // The empty visitor only counts; for_streams drops ended sessions before it does.
    const std::size_t n = for_streams([](WsSession&) {});
    return ok("{\"open\":" + std::to_string(n) + "}");
  }
  if (m != http::verb::post) return error_response(refuse(405, ApiErrorCode::Internal, "method not allowed"), req);
  auto parsed = json::parse(req.body());
  if (!parsed || !parsed->as_object()) return bad("the control body must be a JSON object");
  const json::Value& v = *parsed;
  // In these three readers a value of the wrong type counts as absent: "paused": "yes" gives
  // nothing, just as a missing key does.
  const auto str = [&](std::string_view k) -> std::optional<std::string> {
    const json::Value* x = v.find(k);
    if (x == nullptr || x->as_string() == nullptr) return std::nullopt;
    return *x->as_string();
  };
  const auto u64 = [&](std::string_view k) -> std::optional<std::uint64_t> {
    const json::Value* x = v.find(k);
    return x == nullptr ? std::nullopt : x->as_u64();
  };
  const auto boolean = [&](std::string_view k) -> std::optional<bool> {
    const json::Value* x = v.find(k);
    return x == nullptr ? std::nullopt : x->as_bool();
  };
  // Tells a key that is present but null or of the wrong type from one that is missing, which the
  // readers above cannot do.
  const auto has = [&](std::string_view k) { return v.find(k) != nullptr; };
  const auto done = [&](auto&& r) {
    if (!r) return error_response(r.error(), req);
    return ok();
  };

  if (what == "info") {
    // Works on a copy of the current settings: keys left out keep their values, and a refusal
    // partway stores nothing, since set_info comes last.
    InfoSettings s = state_.info();
    if (auto x = str("mode")) {
      if (*x != "current" && *x != "legacy" && *x != "foreign") return bad("mode: current, legacy or foreign");
      s.mode = *x;
    }
    if (auto x = str("server_version")) s.server_version = *x;
    if (auto x = str("protocol")) s.protocol = *x;
    if (auto x = boolean("allow_register")) s.allow_register = *x;
    if (const json::Value* f = v.find("features")) {
      if (f->as_array() == nullptr) return bad("features must be an array of texts");
      s.features.clear();
      for (const auto& e : *f->as_array()) {
        if (e.as_string() == nullptr) return bad("features must be an array of texts");
        s.features.push_back(*e.as_string());
      }
    }
    // A null here removes the limit, while leaving the key out keeps it.
    if (has("max_chunk_bytes")) s.max_chunk_bytes = u64("max_chunk_bytes");
    if (has("max_item_media_bytes")) s.max_item_media_bytes = u64("max_item_media_bytes");
    return done(state_.set_info(s));
  }
  if (what == "device") {
    const auto id = str("device_id");
    const auto paused = boolean("paused");
    if (!id || !paused) return bad("device_id and paused are required");
    auto r = state_.set_device_paused(*id, *paused);
    // Streams are closed only once the pause has been stored. close merely posts to each session's
    // strand, so calling it under mu_ does not wait for the socket.
    if (r && *paused) close_streams([&](const WsSession& s) { return s.device_id == *id; }, 4403);
    return done(std::move(r));
  }
  if (what == "account") {
    const auto id = str("account_id");
    if (!id) return bad("account_id is required");
    // The two changes are applied in turn: if the quota is refused, a new max_devices stays in
    // place.
    if (has("max_devices")) {
      if (auto r = state_.set_max_devices(*id, u64("max_devices")); !r) return error_response(r.error(), req);
    }
    // One call sets both values, so naming only one resets the other: cloud_full alone passes no
    // quota, and quota_bytes alone passes false for cloud_full.
    if (has("quota_bytes") || has("cloud_full")) {
      if (auto r = state_.set_quota(*id, u64("quota_bytes"), boolean("cloud_full").value_or(false)); !r)
        return error_response(r.error(), req);
    }
    return ok();
  }
  if (what == "compact") {
    const auto id = str("account_id");
    if (!id) return bad("account_id is required");
    auto r = state_.compact(*id, u64("through"));
    if (!r) return error_response(r.error(), req);
    return ok("{\"floor\":" + std::to_string(*r) + "}");
  }
  if (what == "blob") {
    const auto account = str("account_id");
    const auto id = str("id");
    const auto st = str("state");
    if (!account || !id || !st || (*st != "lost" && *st != "expired"))
      return bad("account_id, id and state (lost or expired) are required");
    return done(state_.damage_blob(*account, *id, *st == "expired"));
  }
  if (what == "fault") {
    // The rule is built locally and added only after its checks, so a refused request leaves no
    // partial rule behind.
    Fault f;
    const auto p = str("path");
    if (!p || p->empty() || (*p)[0] != '/') return bad("path is required and begins with /");
    f.path = *p;
    // An empty method matches every method.
    f.method = str("method").value_or("");
    f.remaining = u64("count").value_or(1);
    // take_fault decrements before it compares with 0, so a rule starting at 0 would wrap round
    // and practically never run out.
    if (f.remaining == 0) return bad("count must be at least 1");
    if (auto s = u64("status")) {
      // Keeps the status to three digits, which also fits the 16-bit field.
      if (*s < 100 || *s > 999) return bad("status must be 100 to 999");
      f.status = static_cast<std::uint16_t>(*s);
    }
    f.code = str("code");
    f.retry_after = str("retry_after");
    f.bare = boolean("bare").value_or(false);
    f.body = str("body");
    // Only fault_response reads body, and it runs only for a rule with a status.
    if (f.body && !f.status) return bad("body needs a status");
    f.delay_ms = u64("delay_ms").value_or(0);
    f.hang = boolean("hang").value_or(false);
    f.cut_after = u64("cut_after");
    // Rules are tried from the front, so an older rule that matches the same request is used up
    // before this one.
    faults_.push_back(std::move(f));
    return ok();
  }
  if (what == "stream") {
    const auto code = u64("code");
    // The upper bound also keeps the cast to 16 bits below from losing anything.
    if (!code || *code > 4999) return bad("code is required");
    const auto account = str("account_id");
    const auto device = str("device_id");
    if (!account && !device) return bad("account_id or device_id is required");
    // When both ids are given the account decides and the device is ignored. The count is of
    // sessions told to close; their sockets may still be open when this answer goes out.
    const std::size_t n = close_streams(
        [&](const WsSession& s) { return account ? s.account_id == *account : s.device_id == *device; },
        static_cast<std::uint16_t>(*code));
    return ok("{\"closed\":" + std::to_string(n) + "}");
  }
  return error_response(refuse(404, ApiErrorCode::NotFound, "no such control"), req);
}

}  // namespace zorvane::testing::server_impl
