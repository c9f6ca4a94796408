/*
 * Pins the command table to known totals and sample rows, and checks that the lookup finds every
 * row and refuses near misses. The totals are written out by hand, so adding, removing or
 * rerouting a command means changing them together with the table.
 */
#include "desktop/ipc/commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace zorvane::desktop::ipc {
namespace {

TEST(CommandTable, HundredUniqueNamesInThreeRoutes) {
  std::set<std::string_view> names;
  std::map<Route, int> routes;
  std::set<std::size_t> lengths;
  for (const auto& d : command_table()) {
    // The lookup returns the first match, so a second row with the same name could not be reached.
    EXPECT_TRUE(names.insert(d.name).second) << d.name;
    ++routes[d.route];
    lengths.insert(d.name.size());
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(routes[Route::Inline], 6);
  EXPECT_EQ(routes[Route::Sync], 15);
  EXPECT_EQ(routes[Route::Async], 79);
  // The ends, 5 and 32, are the bounds the lookup uses; lengths 7 and 9 are among the gaps.
  const std::set<std::size_t> expected{5, 6, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 32};
  EXPECT_EQ(lengths, expected);
}

TEST(CommandTable, InjectedValuesByKey) {
  std::map<std::pair<Inject, std::string_view>, int> counts;
  for (const auto& d : command_table()) {
    // Once a named argument has been seen, a later injected value in the same row fails the test.
    bool seen_arg = false;
    for (const auto& p : d.params()) {
      if (p.injected) {
        ++counts[{p.inject, p.arg.key}];
        EXPECT_FALSE(seen_arg) << d.name << ": injected values come first";
      } else {
        seen_arg = true;
      }
    }
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments. A
  // pair that does not occur reads as 0.
  EXPECT_EQ((counts[{Inject::App, "app"}]), 34);
  EXPECT_EQ((counts[{Inject::AppState, "state"}]), 24);
  EXPECT_EQ((counts[{Inject::Sync, "rt"}]), 24);
  EXPECT_EQ((counts[{Inject::Sync, "sync"}]), 3);
  EXPECT_EQ((counts[{Inject::Peer, "rt"}]), 19);
  EXPECT_EQ((counts[{Inject::Peer, "peer"}]), 7);
  EXPECT_EQ((counts[{Inject::Window, "window"}]), 3);
  EXPECT_EQ((counts[{Inject::Export, "export"}]), 3);
  EXPECT_EQ((counts[{Inject::ExtraHotkeys, "state"}]), 1);
  EXPECT_EQ((counts[{Inject::AutoClipboard, "autoClipboard"}]), 2);
}

// With 1 Paste and 47 CommandError rows, 52 of the 100 are left for Text.
TEST(CommandTable, ErrorForms) {
  std::map<ErrorForm, int> forms;
  for (const auto& d : command_table()) ++forms[d.form];
  EXPECT_EQ(find_command("paste")->form, ErrorForm::Paste);
  EXPECT_EQ(find_command("server_inspect")->form, ErrorForm::CommandError);
  EXPECT_EQ(find_command("restart_to_update")->form, ErrorForm::Text);
  EXPECT_EQ(forms[ErrorForm::Paste], 1);
  // 21 account and pairing, 19 LAN, 5 media, save and export.
  EXPECT_EQ(forms[ErrorForm::CommandError], 21 + 19 + 7);
}

TEST(FindCommand, ExactBytesOnly) {
  // Compares addresses, so the lookup must return the table's own row and not an equal copy.
  for (const auto& d : command_table()) EXPECT_EQ(find_command(d.name), &d) << d.name;
  using namespace std::string_view_literals;
  // The sv suffix keeps the final zero byte of "paste\0", which makes it 6 bytes long. "past" and
  // the plural permissions name have 4 and 33 bytes, just outside the length bounds.
  for (std::string_view other : {""sv, "GET_SETTINGS"sv, "get_settings "sv, " get_settings"sv, "get_setting"sv,
                                 "get_settingss"sv, "Paste"sv, "past"sv, "request_accessibility_permissions"sv,
                                 "paste\0"sv})
    EXPECT_EQ(find_command(other), nullptr) << other;
}

TEST(CommandTable, ParameterLists) {
  // Writes a row's keys in order, with a star after each injected one. The name must exist, since
  // the lookup's result is used without a null test.
  auto keys = [](std::string_view name) {
    std::string s;
    for (const auto& p : find_command(name)->params()) s += std::string(p.arg.key) + (p.injected ? "* " : " ");
    return s;
  };
  EXPECT_EQ(keys("query"), "app* state* sync* text category offset limit filters ");
  EXPECT_EQ(keys("paste"), "app* state* id plain epoch text ");
  EXPECT_EQ(keys("set_settings"), "app* state* autoClipboard* sync* peer* patch ");
  EXPECT_EQ(keys("peer_delete_items"), "rt* ids scope ");
  EXPECT_EQ(keys("export_history"), "app* state* export* includeFiles stamp ");
  EXPECT_EQ(keys("builtin_excluded_apps"), "");
}

}  // namespace
}  // namespace zorvane::desktop::ipc
