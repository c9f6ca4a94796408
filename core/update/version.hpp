// Semantic versions (major.minor.patch, an optional pre-release after "-" and build after "+")
// and the release channels. Parsing is strict: no leading "v", no leading zeros in numbers, no
// empty identifiers. Ordering follows semantic-version precedence: the build part is ignored, and
// a pre-release sorts below the same version without one.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, "" when none
  std::string build;  // "" when none

  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool is_prerelease() const noexcept { return !pre.empty(); }
};

// nullopt when the text is not a semantic version (or is longer than 256 bytes).
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Precedence; two versions differing only in their build part compare equal.
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b) noexcept;

enum class UpdateChannel : std::uint8_t { Stable, Beta };

// "stable" or "beta".
[[nodiscard]] std::string_view channel_word(UpdateChannel c) noexcept;
[[nodiscard]] std::optional<UpdateChannel> parse_channel(std::string_view word) noexcept;

// The configured channel when set; otherwise "beta" exactly when the running version's pre-release,
// up to its first ".", is "beta".
[[nodiscard]] UpdateChannel effective_channel(const Version& running,
                                              std::optional<UpdateChannel> configured) noexcept;

// Whether a release is offered to this copy: newer than the running version, and on "stable" not
// a pre-release.
[[nodiscard]] bool release_accepted(const Version& running, const Version& release,
                                    UpdateChannel channel) noexcept;

}  // namespace zorvane::update
