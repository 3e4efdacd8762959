// What the agent needs of an application shell. lib.cpp, instance.cpp, origins.cpp,
// commands.cpp and bridge.cpp are written against this; platform/gtk_shell.cpp is the real
// one, tests use fakes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

// ---- Windows ------------------------------------------------------------------

// The address a web view shows: its path and its optional query (present even when empty).
struct Url {
  std::string path;
  std::optional<std::string> query;
};

// A window found by its label. Every operation may be called from any thread; the
// real shell runs it on the main thread. false / nothing means the operation failed.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;
  virtual std::optional<Url> url() = 0;
  virtual bool eval(const std::string& script) = 0;
};

// An event of a window. A close request can be prevented through its own handle.
struct WindowEvent {
  enum class Kind { close_requested, other };
  Kind kind = Kind::other;
  // Set for close_requested: keeps the window open.
  std::function<void()> prevent_close;
};

// ---- The registry of shared state ---------------------------------------------

// One value per type, registered once at setup and found by its type.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---- Command calls ------------------------------------------------------------

// One reply to a call: a JSON value, or a rejection carrying a JSON value (a string here).
struct Reply {
  bool ok = true;
  std::string json;  // compact JSON text
};

// Sends exactly one reply; later sends are dropped. Move-only, so it travels with its call.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Reply)> send) : send_(std::move(send)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void send(Reply reply) {
    if (!send_) return;
    auto fn = std::move(send_);
    send_ = nullptr;
    fn(std::move(reply));
  }
  void resolve(std::string json_text) { send(Reply{true, std::move(json_text)}); }
  // Rejects with the text as a JSON string.
  void reject(std::string_view text) {
    send(Reply{false, nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace)});
  }
  bool pending() const { return static_cast<bool>(send_); }

 private:
  std::function<void(Reply)> send_;
};

// The arguments of a call: parsed JSON, or a bytes payload.
using Bytes = std::vector<std::uint8_t>;
using CommandArgs = std::variant<nlohmann::json, Bytes>;

struct CommandCall {
  std::string name;
  CommandArgs args;
  Responder responder;
};

// ---- Task runtime -------------------------------------------------------------

// A fixed pool of worker threads. Tasks run to their end; the destructor (or shutdown)
// lets queued tasks finish and joins the workers.
class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned threads = 0) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~TaskRuntime() { shutdown(); }
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && workers_.empty()) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// ---- Tray ---------------------------------------------------------------------

struct TrayItem {
  std::string id;
  std::string text;
  bool is_check = false;
  bool checked = false;
};

struct TrayMenu {
  std::string id;                      // "main"
  std::vector<TrayItem> items;         // in menu order
  bool menu_on_left_click = true;
};

// ---- The shell ----------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // The window with this label, or nothing.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual StateRegistry& state() = 0;
  virtual TaskRuntime& tasks() = 0;
  // Runs fn on the main thread (later, from the event loop). Callable from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Ends the event loop; the process exits with code.
  virtual void request_exit(int code) = 0;
  // Builds the tray icon and its menu; menu events reach on_event with the item's id on
  // the main thread. Gives an error text on failure.
  virtual std::optional<std::string> build_tray(const TrayMenu& menu,
                                                std::function<void(const std::string& id)> on_event) = 0;
};

}  // namespace corvane
