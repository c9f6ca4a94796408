// Item identifiers (ULIDs) and the millisecond wall clock behind every stored time.
//
// An id is 26 upper-case characters of Crockford base32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"): a
// 48-bit time in milliseconds (characters 1 to 10) and an 80-bit random part (11 to 26). Text
// order equals value order, and the first character is always 0 to 7.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "base/mutex.hpp"

namespace zorvane::base {

inline constexpr std::uint64_t kUlidTimeMask = (std::uint64_t{1} << 48) - 1;

// Milliseconds since the Unix epoch of a wall-clock reading (truncated); 0 for any reading before
// the epoch.
[[nodiscard]] std::int64_t unix_ms(std::chrono::system_clock::time_point t) noexcept;

// The current wall-clock time as unix_ms.
[[nodiscard]] std::int64_t now_ms() noexcept;

// The text form of the value time << 80 | hi << 64 | lo; only the low 48 bits of `time` are used.
[[nodiscard]] std::string encode_ulid(std::uint64_t time, std::uint16_t hi, std::uint64_t lo);

// A source of ids that never repeat and always grow within one generator. new_ulid uses one
// process-wide instance; tests make their own with a chosen random source. Thread-safe.
class UlidGenerator {
 public:
  using RandomFill = std::function<void(std::span<std::uint8_t>)>;

  UlidGenerator();  // random bits from random_bytes
  explicit UlidGenerator(RandomFill fill);

  // An id for `time_ms` (below 1 counts as 0; otherwise its low 48 bits). When the time is newer
  // than the last id's, the random part is drawn afresh; otherwise the last id's time is kept and
  // its random part is incremented, so every id is greater than the one before. The first id of a
  // generator always draws its random part, even for a time of 0, so that devices whose clocks
  // read 1970 do not all start from the same id.
  [[nodiscard]] std::string next(std::int64_t time_ms);

 private:
  RandomFill fill_;
  base::Mutex mu_;
  bool drawn_ GUARDED_BY(mu_) = false;
  std::uint64_t time_ GUARDED_BY(mu_) = 0;
  std::uint16_t hi_ GUARDED_BY(mu_) = 0;
  std::uint64_t lo_ GUARDED_BY(mu_) = 0;
};

// A monotonic id from the process-wide generator; `time_ms` is normally now_ms().
[[nodiscard]] std::string new_ulid(std::int64_t time_ms);

// An id of the current time and 80 fresh random bits; no ordering guarantee and no shared state.
[[nodiscard]] std::string new_random_ulid();

}  // namespace zorvane::base
