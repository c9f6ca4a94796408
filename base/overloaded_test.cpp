#include "base/overloaded.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::base {
namespace {

using Value = std::variant<int, std::string, double>;

TEST(Overloaded, TheRemainingAlternativeIsTheValueOrAnErrorWhenItWasNotRuledOut) {
  // Taken by name, after the lines above ruled out int and double.
  const auto text_of = [](auto&& v) -> decltype(auto) {
    return remaining_alternative<std::string, int, double>(std::forward<decltype(v)>(v));
  };
  Value text{std::string("left")};
  EXPECT_EQ(text_of(text), "left");
  const std::string moved = text_of(std::move(text));
  EXPECT_EQ(moved, "left");
  const Value number{3};
  EXPECT_THROW((void)text_of(number), std::bad_variant_access);
}

}  // namespace
}  // namespace zorvane::base
