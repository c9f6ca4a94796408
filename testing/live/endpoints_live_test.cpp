// Each endpoint of the client against the test sync server: the answer read, the statuses the
// server gives mapped to their ApiError, and ids that would change a path refused before anything
// reaches the server (its request log shows nothing).
#include "testing/live/live_support.hpp"

#include "base/expected_macros.hpp"

namespace zorvane::live {
namespace {

// Calls the client's endpoint functions one after another against a live test server and compares
// the typed results and errors. Each test makes its own account or session, then uses control to
// change the server's limits, account state or faults before the call that should notice. Results
// are often layered: a call can succeed and still carry "cursor expired" or "no media support", so
// the tests check the outer result before reading the inner one. The request log serves as proof
// that a refused call was never sent.
const std::string kDevice = "01J0000000000000000000DEV1";

// The operations differ only in op_id, which is what the tests compare by. They all pin the same
// item, and seq is left for the server to assign.
sync::OpWire pin_op(const std::string& op_id) {
  sync::OpWire op;
  op.op_id = op_id;
  op.device_id = kDevice;
  op.ts = 1;
  op.type = sync::OpType::Pin;
  op.item_id = "01J00000000000000000000000";
  return op;
}

ApiErrorCode code_of(const ApiError& e) { return e.code; }

// The number of requests the server logged (controls are not logged).
std::size_t logged_requests(const sync::ApiClient& client) {
  // The macros end the coroutine early with the error of a failed step. The log is read with a cap
  // of 1 MiB.
  auto response = run_task([&]() -> base::Task<tl::expected<std::string, ApiError>> {
    ZV_CO_ASSIGN_OR_RETURN(auto r, co_await sync::send_judged(client, client.request(sync::Verb::get, "/_test/log")));
    ZV_CO_ASSIGN_OR_RETURN(auto body, co_await sync::read_api_body(r, 1 << 20));
    co_return body.value_or("");
  }());
  EXPECT_TRUE(response);
  // A failed request is turned into a parse error, so the code below handles one kind of failure.
  // The function then returns 0, and the EXPECT above has already failed the test.
  auto v = response ? json::parse(*response) : tl::unexpected(json::Error{});
  const json::Value* list = v ? v->find("requests") : nullptr;
  return list && list->as_array() ? list->as_array()->size() : 0;
}

TEST_F(LiveServerTest, OperationsArePushedAndPulledByPageUntilTheCursorExpires) {
  const auto acc = create_account(*client_, kDevice);
  const std::vector<std::string> ids = {"01J000000000000000000000A1", "01J000000000000000000000A2",
                                        "01J000000000000000000000A3"};
  std::vector<sync::OpWire> ops;
  for (const auto& id : ids) ops.push_back(pin_op(id));
  auto pushed = run_task(sync::push_ops(*client_, acc.token, ops));
  ASSERT_TRUE(pushed) << pushed.error().message();
  // The account is new, so the three operations get the sequence numbers 1, 2 and 3.
  EXPECT_EQ(pushed->head_seq, 3u);
  ASSERT_EQ(pushed->results.size(), 3u);

  // Starting after 0 with a limit of 2 gives operations 1 and 2 and has_more. The next pull starts
  // after the last seq of that page, 2, and gives only operation 3.
  auto first = run_task(sync::pull_ops(*client_, acc.token, 0, 2, {}));
  ASSERT_TRUE(first) << first.error().message();
  // page points into first and is pointed at rest and history later on, so each of those results
  // must stay alive while its page is read.
  const auto* page = std::get_if<sync::GetOpsResponseWire>(&*first);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->ops.size(), 2u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->ops[0].op_id, ids[0]);
  auto rest = run_task(sync::pull_ops(*client_, acc.token, page->ops[1].seq, std::nullopt, {}));
  ASSERT_TRUE(rest);
  page = std::get_if<sync::GetOpsResponseWire>(&*rest);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->ops.size(), 1u);
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page->ops[0].op_id, ids[2]);

  control(*client_, "compact", R"({"account_id":")" + acc.account_id + R"(","through":2})");
  auto expired = run_task(sync::pull_ops(*client_, acc.token, 0, std::nullopt, {}));
  // An expired cursor is a successful outcome of its own kind, not an ApiError, so the result is
  // true here and the variant tells the cases apart.
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, sync::PullOutcome(sync::CursorExpired{}));
  // The same cursor of 0 gets a page again when the last argument asks for history, even though
  // the log is compacted through 2.
  auto history = run_task(sync::pull_ops(*client_, acc.token, 0, std::nullopt, {true, 2}));
  ASSERT_TRUE(history);
  page = std::get_if<sync::GetOpsResponseWire>(&*history);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->ops.size(), 2u);

  // A paused device is refused with its own code.
  control(*client_, "device", R"({"device_id":")" + kDevice + R"(","paused":true})");
  // A fresh op id, so the refusal cannot come from repeating an operation the server already has.
  auto paused = run_task(sync::push_ops(*client_, acc.token, {pin_op("01J000000000000000000000A4")}));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().status, 403);
  EXPECT_EQ(code_of(paused.error()), ApiErrorCode::DevicePaused);
}

// The sizes sit close to the limits so that one rule at a time can refuse a blob: 1000 bytes just
// fit the chunk limit and 1001 do not.
TEST_F(LiveServerTest, BlobsKeepTheirSizeUnderTheChunkLimitAndQuota) {
  const auto acc = create_account(*client_, kDevice);
  control(*client_, "info", R"({"max_chunk_bytes":1000,"max_item_media_bytes":5000})");
  auto info = run_task(sync::fetch_media_server_info(*client_));
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->max_chunk_bytes, 1000u);
  EXPECT_EQ((*info)->max_item_media_bytes, 5000u);

  const std::string blob = "01J0000000000000000000B0B1";
  auto put = run_task(sync::put_blob(*client_, acc.token, blob, std::string(1000, 'x')));
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful put.
  ASSERT_EQ(failure_of(put), std::nullopt) << put.error().message();
  auto size = run_task(sync::head_blob(*client_, acc.token, blob));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::optional<std::uint64_t>(1000));
  auto over = run_task(sync::put_blob(*client_, acc.token, "01J0000000000000000000B0B2", std::string(1001, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 413);
  auto absent = run_task(sync::head_blob(*client_, acc.token, "01J0000000000000000000B0B3"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().status, 404);
  EXPECT_EQ(code_of(absent.error()), ApiErrorCode::NotFound);

  control(*client_, "account", R"({"account_id":")" + acc.account_id + R"(","quota_bytes":1500})");
  // 900 bytes are within the chunk limit of 1000, but with the 1000 already stored they make 1900,
  // over the quota of 1500.
  auto quota = run_task(sync::put_blob(*client_, acc.token, "01J0000000000000000000B0B4", std::string(900, 'x')));
  ASSERT_FALSE(quota);
  EXPECT_EQ(code_of(quota.error()), ApiErrorCode::QuotaExceeded);
  control(*client_, "account", R"({"account_id":")" + acc.account_id + R"(","cloud_full":true})");
  // 10 more bytes would make 1010, within the quota, so this refusal comes from the cloud_full
  // setting.
  auto full = run_task(sync::put_blob(*client_, acc.token, "01J0000000000000000000B0B5", std::string(10, 'x')));
  ASSERT_FALSE(full);
  EXPECT_EQ(code_of(full.error()), ApiErrorCode::CloudSpaceFull);

  auto usage = run_task(sync::fetch_usage(*client_, acc.token));
  ASSERT_TRUE(usage) << usage.error().message();
  // Only the first blob counts; none of the refused puts added to the usage.
  EXPECT_EQ(usage->used_bytes, 1000u);

  // Both settings must give a successful answer without a value, which is how the client reports a
  // server that has no media support.
  for (const char* setting : {R"({"features":[]})", R"({"features":["media-v1"],"mode":"legacy"})"}) {
    control(*client_, "info", setting);
    auto none = run_task(sync::fetch_media_server_info(*client_));
    ASSERT_TRUE(none) << setting;
    EXPECT_FALSE(none->has_value()) << setting;
  }
}

TEST_F(LiveServerTest, DeviceTokensAndDeviceRemoval) {
  const auto acc = create_account(*client_, kDevice, 7);
  std::array<std::uint8_t, 32> cred{};
  cred.fill(7);
  // The account was created with fill 7, so a credential filled with 7 gets a token and one filled
  // with 8 gets 401.
  crypto::DeviceTokenRequest request{kDevice, Key32(std::span<const std::uint8_t, 32>(cred))};
  auto token = run_task(sync::request_device_token(*client_, request));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->account_id, acc.account_id);
  EXPECT_FALSE(token->token.empty());

  cred.fill(8);
  auto refused = run_task(sync::request_device_token(
      *client_, crypto::DeviceTokenRequest{kDevice, Key32(std::span<const std::uint8_t, 32>(cred))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);

  // The count is taken before the refused calls and compared after them, which shows that the
  // client stopped them itself.
  const std::size_t before = logged_requests(*client_);
  // The first id would climb to another path, the second would add a query string, and the third
  // is too short to be an id.
  for (const char* bad : {"../usage", "01J0000000000000000000DEV1?x=1", "01J000000000000000000DEV1"}) {
    EXPECT_EQ(failure_of(run_task(sync::delete_device(*client_, token->token, bad))), ApiError::network("builder error"))
        << bad;
  }
  // A line break in the token would end the authorization header and begin a new one.
  auto injected = run_task(sync::fetch_usage(*client_, "bad\r\nX-Injected: 1"));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), ApiError::network("builder error"));
  EXPECT_EQ(logged_requests(*client_), before);

  // The device removes itself with its own token, and that same token must then be refused with
  // 401.
  ASSERT_TRUE(run_task(sync::delete_device(*client_, token->token, kDevice)));
  auto gone = run_task(sync::fetch_usage(*client_, token->token));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 401);
}

TEST_F(LiveServerTest, PairSessionsRelayClaimsAndEnd) {
  crypto::CreatePairSessionRequest create;
  create.session_id.fill(9);
  create.direction = crypto::ShowMode::NewShows;
  const std::string id = sync::encode_base64_16(create.session_id);
  auto made = run_task(sync::create_pair_session(*client_, create, base::CancelToken()));
  // Calls that take a CancelToken give a result in two levels: the outer one must hold a value
  // before the inner success or ApiError can be read.
  ASSERT_TRUE(made && *made) << (made && !*made ? made->error().message() : "");

  // Messages with different fills differ in every byte but the first, so the poll below can tell
  // whose claim was kept.
  const auto message = [](std::uint8_t fill) {
    std::vector<std::uint8_t> m(41, fill);
    m[0] = 0;
    return m;
  };
  auto claimed = run_task(sync::post_pair_claim(*client_, id, crypto::PairClaimRequest{message(1)}, base::CancelToken()));
  ASSERT_TRUE(claimed && *claimed) << (claimed && !*claimed ? claimed->error().message() : "");
  auto again = run_task(sync::post_pair_claim(*client_, id, crypto::PairClaimRequest{message(2)}, base::CancelToken()));
  // The second claim is refused, and the poll then still shows message(1): a claim is not
  // overwritten. There is no answer yet because none was posted.
  ASSERT_TRUE(again && !*again);
  EXPECT_EQ(again->error().status, 409);
  EXPECT_EQ(code_of(again->error()), ApiErrorCode::PairSessionClaimed);

  auto polled = run_task(sync::poll_pair_session(*client_, id, std::nullopt));
  ASSERT_TRUE(polled) << polled.error().message();
  EXPECT_EQ(polled->claim, message(1));
  EXPECT_FALSE(polled->answer);

  // The account is made only now, since creating, claiming and polling a session pass no token,
  // while the takeover and the delete do.
  const auto acc = create_account(*client_, kDevice);
  ASSERT_TRUE(run_task(sync::pair_session_action(*client_, id, sync::PairSessionAction::Takeover, acc.token, std::nullopt)));
  ASSERT_TRUE(run_task(sync::delete_pair_session(*client_, id, acc.token)));
  auto after = run_task(sync::poll_pair_session(*client_, id, std::nullopt));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status, 404);
  EXPECT_EQ(code_of(after.error()), ApiErrorCode::PairSessionNotFound);
}

TEST_F(LiveServerTest, TransportFaultsRedirectsAndTheDeadline) {
  struct Case {
    const char* name;
    std::string fault;
    std::optional<ApiError> want;  // none: the answer is "no media support"
  };
  // Where the answer is cut decides the error: after 20 bytes the headers are incomplete and the
  // request itself fails, while after 110 the headers have arrived and reading the body fails.
  const Case cases[] = {
      {"redirect not followed", R"({"path":"/v0/info","status":302})", ApiError::api(302, ApiErrorCode::Internal)},
      {"retry-after kept", R"({"path":"/v0/info","status":429,"retry_after":"12"})",
       ApiError::api(429, ApiErrorCode::RateLimited, 12)},
      {"bare 404 means no media support", R"({"path":"/v0/info","status":404,"bare":true})", std::nullopt},
      {"cut inside the headers", R"({"path":"/v0/info","cut_after":20})", ApiError::network("error sending request")},
      {"cut inside the body", R"({"path":"/v0/info","cut_after":110})", ApiError::network("error decoding response body")},
      {"slower than the deadline", R"({"path":"/v0/info","delay_ms":3000})", ApiError::network("error sending request")},
  };
  // A second client with a deadline of 1 s, so a delay of 3000 ms is enough to miss it. The faults
  // are still set through client_, which keeps its own deadline.
  auto quick = sync::ApiClient::create(server_->base_url(), fingerprint_of(*server_), 1s);
  ASSERT_TRUE(quick);
  for (const Case& c : cases) {
    control(*client_, "fault", c.fault);
    auto got = run_task(sync::fetch_media_server_info(*quick));
    if (!c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_FALSE(got->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    auto e = got.error();
    // started is reset because it takes part in the comparison and the expected errors do not set
    // it.
    e.started = {};
    EXPECT_EQ(e, *c.want) << c.name << ": " << e.message();
  }
}

}  // namespace
}  // namespace zorvane::live
