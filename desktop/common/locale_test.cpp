/*
 * Checks the language choice against a table of fixed environments, and the page script by its
 * text. The cases use MapEnvironment, so the locale of the machine running the tests plays no
 * part.
 */
#include "desktop/common/locale.hpp"

#include <gtest/gtest.h>

namespace zorvane::desktop {
namespace {

TEST(UiLocale, TheVariableDecidesUnlessItIsUnsetOrTheCLocale) {
  struct Case {
    MapEnvironment env;
    bool english;
  };
  // Where a case sets two variables, they point to different answers, so the result shows which
  // one decided.
  const Case cases[] = {
      {{{"ZORVANE_LOCALE", "  zh_CN  "}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"ZORVANE_LOCALE", "Zh"}}, false},
      {{{"ZORVANE_LOCALE", "ZH-Hans"}}, false},
      {{{"ZORVANE_LOCALE", "zh-TW"}}, false},
      {{{"ZORVANE_LOCALE", "en_US"}, {"LANG", "zh_CN.UTF-8"}}, true},
      {{{"ZORVANE_LOCALE", "x"}, {"LANG", "zh_CN.UTF-8"}}, true},
      // Ignored values: the session's language decides.
      {{{"ZORVANE_LOCALE", "c"}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"ZORVANE_LOCALE", "c.utf8"}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"ZORVANE_LOCALE", "posix"}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"ZORVANE_LOCALE", "   "}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"ZORVANE_LOCALE", "zh\xff"}, {"LANG", "en_GB.UTF-8"}}, true},
      // The session's language.
      {{{"LANG", "zh_TW.UTF-8"}}, false},
      {{{"LANG", "ja_JP.UTF-8"}}, true},
      {{}, true},
      {{{"LC_ALL", "zh_HK.UTF-8"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, true},
      {{{"LANGUAGE", ":zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LANGUAGE", "zh_CN"}, {"LANG", "C"}}, true},  // LANGUAGE does not apply to the C locale
  };
  for (const auto& c : cases) {
    // Prints the raw values, because env_text would hide the ones that are blank or not valid
    // UTF-8.
    EXPECT_EQ(ui_locale_is_english(c.env), c.english)
        << c.env.raw("ZORVANE_LOCALE").value_or("-") << " / " << c.env.raw("LANG").value_or("-");
  }
}

TEST(UiLocale, TheScriptSetsTheTagBeforeThePageRuns) {
  // Compares the script character for character, so any change to its text has to be made here
  // too.
  EXPECT_EQ(locale_init_script(true),
            "\n;(function(){window.__ZORVANE_LOCALE__=\"en\";var d=document.documentElement;if(d){d.lang=\"en\";}"
            "else{document.addEventListener(\"DOMContentLoaded\",function(){document.documentElement.lang=\"en\";});}})();\n");
  const auto zh = locale_init_script(false);
  std::size_t count = 0;
  for (auto pos = zh.find("\"zh-CN\""); pos != std::string::npos; pos = zh.find("\"zh-CN\"", pos + 1)) ++count;
  // One tag for the window variable and one for each of the two branches that set lang.
  EXPECT_EQ(count, 3u);
  // An English tag left in any of those places would show up here.
  EXPECT_EQ(zh.find("\"en\""), std::string::npos);
}

}  // namespace
}  // namespace zorvane::desktop
