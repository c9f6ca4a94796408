/*
 * Pins the results of the classification functions with tables of inputs and expected answers,
 * most of them at the edge of one rule. Links, editor names and code density are tested alone
 * first, then classify_item shows which of them wins when several apply. The last tests cover the
 * platform lists and the comparison of application names. Nothing is shared between tests, and the
 * platform is passed as an argument, so one run can check the lists of all platforms.
 */
#include "core/store/classify.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::store {
namespace {

struct LinkCase {
  const char* text;
  bool link;
};

TEST(Classify, LooksLikeLink) {
  // Literals are split after some hex escapes because an escape takes in every hex digit that
  // follows: without the break, the 'c' of "cher" or the 'a' of "ample" would become part of it.
  const LinkCase cases[] = {
      {"https://example.com/path", true},
      {"  https://example.com  \n", true},
      {"see https://example.com", false},            // inner whitespace
      {"https://exa mple.com", false},
      {"HTTP://localhost:8080", true},
      {"http://LocalHost", true},
      {"http://localhost:", false},                  // colon without port
      {"http://localhost:80a", false},
      {"https://a..b.com", false},
      {"https://.example.com", false},
      {"https://example.com.", false},
      {"https://example", false},                    // no dot
      {"https://[::1]:443/x", true},
      {"https://[::1]", true},
      {"https://[::1]a", false},
      {"https://[::1]:", false},
      {"https://[]:443", false},
      {"https://[1234]", false},                     // no colon inside the brackets
      {"https://[::1", false},
      {"https://user:pw@example.com", true},         // user part before the last @ ignored
      {"https://a@b@example.com:8443", true},
      {"https://user@", false},
      {"ftp://example.com", false},
      {"https:/example.com", false},
      {"https://", false},
      {"https://?q=1", false},
      {"https://example.com?q=a b", false},
      {"https://b\xc3\xbc" "cher.de/x", true},       // Unicode letters in the host
      {"https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95", true},
      {"https://ex_am-ple.co.uk", true},
      {"https://ex!ample.com", false},
      {"https://ex\x7f" "ample.com", false},         // control character
      {"https://ex\xc2\x85" "ample.com", false},     // NEL is whitespace
      {"https://ex\xff" "ample.com", false},         // ill-formed UTF-8
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_link(c.text), c.link) << c.text;
}

TEST(Classify, IsCodeApp) {
  // "com.jetbrains" fails because the prefixes end in a dot, while "com.trae.app" matches by
  // prefix alone.
  const std::pair<const char*, bool> cases[] = {
      {"Code.exe", true},         {"  code.exe  ", true},  {"com.jetbrains.intellij", true},
      {"com.jetbrains", false},   {"com.trae.app", true},  {"com.sublimetext.4", true},
      {"Code - Insiders.exe", true}, {"notepad.exe", false}, {"", false}, {"   ", false},
  };
  for (const auto& [app, code] : cases) EXPECT_EQ(is_code_app(app), code) << app;
}

TEST(Classify, LooksLikeCode) {
  // These lines hold 56 characters without white space, 23 of them symbols, a density of about
  // 0.41.
  const std::string ten_lines =
      "int a = 1;\nint b = 2;\nfoo(a, b);\nif (a) {\n  bar();\n}\nx = y;\nz = w;\nq();\nreturn 0;\n";
  // The text of slashes has 14 symbols in 30 characters, far above the limit, and fails only for
  // want of a strong symbol. In the case with one link line, 1 symbol in 52 characters is counted;
  // with the link's own 8 it would be 9, about 0.17, and the text would pass.
  const std::pair<std::string, bool> cases[] = {
      {"a = b;\nc();", false},                          // under 16 non-whitespace characters
      {ten_lines, true},
      {"if (x) { y(); }", false},                        // a single line
      {"one plain sentence here\nand another one there", false},  // no symbols
      {"a/b/c/d/e/f/g/h\ni/j/k/l/m/n/o/p", false},       // weak symbols only
      {"https://a.com/x;y\nhttps://b.com/(z)", false},   // every line a link
      // The link line's symbols do not count, so the ratio falls under 0.12.
      {"https://example.com/a(b);c=d\nsee the words written here a;", false},
      {"xx = f(a, b);\r\nyy = g(b, c);\r\n", true},
      {"\n\n  \nalpha beta gamma delta\n\n  {}\n", false},  // 2 of 21 characters are symbols
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(looks_like_code(text), code) << text;
}

TEST(Classify, ClassifyItem) {
  // Images and files are decided by the kind alone, so neither text nor application is needed.
  EXPECT_EQ(classify_item(2, std::nullopt, std::nullopt), CategoryCode::Image);
  EXPECT_EQ(classify_item(3, std::nullopt, std::nullopt), CategoryCode::Files);
  // 9 is not a defined kind; it falls to files even though text is given.
  EXPECT_EQ(classify_item(9, std::string_view("x"), std::nullopt), CategoryCode::Files);
  // Without text the application is not consulted, so even an editor gives plain text.
  EXPECT_EQ(classify_item(1, std::nullopt, std::string_view("code.exe")), CategoryCode::Text);
  EXPECT_EQ(classify_item(1, std::string_view("https://a.io"), std::string_view("code.exe")), CategoryCode::Link);
  // "hello" has nothing of code in it; the application alone decides, with its spaces and capitals
  // ignored.
  EXPECT_EQ(classify_item(1, std::string_view("hello"), std::string_view(" Code.exe ")), CategoryCode::Code);
  EXPECT_EQ(classify_item(1, std::string_view("xx = f(a, b);\nyy = g(b, c);\n"), std::nullopt), CategoryCode::Code);
  EXPECT_EQ(classify_item(1, std::string_view("hello"), std::nullopt), CategoryCode::Text);
}

TEST(Classify, BuiltInBlacklistFollowsThePlatform) {
  // An index without a list of its own blacklists nothing, even a name found on another platform's
  // list.
  std::uint8_t platform = 9;
  EXPECT_TRUE(default_blacklist(platform).empty());
  EXPECT_FALSE(is_default_blacklisted(platform, std::string_view("keepassxc")));

  platform = kPlatformWindows;
  EXPECT_EQ(default_blacklist(platform).size(), 8u);
  EXPECT_TRUE(is_default_blacklisted(platform, std::string_view("  KeePassXC.exe ")));
  // Names must match whole, and the Windows entry ends in ".exe".
  EXPECT_FALSE(is_default_blacklisted(platform, std::string_view("keepassxc")));

  platform = kPlatformMacos;
  EXPECT_EQ(default_blacklist_strings(platform).size(), 11u);
  // The entry is stored with capitals, so this passes only because the entries are normalized too.
  EXPECT_TRUE(is_default_blacklisted(platform, std::string_view("com.lastpass.lastpass")));

  platform = build_platform_index();
  // This expects a Linux build; compiled for Windows or macOS, the check and the size below would
  // fail.
  EXPECT_EQ(build_platform_index(), kPlatformLinux);
  EXPECT_EQ(default_blacklist(platform).size(), 6u);
  EXPECT_TRUE(is_default_blacklisted(platform, std::string_view("ORG.KEEPASSXC.KEEPASSXC")));
  EXPECT_FALSE(is_default_blacklisted(platform, std::nullopt));
  EXPECT_FALSE(is_default_blacklisted(platform, std::string_view("   ")));
}

TEST(Classify, AppInListTrimsAndFoldsUnicodeCase) {
  const std::vector<std::string> apps{"  Foo.exe", "\xc3\x84PP"};  // "ÄPP"
  // The spaces lead in the entry and trail in the name, so both sides have to be trimmed.
  EXPECT_TRUE(app_in_list(apps, std::string_view("foo.EXE ")));
  // The two letters differ in their second byte, 84 against A4, so folding ASCII letters alone
  // would not make them equal.
  EXPECT_TRUE(app_in_list(apps, std::string_view("\xc3\xa4pp")));  // "äpp"
  EXPECT_FALSE(app_in_list(apps, std::string_view("foo")));
  EXPECT_FALSE(app_in_list(apps, std::nullopt));
}

}  // namespace
}  // namespace zorvane::store
