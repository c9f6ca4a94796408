/*
 * Tests the candidate filter, the concurrent check and the single HEAD request. The concurrent
 * check runs against FakeServer, whose delays make answers arrive out of order, so the results
 * show whether candidate order is kept. The HEAD request runs against a scripted local server that
 * returns fixed HTTP text.
 */
#include "core/cloud/media_restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "base/ids.hpp"
#include "base/run_task_test_support.hpp"
#include "core/sync/scripted_server_test_support.hpp"

namespace zc = zorvane::cloud;
namespace zj = zorvane::json;
using zorvane::ApiError;
using zorvane::base::testing::run_task;
using zorvane::sync::testing::http_answer;
using zorvane::sync::testing::ScriptedAnswer;
using zorvane::sync::testing::ScriptedServer;
using namespace std::chrono_literals;

namespace {

// Text that does not parse is recorded as a failure and gives a default value, so the test carries
// on.
zj::Value wire(const std::string& text) {
  auto v = zj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : zj::Value();
}

TEST(MediaRestore, CandidatesComeOnlyFromANonEmptyBlobList) {
  // Only A and E qualify: B's list is empty, C has none, D's first entry is a number and the fifth
  // record has no id.
  const std::vector<zj::Value> wires = {
      wire(R"({"id":"A","blob_ids":["b1","b2"]})"),
      wire(R"({"id":"B","blob_id":"only","blob_ids":[]})"),
      wire(R"({"id":"C","blob_id":"only"})"),
      wire(R"({"id":"D","blob_ids":[7]})"),
      wire(R"({"blob_ids":["x"]})"),
      wire(R"({"id":"E","blob_ids":["e1"]})"),
  };
  EXPECT_EQ(zc::restore_candidates(wires),
            (std::vector<zc::RestoreCandidate>{{"A", "b1"}, {"E", "e1"}}));
}

// A fake HEAD: each answer comes after its own delay; counts the checks in flight.
struct FakeServer {
  std::map<std::string, std::pair<int, tl::expected<bool, ApiError>>> answers;  // blob: (delay ms, answer)
  int in_flight = 0;
  int most = 0;
  std::vector<std::string> asked;

  zc::HeadCheck check() {
    // The closure points back at this FakeServer, which must outlive every check it hands out.
    return [this](const zc::RestoreCandidate& c) -> zorvane::base::Task<tl::expected<bool, ApiError>> {
      asked.push_back(c.blob_id);
      // Raised before the sleep and lowered after it, so `most` ends as the largest number of
      // checks that were waiting at once.
      most = std::max(most, ++in_flight);
      auto it = answers.find(c.blob_id);
      const int delay = it == answers.end() ? 1 : it->second.first;
      co_await zorvane::base::sleep_for(std::chrono::milliseconds(delay));
      --in_flight;
      // A blob missing from the table counts as present, after 1 ms.
      if (it == answers.end()) co_return true;
      co_return it->second.second;
    };
  }
};

TEST(MediaRestore, AtMostEightInFlightAndAnswersTakenInOrder) {
  FakeServer server;
  std::vector<zc::RestoreCandidate> candidates;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    candidates.push_back({"item" + n, "blob" + n});
    // Later ones answer sooner; two are gone (404, or no readable length).
    server.answers["blob" + n] = {20 - i, i == 4 || i == 11 ? false : true};
  }
  candidates.push_back({"item0", "again"});  // a set: one id once
  auto got = run_task(zc::check_restorable_media(candidates, server.check()));
  ASSERT_TRUE(got.has_value());
  // Twenty items less the two absent ones; the extra candidate repeats item0 and adds nothing to
  // the set.
  EXPECT_EQ(got->size(), 18u);
  EXPECT_FALSE(got->contains("item4"));
  EXPECT_FALSE(got->contains("item11"));
  EXPECT_EQ(server.most, 8);
  // The repeated item id has a blob of its own, so it is still asked about: 20 + 1.
  EXPECT_EQ(server.asked.size(), 21u);
}

TEST(MediaRestore, TheFirstErrorInCandidateOrderEndsTheCheck) {
  FakeServer server;
  // b3 fails after about 1 ms and b1 only after 30 ms, yet b1 comes first in candidate order, so
  // its 500 is the error expected below.
  server.answers["b1"] = {30, tl::unexpected(ApiError::api(500, zorvane::ApiErrorCode::Internal))};
  server.answers["b3"] = {1, tl::unexpected(ApiError::network("connection refused"))};
  std::vector<zc::RestoreCandidate> candidates = {{"i0", "b0"}, {"i1", "b1"}, {"i2", "b2"}, {"i3", "b3"}};
  auto got = run_task(zc::check_restorable_media(candidates, server.check()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, 500);
  // No candidates: nothing is asked.
  FakeServer idle;
  auto none = run_task(zc::check_restorable_media({}, idle.check()));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(idle.asked.empty());
}

// The HEAD of one blob as the server answers it: only 404 says the blob is gone; every other
// refusal is an error of the check.
TEST(MediaRestore, OnlyA404MeansTheBlobIsGone) {
  struct Case {
    const char* name;
    std::string answer;
    tl::expected<bool, int> want;  // present, or the status of the error
  };
  const std::vector<Case> cases = {
      {"present", "HTTP/1.1 200 X\r\nContent-Length: 64\r\n\r\n", true},
      {"not found", http_answer(404), false},
      {"gone", http_answer(410), tl::unexpected(410)},
      {"server error", http_answer(500), tl::unexpected(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(nullptr, [&](const std::string&) { return ScriptedAnswer{c.answer}; });
    const auto client = *zorvane::sync::ApiClient::create("http://127.0.0.1:" + std::to_string(server.port()), std::nullopt, 5s);
    // The id has to be a valid one, since head_blob_check answers false for others without
    // sending, and the request count below would be 0.
    const zc::RestoreCandidate candidate{"I1", zorvane::base::new_random_ulid()};
    auto got = run_task(zc::head_blob_check(client, "tok")(candidate));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, c.want.error());
    }
    // One request per case also shows that a 500 is not tried again.
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind from position 0 is a prefix test, and the closing space makes sure the path ends right
    // after the blob id.
    EXPECT_EQ(server.requests()[0].rfind("HEAD /v0/blobs/" + candidate.blob_id + " ", 0), 0u) << server.requests()[0];
  }
}

}  // namespace
