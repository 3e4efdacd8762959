// Links the Windows probe into a tiny program that prints one sample of each operation.
#include <cstdio>

#include "platform/probe.h"

// Prints one line each for the foreground window's app name and title, the idle time and the app
// data directory; where a probe returns its string alternative instead of a value, that string is
// printed in the value's place.
int main() {
  using namespace corvane::platform;
  if (const auto window = foreground_window()) {
    std::printf("window: %s | %s\n", window->app_name.c_str(), window->title.c_str());
  } else {
    std::printf("window: none\n");
  }
  const auto idle = idle_duration();
  if (const auto* ms = std::get_if<std::uint64_t>(&idle)) {
    // The cast matches %llu, since std::uint64_t need not be unsigned long long on every platform.
    std::printf("idle: %llu ms\n", static_cast<unsigned long long>(*ms));
  } else {
    std::printf("idle: %s\n", std::get<std::string>(idle).c_str());
  }
  const auto dir = app_data_dir();
  if (const auto* path = std::get_if<std::filesystem::path>(&dir)) {
    std::printf("data: %s\n", path->string().c_str());
  } else {
    std::printf("data: %s\n", std::get<std::string>(dir).c_str());
  }
  return 0;
}
