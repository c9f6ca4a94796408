#include "core/cloud/media_download.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReceivedPaths, OnlyRelativeSlashSeparatedPartsAreLaidOut) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"dir/sub/file", true},
      {"..hidden/x..y", true},
      {"", false},
      {"/etc/passwd", false},
      {"../up", false},
      {"a/../b", false},
      {"a/./b", false},
      {".", false},
      {"a//b", false},
      {"a/", false},
      {"a\\b", false},
      {"C:evil", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvane::cloud::is_safe_received_path(c.path), c.safe) << c.path;
}

}  // namespace
