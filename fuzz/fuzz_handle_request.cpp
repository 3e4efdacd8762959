// handle_request over a raw HTTP request, split the simple way a server would: request
// line, header lines up to an empty line, the rest as the body. The stored bridge key is
// "fuzz-key". Replies must be JSON (or empty for 204), and "/open" may only ever evaluate
// the navigation script of a valid path.
#include <cstdlib>

#include "bridge.h"
#include "fuzz_common.h"
#include "watcher.h"

using namespace corvane;

namespace {

struct World {
  std::shared_ptr<Store> store = fuzz::shared_store();
  Watcher watcher;
  BridgeState bridge;
  fuzz::FuzzShell shell;
  World() { store->set_bridge_key("fuzz-key"); }
};

World& world() {
  static World* w = new World();
  return *w;
}

std::string_view next_line(std::string_view& rest, bool& ended) {
  const std::size_t eol = rest.find("\r\n");
  if (eol == std::string_view::npos) {
    ended = true;
    std::string_view line = rest;
    rest = {};
    return line;
  }
  std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol + 2);
  return line;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view rest = fuzz::as_text(data, size);
  bool ended = false;

  BridgeRequest request;
  const std::string_view line = next_line(rest, ended);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  request.method = std::string(line.substr(0, sp1));
  if (sp1 != std::string_view::npos) request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!ended) {
    const std::string_view header = next_line(rest, ended);
    if (header.empty()) break;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(strip(header.substr(colon + 1))));
  }
  const std::string body(rest);
  // A body whose first byte is 0x7f reads as a failed read after its first half.
  const bool fail_read = !body.empty() && body.front() == '\x7f';
  request.read_body = [&body, fail_read](std::string& out, std::size_t max) {
    const std::size_t n = fail_read ? body.size() / 2 : body.size();
    out.assign(body, 0, std::min(n, max));
    return !fail_read;
  };

  w.shell.main->clear();
  w.watcher.paused.store(!body.empty() && body.back() == 'P', std::memory_order_relaxed);
  const BridgeReply reply = handle_request(request, *w.store, w.watcher, w.bridge, w.shell);

  if (reply.status == 204) {
    if (!reply.body.empty()) std::abort();
  } else if (json::Json::parse(reply.body, nullptr, false).is_discarded()) {
    std::abort();
  }
  for (const std::string& script : w.shell.main->scripts()) {
    static constexpr std::string_view HEAD = "window.location.assign('";
    static constexpr std::string_view TAIL = "')";
    if (!script.starts_with(HEAD) || !script.ends_with(TAIL) || script.size() < HEAD.size() + TAIL.size()) {
      std::abort();
    }
    const std::string_view path =
        std::string_view(script).substr(HEAD.size(), script.size() - HEAD.size() - TAIL.size());
    if (!is_valid_open_path(path)) std::abort();
  }
  return 0;
}
