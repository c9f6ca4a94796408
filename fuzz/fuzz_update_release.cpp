// Feeds arbitrary text to the updater's readers of what the update server sends: the release
// manifest, versions, minisign public keys and signatures, and the download origin rule; and the
// reader of the local install record. A version that parses must print back as the same text and
// compare equal to itself; an install record that parses must read back from its own JSON.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/update/install_record.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release.hpp"
#include "core/update/version.hpp"
#include "fuzz_support.hpp"

namespace zu = zorvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = zu::parse_version(text)) {
    if (v->text() != text) zorvane::fuzzing::die("fuzz_update_release", "version does not print back", text);
    if (zu::compare(*v, *v) != std::strong_ordering::equal) {
      zorvane::fuzzing::die("fuzz_update_release", "version differs from itself", text);
    }
  }
  if (auto release = zu::parse_manifest(text, zu::target_key("tar"), [](const zu::Version&) { return true; });
      release && *release) {
    (void)zu::check_download_origin("https://updates.example.test/zorvane", (*release)->url);
  }
  (void)zu::check_download_origin("https://updates.example.test:8443/zorvane", text);
  if (auto key = zu::parse_public_key(text)) {
    (void)zu::verify_signature(*key, text, std::span<const std::uint8_t>(data, size));
  }
  if (auto record = zu::parse_install_record(text)) {
    const std::string again = zu::install_record_json(*record);
    if (!again.empty()) {
      auto back = zu::parse_install_record(again);
      if (!back || *back != *record) zorvane::fuzzing::die("fuzz_update_release", "install record does not read back", text);
    }
  }
  zu::PublicKey zero_key;
  (void)zu::verify_release_bytes(zero_key, text, std::span<const std::uint8_t>(data, size), "1.0.0");
  return 0;
}
