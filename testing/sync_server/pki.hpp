// The test server's certificates: a test certificate authority and one server certificate for
// 127.0.0.1 and localhost signed by it, made on first start in the server's folder and loaded
// again on every later start, so that a client that trusts ca.pem (or pins the printed
// fingerprint) keeps working across restarts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace zorvane::testing {

struct ServerPki {
  std::string cert_pem;  // the server certificate, then the authority's
  std::string key_pem;   // the server certificate's private key
  std::vector<std::uint8_t> leaf_der;
  std::array<std::uint8_t, 32> leaf_sha256{};
};

// Files in dir: "ca.pem", "ca-key.pem", "server.pem", "server-key.pem" (keys written 0600).
// A missing server certificate is issued again from the existing authority; a missing authority
// starts both afresh. The error is a text for the start-up message.
[[nodiscard]] tl::expected<ServerPki, std::string> load_or_create_pki(const std::filesystem::path& dir);

}  // namespace zorvane::testing
