// The records that describe an item's media once it is sealed in chunks for cloud sync: the
// manifest with its image, chunk and file entries. Their JSON forms are the one definition every
// producer and consumer uses.
//
// The readers check form only (JSON types, integer widths, canonical base64url); the value rules
// (key and digest lengths, chunk counts and lengths, path rules) are enforced by the cryptography
// layer whenever it seals or opens a manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "proto/secret.hpp"

namespace zorvane::proto {

struct MediaImage {
  std::string mime;  // "image/png" for every image and thumbnail the system describes
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const MediaImage&, const MediaImage&) = default;
};

struct MediaChunk {
  std::string id;           // the blob id of the sealed chunk
  std::uint64_t ct_len = 0;  // the sealed chunk's length
  friend bool operator==(const MediaChunk&, const MediaChunk&) = default;
};

struct MediaFileEntry {
  std::string path;  // relative to the copied set's root, "/" between components
  std::uint64_t size = 0;
  bool dir = false;
  bool exec = false;
  friend bool operator==(const MediaFileEntry&, const MediaFileEntry&) = default;
};

struct MediaManifest {
  std::uint8_t v = 1;
  WipedBytes key;  // the media key, wiped when the manifest is dropped
  std::uint32_t chunk_size = 0;
  std::uint64_t len = 0;
  std::uint64_t padded_len = 0;
  std::vector<std::uint8_t> sha256;
  std::vector<MediaChunk> chunks;
  std::optional<MediaImage> image;
  std::optional<MediaImage> thumb;
  std::optional<std::vector<std::uint8_t>> thumb_sha256;
  std::optional<std::vector<MediaFileEntry>> files;
  friend bool operator==(const MediaManifest&, const MediaManifest&) = default;
};

template <json::SelfOf<MediaImage> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("mime", v.mime), json::field("w", v.w), json::field("h", v.h));
}

template <json::SelfOf<MediaChunk> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("id", v.id), json::field("ct_len", v.ct_len));
}

template <json::SelfOf<MediaFileEntry> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("path", v.path), json::field("size", v.size),
                      json::field("dir", v.dir), json::field("exec", v.exec));
}

template <json::SelfOf<MediaManifest> Self>
auto json_fields(Self& v) {
  return json::fields(json::field("v", v.v), json::field("key", v.key.bytes),
                      json::field("chunk_size", v.chunk_size), json::field("len", v.len),
                      json::field("padded_len", v.padded_len), json::field("sha256", v.sha256),
                      json::field("chunks", v.chunks), json::omit("image", v.image),
                      json::omit("thumb", v.thumb), json::omit("thumb_sha256", v.thumb_sha256),
                      json::omit("files", v.files));
}

}  // namespace zorvane::proto
