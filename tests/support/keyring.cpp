/*
 * Drives the Node keyring harness as a child process and talks to the private Secret Service it
 * starts over D-Bus. The constructor makes a scratch folder, starts the harness and takes the
 * first line it prints as the bus address. Any failure is kept as text in failure_ instead of
 * being thrown. set_locked and count_items each open a connection of their own to that address,
 * make their calls through call and close it again. The destructor stops the harness before
 * deleting the folder its daemons work in.
 */
#include "support/keyring.h"

#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace vl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Node's start and both daemons'.
constexpr auto START_LIMIT = 20s;
// The harness stops each daemon within 5 s.
constexpr auto STOP_LIMIT = 15s;

// TESTS_SOURCE_DIR is a build-time path; the harness is found under support/ in the tests source
// tree.
std::string keyring_harness() { return (fs::path(TESTS_SOURCE_DIR) / "support/keyring.mjs").string(); }

// Deleters that let std::unique_ptr hold GLib objects, errors and variants, so every early return
// releases them.
struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
struct UnrefVariant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// A connection of our own: the process's shared session connection stays untouched.
std::unique_ptr<GDBusConnection, UnrefObject> connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // The error is freed here and its text dropped, so a failed connection reaches the caller only
  // as a null pointer.
  std::unique_ptr<GError, FreeError> owned_error(error);
  return std::unique_ptr<GDBusConnection, UnrefObject>(connection);
}

// One blocking method call with a 3 s limit; NO_AUTO_START keeps the bus from launching a service
// to answer. Returns null on any error, including a reply that does not match reply_type.
std::unique_ptr<GVariant, UnrefVariant> call(GDBusConnection* connection, const char* destination, const char* path,
                                              const char* interface, const char* method, GVariant* args,
                                              const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
  std::unique_ptr<GError, FreeError> owned_error(error);
  return std::unique_ptr<GVariant, UnrefVariant>(reply);
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  // mkdtemp replaces the trailing X's in place, so afterwards the buffer holds the folder's real
  // name.
  char pattern[] = "/tmp/vl-keyring-XXXXXX";
  if (!::mkdtemp(pattern)) {
    failure_ = "cannot make a scratch folder";
    return;
  }
  dir_ = pattern;
  try {
    // Its standard input stays open while the keyring is needed: the harness ends with it.
    harness_.emplace(ChildOptions{.args = {"node", keyring_harness(), "--folder", dir_.string()},
                                  .log = dir_ / "harness.log",
                                  .pipe_stdin = true,
                                  .pipe_stdout = true});
  } catch (const std::exception& error) {
    failure_ = error.what();
    return;
  }
  // The harness's first line of output is the bus address; an empty line, or no line within
  // START_LIMIT, counts as a failed start.
  if (auto address = harness_->read_line(START_LIMIT); address && !address->empty()) {
    bus_address_ = *address;
    return;
  }
  // The harness is stopped here, and its log is appended to the failure text to show why it gave
  // no address.
  harness_->stop(STOP_LIMIT);
  failure_ = "the keyring harness printed no bus address within the time limit";
  if (const std::string said = harness_->log_text(); !said.empty()) failure_ += "; it wrote: " + said;
}

PrivateKeyring::~PrivateKeyring() {
  // The daemons work inside dir_, so they are stopped before it is deleted; the error_code form
  // keeps remove_all from throwing in a destructor.
  if (harness_) harness_->stop(STOP_LIMIT);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::map<std::string, std::optional<std::string>> PrivateKeyring::runner_env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

// The final 1 overwrites any address that is already set.
void PrivateKeyring::use_in_this_process() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1); }

bool PrivateKeyring::set_locked(bool locked) const {
  auto connection = connect(bus_address_);
  if (!connection) return false;
  // The Collections property comes back as a variant inside a tuple, "(v)"; it is unwrapped below
  // into the array of object paths that Lock and Unlock take.
  auto collections = call(connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)");
  if (!collections) return false;
  GVariant* boxed = nullptr;
  g_variant_get(collections.get(), "(v)", &boxed);
  std::unique_ptr<GVariant, UnrefVariant> paths(boxed);
  auto reply = call(connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service", locked ? "Lock" : "Unlock",
                    g_variant_new("(@ao)", paths.get()), "(aoo)");
  // The connection is closed before the reply is checked, so it is also closed when the call
  // failed.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return false;
  // Unlocking asks for a prompt, which this bus cannot show: report whether it was done at once.
  const gchar* prompt = nullptr;
  GVariant* done = nullptr;
  // The reply holds the paths that were handled at once, plus a prompt path; "/" means no prompt
  // was needed, and anything else counts as not done.
  g_variant_get(reply.get(), "(@ao&o)", &done, &prompt);
  std::unique_ptr<GVariant, UnrefVariant> done_owner(done);
  return std::string_view(prompt) == "/";
}

int PrivateKeyring::count_items(const std::string& schema) const {
  auto connection = connect(bus_address_);
  if (!connection) return -1;
  GVariantBuilder attributes;
  // The search uses the single attribute xdg:schema; g_variant_new takes over the builder's
  // contents.
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema.c_str());
  auto reply = call(connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return -1;
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  // SearchItems returns unlocked and locked paths separately, and the count is their sum: for
  // example, 2 unlocked and 1 locked give 3.
  g_variant_get(reply.get(), "(@ao@ao)", &unlocked, &locked);
  const int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  return count;
}

// No socket exists at this path, so every connection attempt to this bus fails.
std::map<std::string, std::optional<std::string>> no_secret_service_env() {
  return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlenix-no-bus"}};
}

}  // namespace vl::test
