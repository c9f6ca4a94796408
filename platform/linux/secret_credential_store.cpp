#include "platform/linux/secret_credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace zorvane::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.vantero.zorvane.credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct HashFree {
  void operator()(GHashTable* h) const noexcept { g_hash_table_unref(h); }
};
struct ValueFree {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};

// The attributes of one entry; the strings stay owned by the caller for the table's lifetime.
std::unique_ptr<GHashTable, HashFree> attributes(const std::string& service, const std::string& entry) {
  std::unique_ptr<GHashTable, HashFree> t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  return t;
}

std::string error_text(GError* raw) {
  std::unique_ptr<GError, GErrorFree> e(raw);
  return e && e->message ? std::string(e->message) : std::string("secret service failure");
}

}  // namespace

tl::expected<std::optional<SecretBytes>, std::string> SecretCredentialStore::read(std::string_view entry) {
  const std::string name(entry);
  auto attrs = attributes(service_, name);
  GError* err = nullptr;
  std::unique_ptr<SecretValue, ValueFree> value(secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &err));
  if (err != nullptr) return tl::unexpected(error_text(err));
  if (!value) return std::optional<SecretBytes>();
  gsize len = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &len));
  return std::optional<SecretBytes>(SecretBytes(data, data + len));
}

tl::expected<void, std::string> SecretCredentialStore::write(std::string_view entry,
                                                             std::span<const std::uint8_t> value) {
  const std::string name(entry);
  auto attrs = attributes(service_, name);
  std::unique_ptr<SecretValue, ValueFree> secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                                                  static_cast<gssize>(value.size()),
                                                                  "application/octet-stream"));
  const std::string label = service_ + " " + name;
  GError* err = nullptr;
  if (!secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          secret.get(), nullptr, &err)) {
    return tl::unexpected(error_text(err));
  }
  return {};
}

tl::expected<void, std::string> SecretCredentialStore::remove(std::string_view entry) {
  const std::string name(entry);
  auto attrs = attributes(service_, name);
  GError* err = nullptr;
  // False without an error means there was nothing to delete, which is success here.
  (void)secret_password_clearv_sync(schema(), attrs.get(), nullptr, &err);
  if (err != nullptr) return tl::unexpected(error_text(err));
  return {};
}

}  // namespace zorvane::platform
