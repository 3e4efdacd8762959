// What the fuzz targets share: a store in a fresh folder, a shell without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "shell.h"
#include "store.h"
#include "test_support.h"

namespace corvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One store per process, in a folder removed at exit.
inline std::shared_ptr<Store> shared_store() {
  static const test::TempDir dir("corvane-fuzz");
  static const std::shared_ptr<Store> store = Store::open(dir.path());
  return store;
}

// Window "main" is at "/current" and keeps the scripts POST "/open" asks it to run.
class FuzzShell : public test::FakeShell<test::ScriptWindow> {
 public:
  FuzzShell() : FakeShell(1, std::make_shared<test::ScriptWindow>(Url{"/current", std::nullopt})) {}
};

}  // namespace corvane::fuzz
