#include "platform/linux/secret_credential_store.hpp"
#include "base/mutex.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "base/expected_macros.hpp"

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
struct ObjectFree {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectFree>;
struct ItemListFree {
  void operator()(GList* l) const noexcept { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

CredentialError failure(CredentialFailure kind, std::string text) { return {kind, std::move(text)}; }

// The attributes of one entry; the strings stay owned by the caller for the table's lifetime.
std::unique_ptr<GHashTable, HashFree> attributes(const std::string& service, const std::string& entry) {
  std::unique_ptr<GHashTable, HashFree> t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  return t;
}

// Why there is no session bus to ask, or none when there is one. GLib would otherwise autolaunch a
// bus (and with it a keyring daemon and its prompt) when DISPLAY is set, and leave them running.
std::optional<CredentialError> no_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    if (std::string_view(address).find("autolaunch:") != std::string_view::npos) {
      return failure(CredentialFailure::NoService, "no session bus (its address asks for an autolaunch)");
    }
    return std::nullopt;
  }
  // The bus a user session keeps in the runtime directory, which GLib finds without an address.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return failure(CredentialFailure::NoService, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

}  // namespace

// The calls in flight: their cancellables (cancelled by shut_down) and the entries they hold.
struct SecretCredentialStore::Calls {
  base::Mutex mu;
  std::condition_variable cv;
  bool shut_down GUARDED_BY(mu) = false;
  std::set<GCancellable*> in_flight GUARDED_BY(mu);
  std::set<std::string, std::less<>> busy GUARDED_BY(mu);
};

namespace {

using Calls = SecretCredentialStore::Calls;

CredentialError shut_down_error() {
  return failure(CredentialFailure::ShutDown, "the keyring call was abandoned: the program is quitting");
}

// One call of the store: the entry held for it, a main context of its own (the thread's default
// while the call runs, so that libsecret's answers come back here), its cancellable, registered for
// shut_down, and its deadline, which cancels it.
class Call {
 public:
  Call(Calls& calls, std::string entry) : calls_(calls), entry_(std::move(entry)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Waits for the entry to be free (within the deadline) and starts the call's clock; an error
  // when the call must not go on.
  std::optional<CredentialError> begin() {
    const auto deadline = std::chrono::steady_clock::now() + kCredentialCallDeadline;
    {
      base::MutexLock lock(calls_.mu);
      const bool free = calls_.cv.wait_until(lock, deadline, [&]() REQUIRES(calls_.mu) {
        return calls_.shut_down || !calls_.busy.contains(entry_);
      });
      if (calls_.shut_down) return shut_down_error();
      if (!free) {
        return failure(CredentialFailure::TimedOut, "an earlier call for this entry is still waiting for the keyring");
      }
      calls_.busy.insert(entry_);
      holds_entry_ = true;
      cancellable_ = g_cancellable_new();
      calls_.in_flight.insert(cancellable_);
    }
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 1)));
    g_source_set_callback(timer_, &Call::on_deadline, this, nullptr);
    g_source_attach(timer_, context_);
    return std::nullopt;
  }

  ~Call() {
    if (context_ != nullptr) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
      // What libsecret left queued for this context (freed proxies' last notices) runs now, so
      // nothing stays behind on a context nobody iterates again.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    }
    if (holds_entry_) {
      {
        base::MutexLock lock(calls_.mu);
        calls_.in_flight.erase(cancellable_);
        calls_.busy.erase(entry_);
      }
      calls_.cv.notify_all();
      g_object_unref(cancellable_);
    }
  }

  [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }

  // Starts one asynchronous operation with (cancellable, callback, user data) and runs this
  // context until it answers. A cancelled operation answers too (with G_IO_ERROR_CANCELLED).
  template <class Start>
  GPtr<GAsyncResult> run(Start&& start) {
    GAsyncResult* result = nullptr;
    start(cancellable_, &Call::on_ready, &result);
    while (result == nullptr) g_main_context_iteration(context_, TRUE);
    return GPtr<GAsyncResult>(result);
  }

  // The error as a kind: a cancellation is the deadline's or the quit's.
  CredentialError error(GError* raw) const {
    std::unique_ptr<GError, GErrorFree> e(raw);
    std::string text = e && e->message ? std::string(e->message) : std::string("secret service failure");
    if (timed_out_) {
      return failure(CredentialFailure::TimedOut, "the keyring did not answer within " +
                                                      std::to_string(kCredentialCallDeadline.count()) + " s");
    }
    if (g_cancellable_is_cancelled(cancellable_)) return shut_down_error();
    if (!e) return failure(CredentialFailure::Failed, std::move(text));
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
      return failure(CredentialFailure::Locked, std::move(text));
    }
    if (e->domain == G_DBUS_ERROR &&
        (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
         e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || e->code == G_DBUS_ERROR_FILE_NOT_FOUND)) {
      return failure(CredentialFailure::NoService, std::move(text));
    }
    if ((e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_NO_REPLY || e->code == G_DBUS_ERROR_TIMEOUT ||
                                       e->code == G_DBUS_ERROR_TIMED_OUT)) ||
        (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT)) {
      return failure(CredentialFailure::TimedOut, std::move(text));
    }
    return failure(CredentialFailure::Failed, std::move(text));
  }

  // A fresh connection to the secret service (not the process-wide one, whose signals would be
  // delivered to a context of a call long gone).
  tl::expected<GPtr<SecretService>, CredentialError> open_service() {
    auto done = run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, data);
    });
    GError* err = nullptr;
    GPtr<SecretService> service(secret_service_open_finish(done.get(), &err));
    if (!service) return tl::unexpected(error(err));
    return service;
  }

  // The items of the entry in any collection, locked or not, without unlocking any; with their
  // secrets loaded when `load` (for the unlocked ones).
  tl::expected<ItemList, CredentialError> search(SecretService* service, GHashTable* attrs, bool load) {
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0));
    auto done = run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(service, schema(), attrs, flags, c, cb, data);
    });
    GError* err = nullptr;
    ItemList items(secret_service_search_finish(service, done.get(), &err));
    if (err != nullptr) return tl::unexpected(error(err));
    return items;
  }

  // The default collection; an error when it is locked. None when there is none.
  tl::expected<GPtr<SecretCollection>, CredentialError> default_collection(SecretService* service) {
    auto done = run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, data);
    });
    GError* err = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_finish(done.get(), &err));
    if (err != nullptr) return tl::unexpected(error(err));
    if (collection && secret_collection_get_locked(collection.get())) {
      return tl::unexpected(failure(CredentialFailure::Locked, "the default keyring is locked"));
    }
    return collection;
  }

 private:
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean on_deadline(gpointer data) {
    auto* self = static_cast<Call*>(data);
    self->timed_out_ = true;
    g_cancellable_cancel(self->cancellable_);
    return G_SOURCE_REMOVE;
  }

  Calls& calls_;
  std::string entry_;
  bool holds_entry_ = false;
  GCancellable* cancellable_ = nullptr;
  GMainContext* context_ = nullptr;
  GSource* timer_ = nullptr;
  bool timed_out_ = false;
};

CredentialError locked_item() { return failure(CredentialFailure::Locked, "the keyring item is locked"); }

}  // namespace

SecretCredentialStore::SecretCredentialStore(std::string service)
    : service_(std::move(service)), calls_(std::make_unique<Calls>()) {}

SecretCredentialStore::~SecretCredentialStore() = default;

void SecretCredentialStore::shut_down() noexcept {
  {
    base::MutexLock lock(calls_->mu);
    calls_->shut_down = true;
    for (GCancellable* c : calls_->in_flight) g_cancellable_cancel(c);
  }
  calls_->cv.notify_all();
}

tl::expected<std::optional<SecretBytes>, CredentialError> SecretCredentialStore::read(std::string_view entry) {
  if (auto none = no_session_bus()) return tl::unexpected(std::move(*none));
  const std::string name(entry);
  Call call(*calls_, name);
  if (auto e = call.begin()) return tl::unexpected(std::move(*e));
  ZV_ASSIGN_OR_RETURN(auto service, call.open_service());
  auto attrs = attributes(service_, name);
  ZV_ASSIGN_OR_RETURN(auto items, call.search(service.get(), attrs.get(), true));
  if (!items) {
    // Nothing matched. Only an unlocked default collection makes that "absent": a locked one may
    // hold the entry where the search cannot see it.
    auto collection = call.default_collection(service.get());
    if (!collection) return tl::unexpected(std::move(collection.error()));
    return std::optional<SecretBytes>();
  }
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return tl::unexpected(locked_item());
  }
  std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(SECRET_ITEM(items.get()->data)));
  if (!value) return tl::unexpected(failure(CredentialFailure::Failed, "the keyring gave no secret for the item"));
  gsize len = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &len));
  return std::optional<SecretBytes>(SecretBytes(data, data + len));
}

tl::expected<void, CredentialError> SecretCredentialStore::write(std::string_view entry,
                                                                 std::span<const std::uint8_t> value) {
  if (auto none = no_session_bus()) return tl::unexpected(std::move(*none));
  const std::string name(entry);
  Call call(*calls_, name);
  if (auto e = call.begin()) return tl::unexpected(std::move(*e));
  ZV_ASSIGN_OR_RETURN(auto service, call.open_service());
  ZV_ASSIGN_OR_RETURN(auto collection, call.default_collection(service.get()));
  if (!collection) {
    // Making a first keyring asks the user for its password; that is the desktop's to do.
    return tl::unexpected(failure(CredentialFailure::Locked, "there is no default keyring"));
  }
  auto attrs = attributes(service_, name);
  std::unique_ptr<SecretValue, ValueFree> secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                                                  static_cast<gssize>(value.size()),
                                                                  "application/octet-stream"));
  const std::string label = service_ + " " + name;
  auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_item_create(collection.get(), schema(), attrs.get(), label.c_str(), secret.get(),
                       SECRET_ITEM_CREATE_REPLACE, c, cb, data);
  });
  GError* err = nullptr;
  GPtr<SecretItem> item(secret_item_create_finish(done.get(), &err));
  if (!item) return tl::unexpected(call.error(err));
  return {};
}

tl::expected<void, CredentialError> SecretCredentialStore::remove(std::string_view entry) {
  if (auto none = no_session_bus()) return tl::unexpected(std::move(*none));
  const std::string name(entry);
  Call call(*calls_, name);
  if (auto e = call.begin()) return tl::unexpected(std::move(*e));
  ZV_ASSIGN_OR_RETURN(auto service, call.open_service());
  auto attrs = attributes(service_, name);
  ZV_ASSIGN_OR_RETURN(auto items, call.search(service.get(), attrs.get(), false));
  if (!items) {
    // Nothing to delete is success, unless a locked default collection may hide the entry.
    auto collection = call.default_collection(service.get());
    if (!collection) return tl::unexpected(std::move(collection.error()));
    return {};
  }
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return tl::unexpected(locked_item());
  }
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_item_delete(item, c, cb, data);
    });
    GError* err = nullptr;
    if (!secret_item_delete_finish(item, done.get(), &err)) return tl::unexpected(call.error(err));
  }
  return {};
}

}  // namespace zorvane::platform
