#include "core/store/lan/operations.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/lan/internal/peer_identity_store.hpp"
#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

using Cert = std::vector<std::uint8_t>;

const std::string kDeviceA(64, 'a');
const std::string kDeviceB(64, 'b');

// A new identity is recorded only over the certificate its load read: a row written meanwhile
// is kept, and the caller is told.
TEST(OperationsTest, IdentityIsReplacedOnlyOverTheCertificateItsLoadRead) {
  const Cert first{1, 2, 3};
  const Cert second{4, 5, 6};
  struct Case {
    const char* name;
    std::optional<Cert> stored;    // peer_self's certificate before the call
    std::optional<Cert> expected;  // what the load read
    bool replaced;
    std::optional<Cert> after;
  };
  const std::vector<Case> cases = {
      {"no row, none read", std::nullopt, std::nullopt, true, second},
      {"a row written since none was read", first, std::nullopt, false, first},
      {"the row that was read", first, first, true, second},
      {"another row than the one read", first, Cert{9}, false, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = testing::open_test_store(dir.path());
    ASSERT_NE(store, nullptr);
    if (c.stored) {
      ASSERT_TRUE(StoreAccess::write(*store, [&](sql::Transaction& tx) {
        return record_peer_identity(tx, kDeviceA, *c.stored).map([](IdentityChange) {});
      }));
    }
    auto r = replace_peer_identity(*store, c.expected, kDeviceB, second);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.replaced);
    auto now = read_peer_self_cert(*store);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, c.after);
  }
}

}  // namespace
}  // namespace zorvane::store
