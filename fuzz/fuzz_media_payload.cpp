// Feeds arbitrary bytes to the readers of decrypted item payloads (text and media), the file-list
// digest array, and the checks a media manifest and its file list go through once read. Whatever
// reads must write back and read again equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/media.hpp"
#include "proto/item_payload.hpp"

namespace zc = zorvane::crypto;
namespace zp = zorvane::proto;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_media_payload: %s\n", what);
  std::abort();
}

template <class T, class Read>
void round_trip(const T& v, Read read) {
  auto text = zorvane::json::to_json(v);
  if (!text) die("a read record does not write");
  auto back = read(zc::label_bytes(*text));
  if (!back || !(*back == v)) die("a written record does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zc::Bytes in(data, size);
  if (auto p = zp::text_payload_from_json(in)) round_trip(*p, zp::text_payload_from_json);
  if (auto d = zp::digest_from_json(in)) round_trip(*d, zp::digest_from_json);
  auto m = zp::media_payload_from_json(in);
  if (!m) return 0;
  round_trip(*m, zp::media_payload_from_json);
  const auto keys = zc::derive_item_keys(zorvane::Key32());
  for (auto kind : {zp::ItemKind::Image, zp::ItemKind::File}) {
    // Run for crashes and sanitizer reports only; the result has nothing to check against.
    (void)zc::check_media_files(keys, kind, *m, false, in, in);
  }
  if (m->media) {
    std::vector<std::string> ids;
    for (const auto& c : m->media->chunks) ids.push_back(c.id);
    // As above.
    (void)zc::check_media_manifest(*m->media, m->media->padded_len, ids);
    if (m->media->files) {
      (void)zc::check_file_entries(*m->media->files, m->media->len);
      (void)zc::hash_file_entries(*m->media->files, m->media->sha256);
    }
  }
  return 0;
}
