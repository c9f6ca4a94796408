// The counting allocator both PNG readers hand to libpng, and the error handlers that go with it.
// Internal to the media library.
#pragma once

#include <png.h>

#include <cstddef>

#include "core/media/image.hpp"

namespace zorvane::media::detail {

// What libpng (and the caller's canvas) may take; `exceeded` records that a request was refused.
struct Budget {
  std::size_t used = 0;
  std::size_t limit = kPngDecoderMemory;
  bool exceeded = false;

  bool take(std::size_t n) {
    if (n > limit - used) {
      exceeded = true;
      return false;
    }
    used += n;
    return true;
  }
};

// For png_create_*_struct_2 with the Budget as the memory pointer.
png_voidp budget_malloc(png_structp png, png_alloc_size_t size);
void budget_free(png_structp png, png_voidp ptr);

// Errors leave libpng by longjmp to the one frame that called it; warnings are dropped.
[[noreturn]] void on_png_error(png_structp png, png_const_charp);
void on_png_warning(png_structp, png_const_charp);

}  // namespace zorvane::media::detail
