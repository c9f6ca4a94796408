// The LAN commands. Their bodies need the desktop's LAN runtime; until it is part of the build
// each one, after the checks that come before the runtime is reached, fails with the dispatcher's
// "{name} is not available in this build".
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/ipc/peer_commands.hpp"

#include "desktop/ipc/dispatch.hpp"
#include "desktop/ipc/frame.hpp"

namespace zorvane::desktop::ipc {

namespace {

constexpr std::string_view kNoSuchDevice = "no such device in the list";

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex_digit(char c) noexcept {
  const char l = lower_ascii(c);
  return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
}

BodyResult not_built(const AsyncCall& call) { return tl::unexpected(Failure(not_available(call.name()))); }

// The input check runs first, even while the application is closing.
util::Task<BodyResult> peer_pairing_enter(AsyncCall call) {
  if (auto ok = check_pairing_input(call.text(0)); !ok) co_return tl::unexpected(Failure(std::move(ok.error())));
  co_return not_built(call);
}

}  // namespace

tl::expected<void, CommandError> check_pairing_input(std::string_view input) {
  if (input.size() > kPairingInputMaxBytes) return tl::unexpected(CommandError::direct("bad_request", "pairing input too long"));
  return {};
}

tl::expected<std::string, CommandError> read_host_id(std::string_view text) {
  if (text.size() != 64) return tl::unexpected(CommandError::direct("bad_request", std::string(kNoSuchDevice)));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_hex_digit(c)) return tl::unexpected(CommandError::direct("bad_request", std::string(kNoSuchDevice)));
    out.push_back(lower_ascii(c));
  }
  return out;
}

bool names_this_device(std::string_view device_id, std::string_view self_id) noexcept {
  if (device_id.size() != self_id.size()) return false;
  for (std::size_t i = 0; i < device_id.size(); ++i)
    if (lower_ascii(device_id[i]) != lower_ascii(self_id[i])) return false;
  return true;
}

void install_peer_commands() { register_async_body("peer_pairing_enter", peer_pairing_enter); }

}  // namespace zorvane::desktop::ipc
