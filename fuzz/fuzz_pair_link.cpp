// Feeds arbitrary text to the pairing code and pairing link readers. Whatever reads must write
// back and read again to the same code, server and fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "crypto/pairing_code.hpp"
#include "proto/pair_link.hpp"

namespace zp = zorvane::proto;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_pair_link: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto code = zp::check_pairing_code(text)) {
    auto again = zp::check_pairing_code(zp::format_pairing_code(*code).as_text());
    if (!again || !(*again == *code)) die("display form does not read back");
  }
  // Run for crashes and sanitizer reports only; the result has nothing to check against.
  (void)zorvane::crypto::parse_pairing_code(text);
  (void)zp::percent_decode_pair_param(text);
  (void)zp::check_pair_server_url(text);
  if (auto link = zp::PairLink::parse(text)) {
    std::optional<std::string_view> server;
    if (link->server) server = *link->server;
    auto written = zp::PairLink::format(zp::pairing_code_str(link->code), server, link->fingerprint);
    if (!written) die("a parsed link does not write");
    auto back = zp::PairLink::parse(*written);
    if (!back || !(back->code == link->code) || back->server != link->server ||
        back->fingerprint != link->fingerprint) {
      die("a written link does not read back");
    }
  }
  return 0;
}
