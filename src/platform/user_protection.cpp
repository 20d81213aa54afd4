#include "platform/user_protection.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

namespace vl::platform {

namespace {

using namespace std::chrono_literals;

constexpr unsigned char BLOB_VERSION = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
// Bounds all Secret Service calls of one protect or open together.
constexpr auto SECRET_SERVICE_LIMIT = 5s;

const SecretSchema KEY_SCHEMA = {
    "com.vorlenix.launcher-alpha.UserProtectionKey",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char* KEY_PURPOSE = "session-protection";
constexpr const char* KEY_LABEL = "Vorlenix Launcher Alpha protection key";

// ---- RAII owners -------------------------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Key bytes, wiped when they go.
struct Key {
  std::array<unsigned char, KEY_SIZE> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Cancels the Secret Service calls of one operation when they take longer than the limit.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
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
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread timer_;
};

std::string error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// ---- base64 ------------------------------------------------------------------------------------

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Strict: standard alphabet, length a multiple of four, padding only at the end.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  auto is_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), is_alphabet)) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

// ---- AES-256-GCM -------------------------------------------------------------------------------

Result<std::vector<unsigned char>> seal(const Key& key, std::string_view plain) {
  std::vector<unsigned char> blob(1 + NONCE_SIZE + plain.size() + TAG_SIZE);
  blob[0] = BLOB_VERSION;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* cipher = nonce + NONCE_SIZE;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, NONCE_SIZE) != 1) return fail("the random source failed");

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, blob.data(), 1) != 1 ||  // the version byte is bound in
      EVP_EncryptUpdate(ctx.get(), cipher, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1) {
    return fail("encryption failed");
  }
  return blob;
}

std::optional<std::string> unseal(const Key& key, const std::vector<unsigned char>& blob) {
  const std::size_t cipher_size = blob.size() - 1 - NONCE_SIZE - TAG_SIZE;
  const unsigned char* nonce = blob.data() + 1;
  const unsigned char* cipher = nonce + NONCE_SIZE;
  std::array<unsigned char, TAG_SIZE> tag{};
  std::copy_n(cipher + cipher_size, TAG_SIZE, tag.begin());

  std::string plain(cipher_size, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, cipher,
                        static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// ---- the key in the Secret Service -------------------------------------------------------------

struct StoredKeys {
  std::vector<std::unique_ptr<Key>> keys;  // unlocked items, the one to protect with first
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

std::unique_ptr<Key> key_of(SecretItem* item) {
  std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
  if (!value) return nullptr;
  gsize length = 0;
  const gchar* text = secret_value_get(value.get(), &length);
  auto bytes = base64_decode(std::string_view(text, length));
  if (!bytes || bytes->size() != KEY_SIZE) return nullptr;
  auto key = std::make_unique<Key>();
  std::copy(bytes->begin(), bytes->end(), key->bytes.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

// Every stored key, ordered so that all processes pick the same one to protect with even after
// two of them raced to make the first key.
Result<StoredKeys> stored_keys(SecretService* service, GCancellable* cancellable) {
  std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_attributes_build(&KEY_SCHEMA, "purpose", KEY_PURPOSE, nullptr));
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
  std::unique_ptr<GList, ItemListFree> items(found);

  std::vector<std::tuple<guint64, std::string, std::unique_ptr<Key>>> usable;
  StoredKeys result;
  for (GList* at = items.get(); at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) {
      result.any_locked = true;
      continue;
    }
    if (auto key = key_of(item))
      usable.emplace_back(secret_item_get_created(item), g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), std::move(key));
  }
  std::sort(usable.begin(), usable.end(),
            [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
  for (auto& entry : usable) result.keys.push_back(std::move(std::get<2>(entry)));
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

  Key key;
  if (RAND_bytes(key.bytes.data(), KEY_SIZE) != 1) return fail("the random source failed");
  std::string text = base64_encode(std::vector<unsigned char>(key.bytes.begin(), key.bytes.end()));
  std::unique_ptr<SecretValue, SecretValueUnref> value(secret_value_new(text.c_str(), -1, "text/plain"));
  OPENSSL_cleanse(text.data(), text.size());
  std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_attributes_build(&KEY_SCHEMA, "purpose", KEY_PURPOSE, nullptr));
  GObjectPtr<SecretItem> item{secret_item_create_sync(collection.get(), &KEY_SCHEMA, attributes.get(), KEY_LABEL,
                                                      value.get(), SECRET_ITEM_CREATE_NONE, cancellable, &raw_error)};
  if (!item) {
    GErrorPtr error(raw_error);
    return fail("cannot store the protection key: " + error_text(raw_error));
  }
  return {};
}

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
  CancelAfter limit(SECRET_SERVICE_LIMIT);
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
  auto blob = seal(*keys->keys.front(), plain);
  if (!blob) return std::unexpected(blob.error());
  return base64_encode(*blob);
}

std::optional<std::string> open_for_user(std::string_view protected_text) {
  auto blob = base64_decode(protected_text);
  if (!blob || blob->size() < 1 + NONCE_SIZE + TAG_SIZE || (*blob)[0] != BLOB_VERSION) return std::nullopt;

  CancelAfter limit(SECRET_SERVICE_LIMIT);
  auto service = connect(limit.get());
  if (!service) return std::nullopt;
  auto keys = stored_keys(service->get(), limit.get());
  if (!keys) return std::nullopt;
  for (const auto& key : keys->keys)
    if (auto plain = unseal(*key, *blob)) return plain;
  return std::nullopt;
}

}  // namespace vl::platform
