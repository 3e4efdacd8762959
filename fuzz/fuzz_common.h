// What the fuzz targets share: a store in a fresh folder, a shell without a display.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "shell.h"
#include "store.h"

namespace corvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One store per process, in a folder removed at exit.
inline std::shared_ptr<Store> shared_store() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    static std::filesystem::path keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return keep;
  }();
  static const std::shared_ptr<Store> store = Store::open(dir);
  return store;
}

// Records what POST "/open" asks of the window.
class RecordingWindow : public Window {
 public:
  bool show() override { return true; }
  bool hide() override { return true; }
  bool unminimize() override { return true; }
  bool set_focus() override { return true; }
  std::optional<Url> url() override { return Url{"/current", std::nullopt}; }
  bool eval(const std::string& script) override {
    scripts.push_back(script);
    return true;
  }
  std::vector<std::string> scripts;
};

class FuzzShell : public Shell {
 public:
  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != "main") return nullptr;
    return main;
  }
  StateRegistry& state() override { return registry; }
  TaskRuntime& tasks() override { return runtime; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_exit(int) override {}
  std::optional<std::string> build_tray(const TraySpec&, std::function<void(const std::string&)>) override {
    return std::nullopt;
  }

  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();
  StateRegistry registry;
  TaskRuntime runtime{1};
};

}  // namespace corvane::fuzz
