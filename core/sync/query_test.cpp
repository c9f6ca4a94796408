/*
 * Compares encode_query with whole expected strings, covering pair order, kept characters, escapes
 * and the empty list.
 */
#include "core/sync/query.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::sync {
namespace {

TEST(EncodeQuery, FormRulesInTheGivenOrder) {
  using P = std::pair<std::string_view, std::string_view>;
  struct Case {
    std::vector<P> pairs;
    std::string_view want;
  };
  // Escaping works on bytes, so the two UTF-8 bytes of "é" become %C3%A9. "~" is escaped, unlike
  // in plain URL encoding.
  const Case cases[] = {
      {{{"after", "12"}, {"limit", "500"}}, "after=12&limit=500"},
      {{{"after", "0"}, {"limit", "500"}, {"history", "1"}, {"through", "9"}}, "after=0&limit=500&history=1&through=9"},
      {{{"q", "a b"}}, "q=a+b"},
      {{{"q", "a&b=c+d/é~*-._"}}, "q=a%26b%3Dc%2Bd%2F%C3%A9%7E*-._"},
      {{{"q", "\r\n"}}, "q=%0D%0A"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query(c.pairs), c.want);
}

}  // namespace
}  // namespace zorvane::sync
