// Feeds arbitrary request paths to the media scheme's path reader: a path it takes names a valid
// item id, and writing that picture's path back (plainly) reads to the same picture.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/media/media_path.hpp"
#include "fuzz/fuzz_support.hpp"
#include "proto/ids.hpp"

namespace zd = zorvane::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto target = zd::parse_media_path(path);
  if (!target) return 0;
  if (!zorvane::proto::is_valid_id(target->id)) zorvane::fuzzing::die("fuzz_media_path", "an invalid id taken", path);
  const std::string plain =
      std::string(target->picture == zd::MediaPicture::Full ? "/full_" : "/thumb_") + target->id;
  if (zd::parse_media_path(plain) != target) zorvane::fuzzing::die("fuzz_media_path", "the plain path reads otherwise", path);
  return 0;
}
