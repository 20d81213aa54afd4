#pragma once
// A private Secret Service for tests: support/keyring.mjs (the harness the end-to-end tests and
// the demo use too) starts a dbus-daemon of its own and gnome-keyring-daemon --foreground --unlock
// --components=secrets on it, with scratch HOME and XDG folders, so that the user's own keyring is
// never touched. Every wait is bounded; the harness stops both daemons when the object goes.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace vl::test {

class PrivateKeyring {
 public:
  // Starts both daemons in a fresh folder below /tmp (short, for the socket paths) and waits until
  // the keyring owns org.freedesktop.secrets. Check running() and failure() afterwards.
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }  // why it could not start
  const std::string& bus_address() const { return bus_address_; }

  // For RunnerOptions::env: DBUS_SESSION_BUS_ADDRESS of the private bus.
  std::map<std::string, std::optional<std::string>> runner_env() const;
  // Sets DBUS_SESSION_BUS_ADDRESS in this process (before its first D-Bus use).
  void use_in_this_process() const;

  // Locks or unlocks every collection of the keyring through the Secret Service; false on failure.
  bool set_locked(bool locked) const;
  // How many items of that schema the keyring holds (locked ones included); -1 on failure.
  int count_items(const std::string& schema) const;

 private:
  std::filesystem::path dir_;
  std::optional<ChildProcess> harness_;
  std::string bus_address_;
  std::string failure_;
};

// Environment that leaves the runner without any Secret Service: a bus address where no bus is.
std::map<std::string, std::optional<std::string>> no_secret_service_env();

}  // namespace vl::test
