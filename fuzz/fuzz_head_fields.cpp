// Feeds arbitrary header blocks to the HEAD answer's splitter. What it keeps is never longer than
// what it got and holds no Content-Length line; a block naming no Content-Length passes unchanged
// with no value set aside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sync/head_fields.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

namespace zs = zorvane::sync;

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const auto split = zs::split_head_header(block);
  if (split.rest.size() > block.size()) zorvane::fuzzing::die("fuzz_head_fields", "kept more than it got", block);
  const std::string kept = zorvane::base::to_ascii_lower(split.rest);
  if (kept.find("\r\ncontent-length:") != std::string::npos) {
    zorvane::fuzzing::die("fuzz_head_fields", "a Content-Length line was kept", block);
  }
  if (zorvane::base::to_ascii_lower(block).find("content-length") == std::string::npos && (split.rest != block || split.content_length)) {
    zorvane::fuzzing::die("fuzz_head_fields", "a block without Content-Length changed", block);
  }
  return 0;
}
