/*
 * Checks media_limits_from_info with a table of server answers around the edges of the chunk and
 * item limits.
 */
#include "core/sync/media_limits.hpp"

#include <gtest/gtest.h>

#include "crypto/media.hpp"

namespace zorvane::sync {
namespace {

// Builds a server answer that offers media unless other features are given, so a case names only
// the limits it is about.
MediaServerInfo info_with(std::optional<std::uint64_t> chunk, std::optional<std::uint64_t> item,
                          std::vector<std::string> features = {"media-v1"}) {
  MediaServerInfo m;
  m.max_chunk_bytes = chunk;
  m.max_item_media_bytes = item;
  m.info = ServerInfo{"1", "v0", true, std::move(features)};
  return m;
}

TEST(MediaLimitsFromInfo, LargestPlaintextThatFitsAfterSealing) {
  // Expected values come from the same crypto function the code calls, so the table checks which
  // limit and chunk size are passed to it, not its arithmetic.
  const auto plain = [](std::uint64_t limit, std::uint32_t chunk) { return crypto::max_media_plain_len(limit, chunk); };
  struct Case {
    const char* name;
    MediaServerInfo info;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"no limits sent", info_with(std::nullopt, std::nullopt), plain(67'108'864, 4'194'304)},
      {"both limits", info_with(1'048'617, 10'000'000), plain(10'000'000, 1'048'576)},
      {"chunk above 4 MiB is capped", info_with(100'000'000, 20'000'000), plain(20'000'000, 4'194'304)},
      {"chunk of exactly the overhead", info_with(41, 1'000'000), std::nullopt},
      {"chunk below the overhead", info_with(7, 1'000'000), std::nullopt},
      {"chunk of one byte after sealing", info_with(42, 1'000), plain(1'000, 1)},
      {"item limit below the overhead", info_with(std::nullopt, 40), std::nullopt},
      {"no media feature", info_with(std::nullopt, std::nullopt, {"other"}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(media_limits_from_info(c.info), c.want) << c.name;
  // A literal number, 63 MiB of the default 64 MiB, also pins the arithmetic that the table cannot
  // check.
  EXPECT_EQ(media_limits_from_info(info_with(std::nullopt, std::nullopt)), std::optional<std::uint64_t>(66'060'288));
}

}  // namespace
}  // namespace zorvane::sync
