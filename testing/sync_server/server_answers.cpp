// The test sync server: building answers, reading requests' parts.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

// Without a '?', find gives npos and substr returns the whole target. The result is a view into
// the caller's text, as it is in query_of and split_path.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }
std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Skips the first character, taken to be '/', and cuts at each later one. Empty segments are kept:
// "/a/b/" gives "a", "b" and "", because the loop still runs once when i equals the size. "/"
// gives one empty segment and an empty path gives none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 1;
  while (i <= path.size()) {
    const auto j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Decodes %XX only; a '+' stays a '+'. The result may hold any byte, including '/' or zero, so
// checks on the text belong after this call.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: in "%41" i + 2 is 2 and the size 3, which passes, while "%4"
    // has size 2 and is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = base::hex_decode(s.substr(i + 1, 2));
    if (!hex || hex->size() != 1) return std::nullopt;
    out.push_back(static_cast<char>((*hex)[0]));
    i += 2;
  }
  return out;
}

// Accepts digits only, with no sign or space. The largest 64-bit value has 20 digits, so longer
// texts are refused at once, even if they only have leading zeros.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a last digit of 5
    // gives exactly UINT64_MAX and passes; for 6 the bound drops to 1844674407370955160 and the
    // text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// With only letters, digits, '-' and '_' let through, an accepted id holds no '/', '.' or '%'.
bool valid_blob_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}


// Sets no body and no length; a caller that adds a body must call prepare_payload afterwards, so
// that Content-Length matches it.
Response Server::make(unsigned status, unsigned version, bool keep_alive) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::server, "zorvane-test-sync-server");
  res.keep_alive(keep_alive);
  return res;
}

Response Server::body_response(unsigned status, const Request& req, std::string body, std::string_view type) {
  Response res = make(status, req.version(), req.keep_alive());
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response Server::json_response(const Request& req, std::string body, unsigned status) {
  return body_response(status, req, std::move(body), "application/json");
}

// A refusal with code_text carries a code that the enum lacks, so its JSON is built by hand in the
// same error form. If serialising fails, the body is an empty object.
std::string Server::error_text(const Refusal& r) {
  if (r.code_text) {
    json::Value v(json::Value::Object{
        {"error", json::Value(json::Value::Object{{"code", json::Value(*r.code_text)}, {"message", json::Value(r.message)}})}});
    return json::to_json(v).value_or("{}");
  }
  sync::ErrorBody body{sync::ErrorDetail{r.code, r.message}};
  return json::to_json(body).value_or("{}");
}

// Takes version and keep_alive directly, for an answer to a request that was not read in full.
Response Server::error_response(const Refusal& r, unsigned version, bool keep_alive) {
  Response res = make(r.status, version, keep_alive);
  res.set(http::field::content_type, "application/json");
  res.body() = error_text(r);
  res.prepare_payload();
  return res;
}

Response Server::error_response(const Refusal& r, const Request& req) {
  Response res = error_response(r, req.version(), req.keep_alive());
  // An answer to HEAD must carry no body, and prepare_payload has already counted the error text,
  // so both the body and the length are reset.
  if (req.method() == http::verb::head) {
    res.body().clear();
    res.content_length(0);
  }
  return res;
}

// Skips prepare_payload, since a 204 has neither a body nor a Content-Length.
Response Server::no_content(const Request& req) {
  Response res = make(204, req.version(), req.keep_alive());
  return res;
}

// Needs f.status to be set. The rule's own body wins over bare, and bare over the usual error
// JSON; HEAD gets headers only.
Response Server::fault_response(const Fault& f, const Request& req) {
  Response res = make(*f.status, req.version(), req.keep_alive());
  if (f.retry_after) res.set(http::field::retry_after, *f.retry_after);
  if (f.body && req.method() != http::verb::head) {
    res.set(http::field::content_type, "application/json");
    res.body() = *f.body;
  } else if (!f.bare && req.method() != http::verb::head) {
    Refusal r = refuse(*f.status, api_error_code_for_status(*f.status), "injected failure");
    if (f.code) {
      r.code = api_error_code_from_wire(*f.code);
      // A code the enum does not know is sent as it was written, so a test can try a client on
      // unfamiliar codes.
      if (r.code == ApiErrorCode::Unknown) r.code_text = *f.code;
    }
    res.set(http::field::content_type, "application/json");
    res.body() = error_text(r);
  }
  res.prepare_payload();
  return res;
}

// Nothing means no header, while an empty view means a header that does not begin with exactly
// "Bearer ". The token is a view into req.
std::optional<std::string_view> Server::bearer(const Request& req) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  const std::string_view v = it->value();
  if (v.substr(0, 7) != "Bearer ") return std::string_view{};
  return v.substr(7);
}

// A missing header and one of another scheme both reach authenticate as an empty token.
Answer<Caller> Server::auth(const Request& req) { return state_.authenticate(bearer(req).value_or("")); }

// Takes one pair at a time off the front of the query. Unknown keys are ignored, a repeated key
// keeps its last value, and values are not percent-decoded. A key without '=' has an empty value,
// so a bare "limit" is refused.
Answer<PullQuery> Server::pull_query(std::string_view query) {
  PullQuery q;
  bool have_after = false;
  const auto bad = [](std::string m) { return tl::unexpected(refuse(400, ApiErrorCode::BadRequest, std::move(m))); };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (k == "history") {
      if (v != "true" && v != "false") return bad("history must be true or false");
      q.history = v == "true";
      continue;
    }
    const auto n = decimal(v);
    if (k == "after" || k == "limit" || k == "through") {
      if (!n) return bad(std::string(k) + " must be a decimal number");
      if (k == "after") {
        q.after = *n;
        have_after = true;
      } else if (k == "limit") {
        q.limit = *n;
      } else {
        q.through = *n;
      }
    }
  }
  // The flag tells a missing after from after=0, which is a valid position.
  if (!have_after) return bad("after is required");
  return q;
}

}  // namespace zorvane::testing::server_impl
