// The command dispatcher: matches the name, reads the arguments of the synchronous
// commands and runs their bodies, and hands the two long-running ones to a task.
#include <memory>
#include <string_view>
#include <utility>

#include "commands.h"
#include "lib.h"
#include "bridge.h"
#include "watcher.h"

namespace corvane {

namespace {

// Every name that match_command can return is listed here. none stands for an unknown name.
// pending_activity and generate_drafts are never run by run_sync; dispatch_command hands them to
// tasks instead.
enum class Command {
  none,
  app_url,
  shell_version,
  get_drafts,
  day_envelope,
  desktop_status,
  bridge_info,
  set_paused,
  set_bridge_key,
  draft_feedback,
  mark_drafts_pushed,
  purge_removed_drafts,
  pending_activity,
  generate_drafts,
};

// The length picks at most three names; comparisons decide. Nothing is allocated.
Command match_command(std::string_view name) noexcept {
  using namespace std::string_view_literals;
  // For example, "set_paused" has 10 characters, so it is compared only with "get_drafts" and
  // "set_paused". A 9-character name falls to default and gives none. A new command must be added
  // under the case for its exact length, or it is never found.
  switch (name.size()) {
    case 7:
      if (name == "app_url"sv) return Command::app_url;
      break;
    case 10:
      if (name == "get_drafts"sv) return Command::get_drafts;
      if (name == "set_paused"sv) return Command::set_paused;
      break;
    case 11:
      if (name == "bridge_info"sv) return Command::bridge_info;
      break;
    case 12:
      if (name == "day_envelope"sv) return Command::day_envelope;
      break;
    case 13:
      if (name == "shell_version"sv) return Command::shell_version;
      break;
    case 14:
      if (name == "desktop_status"sv) return Command::desktop_status;
      if (name == "set_bridge_key"sv) return Command::set_bridge_key;
      if (name == "draft_feedback"sv) return Command::draft_feedback;
      break;
    case 15:
      if (name == "generate_drafts"sv) return Command::generate_drafts;
      break;
    case 16:
      if (name == "pending_activity"sv) return Command::pending_activity;
      break;
    case 18:
      if (name == "mark_drafts_pushed"sv) return Command::mark_drafts_pushed;
      break;
    case 20:
      if (name == "purge_removed_drafts"sv) return Command::purge_removed_drafts;
      break;
    default:
      break;
  }
  return Command::none;
}

// Runs one synchronous command. Returns the reply's JSON text, or nothing with the
// rejection text in failure.
std::optional<std::string> run_sync(Command command, CommandCall& call, Shell& shell, std::string& failure) {
  // The reader looks up each key in call.args and each state name in shell.state(). Its error()
  // text describes the read that failed.
  ArgReader args(call.name, call.args, shell.state());
  // Each argument check below chains its reads with ||, so reading stops at the first failure. The
  // rejection then carries that read's error text.
  auto fail = [&]() -> std::optional<std::string> {
    failure = args.error();
    return std::nullopt;
  };

  switch (command) {
    case Command::app_url: {
      auto url = app_url();
      // An absent URL is answered with JSON null rather than a quoted empty string.
      return url ? json::quote(*url) : std::string("null");
    }
    case Command::shell_version:
      return json::quote(shell_version());
    case Command::get_drafts: {
      std::string day;
      std::shared_ptr<Store> store;
      // Arguments are read before state, so a missing "day" is reported even when the store is
      // also missing.
      if (!args.text("day", day) || !args.state("store", store)) return fail();
      return write_drafts_json(get_drafts(day, *store));
    }
    case Command::day_envelope: {
      std::string day;
      std::shared_ptr<Store> store;
      std::shared_ptr<Watcher> watcher;
      if (!args.text("day", day) || !args.state("store", store) || !args.state("watcherState", watcher)) {
        return fail();
      }
      return write_day_envelope_json(day_envelope(day, *store, *watcher));
    }
    case Command::desktop_status: {
      std::shared_ptr<Store> store;
      std::shared_ptr<Watcher> watcher;
      std::shared_ptr<BridgeState> bridge;
      if (!args.state("store", store) || !args.state("watcherState", watcher) ||
          !args.state("bridgeState", bridge)) {
        return fail();
      }
      return write_desktop_status_json(desktop_status(*store, *watcher, *bridge));
    }
    case Command::bridge_info: {
      std::shared_ptr<BridgeState> bridge;
      if (!args.state("bridgeState", bridge)) return fail();
      return write_bridge_info_json(bridge_info(*bridge));
    }
    case Command::set_paused: {
      bool paused = false;
      std::shared_ptr<Watcher> watcher;
      if (!args.boolean("paused", paused) || !args.state("watcherState", watcher)) return fail();
      set_paused(paused, *watcher);
      return std::string("null");
    }
    case Command::set_bridge_key: {
      std::string key;
      std::shared_ptr<Store> store;
      if (!args.text("key", key) || !args.state("store", store)) return fail();
      set_bridge_key(key, *store);
      return std::string("null");
    }
    case Command::draft_feedback: {
      std::string id;
      std::string status;
      std::optional<std::string> candidate_id;
      std::shared_ptr<Store> store;
      if (!args.text("id", id) || !args.text("status", status) || !args.optional_text("candidateId", candidate_id) ||
          !args.state("store", store)) {
        return fail();
      }
      // A present result is the refusal text. It becomes the rejection in place of any argument
      // error, and nothing else is replied.
      if (auto refused = draft_feedback(id, status, candidate_id, *store)) {
        failure = std::move(*refused);
        return std::nullopt;
      }
      return std::string("null");
    }
    case Command::mark_drafts_pushed: {
      std::vector<std::string> ids;
      std::shared_ptr<Store> store;
      if (!args.text_list("ids", ids) || !args.state("store", store)) return fail();
      mark_drafts_pushed(ids, *store);
      return std::string("null");
    }
    case Command::purge_removed_drafts: {
      std::vector<std::string> ids;
      std::shared_ptr<Store> store;
      if (!args.text_list("ids", ids) || !args.state("store", store)) return fail();
      purge_removed_drafts(ids, *store);
      return std::string("null");
    }
    // These three are listed so the switch covers every enumerator. dispatch_command never passes
    // them here, but a call that did would get the "not found" rejection below.
    case Command::none:
    case Command::pending_activity:
    case Command::generate_drafts:
      break;
  }
  failure = "Command " + call.name + " not found";
  return std::nullopt;
}

// Hands the whole call, arguments unread, to a task; nothing keeps a handle to it.
void spawn_task(void (*task)(CommandCall, Shell&), CommandCall& call, Shell& shell) {
  // The runtime stores copyable functions; the call (with its move-only responder) rides in a shared box.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // The lambda captures shell by reference, so the shell must outlive the task. The lambda moves
  // the call out of the box, so only its first run receives the whole call.
  shell.tasks().spawn([task, owned, &shell] { task(std::move(*owned), shell); });
}

}  // namespace

// Returns false only for an unknown name, leaving the call untouched. After a long-running command
// is handed off, the call has been moved from and must not be used.
bool dispatch_command(CommandCall& call, Shell& shell) {
  const Command command = match_command(call.name);
  switch (command) {
    case Command::none:
      return false;
    case Command::pending_activity:
      spawn_task(&pending_activity_task, call, shell);
      return true;
    case Command::generate_drafts:
      spawn_task(&generate_drafts_task, call, shell);
      return true;
    default:
      break;
  }

  // failure is read only when reply stays empty. In that case it holds either the argument error,
  // the command's refusal, or the store's message.
  std::string failure;
  std::optional<std::string> reply;
  // Only StoreError is caught here. Any other exception leaves dispatch_command without resolving
  // or rejecting the call.
  try {
    reply = run_sync(command, call, shell, failure);
  } catch (const StoreError& e) {
    // A store read that cannot run still answers the call, and leaves the store usable.
    reply.reset();
    failure = e.what();
  }
  // Each synchronous call gets exactly one answer: resolved with the JSON text, or rejected with
  // the failure text.
  if (reply) {
    call.responder.resolve(std::move(*reply));
  } else {
    call.responder.reject(failure);
  }
  return true;
}

}  // namespace corvane
