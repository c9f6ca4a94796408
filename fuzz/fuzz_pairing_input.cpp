// Feeds arbitrary text to the reader of what the user enters to join a pairing (a code or a
// link). An accepted link's server must read back through the URL rules unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/account/flows/pairing.hpp"
#include "core/sync/server_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto input = zorvane::account::parse_pairing_input(text);
  if (input && input->server) {
    auto again = zorvane::sync::normalize_server_url(input->server->url);
    if (!again || *again != input->server->url) {
      std::fprintf(stderr, "fuzz_pairing_input: the server does not read back\n");
      std::abort();
    }
  }
  (void)zorvane::account::is_loopback_server_url(text);
  return 0;
}
