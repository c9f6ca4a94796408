#include "proto/pairing_code.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/pair_link.hpp"

namespace zorvane::proto {
namespace {

std::string invalid_text(const tl::expected<PairingCode, ProtoError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(PairingCode, NormalisesTypedForms) {
  const char* typed[] = {
      "ABCD-EFGH-JK23",     "abcdefghjk23",          "  abcd efgh\tjk23\n",
      "a-b-c-d-e-f-g-h-j-k-2-3", "ABCD\u3000EFGH\u00A0JK23",
  };
  for (const char* t : typed) {
    auto code = check_pairing_code(t);
    ASSERT_TRUE(code) << t << ": " << code.error().message();
    EXPECT_EQ(pairing_code_str(*code), "ABCDEFGHJK23") << t;
  }
}

TEST(PairingCode, RefusesWithTheFirstBadCharacter) {
  struct Case {
    const char* typed;
    const char* message;
  } cases[] = {
      {"ABCDEFGHJK2", "invalid pairing code length"},
      {"", "invalid pairing code length"},
      {"ABCDEFGHJK23-4", "invalid pairing code length"},
      {"ABCDEFGHJK20", "invalid pairing code character"},
      {"OBCDEFGHJK23", "invalid pairing code character"},
      {"ABCDEFGHJK2I", "invalid pairing code character"},
      {"ABCDEFGH1K23", "invalid pairing code character"},
      // A non-ASCII letter is a character failure even where a length failure would fall.
      {"ABCDEFGHJK23\xC3\xA9", "invalid pairing code character"},
      {"ABCDEFGHJK2\xEF\xBC\xA1", "invalid pairing code character"},  // full-width A
      {"ABCD\xFF", "invalid pairing code character"},                  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_text(check_pairing_code(c.typed)), c.message) << c.typed;
}

TEST(PairingCode, DisplayForm) {
  auto code = check_pairing_code("23456789ABCD");
  ASSERT_TRUE(code);
  EXPECT_EQ(format_pairing_code(*code).as_text(), "2345-6789-ABCD");
}

}  // namespace
}  // namespace zorvane::proto
