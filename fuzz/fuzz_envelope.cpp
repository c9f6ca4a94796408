// Feeds arbitrary bytes to the envelope parser and opener, the media chunk and thumbnail openers
// and the checks of a received sync item's shape: each must refuse or accept without crashing,
// and a parsed envelope must write back its input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto/envelope.hpp"
#include "crypto/media.hpp"

namespace zc = zorvane::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zc::Bytes in(data, size);
  const zorvane::Key32 key;
  if (auto env = zc::Envelope::parse(in)) {
    if (env->to_bytes() != std::vector<std::uint8_t>(in.begin(), in.end())) {
      std::fprintf(stderr, "fuzz_envelope: parse does not write back its input\n");
      std::abort();
    }
    // Random bytes never open under a fixed key: only crashes and sanitizer reports count.
    (void)zc::open_envelope(key.span(), {}, *env);
  }
  // As above, for the other openers and the item checks.
  (void)zc::open_envelope_bytes(key.span(), in.first(size / 2), in);
  (void)zc::open_media_thumbnail(key, "01ARZ3NDEKTSV4RRFFQ69G5FAV", zorvane::proto::ItemKind::Image, in);
  if (auto plan = zc::MediaPlan::create(size * 3 + 1, 4096)) {
    (void)zc::open_media_chunk(*plan, key, "x", zorvane::proto::ItemKind::File, 0, in);
  }
  zorvane::proto::SyncItem item;
  item.payload.assign(in.begin(), in.end());
  item.preview.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size / 3));
  item.thumb = item.preview;
  (void)item.validate_all();
  return 0;
}
