// The tray pictures: one 64 x 64 PNG per `TrayFrame`, embedded in the program at build time, and
// their decoding into RGBA pixels with libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "desktop/shell/tray.hpp"
#include "desktop/tray/tray_motion.hpp"

namespace zorvane::desktop {

[[nodiscard]] std::span<const std::uint8_t> tray_frame_png(TrayFrame frame) noexcept;

// Decodes a PNG of at most `max_side` pixels a side into RGBA; the decoder's error otherwise.
[[nodiscard]] tl::expected<shell::Image, std::string> decode_png_rgba(std::span<const std::uint8_t> png, int max_side);

[[nodiscard]] tl::expected<shell::Image, std::string> decode_tray_frame(TrayFrame frame);

}  // namespace zorvane::desktop
