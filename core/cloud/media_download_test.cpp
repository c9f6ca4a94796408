#include "core/cloud/media_download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/log.hpp"
#include "core/cloud/engine_test_support.hpp"
#include "core/sync/scripted_server_test_support.hpp"
#include "crypto/test_support.hpp"

namespace {

namespace zc = zorvane::cloud;
namespace zst = zorvane::store::testing;
using zorvane::sync::testing::http_answer;
using zorvane::sync::testing::ScriptedAnswer;
using zorvane::sync::testing::ScriptedServer;

TEST(ReceivedPaths, OnlyRelativeSlashSeparatedPartsAreLaidOut) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"dir/sub/file", true},
      {"..hidden/x..y", true},
      {"", false},
      {"/etc/passwd", false},
      {"../up", false},
      {"a/../b", false},
      {"a/./b", false},
      {".", false},
      {"a//b", false},
      {"a/", false},
      {"a\\b", false},
      {"C:evil", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::is_safe_received_path(c.path), c.safe) << c.path;
}

// One block of a remote copy against a scripted server that answers its GET with `body`.
class BlockRequestTest : public zc::testing::EngineTest {
 protected:
  void SetUp() override {
    zc::testing::EngineTest::SetUp();
    sign_in_fully();
    set_server_url("http://127.0.0.1:" + std::to_string(server_.port()));
    auto conn = raw_conn();
    zst::FixtureItem item;
    item.id = kItem;
    item.text = "image";
    item.origin = 1;
    zst::insert_fixture_item(*conn, item);
    ASSERT_TRUE(conn->execute("UPDATE items SET kind = 2 WHERE id = ?1", kItem).has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO media_remote (remote_id, item_id, wire) VALUES (?1, ?1, x'00')", kItem)
                    .has_value());
    auto opened = zorvane::base::open_log_file(logs_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    log_path_ = *opened;
  }
  std::string log() const {
    std::ifstream in(log_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static constexpr const char* kItem = "01HZX8K2M4N6P8Q0R2S4T6ABCD";
  std::string body;
  ScriptedServer server_{nullptr, [this](const std::string&) { return ScriptedAnswer{http_answer(200, body)}; }};
  zorvane::base::testing::TempDir logs_{"cloud-log"};
  std::filesystem::path log_path_;
};

TEST_F(BlockRequestTest, ABodyOfAnotherLengthThanTheSealedOneFailsTheIntegrityCheckAndTheLogSaysWhich) {
  constexpr std::uint64_t kSealed = 64;
  struct Case {
    const char* name;
    std::size_t length;
    const char* logged;  // null: the bytes are the answer
  };
  const Case cases[] = {
      {"the sealed length", kSealed, nullptr},
      {"one byte short", kSealed - 1, "truncated media block"},
      {"empty", 0, "truncated media block"},
      {"one byte long", kSealed + 1, "unexpected media block length"},
      {"longer than the read takes in", kSealed + 4000, "unexpected media block length"},
  };
  auto run = start_run();
  ASSERT_TRUE(run);
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string blob = zorvane::crypto::testing::test_id(++n);
    body = std::string(c.length, 'b');
    const auto before = log().size();
    auto r = await(zc::fetch_media_block(run, kItem, kItem, zorvane::proto::MediaChunk{blob, kSealed}, {})).value();
    const std::string logged = log().substr(before);
    if (!c.logged) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), kSealed);
      EXPECT_EQ(logged, "");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "media integrity check failed");
    EXPECT_NE(logged.find(std::string("[WARN] sync: block ") + blob + " of item " + kItem + ": " + c.logged + "\n"),
              std::string::npos)
        << logged;
  }
}

}  // namespace
