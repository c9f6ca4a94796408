/*
 * Runs the bus address decision over a table of made-up environments and socket paths, so the
 * result depends on neither the machine's own variables nor its files.
 */
#include "desktop/app/session_bus.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorvane::desktop {
namespace {

TEST(SessionBusFallback, OnlyAnEnvironmentWithoutABusGetsTheUsersSocketInsteadOfAnAutolaunch) {
  struct Case {
    const char* name;
    std::optional<std::string> address;      // DBUS_SESSION_BUS_ADDRESS
    std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
    std::set<std::string> existing;
    std::optional<std::string> want;
  };
  // In the empty-name row it is the existing socket that gives no address, not the variable. In
  // the last row ' ', ';' and '=' become %20, %3B and %3D, while '/' stays as it is.
  const Case cases[] = {
      {"a named bus is used as it is", "unix:path=/tmp/dbus-x", "/run/user/7", {}, std::nullopt},
      {"the user's socket is found by the libraries themselves", std::nullopt, "/run/user/7", {"/run/user/7/bus"},
       std::nullopt},
      {"an empty name counts as none", "", "/run/user/7", {"/run/user/7/bus"}, std::nullopt},
      {"no bus anywhere: the socket's address, which fails at once", std::nullopt, "/run/user/7", {},
       "unix:path=/run/user/7/bus"},
      {"without a runtime folder the user's standard one", std::nullopt, std::nullopt, {"/run/user/7/bus"},
       "unix:path=/run/user/7/bus"},
      {"a folder name is escaped as an address value", std::nullopt, "/tmp/a b;c=d", {},
       "unix:path=/tmp/a%20b%3Bc%3Dd/bus"},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    // An absent value leaves the variable unset, while "" sets it to empty; the table needs both.
    if (c.address) env.set("DBUS_SESSION_BUS_ADDRESS", *c.address);
    if (c.runtime_dir) env.set("XDG_RUNTIME_DIR", *c.runtime_dir);
    // The user id 7 is what yields /run/user/7 in the row without a runtime folder.
    const auto got =
        session_bus_fallback(env, 7, [&](const std::string& path) { return c.existing.count(path) > 0; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::desktop
