#include "desktop/ipc/peer_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/ipc/frame.hpp"
#include "desktop/ipc/ipc_test_support.hpp"

namespace zorvane::desktop::ipc {
namespace {

TEST(PeerCommandChecks, PairingInputLength) {
  EXPECT_TRUE(check_pairing_input(""));
  EXPECT_TRUE(check_pairing_input(std::string(2048, 'A')));
  const auto too_long = check_pairing_input(std::string(2049, 'A'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, "bad_request");
  EXPECT_EQ(too_long.error().message, "pairing input too long");
}

TEST(PeerCommandChecks, HostIds) {
  const std::string lower(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {lower, lower},
      {std::string(32, 'A') + std::string(32, '0'), std::string(32, 'a') + std::string(32, '0')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {std::string(62, 'a') + "/.", std::nullopt},
      {std::string(63, 'a') + '\0', std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_host_id(c.text);
    if (c.id) {
      EXPECT_EQ(got.value(), *c.id);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code, "bad_request");
      EXPECT_EQ(got.error().message, "no such device in the list");
    }
  }
}

TEST(PeerCommandChecks, ThisDeviceIgnoresLetterCase) {
  const std::string self = "0123456789abcdef" + std::string(48, 'e');
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(names_this_device(self, self));
  EXPECT_TRUE(names_this_device(upper, self));
  EXPECT_FALSE(names_this_device(self.substr(1), self));
  EXPECT_FALSE(names_this_device("1" + self.substr(1), self));
}

class PeerCommandsTest : public testing::CommandAppTest {
 protected:
  void SetUp() override {
    CommandAppTest::SetUp();
    install_command_runtime(app_, 2, 2);
  }
  Reply call(std::string name, std::string_view args = "{}") {
    return testing::invoke_and_wait(app_, std::move(name), args);
  }
};

TEST_F(PeerCommandsTest, PairingInputIsCheckedBeforeTheRuntime) {
  const std::string fits = R"({"input":")" + std::string(2048, 'A') + R"("})";
  const std::string over = R"({"input":")" + std::string(2049, 'A') + R"("})";
  // 2048 bytes are passed on (to a runtime this build does not have); 2049 are refused first.
  EXPECT_EQ(call("peer_pairing_enter", fits),
            (Reply{false, R"({"code":"internal","message":"peer_pairing_enter is not available in this build"})"}));
  EXPECT_EQ(call("peer_pairing_enter", over),
            (Reply{false, R"({"code":"bad_request","message":"pairing input too long"})"}));
}

TEST_F(PeerCommandsTest, CommandsWithoutTheirRuntimeSayTheyAreNotAvailable) {
  const std::pair<const char*, const char*> cases[] = {
      {"peer_state", "{}"},
      {"peer_enable_sync", "{}"},
      {"peer_join_request", R"({"hostId":"x"})"},
      {"peer_remove_device", R"({"deviceId":"x"})"},
      {"peer_clear_history", R"({"scope":"this_device"})"},
  };
  for (const auto& [name, args] : cases) {
    EXPECT_EQ(call(name, args), (Reply{false, std::string(R"({"code":"internal","message":")") + name +
                                                 " is not available in this build\"}"}))
        << name;
  }
}

}  // namespace
}  // namespace zorvane::desktop::ipc
