// The headless window shell of the command runner. Its "event loop" reads JSON lines from
// standard input on the main thread; windows exist only as records; everything the launcher would
// show is written to standard output as JSON lines. The loop ends at the end of the input, once
// every call has been answered, or at once when the last window has closed ({"close_window":
// label} closes one as its user would). {"idle":true} answers once no task of the launcher runs,
// for a test that checks that something did not happen.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "aws/init_s3_client.h"
#include "platform/shell.h"
#include "shell_headless.h"

namespace vl::platform {

using nlohmann::json;

class ShellBackend {
 public:
  // One whole line per call, so that lines the launcher prints itself never interleave with ours.
  void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  Result<WindowHandle> build_window(WindowConfig config, const std::shared_ptr<ShellBackend>& self) {
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label)) return fail("a window with the label `" + config.label + "` already exists");
    print_line(json{{"window", {{"open", config.label}, {"url", config.url}, {"width", config.width},
                                {"height", config.height}}}}
                   .dump());
    auto label = config.label;
    windows_.emplace(label, std::move(config));
    return WindowHandle(label, self);
  }

  void request_close(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!ending_) closes_.push_back(label);
  }

  void drain_closes() {
    std::lock_guard lock(mutex_);
    while (!closes_.empty()) {
      auto label = closes_.front();
      closes_.pop_front();
      if (windows_.erase(label) > 0) print_line(json{{"window", {{"close", label}}}}.dump());
    }
  }

  // True once no window is left; the loop then ends without waiting for answers.
  bool last_window_closed() {
    std::lock_guard lock(mutex_);
    if (windows_.empty()) ending_ = true;
    return ending_;
  }

  std::optional<WindowConfig> window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    return found->second;
  }

  std::shared_ptr<Reply> make_reply(const json& id) {
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    return std::make_shared<Reply>([this, id](bool ok, std::string text) {
      print_line("{\"id\":" + id.dump() + ",\"" + (ok ? "ok" : "err") + "\":" + text + "}");
      std::lock_guard lock(mutex_);
      --outstanding_;
      answered_.notify_all();
    });
  }

  void wait_for_answers() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return outstanding_ == 0; });
    ending_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, WindowConfig> windows_;
  std::deque<std::string> closes_;
  int outstanding_ = 0;
  bool ending_ = false;
};

void WindowHandle::close() const {
  if (auto backend = backend_.lock()) backend->request_close(label_);
}

Result<void> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (!backend_) return fail("no window shell");
  backend_->print_line("{\"event\":" + json(std::string(event)).dump() + ",\"payload\":" + std::string(payload_json) + "}");
  return {};
}

Result<WindowHandle> AppHandle::build_window(WindowConfig config) const {
  if (!backend_) return fail("no window shell");
  return backend_->build_window(std::move(config), backend_);
}

namespace {

// Set once by the runner's main before the shell runs; null in tests that use the shell alone.
TaskGroup* watched_tasks = nullptr;

// How long {"idle":true} waits for the tasks to end: a test whose work takes longer has hung.
constexpr auto IDLE_LIMIT = std::chrono::seconds(30);

}  // namespace

void watch_tasks(TaskGroup& tasks) { watched_tasks = &tasks; }

namespace {

Bytes decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

bool wait_for_s3_client(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (S3_CLIENT.get() == nullptr) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void handle_line(const std::shared_ptr<ShellBackend>& backend, const AppHandle& app, const CommandHandler& handler,
                 const std::string& line) {
  json request = json::parse(line, nullptr, false);
  if (!request.is_object()) {
    backend->print_line(json{{"runner_error", "not a JSON object: " + line}}.dump());
    return;
  }
  const json id = request.value("id", json(nullptr));

  if (request.contains("close_window")) {
    backend->request_close(request["close_window"].is_string() ? request["close_window"].get<std::string>() : "");
    backend->print_line(json{{"id", id}, {"ok", true}}.dump());
    return;
  }

  if (request.contains("wait_s3")) {
    backend->print_line(wait_for_s3_client(std::chrono::seconds(10)) ? json{{"id", id}, {"ok", true}}.dump()
                                                                     : json{{"id", id}, {"err", "timeout"}}.dump());
    return;
  }

  if (request.contains("idle")) {
    if (!watched_tasks) {
      backend->print_line(json{{"id", id}, {"err", "no task group"}}.dump());
    } else {
      backend->print_line(watched_tasks->wait_until_idle(IDLE_LIMIT) ? json{{"id", id}, {"ok", true}}.dump()
                                                                     : json{{"id", id}, {"err", "timeout"}}.dump());
    }
    return;
  }

  if (request.contains("navigate")) {
    const auto& nav = request["navigate"];
    auto window = backend->window(nav.value("window", ""));
    if (!window) {
      backend->print_line(json{{"id", id}, {"err", "no such window"}}.dump());
      return;
    }
    // A top-level navigation of the window: held back, and the hook told of it, when its URL begins
    // with the window's intercept prefix.
    const auto url = nav.value("url", "");
    const bool held = window->external && !window->intercept_prefix.empty() && url.starts_with(window->intercept_prefix);
    if (held && window->on_navigation) window->on_navigation(url);
    backend->print_line(json{{"id", id}, {"ok", !held}}.dump());
    backend->drain_closes();
    return;
  }

  if (request.contains("cmd")) {
    auto reply = backend->make_reply(id);
    const auto label = request.value("window", std::string("main"));
    auto window = backend->window(label);
    // Only pages of the application origin reach the dispatcher.
    if (!window || window->external) {
      reply->reject(json(no_access_scope_message(label, window ? window->url : "")).dump());
      return;
    }
    const auto name = request["cmd"].is_string() ? request["cmd"].get<std::string>() : request["cmd"].dump();
    CommandCall call{
        .name = name,
        .args = request.contains("bytes") ? CommandArgs(decode_base64(request.value("bytes", "")))
                                          : CommandArgs(request.value("args", json::object())),
        .app = app,
        .reply = reply,
    };
    if (!handler(std::move(call))) reply->reject(json("Command " + name + " not found").dump());
    return;
  }
  backend->print_line(json{{"id", id}, {"err", "unknown request"}}.dump());
}

}  // namespace

Result<void> run_shell(const AppContext& context, SetupHook setup, CommandHandler handler) {
  auto backend = std::make_shared<ShellBackend>();
  AppHandle app(backend);
  if (auto built = backend->build_window(context.main_window, backend); !built) return std::unexpected(built.error());
  if (auto done = setup(app); !done) return done;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_line(backend, app, handler, line);
    backend->drain_closes();
    if (backend->last_window_closed()) return {};
  }
  backend->wait_for_answers();
  return {};
}

}  // namespace vl::platform
