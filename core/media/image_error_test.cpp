/*
 * Pins the three error texts, reading one through code() and two through message(), which hands on
 * the same text as a string.
 */
#include "core/media/image_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane {
namespace {

TEST(ImageError, CodesAreTheDisplayTexts) {
  EXPECT_EQ(ImageError(ImageError::Kind::TooLarge).code(), "too_large");
  EXPECT_EQ(ImageError(ImageError::Kind::InvalidImage).message(), "invalid_image");
  EXPECT_EQ(ImageError(ImageError::Kind::UnsupportedFormat).message(), "unsupported_format");
}

}  // namespace
}  // namespace zorvane
