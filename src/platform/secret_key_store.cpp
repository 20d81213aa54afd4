#include "platform/secret_key_store.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>

#include "platform/glib_owners.h"

namespace vl::platform {

namespace {

using namespace std::chrono_literals;

// Bounds all Secret Service calls of one look-up together.
constexpr auto SECRET_SERVICE_LIMIT = 5s;

const SecretSchema KEY_SCHEMA = {
    "com.vorlenix.launcher-alpha.UserProtectionKey",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char* KEY_PURPOSE = "session-protection";
constexpr const char* KEY_LABEL = "Vorlenix Launcher Alpha protection key";

// ---- RAII owners -------------------------------------------------------------------------------

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Cancels the Secret Service calls of one look-up when they take longer than the limit, or at
// once when the task's stop is requested (the limit alone would hold the launcher's end as long).
class CancelAfter {
 public:
  CancelAfter(std::chrono::milliseconds limit, std::stop_token task_stop)
      : cancellable_(g_cancellable_new()),
        on_task_stop_(std::move(task_stop), [this] { g_cancellable_cancel(cancellable_.get()); }) {
    timer_ = std::jthread([this, limit](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested())
        g_cancellable_cancel(cancellable_.get());
    });
  }
  ~CancelAfter() {
    timer_.request_stop();
    timer_.join();
  }
  GCancellable* get() const { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::stop_callback<std::function<void()>> on_task_stop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread timer_;
};

std::string error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

struct StoredKeys {
  std::vector<SealingKey> keys;  // unlocked items, the one to seal with first
  bool any_locked = false;
};

Result<GObjectPtr<SecretService>> connect(GCancellable* cancellable) {
  GError* raw_error = nullptr;
  // A session bus that goes away must not end the launcher (GDBus's default for its shared
  // connection).
  if (GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw_error)}) {
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  } else {
    GErrorPtr error(raw_error);
    return fail("no Secret Service: " + error_text(raw_error));
  }
  GObjectPtr<SecretService> service{secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw_error)};
  if (!service) {
    GErrorPtr error(raw_error);
    return fail("no Secret Service: " + error_text(raw_error));
  }
  return service;
}

std::optional<SealingKey> key_of(SecretItem* item) {
  std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* text = secret_value_get(value.get(), &length);
  return sealing_key_from_text(std::string_view(text, length));
}

// Every stored key, ordered by creation time and then object path, so that all processes pick
// the same one to seal with.
Result<StoredKeys> stored_keys(SecretService* service, GCancellable* cancellable) {
  GHashTablePtr attributes(secret_attributes_build(&KEY_SCHEMA, "purpose", KEY_PURPOSE, nullptr));
  GError* raw_error = nullptr;
  // No SECRET_SEARCH_UNLOCK: a locked keyring is never prompted for.
  GList* found = secret_service_search_sync(service, &KEY_SCHEMA, attributes.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            cancellable, &raw_error);
  if (raw_error) {
    GErrorPtr error(raw_error);
    if (found) g_list_free_full(found, g_object_unref);
    return fail("Secret Service search failed: " + error_text(raw_error));
  }
  GObjectListPtr items(found);

  std::vector<std::tuple<guint64, std::string, SealingKey>> usable;
  StoredKeys result;
  for (GList* at = items.get(); at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) {
      result.any_locked = true;
      continue;
    }
    if (auto key = key_of(item))
      usable.emplace_back(secret_item_get_created(item), g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), *key);
  }
  std::sort(usable.begin(), usable.end(),
            [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
  for (auto& entry : usable) result.keys.push_back(std::get<2>(entry));
  return result;
}

Result<void> create_key(SecretService* service, GCancellable* cancellable) {
  GError* raw_error = nullptr;
  GObjectPtr<SecretCollection> collection{secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw_error)};
  if (!collection) {
    GErrorPtr error(raw_error);
    return fail(raw_error ? "no default keyring: " + error_text(raw_error) : "no default keyring");
  }
  if (secret_collection_get_locked(collection.get())) return fail("the keyring is locked");

  auto key = new_sealing_key();
  if (!key) return std::unexpected(key.error());
  std::string text = sealing_key_to_text(*key);
  std::unique_ptr<SecretValue, SecretValueUnref> value(secret_value_new(text.c_str(), -1, "text/plain"));
  OPENSSL_cleanse(text.data(), text.size());
  GHashTablePtr attributes(secret_attributes_build(&KEY_SCHEMA, "purpose", KEY_PURPOSE, nullptr));
  GObjectPtr<SecretItem> item{secret_item_create_sync(collection.get(), &KEY_SCHEMA, attributes.get(), KEY_LABEL,
                                                      value.get(), SECRET_ITEM_CREATE_NONE, cancellable, &raw_error)};
  if (!item) {
    GErrorPtr error(raw_error);
    return fail("cannot store the protection key: " + error_text(raw_error));
  }
  return {};
}

}  // namespace

Result<SealingKey> key_to_seal_with(std::stop_token stop) {
  CancelAfter limit(SECRET_SERVICE_LIMIT, std::move(stop));
  auto service = connect(limit.get());
  if (!service) return std::unexpected(service.error());
  auto keys = stored_keys(service->get(), limit.get());
  if (!keys) return std::unexpected(keys.error());
  if (keys->keys.empty()) {
    if (keys->any_locked) return fail("the keyring is locked");
    if (auto made = create_key(service->get(), limit.get()); !made) return std::unexpected(made.error());
    keys = stored_keys(service->get(), limit.get());
    if (!keys) return std::unexpected(keys.error());
    if (keys->keys.empty()) return fail("the protection key cannot be read back");
  }
  return keys->keys.front();
}

Result<std::vector<SealingKey>> keys_to_open_with(std::stop_token stop) {
  CancelAfter limit(SECRET_SERVICE_LIMIT, std::move(stop));
  auto service = connect(limit.get());
  if (!service) return std::unexpected(service.error());
  auto keys = stored_keys(service->get(), limit.get());
  if (!keys) return std::unexpected(keys.error());
  return std::move(keys->keys);
}

}  // namespace vl::platform
