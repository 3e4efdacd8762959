// The loopback HTTP bridge: health, "/open" and web span upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvane {

class Store;
class Shell;
struct Watcher;

inline constexpr std::uint16_t DEFAULT_BRIDGE_PORT = 43117;

struct BridgeState {
  std::atomic<std::int64_t> last_web_ts{0};
  std::uint16_t port = DEFAULT_BRIDGE_PORT;

  // Port from CORVANE_BRIDGE_PORT, last_web_ts 0.
  static std::shared_ptr<BridgeState> create();
};

// The bridge thread's body. Returns only when binding fails or the server stops.
void serve_bridge(Shell& app, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher);

}  // namespace corvane
