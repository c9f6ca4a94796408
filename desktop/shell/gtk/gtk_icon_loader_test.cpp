/*
 * Checks the icon loader end to end with a small PNG written to a temporary directory, and with a
 * name and a path that do not exist.
 */
#include "desktop/shell/gtk/gtk_icon_loader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/png.hpp"
#include "base/temp_dir_test_support.hpp"

namespace zorvane::desktop::shell {
namespace {

TEST(GtkIconLoader, FilesAreRenderedAtTheAskedSizeAndUnknownNamesGiveNothing) {
  base::testing::TempDir dir("icons");
  std::vector<std::uint8_t> rgba(16 * 16 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 3] = 0xFF;  // opaque red
  const auto png = base::encode_rgba_png(16, 16, rgba);
  ASSERT_TRUE(png);
  const auto file = dir.path() / "red.png";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // loader opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

  const auto loader = make_gtk_icon_loader();
  // Twice the source's 16 pixels, so the size checks fail if the file comes back unscaled.
  const auto image = loader->load(file.string(), 32);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  ASSERT_EQ(image->pixels.size(), 32u * 32u * 4u);
  EXPECT_EQ(image->pixels[0], 0xFF);
  EXPECT_EQ(image->pixels[1], 0x00);
  EXPECT_EQ(image->pixels[3], 0xFF);
  EXPECT_FALSE(loader->load("zorvane-no-such-icon-name", 32));
  EXPECT_FALSE(loader->load((dir.path() / "missing.png").string(), 32));
}

}  // namespace
}  // namespace zorvane::desktop::shell
