// The command dispatcher and the two tasks over any arguments: first byte picks the
// command, the second whether the rest is a JSON text or a bytes payload. Every call
// gets exactly one reply, and a rejection is a JSON string.
#include <array>
#include <cstdlib>

#include "bridge.h"
#include "commands.h"
#include "fuzz_common.h"
#include "lib.h"
#include "watcher.h"

using namespace corvane;

namespace {

constexpr std::array<std::string_view, 14> NAMES = {
    "app_url",        "shell_version",      "get_drafts",           "day_envelope",
    "desktop_status", "bridge_info",        "set_paused",           "set_bridge_key",
    "draft_feedback", "mark_drafts_pushed", "purge_removed_drafts", "pending_activity",
    "generate_drafts", "Get_Drafts"};

fuzz::FuzzShell& shell() {
  static fuzz::FuzzShell* s = [] {
    auto* made = new fuzz::FuzzShell();
    made->registry.manage<Store>(fuzz::shared_store());
    made->registry.manage<Watcher>(std::make_shared<Watcher>());
    made->registry.manage<BridgeState>(std::make_shared<BridgeState>());
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view name = NAMES[data[0] % NAMES.size()];
  const bool bytes = (data[1] & 1) != 0;
  const std::string_view rest = fuzz::as_text(data + 2, size - 2);

  CommandCall call;
  call.name = std::string(name);
  if (bytes) {
    call.args = Bytes(data + 2, data + size);
  } else {
    json::Json args = json::Json::parse(rest, nullptr, false);
    if (args.is_discarded()) return 0;
    call.args = std::move(args);
  }
  int replies = 0;
  std::string reply_text;
  bool reply_ok = true;
  call.responder = Responder([&](Reply r) {
    ++replies;
    reply_ok = r.ok;
    reply_text = std::move(r.json);
  });

  // The tasks run here, on this thread, instead of on a worker.
  if (name == "pending_activity") {
    pending_activity_task(std::move(call), shell());
  } else if (name == "generate_drafts") {
    generate_drafts_task(std::move(call), shell());
  } else {
    const bool known = dispatch_command(call, shell());
    if (!known) {
      if (replies != 0 || name != "Get_Drafts") std::abort();
      return 0;
    }
  }
  if (replies != 1) std::abort();
  const json::Json parsed = json::Json::parse(reply_text, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  if (!reply_ok && !parsed.is_string()) std::abort();
  return 0;
}
