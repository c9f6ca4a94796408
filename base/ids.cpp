/*
 * Turns a clock reading and 80 random bits into a sortable 26-character id. The generator keeps
 * the last time and random part under its mutex, and either draws anew or counts up from them,
 * then encodes a copy. The purely random variant skips that state and goes straight to the
 * encoder.
 */
#include "base/ids.hpp"

#include <array>
#include <utility>

#include "base/mutex.hpp"
#include "base/random.hpp"

namespace zorvane::base {

namespace {

// The characters stand in ascending ASCII order, which is what makes text order equal value order.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::uint64_t clamp_time(std::int64_t time_ms) noexcept {
  return time_ms < 1 ? 0 : static_cast<std::uint64_t>(time_ms) & kUlidTimeMask;
}

struct RandomPart {
  std::uint16_t hi;
  std::uint64_t lo;
};

// Ten random bytes, big-endian: bytes 1 and 2 the high word, bytes 3 to 10 the low word.
RandomPart draw(const UlidGenerator::RandomFill& fill) {
  std::array<std::uint8_t, 10> b{};
  fill(b);
  RandomPart r{static_cast<std::uint16_t>((b[0] << 8) | b[1]), 0};
  // The bytes 0x12, 0x34, 0x56 and so on give hi = 0x1234 and an lo that starts with 0x56.
  for (std::size_t i = 2; i < b.size(); ++i) r.lo = (r.lo << 8) | b[i];
  return r;
}

}  // namespace

std::int64_t unix_ms(std::chrono::system_clock::time_point t) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t now_ms() noexcept { return unix_ms(std::chrono::system_clock::now()); }

std::string encode_ulid(std::uint64_t time, std::uint16_t hi, std::uint64_t lo) {
  time &= kUlidTimeMask;
  std::string s(26, '0');
  // Ten characters hold 50 bits but the time has 48, so the first one carries only the top three.
  for (int i = 0; i < 10; ++i) s[static_cast<std::size_t>(i)] = kAlphabet[(time >> (45 - 5 * i)) & 31];
  s[10] = kAlphabet[(hi >> 11) & 31];
  s[11] = kAlphabet[(hi >> 6) & 31];
  s[12] = kAlphabet[(hi >> 1) & 31];
  // The one character that spans both words: the last bit of `hi` above the top four of `lo`. With
  // hi = 0x1234 and lo = 0x5678..., that is 0 and 5, giving '5'.
  s[13] = kAlphabet[((hi & 1u) << 4) | (lo >> 60)];
  for (int i = 0; i < 12; ++i) s[static_cast<std::size_t>(14 + i)] = kAlphabet[(lo >> (55 - 5 * i)) & 31];
  return s;
}

UlidGenerator::UlidGenerator() : fill_([](std::span<std::uint8_t> out) { random_bytes(out); }) {}

UlidGenerator::UlidGenerator(RandomFill fill) : fill_(std::move(fill)) {}

std::string UlidGenerator::next(std::int64_t time_ms) {
  const std::uint64_t t = clamp_time(time_ms);
  std::uint64_t time = 0;
  std::uint16_t hi = 0;
  std::uint64_t lo = 0;
  {
    base::MutexLock lock(mu_);
    // In the other branch `hi_` is incremented only when `lo_` wraps to 0: hi 7 with lo all ones
    // becomes hi 8 with lo 0.
    if (t > time_ || !drawn_) {
      // Drawn into a local first, so a fill that throws leaves the generator's state as it was.
      const RandomPart r = draw(fill_);
      drawn_ = true;
      time_ = t;
      hi_ = r.hi;
      lo_ = r.lo;
    } else if (++lo_ == 0 && ++hi_ == 0 && time_ < kUlidTimeMask) {
      // All 80 random bits wrapped: move on by one millisecond rather than go back to a smaller id.
      ++time_;
    }
    // Copied out so that the string is built after the lock is released.
    time = time_;
    hi = hi_;
    lo = lo_;
  }
  return encode_ulid(time, hi, lo);
}

std::string new_ulid(std::int64_t time_ms) {
  static UlidGenerator generator;
  return generator.next(time_ms);
}

std::string new_random_ulid() {
  std::array<std::uint8_t, 10> b{};
  random_bytes(b);
  std::uint64_t lo = 0;
  for (std::size_t i = 0; i < 8; ++i) lo = (lo << 8) | b[i];
  const auto hi = static_cast<std::uint16_t>((b[8] << 8) | b[9]);
  return encode_ulid(clamp_time(now_ms()), hi, lo);
}

}  // namespace zorvane::base
