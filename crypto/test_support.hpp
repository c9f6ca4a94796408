// Small fixtures shared by the cryptography tests.
#pragma once

#include <string>

#include "crypto/keys.hpp"
#include "proto/ids.hpp"

namespace zorvane::crypto::testing {

inline Key32 filled_key(std::uint8_t byte) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(byte + i);
  return k;
}

// A valid id whose last two characters encode n.
inline std::string test_id(unsigned n) {
  std::string id = "01HZX8K2M4N6P8Q0R2S4T60000";
  id[25] = proto::kIdAlphabet[n % 32];
  id[24] = proto::kIdAlphabet[n / 32 % 32];
  return id;
}

}  // namespace zorvane::crypto::testing
