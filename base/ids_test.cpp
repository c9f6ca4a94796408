/*
 * Checks the text form, the generator's counting and the clock conversion. Generators with a fixed
 * byte source make each id predictable, so a fresh draw can be told from an increment by its exact
 * value. The process-wide generator and the random ids can only be checked for shape, order and
 * difference.
 */
#include "base/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace zorvane::base {
namespace {

// A random source that hands out the same ten bytes every time.
UlidGenerator::RandomFill fixed_bytes(std::array<std::uint8_t, 10> bytes) {
  // The bytes are captured by copy, since the returned function outlives the parameter.
  return [bytes](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
  };
}

// Read big-endian these are hi = 0x1234 and lo = 0x56789abcdef01234, the values the expectations
// below spell out.
constexpr std::array<std::uint8_t, 10> kBytes{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34};

void expect_well_formed(const std::string& id) {
  // ASSERT leaves only this helper when the size is wrong, which keeps id[0] from being read on an
  // empty string.
  ASSERT_EQ(id.size(), 26u) << id;
  EXPECT_LE(id[0], '7') << id;
  for (char c : id) EXPECT_NE(std::strchr("0123456789ABCDEFGHJKMNPQRSTVWXYZ", c), nullptr) << id;
}

TEST(Ulid, EncodingMatchesTheStandardTextForm) {
  EXPECT_EQ(encode_ulid(1469918176385, 0x1234, 0x56789abcdef01234), "01ARYZ6S4128T5CY4TQKFF04HM");
  // With all 128 bits set the first character is still '7', as it holds just three bits.
  EXPECT_EQ(encode_ulid(kUlidTimeMask, 0xffff, ~std::uint64_t{0}), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(encode_ulid(0, 0, 1), "00000000000000000000000001");
  // Only 48 bits of time exist.
  EXPECT_EQ(encode_ulid(kUlidTimeMask + 2, 0, 0), encode_ulid(1, 0, 0));
}

TEST(Ulid, SameOrOlderTimeIncrementsTheRandomPart) {
  UlidGenerator gen(fixed_bytes(kBytes));
  const std::string first = gen.next(1469918176385);
  EXPECT_EQ(first, "01ARYZ6S4128T5CY4TQKFF04HM");
  // The last character goes from M to N and then to P, because the alphabet has no O.
  EXPECT_EQ(gen.next(1469918176385), "01ARYZ6S4128T5CY4TQKFF04HN");
  // The clock went back: the stored, newer time is kept.
  EXPECT_EQ(gen.next(1000), "01ARYZ6S4128T5CY4TQKFF04HP");
  // A newer time draws afresh.
  EXPECT_EQ(gen.next(1469918176386), encode_ulid(1469918176386, 0x1234, 0x56789abcdef01234));
}

TEST(Ulid, ClockAtOrBefore1970StillDrawsTheFirstRandomPart) {
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-5}}) {
    UlidGenerator gen(fixed_bytes(kBytes));
    EXPECT_EQ(gen.next(t), encode_ulid(0, 0x1234, 0x56789abcdef01234)) << t;
    // The time is not newer than the stored 0, so the second call counts up by one instead of
    // drawing.
    EXPECT_EQ(gen.next(t), encode_ulid(0, 0x1234, 0x56789abcdef01235)) << t;
  }
}

TEST(Ulid, CarryIntoTheHighWordAndPastAllRandomBits) {
  UlidGenerator carry(fixed_bytes({0x00, 0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // The low word starts at all ones, so the very next id has to carry into the high word.
  EXPECT_EQ(carry.next(42), encode_ulid(42, 0x0007, ~std::uint64_t{0}));
  EXPECT_EQ(carry.next(42), encode_ulid(42, 0x0008, 0));

  UlidGenerator full(fixed_bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  const std::string last = full.next(42);
  const std::string wrapped = full.next(42);
  // All 80 bits were ones: both words wrap to 0 and the time moves from 42 to 43, though the
  // caller still passed 42.
  EXPECT_EQ(wrapped, encode_ulid(43, 0, 0));
  EXPECT_LT(last, wrapped);
}

TEST(Ulid, ProcessIdsAreWellFormedAndGrow) {
  // The empty string sorts before any id, so the first comparison holds too.
  std::string prev;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_ulid(now_ms());
    expect_well_formed(id);
    // Many of these calls fall in the same millisecond, where only the increment keeps the order
    // strict.
    EXPECT_LT(prev, id);
    prev = id;
  }
  for (int i = 0; i < 100; ++i) expect_well_formed(new_random_ulid());
  EXPECT_NE(new_random_ulid(), new_random_ulid());
}

TEST(Clock, BeforeTheEpochReadsZero) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms(system_clock::time_point{} - std::chrono::seconds(5)), 0);
  // 2999 microseconds are truncated to 2 ms, not rounded to 3.
  EXPECT_EQ(unix_ms(system_clock::time_point{} + std::chrono::microseconds(2999)), 2);
  // The bound lies in September 2020, so a machine whose clock is set earlier fails here.
  EXPECT_GT(now_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace zorvane::base
