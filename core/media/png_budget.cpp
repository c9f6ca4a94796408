/*
 * Each block stores its requested size in front of the pointer libpng receives, so freeing returns
 * to the Budget exactly what allocating charged.
 */
#include "core/media/png_budget.hpp"

#include <cstdlib>
#include <cstring>

namespace zorvane::media::detail {
namespace {
// Keeps the returned pointer aligned for any standard type; if this is 16, a 100-byte request
// charges 116.
constexpr std::size_t kAllocHeader = alignof(std::max_align_t);
}  // namespace

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  // Bounding size first keeps the sum with the header from wrapping around.
  if (size > kPngDecoderMemory || !budget->take(size + kAllocHeader)) return nullptr;
  auto* raw = static_cast<std::uint8_t*>(std::malloc(size + kAllocHeader));
  if (raw == nullptr) {
    budget->used -= size + kAllocHeader;
    return nullptr;
  }
  std::memcpy(raw, &size, sizeof size);
  return raw + kAllocHeader;
}

void budget_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* raw = static_cast<std::uint8_t*>(ptr) - kAllocHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  budget->used -= size + kAllocHeader;
  std::free(raw);
}

// setjmp then returns 1, and the function that called it returns false.
void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

}  // namespace zorvane::media::detail
