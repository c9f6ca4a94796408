#include "proto/item_payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::proto {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool reads_text(std::string_view s) { return text_payload_from_json(bytes_of(s)).has_value(); }
bool reads_media(std::string_view s) { return media_payload_from_json(bytes_of(s)).has_value(); }

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

MediaManifest sample_manifest() {
  MediaManifest m;
  m.key = WipedBytes(std::vector<std::uint8_t>(3, 0));
  m.chunk_size = 4194304;
  m.len = 1000;
  m.padded_len = 1024;
  m.sha256 = {1};
  m.chunks = {MediaChunk{"01ARZ3NDEKTSV4RRFFQ69G5FAV", 1065}};
  return m;
}

TEST(ItemPayloadJson, WritesCompactWithNulls) {
  ItemPayload p{"a\"b\n", std::nullopt, std::nullopt, 4};
  EXPECT_EQ(p.serialize().value(),
            R"({"text":"a\"b\n","source_app":null,"source_title":null,"char_count":4})");
  MediaItemPayload no_media{p, std::nullopt};
  EXPECT_EQ(no_media.serialize().value(), p.serialize().value());
}

TEST(ItemPayloadJson, TextReaderRules) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"text":"x","char_count":1})", true},
      {R"({"char_count":1})", false},
      {R"({"text":"x"})", false},
      {R"({"text":null,"char_count":1})", false},
      {R"({"text":"x","text":"y","char_count":1})", false},
      {R"({"text":"x","source_app":null,"source_app":"a","char_count":1})", false},
      {R"(["x",null,null,1])", true},
      {R"(["x",null,null])", false},
      {R"(["x",null,null,1,2])", false},
      {"{\"text\":\"x\",\"char_count\":1} \t\r\n", true},
      {R"({"text":"x","char_count":1} x)", false},
      {R"({"text":"x","char_count":-1})", false},
      {R"({"text":"x","char_count":1.5})", false},
      {R"({"text":"x","char_count":"1"})", false},
      {R"({"text":"x","char_count":18446744073709551615})", true},
      {R"({"text":"x","char_count":1,"media":{"anything":[1,2]}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_text(c.json), c.ok) << c.json;
}

TEST(ItemPayloadJson, MediaReaderRules) {
  const std::string deep = R"({"text":"","char_count":0,"x":)" + nested_arrays(127) + "}";
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"text":"","char_count":0,"media":null})", true},
      {R"(["x",null,null,1])", false},
      {R"({"text":"","text":"","char_count":0})", false},
      {R"({"text":"","char_count":0,"media":null,"media":null})", false},
      {R"({"text":"","char_count":-1})", false},
      {deep, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_media(c.json), c.ok) << c.json;
  // The text reader skips the same deep value without counting it.
  EXPECT_TRUE(reads_text(deep));
}

TEST(MediaManifestJson, RoundTripsWithOptionalKeysLeftOut) {
  MediaItemPayload p{{"", std::nullopt, std::nullopt, 0}, sample_manifest()};
  const std::string json = p.serialize().value();
  EXPECT_EQ(json,
            R"({"text":"","source_app":null,"source_title":null,"char_count":0,"media":{"v":1,)"
            R"("key":"AAAA","chunk_size":4194304,"len":1000,"padded_len":1024,"sha256":"AQ",)"
            R"("chunks":[{"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","ct_len":1065}]}})");
  auto back = media_payload_from_json(bytes_of(json));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);

  p.media->image = MediaImage{"image/png", 3, 4};
  p.media->thumb = MediaImage{"image/png", 1, 2};
  p.media->thumb_sha256 = std::vector<std::uint8_t>{9};
  p.media->files = std::vector<MediaFileEntry>{{"a", 0, true, false}, {"a/b", 5, false, true}};
  const std::string full = p.serialize().value();
  EXPECT_NE(full.find(R"("image":{"mime":"image/png","w":3,"h":4},"thumb":{)"), std::string::npos);
  EXPECT_NE(full.find(R"("files":[{"path":"a","size":0,"dir":true,"exec":false},)"), std::string::npos);
  EXPECT_EQ(media_payload_from_json(bytes_of(full)).value(), p);
}

TEST(MediaManifestJson, ReaderRules) {
  const std::string head = R"({"text":"","char_count":0,"media":)";
  const std::string base = R"("key":"AAAA","chunk_size":1,"len":1,"padded_len":1,"sha256":"AQ")";
  struct Case {
    std::string media;
    bool ok;
  } cases[] = {
      {"{\"v\":1," + base + ",\"chunks\":[]}", true},
      {"{\"v\":1," + base + ",\"chunks\":null}", false},
      {"{\"v\":1," + base + "}", false},
      {"{\"V\":1," + base + ",\"chunks\":[]}", false},
      {"{\"v\":256," + base + ",\"chunks\":[]}", false},
      {"{\"v\":-1," + base + ",\"chunks\":[]}", false},
      {"{\"v\":1," + base + ",\"chunks\":[],\"image\":null}", true},
      {"{\"v\":1," + base + ",\"chunks\":[],\"image\":null,\"image\":null}", false},
      {"{\"v\":1," + base + ",\"chunks\":[],\"files\":null}", true},
      {"{\"v\":1," + base + ",\"chunks\":[],\"z\":" + nested_arrays(200) + "}", true},
      {"{\"v\":1," + base + ",\"chunks\":[[\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",41]]}", true},
      {"{\"v\":1," + base + ",\"chunks\":[[\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"]]}", false},
      {"{\"v\":1," + base + ",\"chunks\":[[\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",41,1]]}", false},
      {"{\"v\":1," + base + ",\"chunks\":[],\"image\":{\"mime\":\"m\",\"w\":4294967296,\"h\":1}}",
       false},
      {"{\"v\":1," + base + ",\"chunks\":[],\"files\":[{\"path\":\"a\",\"size\":0,\"dir\":0,\"exec\":false}]}",
       false},
      {R"([1,"AAAA",1,1,1,"AQ",[]])", true},
      {R"([1,"AAAA",1,1,1,"AQ"])", false},
      {R"({"v":1,"key":"AB","chunk_size":1,"len":1,"padded_len":1,"sha256":"AQ","chunks":[]})", false},
      {R"({"v":1,"key":"A+","chunk_size":1,"len":1,"padded_len":1,"sha256":"AQ","chunks":[]})", false},
      {R"({"v":1,"key":"AA==","chunk_size":1,"len":1,"padded_len":1,"sha256":"AQ","chunks":[]})", false},
      {R"({"v":1,"key":"","chunk_size":1,"len":1e3,"padded_len":1,"sha256":"AQ","chunks":[]})", false},
      {R"({"v":1,"key":"","chunk_size":1.0,"len":1,"padded_len":1,"sha256":"AQ","chunks":[]})", false},
      {R"({"v":1,"key":"","chunk_size":1,"len":18446744073709551616,"padded_len":1,"sha256":"AQ","chunks":[]})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_media(head + c.media + "}"), c.ok) << c.media;
}

TEST(DigestArray, ExactlyThirtyTwoBytes) {
  std::array<std::uint8_t, 32> d{};
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(i * 8);
  const std::string json = digest_to_json(d);
  EXPECT_EQ(json.substr(0, 9), "[0,8,16,2");
  EXPECT_EQ(digest_from_json(bytes_of(json)).value(), d);
  std::string spaced = json;
  spaced.insert(3, " \n ");
  EXPECT_TRUE(digest_from_json(bytes_of(spaced)));
  const auto many = [](int n, const char* last) {
    std::string s = "[";
    for (int i = 0; i < n - 1; ++i) s += "1,";
    return s + last + "]";
  };
  EXPECT_FALSE(digest_from_json(bytes_of(many(31, "1"))));
  EXPECT_FALSE(digest_from_json(bytes_of(many(33, "1"))));
  EXPECT_FALSE(digest_from_json(bytes_of(many(32, "256"))));
  EXPECT_FALSE(digest_from_json(bytes_of(many(32, "-1"))));
  EXPECT_FALSE(digest_from_json(bytes_of(many(32, "1.0"))));
  EXPECT_FALSE(digest_from_json(bytes_of(many(32, "1,"))));
  EXPECT_TRUE(digest_from_json(bytes_of(many(32, "255"))));
}

}  // namespace
}  // namespace zorvane::proto
