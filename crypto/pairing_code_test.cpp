/*
 * Checks that fifty generated codes use the alphabet's characters and survive formatting and
 * parsing, and that bad input fails with one message.
 */
#include "crypto/pairing_code.hpp"

#include <gtest/gtest.h>

namespace zorvane::crypto {
namespace {

TEST(PairingCodeGeneration, AlphabetAndParse) {
  bool differ = false;
  const auto first = generate_pairing_code().value();
  for (int i = 0; i < 50; ++i) {
    const auto code = generate_pairing_code().value();
    for (char c : proto::pairing_code_str(code)) {
      EXPECT_NE(proto::kPairingAlphabet.find(c), std::string_view::npos) << c;
    }
    differ = differ || !(code == first);
    EXPECT_EQ(parse_pairing_code(proto::format_pairing_code(code).as_text()).value(), code);
  }
  EXPECT_TRUE(differ);
  EXPECT_EQ(parse_pairing_code("ABCD").error().message(), "invalid pairing code");
  // Twelve characters, so the length passes and the letter O alone is refused.
  EXPECT_EQ(parse_pairing_code("ABCDEFGHJK2O").error().message(), "invalid pairing code");
}

}  // namespace
}  // namespace zorvane::crypto
