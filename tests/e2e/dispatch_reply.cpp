// The reply texts that dispatch_command gives, for the end-to-end tests to set beside what a
// page received for the same calls: e2e_dispatch_reply DATA_DIR reads one call a line,
//   {"cmd": NAME, "args": {...}, "watcher": {"lastSampleTs": .., "paused": .., "titlesVisible": ..},
//    "lastWebTs": ..}
// ("watcher" and "lastWebTs" set the live state that the running agent had), and writes one
// line per call: "ok TEXT" or "err TEXT".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "lib.h"
#include "store.h"
#include "test_support.h"
#include "watcher.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR < calls\n", argv[0]);
    return 2;
  }
  test::FakeShell<> shell(2);
  shell.has_window = false;
  auto store = Store::open(argv[1]);
  auto watcher = std::make_shared<Watcher>();
  auto bridge = BridgeState::create();
  shell.state().manage<Store>(store);
  shell.state().manage<Watcher>(watcher);
  shell.state().manage<BridgeState>(bridge);

  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json request = nlohmann::json::parse(line);
    nlohmann::json live = request.value("watcher", nlohmann::json::object());
    watcher->last_sample_ts = live.value("lastSampleTs", std::int64_t{0});
    watcher->paused = live.value("paused", false);
    watcher->titles_visible = live.value("titlesVisible", false);
    bridge->last_web_ts = request.value("lastWebTs", std::int64_t{0});

    test::ReplyBox box;
    CommandCall call;
    call.name = request.at("cmd").get<std::string>();
    call.args = request.value("args", nlohmann::json::object());
    call.responder = box.responder();
    if (!dispatch_command(call, shell)) {
      std::cout << "err not found" << std::endl;
      continue;
    }
    auto reply = box.wait(std::chrono::seconds(60));
    if (!reply) {
      std::cout << "err no reply" << std::endl;
      continue;
    }
    std::cout << (reply->ok ? "ok " : "err ") << reply->json << std::endl;
  }
  return 0;
}
