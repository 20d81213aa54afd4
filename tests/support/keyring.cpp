#include "support/keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace vl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto START_LIMIT = 10s;
constexpr auto STOP_LIMIT = 5s;

// A session bus without service activation, so that nothing but our keyring can own the
// Secret Service name on it.
std::string bus_config(const fs::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::vector<std::string> daemon_environment(const fs::path& dir, const std::string& bus_address) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    if (name == "HOME" || name.starts_with("XDG_") || name.starts_with("DBUS_") || name == "DISPLAY" ||
        name == "WAYLAND_DISPLAY" || name.starts_with("GNOME_KEYRING"))
      continue;
    env.emplace_back(text);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  if (!bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  return env;
}

// Starts a program with stdin and stdout on pipes (either may be unused: -1 out).
// Standard error goes to log (its messages are kept for a look after a failed start).
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log,
            int* stdin_fd, int* stdout_fd, std::string& failure) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    failure = "pipe failed";
    return -1;
  }
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    failure = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  *stdin_fd = in_pipe[1];
  *stdout_fd = out_pipe[0];
  return pid;
}

// The first line the process prints, or empty when none comes in time.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const long n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
}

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
  std::unique_ptr<GError, FreeError> owned_error(error);
  return std::unique_ptr<GDBusConnection, UnrefObject>(connection);
}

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

bool secrets_owned(GDBusConnection* connection) {
  auto reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  char pattern[] = "/tmp/vl-keyring-XXXXXX";
  if (!::mkdtemp(pattern)) {
    failure_ = "cannot make a scratch folder";
    return;
  }
  dir_ = pattern;
  start();
  if (failure_.empty()) return;
  stop();
  std::ifstream log(dir_ / "daemons.log");
  const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  if (!said.empty()) failure_ += "; the daemons wrote: " + said;
}

PrivateKeyring::~PrivateKeyring() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void PrivateKeyring::start() {
  for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(dir_ / sub);
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path config = dir_ / "bus.conf";
  std::ofstream(config) << bus_config(dir_ / "bus");

  int bus_in = -1, bus_out = -1;
  bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"},
                   daemon_environment(dir_, ""), dir_ / "daemons.log", &bus_in, &bus_out, failure_);
  if (bus_pid_ < 0) return;
  ::close(bus_in);
  bus_address_ = read_line(bus_out, START_LIMIT);
  ::close(bus_out);
  if (bus_address_.empty()) {
    failure_ = "dbus-daemon printed no address within the time limit";
    return;
  }

  int keyring_in = -1, keyring_out = -1;
  keyring_pid_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       daemon_environment(dir_, bus_address_), dir_ / "daemons.log", &keyring_in, &keyring_out, failure_);
  if (keyring_pid_ < 0) return;
  // --unlock reads the login keyring's password from standard input up to its end.
  const std::string password = "test-keyring-password";
  [[maybe_unused]] auto written = ::write(keyring_in, password.data(), password.size());
  ::close(keyring_in);
  ::close(keyring_out);

  auto connection = connect(bus_address_);
  if (!connection) {
    failure_ = "cannot connect to the private bus";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  while (!secrets_owned(connection.get())) {
    int status = 0;
    if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
      keyring_pid_ = -1;
      failure_ = "gnome-keyring-daemon ended at start";
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure_ = "gnome-keyring-daemon did not own org.freedesktop.secrets within the time limit";
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

void PrivateKeyring::stop() {
  stop_process(keyring_pid_);
  stop_process(bus_pid_);
}

std::map<std::string, std::optional<std::string>> PrivateKeyring::runner_env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

void PrivateKeyring::use_in_this_process() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1); }

bool PrivateKeyring::set_locked(bool locked) const {
  auto connection = connect(bus_address_);
  if (!connection) return false;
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
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return false;
  // Unlocking asks for a prompt, which this bus cannot show: report whether it was done at once.
  const gchar* prompt = nullptr;
  GVariant* done = nullptr;
  g_variant_get(reply.get(), "(@ao&o)", &done, &prompt);
  std::unique_ptr<GVariant, UnrefVariant> done_owner(done);
  return std::string_view(prompt) == "/";
}

int PrivateKeyring::count_items(const std::string& schema) const {
  auto connection = connect(bus_address_);
  if (!connection) return -1;
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema.c_str());
  auto reply = call(connection.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return -1;
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(reply.get(), "(@ao@ao)", &unlocked, &locked);
  const int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  return count;
}

std::map<std::string, std::optional<std::string>> no_secret_service_env() {
  return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlenix-no-bus"}};
}

}  // namespace vl::test
