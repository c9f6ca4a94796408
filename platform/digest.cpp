/*
 * Computes SHA-256 through an OpenSSL digest context owned by the object; a failing library call
 * aborts the process instead of returning an error.
 */
#include "platform/digest.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace zorvane::platform {
namespace {

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zorvane: SHA-256 %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) != 1) die("init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(md(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(md(ctx_), bytes.data(), bytes.size()) != 1) die("update");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // Finalising ends the digest: OpenSSL accepts no further update on this context without a new
  // init, so finish is called once, last.
  if (EVP_DigestFinal_ex(md(ctx_), out.data(), &len) != 1 || len != out.size()) die("final");
  return out;
}

}  // namespace zorvane::platform
